#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything and runs every test: the Linux suites, the Debian
# packages (built, linted, installed, used and purged), the rig (the device
# path in a guest kernel), then (where the Windows build exists) the Windows
# suites under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
ctest --test-dir build --output-on-failure
bash tests/debian/packages.sh
# The device path against a real kernel, in a QEMU guest (tools/rig/run.sh).
bash tools/rig/run.sh
if [ -x tools/windows/build.sh ] && [ -x tools/windows/test.sh ]; then
  tools/windows/build.sh
  tools/windows/test.sh
fi
