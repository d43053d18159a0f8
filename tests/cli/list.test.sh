# SPDX-License-Identifier: Apache-2.0
# udisk list against a fake sysfs tree ($UDISK_SYSFS_ROOT) and the virtual devices.
SYS=$STATE/sys
export UDISK_SYSFS_ROOT=$SYS
attr() {  # attr DIR NAME VALUE
  mkdir -p "$1" && printf '%s\n' "$3" >"$1/$2"
}
# scsi_disk PARENT HOST SG SD SECTORS: a SCSI disk below PARENT with its generic and block nodes.
# The node names begin with /dev/udisk-test-, which no machine has, so nothing real is ever opened.
scsi_disk() {
  local dev=$1/host$2/target$2:0:0/$2:0:0:0
  attr "$dev" vendor "Generic"
  attr "$dev/scsi_generic/$3" uevent "DEVNAME=udisk-test-$3"
  ln -s ../../../$2:0:0:0 "$dev/scsi_generic/$3/device"
  attr "$dev/block/$4" size "$5"
  attr "$dev/block/$4" uevent "DEVNAME=udisk-test-$4"
  mkdir -p "$SYS/class/scsi_generic"
  ln -s "../../${dev#"$SYS"/}/scsi_generic/$3" "$SYS/class/scsi_generic/$3"
}
usb_device() {  # usb_device DIR VID PID MANUFACTURER PRODUCT [SERIAL]
  attr "$1" idVendor "$2"
  attr "$1" idProduct "$3"
  attr "$1" manufacturer "$4"
  attr "$1" product "$5"
  [ -z "${6:-}" ] || attr "$1" serial "$6"
}
PCI=$SYS/devices/pci0000:00/0000:00:14.0
usb_device "$PCI/usb2" 1d6b 0003 "Linux Foundation" "xHCI Host Controller"
usb_device "$PCI/usb2/2-1" 1234 5678 UDiskApi "Virtual UDisk" VUD000001
attr "$PCI/usb2/2-1/2-1:1.0" bInterfaceClass 08
scsi_disk "$PCI/usb2/2-1/2-1:1.0" 6 sg2 sdb 7864320
# No serial number; its generic node sorts after sg2 by number, not by text.
usb_device "$PCI/usb2/2-3" 0781 5567 SanDisk "Cruzer Blade"
attr "$PCI/usb2/2-3/2-3:1.0" bInterfaceClass 08
scsi_disk "$PCI/usb2/2-3/2-3:1.0" 7 sg10 sdc 30031872
# Not mass storage, and not USB at all: neither is listed.
usb_device "$PCI/usb2/2-2" 0bda 8153 Realtek "USB 10/100/1000 LAN"
attr "$PCI/usb2/2-2/2-2:1.0" bInterfaceClass ff
scsi_disk "$PCI/usb2/2-2/2-2:1.0" 8 sg3 sdd 1000
scsi_disk "$SYS/devices/pci0000:00/0000:00:17.0/ata1" 0 sg0 sda 976773168

expect_ok list
expect_in "/dev/udisk-test-sg2 (block node /dev/udisk-test-sdb)
  USB vid / pid:    0x1234 / 0x5678
  serial number:    VUD000001
  vendor:           UDiskApi
  product:          Virtual UDisk
  capacity:         7864320 sectors (3840 MiB)
  maker's device:   not checked (cannot open /dev/udisk-test-sg2: No such file or directory)
/dev/udisk-test-sg10 (block node /dev/udisk-test-sdc)
  USB vid / pid:    0x0781 / 0x5567
  serial number:    -
  vendor:           SanDisk
  product:          Cruzer Blade
  capacity:         30031872 sectors (14664 MiB)"
expect_in "virtual:$STATE/udisk/virtual-device (default virtual device, selected)
  not created yet"
case "$OUT" in *sg0* | *sg3* | *Realtek*) fail "listed a device that is not USB mass storage: $OUT" ;; esac
[ ! -e "$STATE/udisk/virtual-device" ] || fail "list created the default virtual device"

# JSON: one document listing them; the virtual devices answer the identity queries once they exist.
expect_ok info
mkdir -m 700 "$STATE/other" "$STATE/third"
export UDISK_DEVICE=virtual:$STATE/other
expect_ok --json list
python3 - "$OUT" "$STATE" <<'PY' || fail "list --json: $OUT"
import json, sys
document, state = json.loads(sys.argv[1]), sys.argv[2]
assert document["command"] == "list" and document["ok"] and document["device"] == "virtual:" + state + "/other", document
devices = document["devices"]
assert [d["device"] for d in devices] == ["/dev/udisk-test-sg2", "/dev/udisk-test-sg10",
    "virtual:" + state + "/udisk/virtual-device", "virtual:" + state + "/other"], devices
usb, other_usb, default, named = devices
assert usb["kind"] == "usb" and usb["blockNode"] == "/dev/udisk-test-sdb", usb
assert (usb["vendorId"], usb["productId"], usb["serialNumber"]) == (0x1234, 0x5678, "VUD000001"), usb
assert usb["capacityBytes"] == 7864320 * 512 and usb["makersDevice"] is None and "No such file" in usb["note"], usb
assert other_usb["serialNumber"] is None and other_usb["sectors"] == 30031872, other_usb
assert default["kind"] == "virtual" and default["defaultVirtualDevice"] and not default["selected"], default
assert (default["vendorId"], default["productId"], default["makersDevice"]) == (0x1234, 0x5678, True), default
assert default["vendor"] == "UDiskApi" and default["sectors"] == 7864320, default
assert named["selected"] and not named["defaultVirtualDevice"] and named["makersDevice"] is None, named
PY
# UDISK_DEVICE picks the device for every command, --device wins over it.
expect_ok info
expect_in "device:           virtual:$STATE/other"
expect_ok --device "virtual:$STATE/third" info
expect_in "device:           virtual:$STATE/third"
expect_ok list --no-probe
expect_in "maker's device:   not checked (--no-probe)"
expect_in "virtual:$STATE/other (selected)
  USB vid / pid:    0x1234 / 0x5678"
unset UDISK_DEVICE

# No SCSI generic class at all (a machine without such devices): just the virtual ones.
export UDISK_SYSFS_ROOT=$STATE/empty
mkdir -p "$UDISK_SYSFS_ROOT"
expect_ok --json list
[ "$(json_field '["devices"][0]["kind"]')" = "virtual" ] || fail "list without devices: $OUT"
# A hostile tree: a product attribute that never ends (a link to /dev/zero),
# escape sequences and bytes that are not UTF-8 in the strings, a node name
# that leaves /dev. The listing ends, shows the strings escaped, and never
# opens the node.
export UDISK_SYSFS_ROOT=$STATE/hostile
SYS=$UDISK_SYSFS_ROOT
PCI=$SYS/devices/pci0000:00/0000:00:14.0
usb_device "$PCI/usb1/1-1" 1234 5678 "$(printf 'Evil\033[2J\033]0;owned\007')" placeholder "$(printf '\377\376SN')"
ln -sf /dev/zero "$PCI/usb1/1-1/product"
attr "$PCI/usb1/1-1/1-1:1.0" bInterfaceClass 08
scsi_disk "$PCI/usb1/1-1/1-1:1.0" 9 sg20 sde 100
attr "$PCI/usb1/1-1/1-1:1.0/host9/target9:0:0/9:0:0:0/scsi_generic/sg20" uevent "DEVNAME=../udisk-test-absent/sg20"
for format in "" --json; do
  OUT=$(timeout 20 "$UDISK" $format list 2>"$STATE/.err" </dev/null)
  RC=$? ERR=$(cat "$STATE/.err")
  [ "$RC" -eq 0 ] || fail "list $format on a hostile tree exited $RC: $ERR"
  case "$OUT$ERR" in *$'\033'* | *$'\007'*) fail "list $format passed control characters through: $OUT" ;; esac
done
python3 - "$OUT" <<'PY' || fail "list --json on a hostile tree: $OUT"
import json, sys
usb = json.loads(sys.argv[1])["devices"][0]
assert usb["vendor"] == "Evil\x1b[2J\x1b]0;owned\x07", usb["vendor"]  # JSON escapes controls itself
assert usb["serialNumber"] == "\\xFF\\xFESN", usb["serialNumber"]
assert usb["product"] == "\x00" * 4096, len(usb["product"])
assert usb["makersDevice"] is None and "not opened" in usb["note"], usb
PY
OUT=$(timeout 20 "$UDISK" list 2>&1 </dev/null)
expect_in '/dev/../udisk-test-absent/sg20 (block node /dev/udisk-test-sde)'
expect_in 'vendor:           Evil\x1B[2J\x1B]0;owned\x07'
expect_in 'serial number:    \xFF\xFESN'
expect_in "not opened: the system names its node /dev/../udisk-test-absent/sg20, which is not a plain name below /dev"

expect_ok list --help
expect_in "--no-probe"
