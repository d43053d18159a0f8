#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds the 32-bit Windows products into build-win32/: UDiskApi.dll,
# udisk.exe, the download (UDiskApi-<version>-win32.zip) and the Windows test
# programs. OpenSSL (static, from Debian's source package) and GoogleTest are
# built for i686 mingw once and cached.
# Installs what it needs (Debian 12, as root).
set -euo pipefail
# shellcheck source=tools/windows/common.sh
source "$(dirname "$0")/common.sh"

# --- toolchain and tools ---------------------------------------------------
# llvm: llvm-dlltool makes the download's import library for Microsoft's linker.
udisk_install g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev \
  cmake ninja-build make perl dpkg-dev googletest nlohmann-json3-dev libcli11-dev llvm
CXX_VERSION=$("$UDISK_TRIPLET-g++-posix" -dumpfullversion)

# --- OpenSSL 3.0, static, from the source package --------------------------
udisk_ensure_deb_src
# Every version the source index offers, newest first (dpkg order). Prints
# nothing when the index has none; never fails.
openssl_versions() {
  local listed sorted=() v i
  listed=$(apt-cache showsrc --only-source openssl 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u) || true
  for v in $listed; do
    i=0
    while [ "$i" -lt "${#sorted[@]}" ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}
VERSIONS=$(openssl_versions)
if [ -z "$VERSIONS" ]; then
  echo "the source index offers no openssl source package (apt-cache showsrc openssl found nothing);" >&2
  echo "check the deb-src entries in $UDISK_SRC_LIST_822 or $UDISK_SRC_LIST_ONE" >&2
  exit 1
fi
openssl_prefix() { echo "$UDISK_CACHE_DIR/openssl-$1-$UDISK_TRIPLET"; }

# A version built before is used as it is; otherwise the newest version whose
# source the archive delivers is built.
OPENSSL_VERSION=
for v in $VERSIONS; do
  if [ -f "$(openssl_prefix "$v")/.complete" ]; then OPENSSL_VERSION=$v; break; fi
done
if [ -n "$OPENSSL_VERSION" ]; then
  OPENSSL_PREFIX=$(openssl_prefix "$OPENSSL_VERSION")
  udisk_log "OpenSSL $OPENSSL_VERSION: cached in $OPENSSL_PREFIX"
else
  work=$(mktemp -d "$UDISK_CACHE_DIR/openssl-build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  for v in $VERSIONS; do
    udisk_log "fetching the OpenSSL $v source package"
    if (cd "$work" && apt-get source -qq "openssl=$v" >/dev/null 2>"$work/fetch.log"); then
      OPENSSL_VERSION=$v
      break
    fi
    sed -n '/^E:/p' "$work/fetch.log" >&2
    find "$work" -mindepth 1 -maxdepth 1 ! -name fetch.log -exec rm -rf {} +
  done
  [ -n "$OPENSSL_VERSION" ] || { echo "no openssl source package could be fetched" >&2; exit 1; }
  OPENSSL_PREFIX=$(openssl_prefix "$OPENSSL_VERSION")
  udisk_log "building OpenSSL $OPENSSL_VERSION for $UDISK_TRIPLET (static)"
  (
    cd "$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -1)"
    log="$work/build.log"
    if ! { ./Configure mingw no-shared no-tests no-asm --cross-compile-prefix="$UDISK_TRIPLET-" &&
      make -s -j"$UDISK_JOBS" build_libs; } >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      echo "OpenSSL build failed" >&2
      exit 1
    fi
    rm -rf "$OPENSSL_PREFIX.tmp"
    mkdir -p "$OPENSSL_PREFIX.tmp/include" "$OPENSSL_PREFIX.tmp/lib"
    cp -r include/openssl "$OPENSSL_PREFIX.tmp/include/"
    cp libcrypto.a libssl.a "$OPENSSL_PREFIX.tmp/lib/"
  )
  rm -rf "$work" "$OPENSSL_PREFIX"
  trap - EXIT
  touch "$OPENSSL_PREFIX.tmp/.complete"
  mv "$OPENSSL_PREFIX.tmp" "$OPENSSL_PREFIX"
fi

# --- GoogleTest for mingw ---------------------------------------------------
GTEST_VERSION=$(dpkg-query -W -f='${Version}' googletest)
GTEST_PREFIX="$UDISK_CACHE_DIR/googletest-$GTEST_VERSION-$UDISK_TRIPLET-gcc$CXX_VERSION"
TOOLCHAIN="$UDISK_ROOT/cmake/mingw-i686.cmake"
if [ ! -f "$GTEST_PREFIX/.complete" ]; then
  udisk_log "building GoogleTest $GTEST_VERSION for $UDISK_TRIPLET"
  work=$(mktemp -d "$UDISK_CACHE_DIR/googletest-build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  rm -rf "$GTEST_PREFIX.tmp"
  if ! { cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX.tmp" -DBUILD_GMOCK=ON \
      -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF &&
    cmake --build "$work" -j "$UDISK_JOBS" && cmake --install "$work"; } >"$UDISK_CACHE_DIR/googletest-build.log" 2>&1; then
    tail -n 40 "$UDISK_CACHE_DIR/googletest-build.log" >&2
    echo "GoogleTest build failed" >&2
    exit 1
  fi
  rm -rf "$work" "$GTEST_PREFIX"
  trap - EXIT
  touch "$GTEST_PREFIX.tmp/.complete"
  mv "$GTEST_PREFIX.tmp" "$GTEST_PREFIX"
else
  udisk_log "GoogleTest $GTEST_VERSION: cached in $GTEST_PREFIX"
fi
GTEST_DIR=$(dirname "$(find "$GTEST_PREFIX" -name GTestConfig.cmake | head -1)")

# --- the project -------------------------------------------------------------
udisk_log "building the project in $UDISK_WIN_BUILD"
cmake -S "$UDISK_ROOT" -B "$UDISK_WIN_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
  -DCMAKE_BUILD_TYPE="${UDISK_WIN_BUILD_TYPE:-Release}" -DUDISK_BUILD_BENCH=ON \
  -DOPENSSL_ROOT_DIR="$OPENSSL_PREFIX" -DOPENSSL_USE_STATIC_LIBS=TRUE \
  -DOPENSSL_INCLUDE_DIR="$OPENSSL_PREFIX/include" -DLIB_EAY="$OPENSSL_PREFIX/lib/libcrypto.a" \
  -DSSL_EAY="$OPENSSL_PREFIX/lib/libssl.a" -DGTest_DIR="$GTEST_DIR" >/dev/null
cmake --build "$UDISK_WIN_BUILD" -j "$UDISK_JOBS"
udisk_log "built: $UDISK_WIN_BUILD/UDiskApi.dll $UDISK_WIN_BUILD/udisk.exe"
udisk_log "the download: $(ls "$UDISK_WIN_BUILD"/UDiskApi-*-win32.zip)"
