# SPDX-License-Identifier: Apache-2.0
# What the tool says when a command cannot go on: what happened and what to
# do, in the tool's own words (the rows of a newcomer's first session).
throwaway_device  # no real pauses
DEV=$STATE/udisk/virtual-device

# message|arguments: each case fails with status 2 and says the message.
while IFS='|' read -r message args; do
  # shellcheck disable=SC2086
  expect_fail 2 $args
  expect_in "$message"
  case "$ERR" in *"Run with --help"*) fail "a sentence of the tool's with CLI11's hint after it: $ERR" ;; esac
done <<EOF2
udisk: info: cannot open $DEV: it is a virtual device's directory; give --device virtual:$DEV|--device $DEV info
udisk: info: cannot open $STATE: a directory, not a device node (a virtual device kept there is virtual:$STATE)|--device $STATE info
udisk: info: cannot open /dev/udisk-test/sg9: No such file or directory|--device /dev/udisk-test/sg9 info
udisk: info: cannot use /dev/null: not a SCSI device, the system carries no SCSI commands to it: Inappropriate ioctl for device; give the device's SCSI node|--device /dev/null info
udisk: volume format: the drive letter E stands for no device: on Linux a letter is the device path in UDISK_DRIVE_E, which is not set|volume format E: --fs fat --label X --yes
udisk: info: unknown option '--foo'; see udisk info --help|--foo info
udisk: info: unknown option '--jsn'; did you mean '--json'? (see udisk info --help)|info --jsn
udisk: info: unexpected argument 'extra'; see udisk info --help|info extra
udisk: hidden needs one of its commands: size, split, read, write or close (see udisk hidden --help)|hidden
udisk: readonly: MODE must be on or off, not 'maybe'|readonly maybe
udisk: volume create-encrypted: --fs must be fat, fat32 or ntfs, not 'xfs'|volume create-encrypted --fs xfs --label X
udisk: hidden split: POINT must be 0 to 32768, not '99999999': the hidden storage has 32768 KiB|hidden split 99999999 --yes
EOF2

# A device that holds no host key refuses to encrypt for one: the tool says
# which key is missing and how to make it.
expect_fail 1 device encrypt 16
expect_in "udisk: device encrypt: the device refused: it holds no host key to encrypt for; make one with udisk key generate host --save FILE, then give --host-key FILE"
