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
expect_in "trace: virtual device $OPEN is readable by other users"
[ "$(grep -c 'is readable by other users' <<<"$ERR")" = 1 ] || fail "warning not shown once: $ERR"

BROKEN="$STATE/broken-device"
mkdir -m 700 "$BROKEN"
printf '{"settings": {"pauseScale": "x"}}' >"$BROKEN/device.json"
chmod 600 "$BROKEN/device.json"
expect_fail 2 --device "virtual:$BROKEN" info
expect_in "udisk: virtual device $BROKEN: $BROKEN/device.json is invalid: settings.pauseScale must be a number"
expect_in "udisk: info: cannot open virtual:$BROKEN"
[ "$(cat "$BROKEN/device.json")" = '{"settings": {"pauseScale": "x"}}' ] || fail "the invalid state was rewritten"
