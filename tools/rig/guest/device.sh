# SPDX-License-Identifier: Apache-2.0
# The rig's USB device in the guest (sourced by cases.sh): a configfs gadget
# on dummy_hcd whose one function is FunctionFS, served by udisk_rig_device
# from the virtual device's state directory $STATE.
#
#   device_start        modules, configfs, the gadget, FunctionFS
#   device_plug         the responder on $STATE, the gadget bound; sets
#                       $SG and $SD (the public unit's generic and block nodes)
#                       and $SD1 (the encrypted unit's block node, when there is one)
#   device_unplug       the gadget unbound, the responder ended, the nodes gone
#   device_fresh [JSON] a new device in $STATE (the default one, with the
#                       state sections of JSON), taken up by the responder
#                       without a re-plug
# shellcheck shell=bash

STATE=/var/lib/udisk-rig/device
GADGET=/sys/kernel/config/usb_gadget/udisk
FFS=/dev/ffs-udisk
CONTROL=/run/udisk-rig-device.sock
DEVICE_LOG=/tmp/udisk-rig-device.log
RESPONDER=
SG= SD= SD1=

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$(($(date +%s%N) / 1000000 + ${1%.*} * 1000)); shift
  until "$@"; do
    [ $(($(date +%s%N) / 1000000)) -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

device_start() {
  [ -z "${RIG_TIMES:-}" ] || echo "RIG T+$(cut -d' ' -f1 /proc/uptime) start"
  modprobe -a dummy_hcd libcomposite usb_f_fs sd_mod sg || return 1
  # Nodes half a second after the bind instead of the default second.
  modprobe usb-storage delay_use=0 || return 1
  mount -t configfs none /sys/kernel/config || return 1
  mkdir -p "$GADGET/strings/0x409" "$GADGET/configs/c.1/strings/0x409" "$GADGET/functions/ffs.udisk" || return 1
  echo 0x0200 >"$GADGET/bcdUSB"
  echo "mass storage" >"$GADGET/configs/c.1/strings/0x409/configuration"
  ln -s "$GADGET/functions/ffs.udisk" "$GADGET/configs/c.1/" || return 1
  mkdir -p "$FFS" "$(dirname "$STATE")"
  mount -t functionfs udisk "$FFS" || return 1
  chmod 0711 "$(dirname "$STATE")"
  [ -z "${RIG_TIMES:-}" ] || echo "RIG T+$(cut -d' ' -f1 /proc/uptime) gadget made"
}

# The nodes of the plugged device: its only SCSI host's units.
find_nodes() {
  local g dev lun
  SG= SD= SD1=
  for g in /sys/class/scsi_generic/sg*; do
    [ -e "$g" ] || continue
    dev=$(readlink -f "$g/device")
    lun=${dev##*:}
    case "$lun" in
      0) SG=/dev/$(basename "$g"); SD=/dev/$(ls "$dev/block" 2>/dev/null | head -n 1) ;;
      1) SD1=/dev/$(ls "$dev/block" 2>/dev/null | head -n 1) ;;
    esac
  done
  [ -n "$SG" ] && [ "$SD" != /dev/ ] && [ -c "$SG" ] && [ -b "$SD" ]
}

device_plug() {
  local identity
  mapfile -t identity < <("$BUILD/tools/rig/udisk_rig_device" identity "$STATE") || return 1
  [ "${#identity[@]}" -eq 5 ] || { echo "no identity in $STATE"; return 1; }
  echo "${identity[0]}" >"$GADGET/idVendor"
  echo "${identity[1]}" >"$GADGET/idProduct"
  printf '%s\n' "${identity[2]}" >"$GADGET/strings/0x409/serialnumber"
  printf '%s\n' "${identity[3]}" >"$GADGET/strings/0x409/manufacturer"
  printf '%s\n' "${identity[4]}" >"$GADGET/strings/0x409/product"
  "$BUILD/tools/rig/udisk_rig_device" serve "$FFS" "$STATE" "$CONTROL" >>"$DEVICE_LOG" 2>&1 &
  RESPONDER=$!
  wait_for 10 test -e "$FFS/ep1" || { echo "the responder did not start:"; cat "$DEVICE_LOG"; return 1; }
  [ -z "${RIG_TIMES:-}" ] || echo "RIG T+$(cut -d' ' -f1 /proc/uptime) responder up"
  ls /sys/class/udc >"$GADGET/UDC" || return 1
  wait_for 20 find_nodes || { echo "no SCSI nodes after the bind"; dmesg | tail -n 20; return 1; }
  [ -z "${RIG_TIMES:-}" ] || echo "RIG T+$(cut -d' ' -f1 /proc/uptime) nodes there"
  [ ! -x /usr/bin/udevadm ] || [ ! -e /run/udev/control ] || udevadm settle -t 20
}

device_unplug() {
  echo "" >"$GADGET/UDC" || return 1
  if ! wait_for 30 bash -c "! kill -0 $RESPONDER 2>/dev/null"; then
    echo "the responder did not end after the unbind; it waits in:"
    cat "/proc/$RESPONDER/stack"
    kill -9 "$RESPONDER"
  fi
  wait "$RESPONDER" 2>/dev/null
  RESPONDER=
  wait_for 20 bash -c '! ls /sys/class/scsi_generic/sg* >/dev/null 2>&1' || { echo "the nodes stayed"; return 1; }
  [ ! -e /run/udev/control ] || udevadm settle -t 20
}

# A new device in $STATE: what the conformance suite's fixture does on the
# host, where every test has a directory of its own.
device_fresh() {
  local sections=${1:-}
  mkdir -p -m 0700 "$STATE"
  find "$STATE" -mindepth 1 -maxdepth 1 ! -name device.lock -exec rm -rf {} +
  printf '{"format": 1, "settings": {"pauseScale": 0, "fsync": false}%s}\n' "${sections:+, $sections}" \
    >"$STATE/device.json"
  chmod 0600 "$STATE/device.json"
  [ -z "$RESPONDER" ] || "$BUILD/tools/rig/udisk_rig_device" reopen "$CONTROL"
}
