#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The programs and libraries of the build tree find their libraries through
# absolute or $ORIGIN-relative directories only: none of them loads a library
# from the current folder (the README's `build/udisk info`, run anywhere).
#   run_paths.sh BUILD_DIR UDISK_TOOL
# shellcheck source=tests/install/common.sh
source "$(dirname "$0")/common.sh"
BUILD=$1 TOOL=$2
check_run_paths "$BUILD"
# What a library planted in the current folder would do: a file the loader
# cannot load stops the program.
mkdir "$WORK/planted"
for lib in libcrypto.so.3 libudiskapi.so.1 libstdc++.so.6 libc.so.6; do
  echo "not a library" >"$WORK/planted/$lib"
done
out=$(cd "$WORK/planted" && env -u LD_LIBRARY_PATH "$TOOL" --version 2>&1) ||
  fail "udisk run from a folder holding planted libraries: $out"
finish
