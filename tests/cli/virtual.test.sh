# SPDX-License-Identifier: Apache-2.0
# What the tool says about a virtual device as it opens it: warnings about
# files others may read, and why a device cannot be opened.
# Only the default device is made where nothing is: another path must be
# an existing directory, and an empty one becomes a new device (said on
# standard error).
PRIVATE="$STATE/private-device"
expect_fail 2 --device "virtual:$PRIVATE" info
expect_in "udisk: info: no virtual device at $PRIVATE (make the directory to create one)"
[ ! -e "$PRIVATE" ] || fail "a mistyped path made a device"
expect_fail 2 --json --device "virtual:$PRIVATE" info
[ "$(json_field '["device"]')" = "virtual:$PRIVATE" ] || fail "json device of a missing path: $OUT"
touch "$STATE/plain-file"
expect_fail 2 --device "virtual:$STATE/plain-file" info
expect_in "no virtual device at $STATE/plain-file: not a directory"
mkdir -m 700 "$PRIVATE"
expect_ok --device "virtual:$PRIVATE" info
[ "$ERR" = "udisk: a new virtual device was made in $PRIVATE" ] || fail "a new device: $ERR"
expect_in "device:           virtual:$PRIVATE"
expect_ok --json --device "virtual:$PRIVATE" info
[ -z "$ERR" ] || fail "a device made before draws no note: $ERR"
[ "$(json_field '["device"]')" = "virtual:$PRIVATE" ] || fail "json device: $OUT"
[ "$(stat -c %a "$PRIVATE")" = 700 ] || fail "new device directory is not 0700"
[ "$(stat -c %a "$PRIVATE/device.json")" = 600 ] || fail "new state file is not 0600"

OPEN="$STATE/open-device"
mkdir -m 755 "$OPEN"
expect_ok --device "virtual:$OPEN" info
expect_in "udisk: virtual device $OPEN is readable by other users"
expect_in "serial number:    VUD000001"
# With --trace the line comes once, as a trace line.
expect_ok --trace --device "virtual:$OPEN" info
expect_in "trace: virtual device $OPEN is readable by other users (chmod 700 $OPEN makes it private)"
[ "$(grep -c 'is readable by other users' <<<"$ERR")" = 1 ] || fail "warning not shown once: $ERR"
# Said once, not on every command; said again when the directory is readable again.
expect_ok --device "virtual:$OPEN" info
[ -z "$ERR" ] || fail "the warning came again: $ERR"
chmod 700 "$OPEN"
expect_ok --device "virtual:$OPEN" info
[ -z "$ERR" ] || fail "a private device drew: $ERR"
chmod 750 "$OPEN"
expect_ok --device "virtual:$OPEN" info
expect_in "udisk: virtual device $OPEN is readable by other users (chmod 700 $OPEN makes it private)"
[ "$(stat -c %a "$STATE/udisk")" = 700 ] || fail "the tool's state directory is not 0700"

# Like ssh's strict modes: what other users may write to, or own, is refused with the fix.
SHARED="$STATE/shared-device"
mkdir -m 700 "$SHARED"
expect_ok --device "virtual:$SHARED" info
chmod 777 "$SHARED"
expect_fail 2 --device "virtual:$SHARED" info
expect_in "udisk: info: cannot open virtual:$SHARED: $SHARED is writable by other users: refused (chmod 700 $SHARED makes it private)"
chmod 700 "$SHARED"
chmod 666 "$SHARED/device.json"
expect_fail 2 --device "virtual:$SHARED" info
expect_in "$SHARED/device.json is writable by other users: refused (chmod 600 $SHARED/device.json makes it private)"
chmod 600 "$SHARED/device.json"
if [ "$(id -u)" -eq 0 ]; then
  # Root in a directory another user made: refused, nothing written into it.
  SEEDED="$STATE/seeded"
  mkdir -m 700 "$SEEDED" && chown 65534 "$SEEDED"
  expect_fail 2 --device "virtual:$SEEDED" info
  expect_in "$SEEDED belongs to another user (uid 65534), not to you (uid 0): refused; use a directory of your own"
  [ -z "$(ls -A "$SEEDED")" ] || fail "files were written into a directory of another user: $(ls -A "$SEEDED")"
fi
# A directory that holds other files and no device is no new device.
FULL="$STATE/full"
mkdir -m 700 "$FULL" && echo kept >"$FULL/notes.txt"
expect_fail 2 --device "virtual:$FULL" info
expect_in "$FULL holds other files and no device.json: refused (a new device is made only in an empty directory)"
[ "$(ls -A "$FULL")" = notes.txt ] || fail "files were written into a full directory: $(ls -A "$FULL")"

BROKEN="$STATE/broken-device"
mkdir -m 700 "$BROKEN"
printf '{"settings": {"pauseScale": "x"}}' >"$BROKEN/device.json"
chmod 600 "$BROKEN/device.json"
expect_fail 2 --device "virtual:$BROKEN" info
# One message: what cannot be opened, which file and which field.
expect_in "udisk: info: cannot open virtual:$BROKEN: $BROKEN/device.json is invalid: settings.pauseScale must be a number"
case "$ERR" in *"udisk: virtual device $BROKEN: "*) fail "the reason was told twice: $ERR" ;; esac
[ "$(cat "$BROKEN/device.json")" = '{"settings": {"pauseScale": "x"}}' ] || fail "the invalid state was rewritten"
