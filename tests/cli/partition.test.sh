# udisk partitions, readonly, hidden size and hidden split on the default virtual device.
throwaway_device  # no real pauses
expect_ok partitions
expect_in "partition table: 3 entries"
expect_in "encrypted partition: present"
expect_in "CD-ROM partition:    present"
expect_ok --json partitions
[ "$(json_field '["flags"]')" = "3" ] || fail "json flags"
[ "$(json_field '["entries"][1]')" = "[1, 2]" ] || fail "json entries"

expect_ok hidden size
expect_in "hidden partition:         24576 KiB"
expect_in "limited hidden partition: 8192 KiB"
expect_ok --yes hidden split 16384
expect_ok --json hidden size
[ "$(json_field '["hiddenKiB"]')" = "16384" ] || fail "split not moved"
[ "$(json_field '["limitedHiddenKiB"]')" = "16384" ] || fail "limited size"
expect_fail 1 --yes hidden split 40000
expect_in "udisk: hidden split: the device refused the command"
expect_fail 2 --yes hidden split 0x80000000
expect_fail 2 --yes hidden split twelve

expect_ok readonly on
expect_in "temporary read-only mode on"
expect_ok readonly off
expect_fail 2 readonly maybe
