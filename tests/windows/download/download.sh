#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows download as a user meets it: unpacked into an empty folder, it
# holds exactly its files; udisk.exe runs from it under Wine; an example
# built by MinGW with the folder's header and libUDiskApi.dll.a runs, and so
# does a program built for Microsoft's ABI (clang) and linked by an MSVC
# linker (lld-link) with the folder's UDiskApi.lib, whose format is checked
# member by member.
#   download.sh ZIP DEF_FILE WINE_RUN MINGW_C_COMPILER
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$HERE/../../.." && pwd)
# shellcheck source=tests/install/common.sh
source "$SOURCE/tests/install/common.sh"
ZIP=$1 DEF=$2 WINE_RUN=$3 CC=$4
NAME=$(basename "$ZIP" .zip)
VERSION=${NAME#UDiskApi-}
VERSION=${VERSION%-win32}
for tool in unzip clang lld-link llvm-dlltool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (tools/windows/test.sh installs it)" >&2; exit 1; }
done

mkdir "$WORK/empty"
(cd "$WORK/empty" && unzip -q "$ZIP") || { echo "cannot unpack $ZIP" >&2; exit 1; }
[ "$(ls -A "$WORK/empty")" = "$NAME" ] || fail "the zip holds more than the folder $NAME: $(ls -A "$WORK/empty")"
DIR=$WORK/empty/$NAME

# Exactly these files.
expected=$(printf '%s\n' LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt UDiskApi.def UDiskApi.dll UDiskApi.lib \
  libUDiskApi.dll.a udisk.exe udiskapi.h \
  $(cd "$SOURCE/examples" && for f in *.c; do echo "examples/$f"; done) | sort)
actual=$(cd "$DIR" && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "the download holds:
$actual
not:
$expected"
for pair in "LICENSE.txt LICENSE" "THIRD-PARTY-NOTICES.txt THIRD-PARTY-NOTICES" "udiskapi.h include/udiskapi.h"; do
  set -- $pair
  cmp -s "$DIR/$1" "$SOURCE/$2" || fail "$1 is not the source tree's $2"
done
grep -q "^UDiskApi $VERSION for 32-bit Windows" "$DIR/README.txt" || fail "README.txt does not name version $VERSION"
cmp -s "$DIR/UDiskApi.def" "$DEF" || fail "UDiskApi.def is not the export table the DLL was linked with"
python3 "$HERE/import_lib_check.py" "$DIR/UDiskApi.lib" "$DIR/UDiskApi.def" UDiskApi.dll || fail "UDiskApi.lib"

wine_in_folder() { (cd "$DIR" && "$WINE_RUN" "$@" </dev/null 2>&1); }

# The tool, with nothing but the folder.
mkdir -m 700 "$WORK/device"
out=$(wine_in_folder ./udisk.exe --device "virtual:Z:$WORK/device" info) || fail "udisk.exe info: $out"
case "$out" in *"serial number:    VUD000001"*"maker's device:   yes"*) ;; *) fail "udisk.exe info printed: $out" ;; esac

# MinGW: an example, with the folder's header and import library only.
if "$CC" -std=c99 -Wall -Wextra -Werror -I"$DIR" -o "$DIR/list_devices.exe" "$DIR/examples/list_devices.c" \
  -L"$DIR" -lUDiskApi >"$WORK/mingw.log" 2>&1; then
  out=$(wine_in_folder ./list_devices.exe "virtual:Z:$WORK/device") || fail "list_devices.exe: $out"
  case "$out" in *"UDiskApi $VERSION"*"the maker's device"*"1 of the maker's devices found"*) ;;
    *) fail "list_devices.exe printed: $out" ;; esac
else
  fail "the example does not build with libUDiskApi.dll.a: $(cat "$WORK/mingw.log")"
fi

# Microsoft's ABI and linker: the program's references are _NAME and
# __imp__NAME, resolved by UDiskApi.lib alone (kernel32.lib for its output).
printf 'LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle@4\n  WriteFile@20\n  ExitProcess@4\n' >"$WORK/kernel32.def"
if clang --target=i686-pc-windows-msvc -ffreestanding -isystem /usr/i686-w64-mingw32/include -I"$DIR" -O1 -Wall \
  -Werror -c "$HERE/msvc_consumer.c" -o "$WORK/msvc_consumer.obj" >"$WORK/msvc.log" 2>&1 &&
  llvm-dlltool -m i386 -k -d "$WORK/kernel32.def" -l "$WORK/kernel32.lib" >>"$WORK/msvc.log" 2>&1 &&
  lld-link /nologo /machine:x86 /subsystem:console /entry:start /nodefaultlib /out:"$DIR/msvc_consumer.exe" \
    "$WORK/msvc_consumer.obj" "$DIR/UDiskApi.lib" "$WORK/kernel32.lib" >>"$WORK/msvc.log" 2>&1; then
  out=$(wine_in_folder ./msvc_consumer.exe) || fail "msvc_consumer.exe: $out"
  [ "$out" = "$VERSION 7864320 0" ] || fail "msvc_consumer.exe printed: $out"
else
  fail "the MSVC-ABI program does not build with UDiskApi.lib: $(cat "$WORK/msvc.log")"
fi
finish
