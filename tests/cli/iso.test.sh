# SPDX-License-Identifier: Apache-2.0
# udisk iso write on the default virtual device: an ISO 9660 image built with
# xorriso goes into the CD-ROM area and reads back with an independent
# reader (isoinfo, else xorriso's own extractor); refusals, the progress bar
# on a terminal only, and Ctrl-C.
throwaway_device  # no real pauses
DEVICE_DIR="$STATE/udisk/virtual-device"

if ! command -v xorriso >/dev/null; then
  echo "skipped: xorriso is not installed (Debian package xorriso; tools/setup.sh installs it)"
  exit 77
fi

# Two files with known contents: a text and 300000 bytes of every byte value.
mkdir -p "$STATE/tree/docs"
printf 'The CD-ROM partition of the virtual device.\n' >"$STATE/tree/docs/readme.txt"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 1171 + bytes(range(224)))' >"$STATE/tree/data.bin"
xorriso -as mkisofs -quiet -R -J -V UDISKTEST -o "$STATE/image.iso" "$STATE/tree" 2>"$STATE/.xorriso" ||
  fail "xorriso could not build the image: $(cat "$STATE/.xorriso")"
size=$(stat -c %s "$STATE/image.iso")

expect_ok --json iso write "$STATE/image.iso"
[ "$(json_field '["bytes"]')" = "$size" ] || fail "json bytes: $OUT"
[ "$(json_field '["chunks"]')" = "$(((size + 65535) / 65536))" ] || fail "json chunks: $OUT"
[ "$(json_field '["area"]')" = "cdrom" ] || fail "json area: $OUT"
[ "$(grep -c '"ok"' <<<"$OUT")" = 1 ] || fail "one result object: $OUT"

# The area holds the image for its length, then zeros to the chunk's end.
cmp -n "$size" "$STATE/image.iso" "$DEVICE_DIR/cdrom.img" || fail "the CD-ROM area differs from the image"
tail_bytes=$(($(stat -c %s "$DEVICE_DIR/cdrom.img") - size))
[ "$(tail -c "$tail_bytes" "$DEVICE_DIR/cdrom.img" | tr -d '\0' | wc -c)" = 0 ] || fail "the last chunk's tail is not zero"

# Both files come back byte for byte, read from the area by a reader of its own.
mkdir -p "$STATE/back"
if command -v isoinfo >/dev/null; then
  isoinfo -i "$DEVICE_DIR/cdrom.img" -J -x /docs/readme.txt >"$STATE/back/readme.txt"
  isoinfo -i "$DEVICE_DIR/cdrom.img" -J -x /data.bin >"$STATE/back/data.bin"
else
  echo "isoinfo (Debian package genisoimage) not installed: reading back with xorriso"
  xorriso -osirrox on -indev "$DEVICE_DIR/cdrom.img" -extract /docs/readme.txt "$STATE/back/readme.txt" \
    -extract /data.bin "$STATE/back/data.bin" >/dev/null 2>&1
fi
cmp "$STATE/tree/docs/readme.txt" "$STATE/back/readme.txt" || fail "readme.txt did not come back"
cmp "$STATE/tree/data.bin" "$STATE/back/data.bin" || fail "data.bin did not come back"

# The restore area is a file of its own.
expect_ok iso write --restore "$STATE/tree/docs/readme.txt"
expect_in "wrote 44 bytes (44 B) to the restore image area in 1 chunk"
cmp -n 44 "$STATE/tree/docs/readme.txt" "$DEVICE_DIR/restore.img" || fail "the restore area differs"
cmp -n "$size" "$STATE/image.iso" "$DEVICE_DIR/cdrom.img" || fail "the restore write touched the CD-ROM area"

# No progress bar when standard error is not a terminal.
[ -z "$ERR" ] || fail "output on standard error without a terminal: $ERR"

# Refusals, each named.
expect_fail 2 iso write "$STATE/absent.iso"
expect_in "image file not found: $STATE/absent.iso"
# An image larger than its area is refused before the first chunk (the area
# untouched); the image limit of 4 GiB holds for a larger area too.
cdrom_sum() { sha256sum "$DEVICE_DIR/cdrom.img" | cut -d' ' -f1; }
before=$(cdrom_sum)
truncate -s 1073741825 "$STATE/over.iso"  # one byte more than the 1 GiB CD-ROM area
expect_fail 2 iso write "$STATE/over.iso"
expect_in "over.iso is 1.00 GiB (1073741825 bytes), more than the CD-ROM partition holds: 1.00 GiB (1073741824 bytes); nothing was written"
truncate -s 2308964352 "$STATE/over.iso"  # 2.15 GiB
expect_fail 2 --json iso write "$STATE/over.iso"
[ "$(json_field '["areaBytes"]')" = "1073741824" ] || fail "json area size: $OUT"
truncate -s 536870913 "$STATE/over.iso"  # the restore area holds 512 MiB
expect_fail 2 iso write --restore "$STATE/over.iso"
expect_in "more than the restore image area holds: 512.0 MiB (536870912 bytes)"
[ "$(cdrom_sum)" = "$before" ] || fail "a refused image changed the CD-ROM area"
rm -f "$STATE/over.iso"
set_state 'state["cdrom"]["sectors"] = 16777216; state["cdrom"]["restoreSectors"] = 16777216'  # 8 GiB each
truncate -s 4G "$STATE/huge.iso"
expect_fail 2 iso write "$STATE/huge.iso"
expect_in "is 4294967296 bytes: an image must be smaller than 4 GiB"
expect_fail 2 --json iso write --restore "$STATE/huge.iso"
[ "$(json_field '["result"]["code"]')" = "-6" ] || fail "json result of a huge image: $OUT"
[ "$(json_field '["result"]["name"]')" = "UDISK_E_IMAGE_SIZE" ] || fail "json result name of a huge image: $OUT"
[ "$(json_field '["command"]')" = "iso write" ] || fail "json command of a huge image: $OUT"
rm -f "$STATE/huge.iso"
# Only a regular file is an image; a FIFO without a writer is refused at once.
mkfifo "$STATE/image.fifo"
for special in "$STATE/image.fifo:a FIFO" "/dev/zero:a character device" \
  "/proc/self/maps:a file of the proc file system" "$STATE/tree:a directory"; do
  expect_fail 2 iso write "${special%%:*}"
  expect_in "${special%%:*} is ${special#*:}: an image must be a regular file"
done
rm -f "$STATE/image.fifo"
set_state 'state["cdrom"]["sectors"] = 2097152; state["cdrom"]["restoreSectors"] = 1048576'
# A real device's CD-ROM unit, as a sysfs tree shows it beside the node:
# checked before the node is opened. Where the system shows none, the tool
# says it cannot check.
SYS=$STATE/sys
target=$SYS/devices/usb/host6/target6:0:0
mkdir -p "$target/6:0:0:0/scsi_generic/sg7" "$target/6:0:0:1/block/sr0" "$SYS/class/scsi_generic"
echo 0 >"$target/6:0:0:0/type"
echo 5 >"$target/6:0:0:1/type"
echo 2048 >"$target/6:0:0:1/block/sr0/size"  # 1 MiB
ln -s ../../../6:0:0:0 "$target/6:0:0:0/scsi_generic/sg7/device"
ln -s "../../devices/usb/host6/target6:0:0/6:0:0:0/scsi_generic/sg7" "$SYS/class/scsi_generic/sg7"
truncate -s 2M "$STATE/2m.iso"
OUT=$(UDISK_SYSFS_ROOT=$SYS "$UDISK" --device /dev/udisk-test/sg7 iso write "$STATE/2m.iso" 2>&1); RC=$?
[ "$RC" -eq 2 ] || fail "an image larger than the CD-ROM unit exited $RC: $OUT"
expect_in "2m.iso is 2.00 MiB (2097152 bytes), more than the CD-ROM partition holds: 1.00 MiB (1048576 bytes); nothing was written"
OUT=$(UDISK_SYSFS_ROOT=$SYS/nothing "$UDISK" --device /dev/udisk-test/sg7 iso write "$STATE/image.iso" 2>&1); RC=$?
expect_in "warning: the size of the CD-ROM partition cannot be checked (the system shows no SCSI device behind /dev/udisk-test/sg7)"
expect_fail 2 iso write
set_state 'state["partition"]["flags"] = 1'
expect_fail 1 iso write "$STATE/image.iso"
expect_in "the device has no CD-ROM partition"
expect_ok iso write --restore "$STATE/image.iso"
set_state 'state["partition"]["flags"] = 3'

# On a terminal: a bar that ends at 100%.
if command -v script >/dev/null; then
  script -qec "$(printf '%q ' "$UDISK" iso write "$STATE/image.iso")" /dev/null </dev/null >"$STATE/tty.out" 2>&1
  grep -q $'\r100% \[#*\] 662.0 KiB of 662.0 KiB' "$STATE/tty.out" || fail "no progress bar on a terminal: $(cat -v "$STATE/tty.out")"
  grep -q "wrote $size bytes" "$STATE/tty.out" || fail "no result after the bar"
fi

# Ctrl-C during the write: the write ends cleanly, the area partly written,
# and the status says the tool was interrupted (128 + SIGINT).
# The interrupt is sent once the first chunk has reached the device; the
# sparse 1 GiB image takes far longer than that to write.
truncate -s 1G "$STATE/long.iso"
rm -f "$DEVICE_DIR/cdrom.img"
set -m  # the background job keeps the default response to SIGINT
"$UDISK" iso write "$STATE/long.iso" >"$STATE/int.out" 2>"$STATE/int.err" </dev/null &
pid=$!
while [ ! -s "$DEVICE_DIR/cdrom.img" ] && kill -0 "$pid" 2>/dev/null; do :; done
kill -INT "$pid"
wait "$pid"
RC=$?
set +m
[ "$RC" -eq 130 ] || fail "interrupted write exited $RC: $(cat "$STATE/int.err")"
grep -q "cancelled after [0-9]* of 1073741824 bytes: the CD-ROM partition is now partly written" "$STATE/int.err" ||
  fail "interrupted write said: $(cat "$STATE/int.err")"
written=$(stat -c %s "$DEVICE_DIR/cdrom.img")
[ "$written" -lt 1073741824 ] || fail "the interrupted write wrote everything"
rm -f "$STATE/long.iso"
