# SPDX-License-Identifier: Apache-2.0
# The exit statuses, one case each (and in JSON as "code"): 0 success, 1 the
# device refused, 2 bad arguments, no device or no confirmation, 3 a wrong
# password, 4 locked out, 5 the system could not carry the command.
throwaway_device  # no real pauses
printf 'user1234\n' >"$STATE/right"
printf 'not-it\n' >"$STATE/wrong"

# status|fault rules (empty: as they are)|arguments|message; each case runs
# in words and in JSON.
while IFS='|' read -r status rules args message; do
  [ -n "$rules" ] && faults "$rules"
  # shellcheck disable=SC2086
  expect_fail "$status" $args
  expect_in "$message"
  # shellcheck disable=SC2086
  expect_fail "$status" --json $args
  [ "$(json_field '["code"]')" = "$status" ] || fail "json code of '$args': $OUT"
done <<EOF
0||login --password-file $STATE/right|logged in
1|[{"sub": 13, "action": "status", "status": 2}]|info|udisk: info: the device refused the command
5|[{"sub": 13, "action": "system", "error": 5}]|info|udisk: info: the system could not carry the command to the device: Input/output error
2|[]|random 513|N must be 1 to 512, not '513'
2||--device /nonexistent/sg9 info|cannot open /nonexistent/sg9
2||hidden split 16384|give --yes
2||no-such-command|unknown command 'no-such-command'
3||login --password-file $STATE/wrong|wrong password, 4 attempts left
EOF
# Locked out: the attempts used up (the JSON run above used one more).
for left in 2 1; do
  expect_fail 3 login --password-file "$STATE/wrong"
  expect_in "wrong password, $left attempt"
done
expect_fail 4 login --password-file "$STATE/wrong"
expect_in "locked out"
expect_fail 4 --json login --password-file "$STATE/right"
[ "$(json_field '["code"]')" = 4 ] || fail "json code of a locked-out login: $OUT"

expect_ok --version
expect_in "UDiskApi library"

# The scheme is in --help.
expect_ok --help
expect_in "Exit status:"
for status in 0 1 2 3 4 5; do
  case "$OUT" in *"
  $status  "*) ;; *) fail "--help does not explain exit status $status" ;; esac
done

# Old names still work, hidden from --help, and report under the new name
# (each here with an argument it refuses, so nothing changes).
expect_ok --json hidden-size
[ "$(json_field '["command"]')" = "hidden size" ] || fail "the old name hidden-size: $OUT"
while IFS='|' read -r path args; do
  # shellcheck disable=SC2086
  expect_fail 2 --json $args
  [ "$(json_field '["command"]')" = "$path" ] || fail "the old name in '$args': $OUT"
done <<EOF
hidden split|hidden-split twelve
hidden close|close-hidden x
role login|role present nobody
config finish|config-over x
key generate|keygen moon
device decrypt|send-encrypted /dev/zero
device sign|device-sign --id 123456789012345678901234567890123
host sign|host-sign --host-key $STATE/missing.pem
device encrypt|device-encrypt 0
EOF
expect_ok --help
case "$OUT" in *hidden-size* | *close-hidden* | *keygen* | *host-sign*) fail "--help lists old names: $OUT" ;; esac
expect_fail 2 role presnt admin
expect_in "unknown command 'role presnt'; did you mean 'role login'?"
