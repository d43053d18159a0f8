#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the Windows test programs of build-win32/ under Wine (headless) and the
# checks of the built DLL. Exits non-zero on any failure.
set -euo pipefail
# shellcheck source=tools/windows/common.sh
source "$(dirname "$0")/common.sh"

[ -f "$UDISK_WIN_BUILD/CTestTestfile.cmake" ] || { echo "no Windows build: run tools/windows/build.sh" >&2; exit 1; }
udisk_enable_i386
# unzip, clang, lld (lld-link) and llvm (llvm-dlltool): the download's test
# unpacks it and links a program for Microsoft's ABI with its UDiskApi.lib.
udisk_install wine wine32:i386 cmake binutils-mingw-w64-i686 unzip clang lld llvm
udisk_wine_env

# A prefix of our own, created once; one wine server for the whole run.
mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  udisk_log "creating the Wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 </dev/null
  wineserver -w
fi
# Already running (another run on the same prefix) is fine too.
wineserver -p 60 </dev/null 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT

udisk_log "running the Windows tests under Wine"
ctest --test-dir "$UDISK_WIN_BUILD" --output-on-failure -j "$UDISK_JOBS" </dev/null
