#!/usr/bin/env bash
# Installs what the Linux build and its tests need (Debian 12, as root).
set -euo pipefail
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh"
udisk_install cmake ninja-build g++ pkg-config libssl-dev libgtest-dev libgmock-dev libbenchmark-dev \
  nlohmann-json3-dev libcli11-dev python3 xorriso genisoimage
