#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as a user meets them: built from a copy of the source
# tree with dpkg-buildpackage (the test suite not run again), checked with
# lintian (no error, no warning), installed with dpkg -i, used (udisk info on
# a virtual device, the examples built against libudiskapi-dev with
# pkg-config and with CMake), and purged again, so that the machine is left
# as it was. Needs root (or sudo) for dpkg; run by tools/test.sh.
#   packages.sh [SOURCE_DIR]
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "${1:-$HERE/../..}" && pwd)
# shellcheck source=tools/common.sh
source "$SOURCE/tools/common.sh"
# shellcheck source=tests/install/common.sh
source "$SOURCE/tests/install/common.sh"
PACKAGES=(libudiskapi1 libudiskapi-dev udisk)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

installed() { dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q ' installed$'; }
for package in "${PACKAGES[@]}"; do
  if installed "$package"; then
    echo "$package is installed on this machine: this test installs and purges its own packages," >&2
    echo "so it does not run here; remove it first (dpkg --purge ${PACKAGES[*]})" >&2
    exit 1
  fi
done

# The package's version is the project's.
VERSION=$(sed -n 's/^project(UDiskApi VERSION \([0-9.]*\).*/\1/p' "$SOURCE/CMakeLists.txt")
MAJOR=${VERSION%%.*}
changelog_version=$(dpkg-parsechangelog -l "$SOURCE/debian/changelog" -S Version)
if [ "$changelog_version" != "$VERSION" ]; then
  echo "debian/changelog is at version $changelog_version, the project at $VERSION: add an entry (dch -v $VERSION)" >&2
  exit 1
fi
if [ ! -f "$SOURCE/debian/libudiskapi$MAJOR.symbols" ]; then
  echo "no debian/libudiskapi$MAJOR.symbols for SONAME libudiskapi.so.$MAJOR (the packages are named after it)" >&2
  exit 1
fi

# --- build -------------------------------------------------------------------
# A copy without build trees, so that the package builds from the sources alone.
mkdir -p "$WORK/src"
tar -C "$SOURCE" -c --exclude='./build*' --exclude=./.git --exclude='./obj-*' . | tar -x -C "$WORK/src"
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
udisk_log "building the Debian packages (dpkg-buildpackage -us -uc -b)"
if ! (cd "$WORK/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" DEB_BUILD_PROFILES=nocheck \
  dpkg-buildpackage -us -uc -b) >"$WORK/build.log" 2>&1; then
  tail -n 60 "$WORK/build.log" >&2
  echo "dpkg-buildpackage failed" >&2
  exit 1
fi
ARCH=$(dpkg --print-architecture)
deb() { echo "$WORK/${1}_${VERSION}_$ARCH.deb"; }
for package in "${PACKAGES[@]}"; do
  [ -f "$(deb "$package")" ] || { ls "$WORK" >&2; echo "no $(deb "$package")" >&2; exit 1; }
done

# --- lintian -----------------------------------------------------------------
udisk_log "lintian"
lintian --display-info --fail-on error,warning "$WORK/udiskapi_${VERSION}_$ARCH.changes" \
  >"$WORK/lintian.log" 2>&1 || fail "lintian reports errors or warnings"
grep -v '^running with root privileges' "$WORK/lintian.log"

# --- what each package holds --------------------------------------------------
contents() { dpkg-deb -c "$(deb "$1")" | awk '{ print $6 }' | sed 's|^\./||'; }
expect_files() {
  local package=$1 path; shift
  contents "$package" >"$WORK/contents"
  for path in "$@"; do grep -qx "$path" "$WORK/contents" || fail "$package lacks /$path"; done
}
LIB=usr/lib/$MULTIARCH
expect_files libudiskapi1 "$LIB/libudiskapi.so.$VERSION" "$LIB/libudiskapi.so.$MAJOR" \
  usr/share/doc/libudiskapi1/copyright usr/share/doc/libudiskapi1/LICENSE.gz \
  usr/share/doc/libudiskapi1/THIRD-PARTY-NOTICES.gz
expect_files libudiskapi-dev usr/include/udiskapi.h "$LIB/libudiskapi.so" "$LIB/pkgconfig/udiskapi.pc" \
  "$LIB/cmake/udiskapi/udiskapiConfig.cmake" usr/share/man/man3/udiskapi.3.gz usr/share/man/man3/cmdLogin.3.gz \
  usr/share/man/man3/cmdLogout.3.gz \
  usr/share/doc/libudiskapi-dev/examples/list_devices.c usr/share/doc/libudiskapi-dev/examples/CMakeLists.txt \
  usr/share/doc/libudiskapi-dev/LICENSE.gz usr/share/doc/libudiskapi-dev/THIRD-PARTY-NOTICES.gz
expect_files udisk usr/bin/udisk usr/share/man/man1/udisk.1.gz usr/share/bash-completion/completions/udisk \
  usr/share/zsh/vendor-completions/_udisk usr/share/fish/vendor_completions.d/udisk.fish \
  usr/lib/udev/rules.d/70-udiskapi.rules usr/share/doc/udisk/LICENSE.gz usr/share/doc/udisk/THIRD-PARTY-NOTICES.gz
# Nothing of the development package in the library's, and the library only once.
contents libudiskapi1 | grep -E '\.h$|\.pc$|/libudiskapi\.so$' && fail "libudiskapi1 holds development files"
contents udisk | grep -q 'libudiskapi\.so' && fail "udisk holds a copy of the library"

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
depends_on() {  # depends_on PACKAGE DEPENDENCY: the Depends field names it, with its version
  case ", $(field "$1" Depends)," in *", $2,"*) ;; *) fail "$1 Depends lacks '$2': $(field "$1" Depends)" ;; esac
}
# The tool's dependency on the library comes from the symbols file.
depends_on udisk "libudiskapi1 (>= $VERSION)"
depends_on libudiskapi-dev "libudiskapi1 (= $VERSION)"
for dependency in libc6 libssl3 libstdc++6; do
  for package in libudiskapi1 udisk; do
    case ", $(field "$package" Depends)," in *", $dependency "*) ;; *) fail "$package Depends lacks $dependency" ;; esac
  done
done
[ "$(field libudiskapi1 Multi-Arch)" = same ] || fail "libudiskapi1 is not Multi-Arch: same"
mkdir -p "$WORK/control"
dpkg-deb -e "$(deb libudiskapi1)" "$WORK/control"
grep -q "^ cmdLogin@Base " "$WORK/control/symbols" || fail "libudiskapi1 has no symbols file naming the exports"

# --- installed -----------------------------------------------------------------
udisk_log "installing ${PACKAGES[*]}"
cleanup() {
  udisk_as_root dpkg --purge "${PACKAGES[@]}" >"$WORK/purge.log" 2>&1 || cat "$WORK/purge.log" >&2
  rm -rf "$WORK"
}
trap cleanup EXIT
debs=()
for package in "${PACKAGES[@]}"; do debs+=("$(deb "$package")"); done
if ! udisk_as_root dpkg -i "${debs[@]}" >"$WORK/install.log" 2>&1; then
  cat "$WORK/install.log" >&2
  echo "dpkg -i failed" >&2
  exit 1
fi

# The tool, from the system's path, with the library of the package.
resolved=$(env -u LD_LIBRARY_PATH ldd /usr/bin/udisk | awk '$1 == "libudiskapi.so.'"$MAJOR"'" { print $3 }')
[ "$(readlink -f "$resolved")" = "/$LIB/libudiskapi.so.$VERSION" ] ||
  fail "the installed udisk resolves libudiskapi.so.$MAJOR to '$resolved'"
mkdir -m 700 "$WORK/device"  # the tool makes a new device only in a directory that exists
out=$(env -u LD_LIBRARY_PATH udisk --device "virtual:$WORK/device" info 2>&1) || fail "udisk info: $out"
case "$out" in *"serial number:    VUD000001"*"maker's device:   yes"*) ;; *) fail "udisk info printed: $out" ;; esac
out=$(env -u LD_LIBRARY_PATH udisk --version 2>&1)
[ "$out" = "udisk $VERSION
UDiskApi library $VERSION" ] || fail "udisk --version printed: $out"
# bash-completion finds the tool's script by the command's name.
out=$(bash -c 'source /usr/share/bash-completion/bash_completion && __load_completion udisk && complete -p udisk' 2>&1)
case "$out" in "complete "*" udisk") ;; *) fail "bash-completion does not load the udisk script: $out" ;; esac
# man 3 NAME opens the page of every export (several share one page).
while read -r name; do
  page=$(man -w 3 "$name" 2>&1) || { fail "man -w 3 $name: $page"; continue; }
  zcat -f "$page" | grep -qE "^\.Nm $name( ,)?\$" || fail "man 3 $name opens $page, which does not document it"
done < <(sed -n 's/^[[:space:]]\{1,\}\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]\{1,\}@[0-9].*/\1/p' "$SOURCE/src/api/UDiskApi.def")
# zsh's compinit and fish find theirs too.
out=$(zsh -f -c 'autoload -Uz compinit && compinit -u -D && print -r -- $_comps[udisk]' 2>&1)
[ "$out" = _udisk ] || fail "zsh's compinit does not find the udisk completion: $out"
out=$(cd "$WORK" && HOME=$WORK fish -c 'complete -C"udisk inf"' 2>&1)
[ "${out%%$'\t'*}" = info ] || fail "fish does not load the udisk completion: $out"

# An example, built with nothing but the development package and pkg-config.
[ "$(pkg-config --variable=prefix udiskapi)" = /usr ] || fail "pkg-config prefix: $(pkg-config --variable=prefix udiskapi)"
EXAMPLES=/usr/share/doc/libudiskapi-dev/examples
mkdir -p "$WORK/pc"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$WORK/pc/list_devices" "$EXAMPLES/list_devices.c" $(pkg-config --cflags --libs udiskapi) \
  >"$WORK/cc.log" 2>&1 || fail "the example does not build with pkg-config: $(cat "$WORK/cc.log")"
if [ -x "$WORK/pc/list_devices" ]; then
  out=$(env -u LD_LIBRARY_PATH "$WORK/pc/list_devices" "virtual:$WORK/device" 2>&1) || fail "list_devices: $out"
  case "$out" in *"virtual:$WORK/device: the maker's device"*"serial number:    VUD000001"*) ;;
    *) fail "list_devices printed: $out" ;; esac
fi
# All of them with the shipped CMake file and the package's CMake files.
if ! { cmake -S "$EXAMPLES" -B "$WORK/examples" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF &&
  cmake --build "$WORK/examples"; } >"$WORK/cmake.log" 2>&1; then
  fail "the examples do not build with CMake: $(tail -n 20 "$WORK/cmake.log")"
fi
grep -q "udiskapi_DIR:PATH=/$LIB/cmake/udiskapi" "$WORK/examples/CMakeCache.txt" 2>/dev/null ||
  fail "the examples did not find the package's CMake files"

cleanup
trap - EXIT
for package in "${PACKAGES[@]}"; do
  installed "$package" && fail "$package is still installed after dpkg --purge"
done
[ ! -e /usr/bin/udisk ] || fail "/usr/bin/udisk is left after dpkg --purge"
finish
