#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The rig: the library and the udisk tool against a real Linux kernel. Boots
# Debian's own kernel (the newest under /lib/modules) in QEMU with TCG, plugs
# the virtual device in as a USB disk there (a gadget on dummy_hcd, served
# through FunctionFS by build/tools/rig/udisk_rig_device) and runs the guest's
# cases (tools/rig/guest/cases.sh) through SG_IO, sysfs, udev and the block
# layer. No standard input, no terminal; prints the guest's console and ends
# with "rig: N passed, M failed". Exits 0 only when every case passed.
#
#   bash tools/rig/run.sh [CASE...]     (as root: it installs what it needs)
#
# CASEs pick cases by name (default: all). Environment:
#   UDISK_BUILD_DIR    the build tree to use (default: build/; configured and
#                      built here when it lacks the programs)
#   UDISK_RIG_WORK     where the extracted kernel is kept (default: BUILD/rig)
#   UDISK_RIG_TIMEOUT  seconds before the guest is stopped (default 900)
#   UDISK_RIG_LOG      a copy of the console (default: a file in UDISK_RIG_WORK)
#   UDISK_JOBS         build jobs (default 4)
# Several rigs may run at once: each guest has its own initramfs and log.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/common.sh
source "$root/tools/common.sh"

cannot() {
  echo "rig: cannot run: $*" >&2
  echo "rig: 0 passed, 1 failed"
  exit 1
}

build=${UDISK_BUILD_DIR:-$root/build}
case "$root$build" in *[[:space:]]*) cannot "the source and build paths must not contain white space ($root, $build)" ;; esac
[ "$(uname -s)" = Linux ] && [ "$(uname -m)" = x86_64 ] || cannot "it needs an x86-64 Linux host"

# qemu-system-x86 boots the guest, linux-image-amd64 is its kernel (and
# modules), busybox-static its first process; the guest runs the host's
# /usr, so what the cases use comes from here: udev (udevd, udevadm), kmod,
# util-linux (setpriv, sfdisk's blkid), dosfstools (mkfs.fat), xz-utils
# unpacks the kernel.
udisk_install qemu-system-x86 linux-image-amd64 busybox-static cpio kmod udev xz-utils util-linux fdisk dosfstools \
  || cannot "the packages it needs could not be installed"
# Their manual pages join mandoc's index, which the man-pages test reads.
if command -v makewhatis >/dev/null; then udisk_as_root makewhatis /usr/share/man || true; fi

programs=(udisk tests/udisk_conformance tools/rig/udisk_rig_device tools/rig/udisk_rig_pauses.so tools/rig/udisk_rig_timing)
missing=0
for p in "${programs[@]}"; do [ -e "$build/$p" ] || missing=1; done
if [ "$missing" -eq 1 ] || [ "${UDISK_RIG_REBUILD:-1}" = 1 ]; then
  bash "$root/tools/setup.sh"
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j "${UDISK_JOBS:-4}" --target udisk udisk_conformance udisk_rig_device udisk_rig_pauses udisk_rig_timing
fi
for p in "${programs[@]}"; do [ -e "$build/$p" ] || cannot "the build has no $build/$p"; done

kernel=$(find /lib/modules -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || cannot "no kernel under /lib/modules (package linux-image-amd64)"
[ -r "/boot/vmlinuz-$kernel" ] || cannot "no /boot/vmlinuz-$kernel to boot"
work=${UDISK_RIG_WORK:-$build/rig}
mkdir -p "$work"

# The kernel's own ELF image: booted through its PVH entry it skips the
# decompressor, which costs seconds under TCG.
vmlinux=$work/vmlinux-$kernel
if [ ! -s "$vmlinux" ]; then
  offset=$(grep -abo $'\xfd7zXZ\x00' "/boot/vmlinuz-$kernel" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || cannot "/boot/vmlinuz-$kernel holds no xz-compressed kernel"
  tail -c +$((offset + 1)) "/boot/vmlinuz-$kernel" | xz -dc 2>/dev/null >"$vmlinux.tmp.$$" || true
  [ -s "$vmlinux.tmp.$$" ] || cannot "could not unpack /boot/vmlinuz-$kernel"
  mv -f "$vmlinux.tmp.$$" "$vmlinux"
fi

# The initramfs: busybox and the modules that reach the host's files over 9p.
run=$(mktemp -d "$work/run.XXXXXX")
trap 'rm -rf "$run"' EXIT
tree=$run/initramfs
mkdir -p "$tree"/{rig/modules,usr,etc,proc,sys,dev,tmp,run,var,home,root,mnt}
cp /bin/busybox "$tree/rig/busybox"
cp "$root/tools/rig/guest/init" "$tree/init"
for module in virtio_pci 9pnet_virtio 9p; do
  modprobe -S "$kernel" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' >"$run/modules"
while read -r module; do
  case "$module" in
    *.ko.xz) xz -dc "$module" >"$tree/rig/modules/$(basename "$module" .xz)" ;;
    *) cp "$module" "$tree/rig/modules/" ;;
  esac
  basename "${module%.xz}" >>"$tree/rig/modules/order"
done <"$run/modules"
(cd "$tree" && find . | cpio -o -H newc --quiet) >"$run/initrd.cpio"

shares=(-virtfs "local,path=/usr,mount_tag=usr,security_model=none,readonly=on,multidevs=remap"
  -virtfs "local,path=/etc,mount_tag=etc,security_model=none,readonly=on,multidevs=remap"
  -virtfs "local,path=$root,mount_tag=src,security_model=none,readonly=on,multidevs=remap")
case "$build/" in
  "$root"/*) ;;
  *) shares+=(-virtfs "local,path=$build,mount_tag=build,security_model=none,readonly=on,multidevs=remap") ;;
esac

log=${UDISK_RIG_LOG:-$work/console-$(date +%Y%m%d-%H%M%S)-$$.log}
cases="${*:-all}"
echo "== rig: kernel $kernel, build $build, cases: $cases, console copy: $log" >&2
set +e
timeout -k 5 "${UDISK_RIG_TIMEOUT:-900}" qemu-system-x86_64 -accel tcg,thread=multi -cpu max -M q35 -smp 2 -m 1024 \
  -kernel "$vmlinux" -initrd "$run/initrd.cpio" \
  -append "console=ttyS0 quiet loglevel=4 panic=-1 rig_src=$root rig_build=$build rig_cases=${cases// /,} rig_cache=${UDISK_RIG_CACHE:-loose}" \
  -display none -serial stdio -monitor none -no-reboot -nodefaults "${shares[@]}" </dev/null | sed -u 's/\r$//' | tee "$log"
status=${PIPESTATUS[0]}
set -e

passed=$(grep -ao '^RIG-RESULT passed=[0-9]* failed=[0-9]*' "$log" | tail -n 1 | sed 's/.*passed=\([0-9]*\).*/\1/')
failed=$(grep -ao '^RIG-RESULT passed=[0-9]* failed=[0-9]*' "$log" | tail -n 1 | sed 's/.*failed=\([0-9]*\)/\1/')
if [ -z "$passed" ]; then
  [ "$status" -eq 124 ] && echo "rig: the guest did not finish within ${UDISK_RIG_TIMEOUT:-900} s" >&2
  echo "rig: the guest ended without a result (QEMU exit status $status; console: $log)" >&2
  echo "rig: 0 passed, 1 failed"
  exit 1
fi
echo "rig: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
