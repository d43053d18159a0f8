#!/usr/bin/env bash
# The Debian package: made with cpack, read with dpkg-deb (never installed on
# the machine), extracted into a temporary root where the tool runs.
#   deb.sh BUILD_DIR VERSION BASH_COMPLETION_DIR
# shellcheck source=tests/install/common.sh
source "$(dirname "$0")/common.sh"
BUILD=$1 VERSION=$2 COMPLETIONS_DIR=$3
MAJOR=${VERSION%%.*}
ARCH=$(dpkg --print-architecture)
if ! cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log" >&2
  echo "cpack failed" >&2
  exit 1
fi
DEB=$WORK/out/udiskapi_${VERSION}_$ARCH.deb
[ -f "$DEB" ] || { ls "$WORK/out" >&2; echo "no $DEB" >&2; exit 1; }

field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = udiskapi ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$ARCH" ] || fail "Architecture: $(field Architecture)"
# dpkg-shlibdeps names the packages of the libraries the binaries load.
for dependency in libc6 libssl3 libstdc++6; do
  case ", $(field Depends)," in *", $dependency "*) ;; *) fail "Depends lacks $dependency: $(field Depends)" ;; esac
done
mkdir -p "$WORK/control"
dpkg-deb -e "$DEB" "$WORK/control"
[ "$(cat "$WORK/control/shlibs")" = "libudiskapi $MAJOR udiskapi (>= $VERSION)" ] ||
  fail "shlibs: $(cat "$WORK/control/shlibs")"

dpkg-deb -c "$DEB" | awk '{ print $6 }' | sed 's|^\./||' | sort >"$WORK/contents"
for path in usr/bin/udisk usr/include/udiskapi.h "usr/lib/libudiskapi.so.$VERSION" "usr/lib/libudiskapi.so.$MAJOR" \
  usr/lib/libudiskapi.so usr/lib/pkgconfig/udiskapi.pc usr/lib/cmake/udiskapi/udiskapiConfig.cmake \
  usr/share/man/man1/udisk.1.gz usr/share/man/man3/udiskapi.3.gz usr/lib/udev/rules.d/70-udiskapi.rules \
  "usr/$COMPLETIONS_DIR/udisk"; do
  grep -qx "$path" "$WORK/contents" || fail "the package lacks /$path"
done

# Extracted, the tool loads the package's library and runs on a virtual device.
ROOT=$WORK/root
dpkg-deb -x "$DEB" "$ROOT"
resolved=$(env -u LD_LIBRARY_PATH ldd "$ROOT/usr/bin/udisk" | awk '$1 == "libudiskapi.so.'"$MAJOR"'" { print $3 }')
[ "$(readlink -f "$resolved")" = "$(readlink -f "$ROOT/usr/lib/libudiskapi.so.$VERSION")" ] ||
  fail "the extracted udisk resolves libudiskapi.so.$MAJOR to '$resolved'"
out=$(env -u LD_LIBRARY_PATH "$ROOT/usr/bin/udisk" --version 2>&1) || fail "udisk --version: $out"
[ "$out" = "udisk $VERSION
UDiskApi library $VERSION" ] || fail "udisk --version printed: $out"
mkdir -m 700 "$WORK/device"  # the tool makes a new device only in a directory that exists
out=$(env -u LD_LIBRARY_PATH "$ROOT/usr/bin/udisk" --device "virtual:$WORK/device" info 2>&1) || fail "udisk info: $out"
case "$out" in *"serial number:    VUD000001"*"maker's device:   yes"*) ;; *) fail "udisk info printed: $out" ;; esac
grep -qx "prefix=/usr" "$ROOT/usr/lib/pkgconfig/udiskapi.pc" || fail "the package's pkg-config file: $(head -n 1 "$ROOT/usr/lib/pkgconfig/udiskapi.pc")"
finish
