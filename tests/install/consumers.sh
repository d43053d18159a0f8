#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A C program built against an installed tree, once through pkg-config and
# once through find_package(udiskapi), run against a virtual device with only
# the prefix's library folder on the loader path; and the installed examples
# built with their own CMake file.
#   consumers.sh BUILD_DIR LIBDIR VERSION C_COMPILER CMAKE_GENERATOR
# shellcheck source=tests/install/common.sh
source "$(dirname "$0")/common.sh"
BUILD=$1 LIBDIR=$2 VERSION=$3 CC=$4 GENERATOR=$5
MAJOR=${VERSION%%.*}
HERE=$(cd "$(dirname "$0")" && pwd)
PREFIX=$WORK/prefix
install_build "$BUILD" "$PREFIX"
mkdir -p "$WORK/pc" "$WORK/cmake-src"

# pkg-config: the flags alone must be enough to compile and link.
flags=$(PKG_CONFIG_PATH=$PREFIX/$LIBDIR/pkgconfig pkg-config --cflags --libs udiskapi) || fail "pkg-config failed"
# shellcheck disable=SC2086
"$CC" -std=c99 -Wall -Wextra -Werror -o "$WORK/pc/consumer" "$HERE/consumer.c" $flags 2>"$WORK/pc.log" ||
  fail "build with pkg-config flags '$flags': $(cat "$WORK/pc.log")"

# find_package, with no run path of CMake's own: the loader path must do.
cp "$HERE/consumer.c" "$WORK/cmake-src/"
sed "s/@MAJOR@/$MAJOR/" "$HERE/consumer.cmake" >"$WORK/cmake-src/CMakeLists.txt"
if ! { cmake -S "$WORK/cmake-src" -B "$WORK/cmake-build" -G "$GENERATOR" -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_SKIP_RPATH=ON -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF &&
  cmake --build "$WORK/cmake-build"; } >"$WORK/cmake.log" 2>&1; then
  fail "build with find_package: $(tail -n 20 "$WORK/cmake.log")"
fi
grep -q "udiskapi_DIR:PATH=$PREFIX/$LIBDIR/cmake/udiskapi" "$WORK/cmake-build/CMakeCache.txt" ||
  fail "find_package did not take the installed package"

# The installed examples, with their own CMake file, against the installed package.
if ! { cmake -S "$PREFIX/share/doc/UDiskApi/examples" -B "$WORK/examples" -G "$GENERATOR" -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF && cmake --build "$WORK/examples"; } \
  >"$WORK/examples.log" 2>&1; then
  fail "the installed examples do not build: $(tail -n 20 "$WORK/examples.log")"
fi
[ -x "$WORK/examples/list_devices" ] || fail "the installed examples' build made no list_devices"

for program in "$WORK/pc/consumer" "$WORK/cmake-build/consumer"; do
  [ -x "$program" ] || continue
  resolved=$(LD_LIBRARY_PATH=$PREFIX/$LIBDIR ldd "$program" | awk '$1 == "libudiskapi.so.'"$MAJOR"'" { print $3 }')
  [ "$(readlink -f "$resolved")" = "$(readlink -f "$PREFIX/$LIBDIR/libudiskapi.so.$VERSION")" ] ||
    fail "$program resolves libudiskapi.so.$MAJOR to '$resolved'"
  out=$(LD_LIBRARY_PATH=$PREFIX/$LIBDIR "$program" "virtual:$WORK/device" 2>&1) || fail "$program exited $?: $out"
  [ "$out" = "$VERSION 7864320 0" ] || fail "$program printed '$out'"
done
finish
