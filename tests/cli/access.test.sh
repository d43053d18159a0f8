# SPDX-License-Identifier: Apache-2.0
# udisk login, logout, passwd, role passwords and lockout on the default virtual device.
throwaway_device  # no real pauses
expect_ok partitions
set_state 'state["settings"]["transcript"] = True'
secret() { printf '%s\n' "$2" >"$STATE/$1"; }
secret right user1234
secret wrong not-the-password
secret new brand-new-pw
secret rw hiderw12

expect_fail 3 login --password-file "$STATE/wrong"
expect_in "wrong password, 4 attempts left"
expect_ok login --password-file "$STATE/right"
expect_in "logged in"
expect_ok --json login --password-file "$STATE/right"
[ "$(json_field '["accepted"]')" = "True" ] || fail "json accepted"
expect_ok logout
expect_in "logged out"

# Change: the wrong old password counts down; the right one changes it.
expect_fail 3 passwd --password-file "$STATE/wrong" --new-password-file "$STATE/new"
expect_in "wrong password, 4 attempts left"
expect_ok passwd --password-file "$STATE/right" --new-password-file "$STATE/new"
expect_in "user password changed"
expect_fail 3 login --password-file "$STATE/right"
expect_ok login --password-file "$STATE/new"

# Passwords from standard input (old line, then new; no second question),
# without a file or as --password-file -.
OUT=$(printf 'brand-new-pw\nthird-pw-123\n' | "$UDISK" passwd 2>"$STATE/.err"); RC=$?
[ "$RC" -eq 0 ] || fail "passwd from standard input exited $RC: $(cat "$STATE/.err")"
expect_in "user password changed"
OUT=$(printf 'third-pw-123\nfourth-pw-12\n' | "$UDISK" passwd --password-file - --new-password-file - 2>&1); RC=$?
[ "$RC" -eq 0 ] || fail "passwd with both files - exited $RC: $OUT"
OUT=$(printf 'fourth-pw-12\n' | "$UDISK" login --password-file - 2>&1); RC=$?
[ "$RC" -eq 0 ] || fail "login --password-file - exited $RC: $OUT"
OUT=$(printf 'third-pw-123\n' | "$UDISK" login --password-file - 2>&1); RC=$?
[ "$RC" -eq 3 ] || fail "login --password-file - with the old password exited $RC: $OUT"
printf 'fourth-pw-12\n' >"$STATE/new"
expect_ok login --password-file "$STATE/new"

# Lockout: four more wrong answers count down, the fifth locks the device.
for left in 4 3 2 1; do
  expect_fail 3 login --password-file "$STATE/wrong"
  if [ "$left" -eq 1 ]; then expect_in "wrong password, 1 attempt left"; else expect_in "wrong password, $left attempts left"; fi
done
expect_fail 4 login --password-file "$STATE/wrong"
expect_in "locked out: the device takes no more attempts"
expect_fail 4 --json login --password-file "$STATE/new"
[ "$(json_field '["attemptsLeft"]')" = "0" ] || fail "json attempts left after the lockout"
[ "$(json_field '["result"]["name"]')" = "UDISK_E_REFUSED" ] || fail "json result name: $OUT"
[ "$(json_field '["ok"]')" = "False" ] || fail "json ok false"

# Role passwords and the hidden area.
expect_ok role login hide-rw --password-file "$STATE/rw"
expect_in "password accepted"
[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["session"]["hiddenAccess"])' "$STATEFILE")" = readwrite ] \
  || fail "hidden area not opened"
expect_ok hidden close rw
expect_fail 3 --json role login admin --password-file "$STATE/wrong"
[ "$(json_field '["attemptsLeft"]')" = "4" ] || fail "json attempts left"
expect_ok --yes config finish
expect_ok --yes init
expect_fail 2 login --password-file "$STATE/missing-file"
expect_fail 2 role login nobody --password-file "$STATE/rw"

# Secrets appear nowhere: not in the state, not in the transcript, not in the trace.
expect_fail 4 --trace login --password-file "$STATE/wrong"
case "$OUT$ERR" in *not-the-password*) fail "password in the output" ;; esac
for file in "$STATEFILE" "$STATE/udisk/virtual-device/transcript.jsonl"; do
  if grep -q -e user1234 -e brand-new-pw -e not-the-password "$file"; then fail "password in $file"; fi
done
grep -q '"data":"redacted"' "$STATE/udisk/virtual-device/transcript.jsonl" || fail "transcript does not redact"

# Passwords the library would cut or refuse are refused by the tool, before the device counts them.
python3 -c 'print("x" * 300)' >"$STATE/long"
printf '\n' >"$STATE/empty"
expect_fail 2 role login config --password-file "$STATE/long"
expect_in "a password must have 1 to 255 bytes"
expect_fail 2 role login config --password-file "$STATE/empty"
expect_ok --json role login config --password-file <(printf 'config12\n')
[ "$(json_field '["kind"]')" = "config" ] || fail "json kind"
