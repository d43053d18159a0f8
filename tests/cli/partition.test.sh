# SPDX-License-Identifier: Apache-2.0
# udisk partitions, readonly, hidden size and hidden split on the default virtual device.
throwaway_device  # no real pauses
expect_ok partitions
expect_in "partition table: 3 entries"
expect_in "  entry 0: unit 0
  entry 1: the encrypted partition (unit 1)
  entry 2: the encrypted partition's companion area
partitions: encrypted partition present, CD-ROM partition present
sizes: device 3.75 GiB, hidden partition 24.0 MiB, limited hidden partition 8.00 MiB"
# The CD-ROM partition's size where the tool can learn it: the virtual
# device knows it; a served one shows no CD-ROM unit to the system.
[ -n "${UDISK_CLI_DEVICE:-}" ] || expect_in "limited hidden partition 8.00 MiB, CD-ROM partition 1.00 GiB"
case "$OUT" in *0x*) fail "bytes without --verbose: $OUT" ;; esac
expect_ok -v partitions
expect_in "  entry 1: the encrypted partition (unit 1) (bytes 0x01 0x02)"
expect_in "(flags 0x03)"
expect_ok --json partitions
[ "$(json_field '["flags"]')" = "3" ] || fail "json flags"
[ "$(json_field '["entries"][1]')" = "[1, 2]" ] || fail "json entries"
[ "$(json_field '["entryKinds"][2]')" = "the encrypted partition's companion area" ] || fail "json entry kinds: $OUT"
[ "$(json_field '["sizes"]["hiddenBytes"]')" = "25165824" ] || fail "json sizes: $OUT"
# A table left switched by a create-encrypted pass says so.
# (A served device's state may hold no partition section yet: it is made.)
set_state 'state.setdefault("partition", {})["table"] = "A55A0100000000000003000001010220" + "0" * 20'
expect_ok partitions
expect_in "entry 1: the encrypted partition (unit 1), switched for the first pass of volume create-encrypted (udisk volume recover puts it back)"
set_state 'state.setdefault("partition", {})["table"] = "A55A0100000000000003000001020203" + "0" * 20' 

expect_ok hidden size
expect_in "hidden partition:         24576 KiB"
expect_in "limited hidden partition: 8192 KiB"
expect_ok --yes hidden split 16384
expect_ok --json hidden size
[ "$(json_field '["hiddenKiB"]')" = "16384" ] || fail "split not moved"
[ "$(json_field '["limitedHiddenKiB"]')" = "16384" ] || fail "limited size"
# Beyond the hidden storage: refused before anything is sent, with the range.
expect_fail 2 --yes hidden split 40000
expect_in "udisk: hidden split: POINT must be 0 to 32768, not '40000': the hidden storage has 32768 KiB"
expect_fail 2 --yes hidden split 99999999
expect_in "POINT must be 0 to 32768"
expect_fail 2 --yes hidden split 0x80000000
expect_fail 2 --yes hidden split twelve

expect_ok readonly on
expect_in "temporary read-only mode on"
expect_ok readonly off
expect_fail 2 readonly maybe
