# SPDX-License-Identifier: Apache-2.0
# udisk volume create-encrypted and format on the default virtual device.
throwaway_device  # no real pauses
DEV="$STATE/udisk/virtual-device"
unset UDISK_DRIVE_Q
for tool in mkfs.fat mkfs.ntfs; do
  if ! PATH=/usr/sbin:/sbin:$PATH command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (Debian packages dosfstools and ntfs-3g; tools/setup.sh installs them)"
    exit 77
  fi
done
table() { "$UDISK" --json partitions </dev/null 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["entries"])'; }
volume_field() { blkid -p -O 65536 -o value -s "$1" "$DEV/volume.img" 2>/dev/null; }
before=$(table)

# Without a terminal and without --yes nothing is touched.
expect_fail 2 volume create-encrypted --fs fat32 --label DATA
expect_in "nothing was changed"
expect_fail 2 volume format --fs fat --label DATA
[ ! -e "$DEV/volume.img" ] || fail "the volume was written without confirmation"
[ "$(table)" = "$before" ] || fail "the table changed without confirmation"

# Labels are checked before anything is touched; the first pass is FAT.
expect_fail 2 volume create-encrypted --fs fat --label "TWELVE CHARS" --yes
expect_in "at most 11 bytes"
expect_fail 2 volume create-encrypted --fs ntfs --label "A.B" --yes
expect_fail 2 volume create-encrypted --fs fat32 --label "DATEN-Ä" --yes
expect_fail 2 volume format --fs ntfs --label "$(printf 'n%.0s' {1..33})" --yes
expect_in "at most 32 characters"
[ ! -e "$DEV/volume.img" ] || fail "a bad label wrote the volume"

# --json: one result object on standard output; the phases on standard
# error; the library's own lines only with --verbose.
expect_ok --json volume create-encrypted --fs fat32 --label DATA --yes
[ "$(json_field '["ok"]')" = "True" ] || fail "json ok"
[ "$(json_field '["phases"]' | python3 -c 'import ast,sys; print(len(ast.literal_eval(sys.stdin.read())))')" = 7 ] \
  || fail "seven phases"
[ "$(json_field '["phases"][5]')" = "formatting fat32" ] || fail "second pass with the caller's file system"
case "$ERR" in *"udisk: restoring the partition table"*) ;; *) fail "phases not on standard error: $ERR" ;; esac
case "$OUT$ERR" in *IOCTL_DISK_GET_DRIVE_GEOMETRY*) fail "a library line without --verbose: $OUT $ERR" ;; esac
[ "$(table)" = "$before" ] || fail "the table was not restored"
if command -v blkid >/dev/null; then
  [ "$(volume_field TYPE)" = vfat ] && [ "$(volume_field VERSION)" = FAT32 ] || fail "no FAT32 on the volume"
  [ "$(volume_field LABEL)" = DATA ] || fail "label DATA"
fi

# Nothing of the library on standard output: a file of the output holds the result alone.
"$UDISK" --yes volume create-encrypted --fs fat --label FILE >"$STATE/out.txt" 2>/dev/null </dev/null
[ "$(cat "$STATE/out.txt")" = "created the encrypted partition on virtual:$DEV: fat, label 'FILE'" ] ||
  fail "standard output holds more than the result: $(cat "$STATE/out.txt")"
expect_ok -v volume create-encrypted --fs fat --label VERBOSE --yes
expect_in "library: cmdCreateEncryptedPartition: IOCTL_DISK_GET_DRIVE_GEOMETRY"
[ ! -e "$DEV/volume-journal.json" ] || fail "the journal stayed after a run that ended well"

# Words: each phase as it starts.
expect_ok volume create-encrypted --fs ntfs --label SECURE --yes
expect_in "udisk: switching the partition table for the first pass"
expect_in "udisk: formatting fat"
expect_in "udisk: formatting ntfs"
expect_in "created the encrypted partition on virtual:$DEV: ntfs, label 'SECURE'"

# On a terminal it asks, and only yes goes on (script gives the tool one).
if command -v script >/dev/null; then
  answer() {
    local reply=$1; shift
    printf '%s\n' "$reply" | script -qec "$(printf '%q ' "$UDISK" "$@")" /dev/null 2>&1
  }
  out=$(answer no volume create-encrypted --fs fat --label NO)
  case "$out" in *"the encrypted partition of virtual:$DEV and its companion area are erased"*"Type 'yes' to go ahead"*"nothing was changed"*) ;;
    *) fail "no confirmation question: $out" ;; esac
  command -v blkid >/dev/null && { [ "$(volume_field LABEL)" = SECURE ] || fail "erased after no"; }
  out=$(answer yes volume create-encrypted --fs fat --label YES)
  case "$out" in *"created the encrypted partition"*) ;; *) fail "yes did not go on: $out" ;; esac
  command -v blkid >/dev/null && { [ "$(volume_field LABEL)" = YES ] || fail "not formatted after yes"; }
fi

# The ordinary volume: refused while a special partition is there.
expect_fail 1 volume format --fs fat --label PLAIN --yes
expect_in "udisk: volume format: the device has a special partition"
set_state 'state["partition"]["flags"] = 0'
expect_ok --json volume format --fs fat --label PLAIN --yes
[ "$(json_field '["phases"][1]')" = "formatting fat" ] || fail "ordinary phases"
if command -v blkid >/dev/null; then
  [ "$(volume_field VERSION)" = FAT16 ] && [ "$(volume_field LABEL)" = PLAIN ] || fail "no FAT16 PLAIN volume"
fi
expect_ok volume format "virtual:$DEV" --fs ntfs --label "Plain data" --yes
expect_in "formatted virtual:$DEV: ntfs"
# A letter that stands for no device: the variable that would name it.
expect_fail 2 volume format Q --fs fat --yes
expect_in "udisk: volume format: the drive letter Q stands for no device: on Linux a letter is the device path in UDISK_DRIVE_Q, which is not set"
set_state 'state["partition"]["flags"] = 3'

# The journal is the claim: while another run holds it (here this script's
# own process, holding it as a run does), a second run refuses and names the
# process; nothing is changed.
before=$(table)
cat >"$STATE/hold.py" <<'PY'
import fcntl, json, os, sys
path = sys.argv[1]
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
device = "virtual:" + os.path.dirname(os.path.abspath(path))  # the device the run was given
os.write(fd, json.dumps({"format": 1, "operation": "volume create-encrypted", "device": device,
                         "process": os.getpid(), "host": "testhost", "started": "2026-01-01 00:00:00",
                         "switchesTable": True, "table": "000001020203", "fileSystem": "fat",
                         "label": "X"}).encode())
for other in sys.argv[2:]:  # and more files held, as the library holds a device
    fcntl.flock(os.open(other, os.O_RDWR | os.O_CREAT, 0o600), fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()  # held until the script ends it
PY
coproc HOLDER { exec python3 "$STATE/hold.py" "$DEV/volume-journal.json"; }
holder=$HOLDER_PID
read -r _ <&"${HOLDER[0]}"
expect_fail 1 volume create-encrypted --fs fat --label TWO --yes
expect_in "volume create-encrypted is running on this device (process $holder on testhost, started 2026-01-01 00:00:00); it puts the partition table back itself; nothing was changed"
expect_fail 1 volume recover
expect_in "is running on this device"
expect_ok partitions
expect_in "warning: volume create-encrypted is running on this device (process $holder on testhost, started 2026-01-01 00:00:00); it puts the partition table back itself; this command waits for it to end"
[ "$(grep -c "is running on this device" <<<"$ERR")" -eq 1 ] || fail "the run in progress told more than once: $ERR"
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
[ "$(table)" = "$before" ] || fail "a refused run changed the table"

# The same journal left by a run that was cut short (nobody holds it): every
# command on the device says so, create-encrypted and format refuse, and
# volume recover puts the table back from it and removes it.
set_state 'state["partition"]["table"] = "A55A0100000000000003000001010220" + "0" * 20'  # as the first pass left it
expect_ok info
expect_in "warning: an interrupted volume create-encrypted (process $holder on testhost, started 2026-01-01 00:00:00) left the partition table of this device switched: udisk volume recover puts it back"
expect_fail 1 volume create-encrypted --fs fat --label X --yes
expect_in "udisk volume recover puts it back; nothing was changed"
set_state 'state["partition"]["flags"] = 0'
expect_fail 1 volume format --fs fat --label X --yes
expect_in "udisk volume recover puts it back"
set_state 'state["partition"]["flags"] = 3'
expect_ok --json volume recover
[ "$(json_field '["recovered"]')" = "True" ] && [ "$(json_field '["table"]')" = "000001020203" ] || fail "recover: $OUT"
[ "$(table)" = "$before" ] || fail "recover did not put the table back: $(table)"
[ ! -e "$DEV/volume-journal.json" ] || fail "recover left the journal"
expect_ok volume recover
expect_in "nothing to recover on virtual:$DEV"

# A run holds the device for its whole flow as well (the library's claim: for
# a virtual device its device.lock), which makes every request of another
# process wait. A second run and volume recover still refuse at once: they
# look at the journal before they ask the device anything.
coproc HOLDER { exec python3 "$STATE/hold.py" "$DEV/volume-journal.json" "$DEV/device.lock"; }
holder=$HOLDER_PID
read -r _ <&"${HOLDER[0]}"
for args in "volume create-encrypted --fs fat --label TWO --yes" "volume recover"; do
  # shellcheck disable=SC2086
  OUT=$(timeout -s KILL 60 "$UDISK" $args 2>&1 </dev/null); RC=$?
  [ "$RC" -eq 1 ] || fail "udisk $args while a run holds the device exited $RC (137: it waited for the device): $OUT"
  expect_in "volume create-encrypted is running on this device (process $holder on testhost"
done
# Any other command waits for the device, and says so before it waits.
mkfifo "$STATE/err.fifo"
"$UDISK" info >"$STATE/info.out" 2>"$STATE/err.fifo" </dev/null &
waiter=$!
exec {errors}<"$STATE/err.fifo"
IFS= read -r -t 60 first <&"$errors" || first="(nothing in 60 s)"
case "$first" in
  *"is running on this device"*"; this command waits for it to end") ;;
  *) fail "info while a run holds the device said first: $first" ;;
esac
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
cat <&"$errors" >/dev/null
exec {errors}<&-
wait "$waiter" || fail "info once the run let the device go: exit $?"
grep -q "^capacity:" "$STATE/info.out" || fail "info once the run let the device go: $(cat "$STATE/info.out")"
expect_ok volume recover  # the holder's journal, left as by a run cut short
[ "$(table)" = "$before" ] || fail "a refused run changed the table"

# A run on a device other than the default one: the command that mends it
# names that device (volume recover alone would look at the default one).
OTHER=$STATE/other
mkdir -m 700 "$OTHER"
expect_ok --device "virtual:$OTHER" info
coproc HOLDER { exec python3 "$STATE/hold.py" "$OTHER/volume-journal.json"; }
holder=$HOLDER_PID
read -r _ <&"${HOLDER[0]}"
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null
expect_ok --device "virtual:$OTHER" info
expect_in "left the partition table of this device switched: udisk volume recover virtual:$OTHER puts it back"
expect_ok --device "virtual:$OTHER" volume recover
expect_in "put the partition table back"

expect_ok volume create-encrypted --fs fat --label AFTER --yes

# A lock the system refuses: the layout's step and the system's reason, as
# the library's record of the flow tells them.
faults '[{"disk": "lock", "action": "system", "error": 16}]'
expect_fail 1 volume create-encrypted --fs fat32 --label DATA --yes
expect_in "the layout step failed: locking the volume failed: Device or resource busy; the partition table was put back"
faults '[]'
