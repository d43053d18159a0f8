#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The rig's cases, run in the guest as root by its first process:
#   cases.sh SOURCE_TREE BUILD_TREE CASES   (CASES: comma-separated names, or "all")
# Each case prints what it ran and ends with "RIG-CASE name: passed" or
# "RIG-CASE name: FAILED"; the last line is "RIG-RESULT passed=N failed=M".
set -u
RIG_TIMES=1
SRC=$1 BUILD=$2 WANTED=${3:-all}
export SRC BUILD
UDISK=$BUILD/udisk
PAUSES=$BUILD/tools/rig/udisk_rig_pauses.so
# shellcheck source=tools/rig/guest/device.sh
source "$SRC/tools/rig/guest/device.sh"
passed=0 failed=0

say() { echo "RIG T+$(cut -d' ' -f1 /proc/uptime) $*"; }
problem() { echo "  FAIL: $*"; CASE_FAILED=1; }
# check TEXT CMD...: CMD must succeed.
check() {
  local what=$1; shift
  "$@" || problem "$what"
}
run_case() {
  local name=$1
  case ",$WANTED," in *",all,"* | *",$name,"*) ;; *) return 0 ;; esac
  say "case $name"
  CASE_FAILED=0
  "case_$name"
  if [ "$CASE_FAILED" -eq 0 ]; then
    echo "RIG-CASE $name: passed"; passed=$((passed + 1))
  else
    echo "RIG-CASE $name: FAILED"; failed=$((failed + 1))
  fi
}
# json EXPR: evaluates the Python expression EXPR on the JSON document $OUT (as `d`).
json() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if ('"$1"') else 1)' "$OUT"; }
# tool ARGS...: runs udisk without pauses; $OUT, $ERR and $RC hold the outcome.
tool() {
  OUT=$(LD_PRELOAD=$PAUSES "$UDISK" "$@" 2>/tmp/rig-err </dev/null)
  RC=$?
  ERR=$(cat /tmp/rig-err)
}

# --- The cases ---------------------------------------------------------------

case_identity() {
  tool --device "$SG" --json info
  echo "$OUT"
  check "info on $SG: $RC $ERR" json 'd["ok"] and d["vendorId"] == 0x1234'
}

case_list() {
  tool --json list
  echo "udisk --json list: $OUT"
  check "list names $SG with vendor 0x1234" json \
    '[x for x in d["devices"] if x["device"] == "'"$SG"'" and x["vendorId"] == 0x1234 and x["makersDevice"]]'
}

# The exported-API conformance suite, pointed at the served device: every
# test's fresh device is the served one given a fresh state.
conformance() {
  UDISK_CONFORMANCE_NODE=$SG UDISK_CONFORMANCE_VOLUME=$SD UDISK_CONFORMANCE_STATE=$STATE \
    UDISK_CONFORMANCE_REOPEN="$BUILD/tools/rig/udisk_rig_device reopen $CONTROL" \
    GTEST_COLOR=no LD_PRELOAD=$PAUSES "$BUILD/tests/udisk_conformance" --gtest_brief=1 "$@"
}
case_conformance() {
  check "the conformance suite on $SG" conformance
}

# as_user [CAPS] CMD...: CMD as the unprivileged user nobody in group
# plugdev, with the capabilities CAPS (e.g. +sys_rawio) or none.
as_user() {
  local caps=-all
  case "$1" in +*) caps=$1; shift ;; esac
  setpriv --reuid=nobody --regid=nogroup --groups=plugdev --inh-caps="$caps" --ambient-caps="$caps" \
    env HOME=/tmp/nobody XDG_STATE_HOME=/tmp/nobody "$@"
}
user_tool() {
  local caps=
  case "$1" in +*) caps=$1; shift ;; esac
  OUT=$(as_user ${caps:+"$caps"} env LD_PRELOAD="$PAUSES" "$UDISK" "$@" 2>/tmp/rig-err </dev/null)
  RC=$?
  ERR=$(cat /tmp/rig-err)
}

size_of() { cat "/sys/class/block/${1#/dev/}/size"; }
# The encrypted unit's disk as the kernel sees it: has a medium or not.
medium_in() { [ "$(size_of "$SD1")" -gt 0 ]; }
medium_out() { [ "$(size_of "$SD1")" -eq 0 ]; }

# The udev rule with real udevd, and what an unprivileged user may do.
case_rights() {
  local node test
  mkdir -p /tmp/nobody && chown nobody /tmp/nobody
  echo user1234 >/tmp/pw && chmod 0644 /tmp/pw
  for node in "$SG" "$SD" "$SD1"; do
    test=$(udevadm test "$(udevadm info -q path -n "$node")" 2>&1)
    grep -E "70-udiskapi.rules:[0-9]+ (GROUP|MODE)" <<<"$test"
    check "udevadm test: the rule gives $node to plugdev" grep -q "70-udiskapi.rules:[0-9]* GROUP 46" <<<"$test"
    check "udevadm test: the rule's mode for $node" grep -q "70-udiskapi.rules:[0-9]* MODE 0660" <<<"$test"
    check "$node is root:plugdev 0660 ($(stat -c '%U:%G %a' "$node"))" test "$(stat -c '%U:%G %a' "$node")" = "root:plugdev 660"
  done
  # Through the generic node the kernel takes any command from a writer.
  user_tool --device "$SG" --json info
  check "an unprivileged info on $SG: $RC $ERR" json 'd["ok"] and d["vendorId"] == 0x1234'
  # Through the block node it takes vendor commands only with CAP_SYS_RAWIO.
  user_tool --device "$SD" info
  echo "unprivileged info on $SD: status $RC: $ERR"
  check "an unprivileged info on $SD is refused (status $RC)" test "$RC" -eq 5
  check "the refusal names what is missing" grep -q "CAP_SYS_RAWIO" <<<"$ERR"
  user_tool +sys_rawio --device "$SD" --json info
  check "info on $SD with CAP_SYS_RAWIO: $RC $ERR" json 'd["ok"]'

  # Login and logout: the sysfs rescans are root's, but opening the
  # encrypted unit's node makes the kernel look at its medium.
  check "the encrypted unit has no medium before login" medium_out
  user_tool --device "$SG" --trace login --password-file /tmp/pw
  echo "unprivileged login: status $RC: $OUT $ERR"
  check "an unprivileged login succeeds (status $RC)" test "$RC" -eq 0
  check "after it the kernel shows the encrypted unit ($(size_of "$SD1") sectors)" medium_in
  user_tool --device "$SG" logout
  check "an unprivileged logout succeeds (status $RC: $ERR)" test "$RC" -eq 0
  check "after it the medium is gone ($(size_of "$SD1") sectors)" medium_out
  tool --device "$SG" login --password-file /tmp/pw
  check "root's login (status $RC: $ERR)" test "$RC" -eq 0
  check "after root's login the kernel shows the encrypted unit" medium_in
  tool --device "$SG" logout
  check "after root's logout the medium is gone" medium_out
}

# ms: milliseconds since boot.
ms() { local t; t=$(cut -d' ' -f1 /proc/uptime); echo $((${t%.*} * 1000 + 10#${t#*.} * 10)); }
# grown FILE BYTES: FILE holds at least BYTES.
grown() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; }
# same_prefix A B BYTES: the first BYTES of A and B are equal.
same_prefix() { cmp -s -n "$3" "$1" "$2"; }

# unplugged_during WHAT FILE CMD...: runs CMD (udisk with its arguments)
# in the background, unplugs the device once FILE of the state has grown
# past 8 MiB, and waits for CMD. Sets RC, OUT, ERR, and ELAPSED (ms from
# the unplug to CMD's end).
unplugged_during() {
  local what=$1 file=$2 pid start; shift 2
  LD_PRELOAD=$PAUSES "$UDISK" "$@" >/tmp/rig-out 2>/tmp/rig-err </dev/null &
  pid=$!
  wait_for 120 grown "$STATE/$file" $((8 << 20)) || problem "$what: $file did not grow"
  say "$what: $(stat -c %s "$STATE/$file") bytes on the device, unplugging"
  start=$(ms)
  device_unplug || problem "$what: the unplug failed"
  wait_for 60 bash -c "! kill -0 $pid 2>/dev/null" || { problem "$what: the tool still runs a minute after the unplug"; kill -9 "$pid"; }
  wait "$pid"; RC=$?
  ELAPSED=$(($(ms) - start))
  OUT=$(cat /tmp/rig-out) ERR=$(cat /tmp/rig-err)
  echo "$what: status $RC $ELAPSED ms after the unplug: $OUT $ERR"
}

# Faults only a kernel makes: the device pulled out during long writes.
case_unplug() {
  local written
  # A hidden partition of 96 MiB, which the 64 MiB write fits: the tool
  # refuses a write longer than the partition before the first request.
  device_fresh '"session": {"hiddenAccess": "readwrite"}, "partition": {"hiddenSectors": 262144, "hiddenSplit": 196608}'
  head -c $((64 << 20)) /dev/urandom >/tmp/big.bin
  unplugged_during "64 MiB hidden write" hidden.img --device "$SG" hidden write 0 /tmp/big.bin
  check "the hidden write ended with a transfer failure (status $RC)" test "$RC" -eq 5
  # 6 attempts of a request with a time-out of 6 s each, at the most.
  check "within the time-out ($ELAPSED ms)" test "$ELAPSED" -lt 40000
  written=$(sed -n 's/.*(after \([0-9]*\) bytes).*/\1/p' <<<"$ERR")
  check "the tool said how much was written" test -n "$written"
  device_plug || { problem "no re-plug"; return; }
  tool --device "$SG" --json info
  check "the device opens again after the re-plug" json 'd["ok"]'
  check "every answered hidden write is there (${written:-?} bytes)" same_prefix "$STATE/hidden.img" /tmp/big.bin "${written:-1}"
  tool --device "$SG" role login hide-rw --password-file <(echo hiderw12)
  tool --device "$SG" hidden read 0 --count "${written:-1}" /tmp/back.bin
  check "and reads back through the kernel ($RC $ERR)" same_prefix /tmp/back.bin /tmp/big.bin "${written:-1}"

  unplugged_during "64 MiB image write" cdrom.img --device "$SG" --json iso write /tmp/big.bin
  check "the image write ended with a transfer failure (status $RC)" test "$RC" -eq 5
  check "within the time-out ($ELAPSED ms)" test "$ELAPSED" -lt 40000
  written=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["written"])' "$OUT" 2>/dev/null)
  check "the tool said how much was written" test -n "$written"
  device_plug || { problem "no re-plug"; return; }
  check "every answered image chunk is there (${written:-?} bytes)" same_prefix "$STATE/cdrom.img" /tmp/big.bin "${written:-1}"
  rm -f /tmp/big.bin /tmp/back.bin
}

# A command the device answers with CHECK CONDITION: the documented code,
# and the sense data the kernel fetched on the trace.
case_sense() {
  device_fresh
  tool --device "$SG" --trace update end
  echo "update end without an update: status $RC: $ERR"
  check "the device's refusal is status 1 ($RC)" test "$RC" -eq 1
  check "its trace line" grep -q "IO_in ScsiStatus 2" <<<"$ERR"
  check "and the sense bytes: ILLEGAL REQUEST, INVALID FIELD IN CDB" \
    grep -q "IO_in sense 70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00 00 00" <<<"$ERR"
}

# list --watch: lines as the device leaves and arrives (udevd's events),
# as text and as JSON objects, ended by Ctrl-C with status 130. Under
# --quiet the lines still come (they are the command's result), and nothing
# else: not even the note that it started (so it starts first, and only its
# arrival line, after the whole unplug and re-plug, is waited for).
case_watch() {
  local text json quiet rc old_sg=$SG old_sd=$SD
  env --default-signal=INT "$UDISK" --quiet list --watch >/tmp/watch-quiet.txt 2>/tmp/watch-quiet.err </dev/null &
  quiet=$!
  env --default-signal=INT "$UDISK" list --watch >/tmp/watch.txt 2>/tmp/watch.err </dev/null &
  text=$!
  env --default-signal=INT "$UDISK" --json list --watch >/tmp/watch.json 2>/tmp/watch-json.err </dev/null &
  json=$!
  wait_for 20 grep -q watching /tmp/watch.err || problem "the text watcher did not start: $(cat /tmp/watch.err)"
  wait_for 20 grep -q watching /tmp/watch-json.err || problem "the JSON watcher did not start"
  device_unplug || problem "no unplug"
  device_plug || problem "no re-plug"
  wait_for 20 grep -q "^arrived: $SG" /tmp/watch.txt || problem "no arrival line"
  wait_for 20 grep -q '"arrived"' /tmp/watch.json || problem "no arrival object"
  wait_for 20 grep -q "^arrived: $SG" /tmp/watch-quiet.txt || problem "no arrival line under --quiet"
  kill -INT "$text" "$json" "$quiet"
  wait "$text"; rc=$?
  check "the text watcher ended with 130 on Ctrl-C ($rc)" test "$rc" -eq 130
  wait "$json"; rc=$?
  check "the JSON watcher ended with 130 on Ctrl-C ($rc)" test "$rc" -eq 130
  wait "$quiet"; rc=$?
  check "the quiet watcher ended with 130 on Ctrl-C ($rc)" test "$rc" -eq 130
  check "the quiet watcher printed its arrival line" grep -q "^arrived: $SG (block node $SD) 0x1234 / 0x5678" /tmp/watch-quiet.txt
  check "the quiet watcher printed nothing else: $(cat /tmp/watch-quiet.err)" test ! -s /tmp/watch-quiet.err
  echo "list --watch:"; cat /tmp/watch.txt
  echo "list --json --watch:"; cat /tmp/watch.json
  # (The names may change with a re-plug: the units' disks are probed side
  # by side, so the public unit is not always sda.)
  check "a line as the device left" grep -q "^left:    $old_sg (block node $old_sd) 0x1234 / 0x5678 UDiskApi Virtual UDisk VUD000001" /tmp/watch.txt
  check "a line as it arrived" grep -q "^arrived: $SG (block node $SD) 0x1234 / 0x5678" /tmp/watch.txt
  # (The units leave in either order.)
  OUT=$(grep '"left"' /tmp/watch.json | grep -F "\"device\":\"$old_sg\"" | head -n 1)
  check "a JSON object as it left" json 'd["event"] == "left" and d["device"] == "'"$old_sg"'" and d["vendorId"] == 0x1234'
  OUT=$(grep '"arrived"' /tmp/watch.json | head -n 1)
  check "a JSON object as it arrived" json 'd["event"] == "arrived" and d["serialNumber"] == "VUD000001"'
}

# The USB identity a provisioning writes shows in sysfs after a re-plug.
case_provision() {
  local usb
  device_fresh
  tool --device "$SG" --yes provision --vid 0x1234 --pid 0x4321 --sn RIG000042
  check "provision of ids and serial ($RC $ERR)" test "$RC" -eq 0
  tool --device "$SG" --yes provision --vendor "Rig Maker" --product "Rig Disk"
  check "provision of the strings ($RC $ERR)" test "$RC" -eq 0
  device_unplug && device_plug || { problem "no re-plug"; return; }
  usb=$(dirname "$(readlink -f "/sys/class/scsi_generic/${SG#/dev/}/device")")
  until [ -e "$usb/idVendor" ] || [ "$usb" = / ]; do usb=$(dirname "$usb"); done
  echo "sysfs after the re-plug: $(cat "$usb/idVendor" "$usb/idProduct" "$usb/serial" "$usb/manufacturer" "$usb/product" | tr '\n' ' ')"
  check "idProduct" test "$(cat "$usb/idProduct")" = 4321
  check "serial" test "$(cat "$usb/serial")" = RIG000042
  check "manufacturer" test "$(cat "$usb/manufacturer")" = "Rig Maker"
  check "product" test "$(cat "$usb/product")" = "Rig Disk"
  check "INQUIRY's vendor ($(cat "/sys/class/scsi_generic/${SG#/dev/}/device/vendor"))" \
    grep -q "^Rig Make" "/sys/class/scsi_generic/${SG#/dev/}/device/vendor"
  tool --json list --no-probe
  check "list shows the new identity" json \
    '[x for x in d["devices"] if x["device"] == "'"$SG"'" and x["productId"] == 0x4321 and x["serialNumber"] == "RIG000042"]'
  device_fresh
  device_unplug && device_plug || problem "no re-plug with the default identity"
}

# The volume flow on the real disk: boot record and layout, the kernel's
# re-read, the partition node, mkfs; then the file system mounts and keeps
# a file.
case_volume() {
  device_fresh
  tool --device "$SG" --yes volume create-encrypted "$SD" --fs fat32 --label RIGVOL
  echo "volume create-encrypted $SD: status $RC: $OUT $ERR"
  check "the flow succeeded" test "$RC" -eq 0
  check "the kernel knows partition 1 (${SD}1)" test -b "${SD}1"
  check "it starts at sector 128 ($(cat "/sys/class/block/${SD#/dev/}1/start" 2>/dev/null))" \
    test "$(cat "/sys/class/block/${SD#/dev/}1/start" 2>/dev/null)" = 128
  sfdisk --dump "$SD" | grep -E "^$SD|label"
  check "its type is 7" sfdisk --part-type "$SD" 1 | grep -qx 7
  check "blkid sees FAT32 labelled RIGVOL" blkid -o export "${SD}1" | grep -qx "LABEL=RIGVOL"
  check "it mounts" mount -t vfat "${SD}1" /mnt
  echo "written through the kernel's file system" >/mnt/rig.txt
  check "and unmounts" umount /mnt
  echo 3 >/proc/sys/vm/drop_caches
  check "it mounts again" mount -t vfat -o ro "${SD}1" /mnt
  check "the file reads back" grep -qx "written through the kernel's file system" /mnt/rig.txt
  umount /mnt
  check "the device's volume image holds the boot record" cmp -s -n 512 "$STATE/volume.img" "$SD"
}

# The udisk scripts that need no file of the virtual device's own, against
# the served device (tests/cli/harness.sh's rig form).
# (exit.test.sh needs the virtual device's system refusals, which a USB disk
# cannot make.)
CLI_SCRIPTS="partition hidden provisioning sm2 hostkey input"
case_cli() {
  local script
  printf '#!/bin/sh\nLD_PRELOAD=%s exec %s "$@"\n' "$PAUSES" "$UDISK" >/tmp/udisk-rig
  chmod 0755 /tmp/udisk-rig
  for script in $CLI_SCRIPTS; do
    say "tests/cli/$script.test.sh"
    device_fresh
    UDISK_CLI_DEVICE=$SG UDISK_CLI_STATE=$STATE UDISK_CLI_REOPEN="$BUILD/tools/rig/udisk_rig_device reopen $CONTROL" \
      bash "$SRC/tests/cli/harness.sh" "$SRC/tests/cli/$script.test.sh" /tmp/udisk-rig 2>&1 | tail -n 15
    check "tests/cli/$script.test.sh on $SG" test "${PIPESTATUS[0]}" -eq 0
  done
}

# The figures: one command's round trip through the real stack beside the
# same command on the virtual device in this guest (the same state
# directory, reached without the kernel).
case_timing() {
  device_fresh '"session": {"hiddenAccess": "readwrite"}'
  check "timing on $SG" "$BUILD/tools/rig/udisk_rig_timing" "$SG" 500
  check "timing on the virtual device" "$BUILD/tools/rig/udisk_rig_timing" "virtual:$STATE" 500
}

# The kernel's limit of one request: a hidden transfer larger than the
# disk's largest transfer (queue/max_hw_sectors_kb, 120 KiB for a USB disk)
# is refused by the system with EINVAL, whatever the device could take.
case_limit() {
  local limit
  device_fresh '"session": {"hiddenAccess": "readwrite"}'
  limit=$(cat "/sys/block/${SD#/dev/}/queue/max_hw_sectors_kb")
  echo "largest transfer of $SD: $limit KiB"
  python3 - "$BUILD" "$SG" "$limit" <<'PY' || problem "hidden transfers at the kernel's limit"
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1] + "/libudiskapi.so")
lib.OpenDevice.restype = ctypes.c_void_p
lines = []
sink = ctypes.CFUNCTYPE(None, ctypes.c_wchar_p)(lambda line: lines.append(line))
lib.SetTraceSink(sink)
handle = ctypes.c_void_p(lib.OpenDevice(sys.argv[2].encode()))
fits, beyond = int(sys.argv[3]) * 1024, int(sys.argv[3]) * 1024 + 1024
for size, result in ((fits, 0), (beyond, -4)):
    data = ctypes.create_string_buffer(bytes(range(256)) * (size // 256))
    back = ctypes.create_string_buffer(size)
    del lines[:]
    wrote, read = lib.cmdHiddenPartWr(handle, 0, data, size), lib.cmdHiddenPartRd(handle, 0, back, size)
    print(size, "bytes: write", wrote, "read", read, lines[:1])
    assert (wrote, read) == (result, result)
    assert result != 0 or back.raw == data.raw[:size]
    assert result == 0 or "error 22: Invalid argument" in lines[0]
PY
}

# --- Set-up and the run --------------------------------------------------------

say "guest ready"
# udevd, with the project's rule in the form for users without a seat.
mkdir -p /run/udev/rules.d
sed 's/TAG+="uaccess"/TAG+="uaccess", GROUP="plugdev", MODE="0660"/' "$SRC/udev/70-udiskapi.rules" \
  >/run/udev/rules.d/70-udiskapi.rules
/usr/lib/systemd/systemd-udevd --daemon --resolve-names=late
say "udevd started"
device_start || { echo "rig: the gadget could not be set up"; echo "RIG-RESULT passed=0 failed=1"; exit 1; }
device_fresh
device_plug || { echo "rig: the device did not appear"; echo "RIG-RESULT passed=0 failed=1"; exit 1; }
say "plugged: $SG $SD ${SD1:-}"
"$UDISK" --device "$SG" info >/dev/null && say "first answer: udisk info on $SG"

run_case identity
run_case list
run_case conformance
run_case rights
run_case sense
run_case unplug
run_case watch
run_case provision
run_case volume
run_case cli
run_case timing
run_case limit

echo "RIG-RESULT passed=$passed failed=$failed"
[ "$failed" -eq 0 ]
