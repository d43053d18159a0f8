#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the Linux build and its tests need (Debian 12, as root).
set -euo pipefail
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh"
# mandoc lints the man pages; man (man-db) finds them as a user does. The
# Debian packages are built with debhelper (dpkg-dev, build-essential) and
# checked with lintian. The volume tests make file
# systems (dosfstools, ntfs-3g, e2fsprogs), read them back (fdisk's sfdisk,
# util-linux's blkid and losetup) and assemble the boot code (binutils).
# bash-completion, zsh and fish: the completion scripts are tested in each
# (bash also inside bash-completion), and the install folders of bash's and
# fish's come from their pkg-config files. libudev-dev: udisk list --watch
# receives udev's device events. The Python binding's test builds a wheel
# offline (python3-build, -setuptools, -wheel), installs it into a fresh
# virtual environment (python3-venv), checks its types (python3-mypy) and runs
# pytest there. clang-format: the format test checks the sources' layout.
udisk_install cmake ninja-build g++ clang-format pkg-config libssl-dev libgtest-dev libgmock-dev libbenchmark-dev \
  nlohmann-json3-dev libcli11-dev python3 xorriso genisoimage mandoc man-db dpkg-dev build-essential debhelper lintian \
  dosfstools ntfs-3g fdisk util-linux binutils e2fsprogs bash-completion zsh fish libudev-dev \
  python3-venv python3-build python3-setuptools python3-wheel python3-pytest python3-mypy
