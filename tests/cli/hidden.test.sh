# SPDX-License-Identifier: Apache-2.0
# udisk hidden, update and counter on the default virtual device: a file
# stored in the hidden area comes back byte for byte, only after the
# hidden-area password.
throwaway_device  # no real pauses
state_field() {
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s'"$1"')' "$STATEFILE"
}

expect_ok info
set_state 'state["settings"]["pauseScale"] = 0'  # refused transfers retry without real pauses

# Data that is not a whole number of blocks, with every byte value.
python3 -c 'import os,sys; sys.stdout.buffer.write(bytes(range(256)) * 20 + os.urandom(3000))' >"$STATE/data.bin"
size=$(stat -c %s "$STATE/data.bin")

# Closed: neither written nor read.
expect_fail 1 hidden write 5 "$STATE/data.bin"
expect_in "the device refused the command at block 5"
expect_in "is the hidden area open"
expect_fail 1 hidden read 5 --count "$size" "$STATE/back.bin"
[ ! -e "$STATE/back.bin" ] || fail "a refused read left a file behind"

# The read-only password lets reads through, not writes.
printf 'hider123\n' >"$STATE/hide-r.pw"
printf 'hiderw12\n' >"$STATE/hide-rw.pw"
expect_ok role login hide-r --password-file "$STATE/hide-r.pw"
expect_fail 1 hidden write 5 "$STATE/data.bin"
expect_ok hidden read 5 --count 16 "$STATE/zeros.bin"
[ "$(od -An -tx1 "$STATE/zeros.bin" | tr -d ' \n')" = "00000000000000000000000000000000" ] || fail "unwritten blocks read as zeros"

# The read-write password: write, read back byte for byte.
expect_ok role login hide-rw --password-file "$STATE/hide-rw.pw"
expect_ok hidden write 5 "$STATE/data.bin"
expect_in "wrote $size bytes to the hidden partition at block 5 (8 blocks)"
expect_ok hidden read 5 --count "$size" "$STATE/back.bin"
cmp -s "$STATE/data.bin" "$STATE/back.bin" || fail "hidden partition data differs after the round trip"
# Host block 5 is device sector 10 of the image.
python3 - "$DEVICE_DIR/hidden.img" "$STATE/data.bin" <<'PY' || fail "hidden.img does not hold the data at sector 10"
import sys
image = open(sys.argv[1], "rb").read()
data = open(sys.argv[2], "rb").read()
sys.exit(0 if image[10 * 512:10 * 512 + len(data)] == data else 1)
PY

# Standard streams, the limited partition, JSON.
"$UDISK" hidden write --limited 0 - <"$STATE/data.bin" >/dev/null || fail "write from standard input"
"$UDISK" hidden read --limited 0 --count "$size" - >"$STATE/limited.bin" || fail "read to standard output"
cmp -s "$STATE/data.bin" "$STATE/limited.bin" || fail "limited partition data differs after the round trip"
expect_ok --json hidden read 6 --count 100 "$STATE/part.bin"
[ "$(json_field '["bytes"]')" = "100" ] || fail "json byte count"
cmp -s "$STATE/part.bin" <(tail -c +1025 "$STATE/data.bin" | head -c 100) || fail "read from the second block"
expect_fail 2 --json hidden read 0 --count 4 -
expect_fail 2 hidden read --limited --oob 0 --count 16 "$STATE/x"
expect_fail 2 hidden read 0x80000000 --count 16 "$STATE/x"

# Spare records: the sectors written above were written once.
expect_ok hidden read --oob 5 --count 32 "$STATE/oob.bin"
[ "$(od -An -tx1 -N8 "$STATE/oob.bin" | tr -d ' \n')" = "0a00000001000000" ] || fail "spare record of sector 10"

# More than one transfer's worth (64 blocks each), ending mid-block.
head -c 200000 /dev/urandom >"$STATE/big.bin"
expect_ok hidden write 1000 "$STATE/big.bin"
expect_in "(196 blocks)"
expect_ok hidden read 1000 --count 200000 "$STATE/big.back"
cmp -s "$STATE/big.bin" "$STATE/big.back" || fail "large data differs after the round trip"

# Past the end of the hidden partition (24576 blocks by default): checked
# against its size before the first request, so nothing is written at all.
image_sum() { sha256sum "$STATE/udisk/virtual-device/hidden.img" | cut -d' ' -f1; }
before=$(image_sum)
expect_fail 2 hidden write 24576 "$STATE/data.bin"
expect_in "block 24576 is past the end of the hidden partition (24576 KiB: blocks 0 to 24575"
expect_fail 2 hidden write 24500 "$STATE/big.bin"
expect_in "big.bin has 200000 bytes, more than the 77824 bytes the hidden partition holds from block 24500 on; nothing was written"
head -c 31457280 /dev/zero >"$STATE/30m.bin"  # 30 MiB into the 24 MiB partition
expect_fail 2 hidden write 0 "$STATE/30m.bin"
OUT=$("$UDISK" hidden write 24500 - <"$STATE/big.bin" 2>&1); RC=$?
[ "$RC" -eq 2 ] || fail "standard input past the end exited $RC: $OUT"
expect_in "standard input is longer than the 77824 bytes the hidden partition holds from block 24500 on"
expect_fail 2 hidden write --limited 8000 "$STATE/big.bin"
expect_in "the limited hidden partition holds from block 8000 on"
[ "$(image_sum)" = "$before" ] || fail "a write past the end changed the hidden partition"
rm -f "$STATE/30m.bin"
# What fits exactly is written, from a file and from standard input.
head -c 77824 /dev/urandom >"$STATE/fits.bin"
expect_ok hidden write 24500 "$STATE/fits.bin"
OUT=$("$UDISK" hidden write 24500 - <"$STATE/fits.bin" 2>&1); RC=$?
[ "$RC" -eq 0 ] || fail "standard input that fits exited $RC: $OUT"

# Update brackets.
expect_ok update begin
expect_ok update end
expect_in "update ended"
expect_fail 1 update end
[ "$(state_field '["hidden"]["updates"]')" = "1" ] || fail "completed update not counted"

# Closing the read-write opening ends writes again.
expect_ok hidden close rw
expect_fail 1 hidden write 5 "$STATE/data.bin"

# A reset closes the hidden area; the data stays.
expect_ok role login hide-rw --password-file "$STATE/hide-rw.pw"
expect_ok --yes reset chip
expect_fail 1 hidden read 5 --count 16 "$STATE/x"
expect_ok role login hide-r --password-file "$STATE/hide-r.pw"
expect_ok hidden read 5 --count "$size" "$STATE/again.bin"
cmp -s "$STATE/data.bin" "$STATE/again.bin" || fail "data lost across the reset"

# Counters.
expect_ok counter set add 2 10
expect_ok counter step add 2
expect_in "add counter 2: 11"
expect_ok counter set cut 5 1
expect_ok --json counter step cut 5
[ "$(json_field '["value"]')" = "0" ] || fail "cut counter after a step"
expect_fail 1 counter step cut 5
expect_ok counter get add 2
expect_in "add counter 2: 11"
expect_fail 2 counter get add 6
expect_in "SLOT must be 0 to 5, not '6'"
expect_fail 2 counter set add 1
expect_fail 2 counter get add 1 7
