# SPDX-License-Identifier: Apache-2.0
# Bad input to udisk: directories, endless files and oversize files are
# refused with a message naming the input and the limit (exit 2), read no
# further than the limit, and use up no password attempt; anything else
# unexpected is a message and exit 2, never an abort.
throwaway_device  # no real pauses
attempts_left() {  # attempts_left KIND: a kind the device never counted has all 5
  python3 -c 'import json,sys
s = json.load(open(sys.argv[1])).get("passwords", {}).get(sys.argv[2], {})
print(s.get("attemptsLeft", 5))' "$STATEFILE" "$1"
}
run_with_input() {  # run_with_input FILE ARGS...: the tool with FILE as standard input
  local input=$1; shift
  OUT=$("$UDISK" "$@" 2>"$STATE/.err" <"$input")
  RC=$?
  ERR=$(cat "$STATE/.err")
}

expect_ok --yes key generate device
set_state 'state["settings"]["pauseScale"] = 0'
mkdir "$STATE/dir"
python3 -c 'import sys; sys.stdout.write("x" * 256 + "\n")' >"$STATE/pw256"
python3 -c 'import sys; sys.stdout.write("x" * 255 + "\r\n")' >"$STATE/pw255"
printf 'user1234\n' >"$STATE/right"
head -c 133 /dev/urandom >"$STATE/data133"
head -c 132 /dev/urandom >"$STATE/data132"

# Password files: each is refused before the device sees a password.
while IFS='|' read -r file message; do
  for command in "login" "role login admin" "passwd --new-password-file $STATE/right"; do
    # shellcheck disable=SC2086
    expect_fail 2 $command --password-file "$file"
    expect_in "$message"
  done
  # shellcheck disable=SC2086
  expect_fail 2 passwd --password-file "$STATE/right" --new-password-file "$file"
  expect_in "$message"
done <<EOF
$STATE/dir|cannot read password file $STATE/dir: a directory
/dev/zero|password file /dev/zero holds a line longer than 255 bytes: a password must have 1 to 255 bytes
$STATE/pw256|password file $STATE/pw256 holds a line longer than 255 bytes
EOF
[ "$(attempts_left user)" = 5 ] && [ "$(attempts_left admin)" = 5 ] || fail "a refused password file used up an attempt"

# Passwords on standard input: the same limit.
run_with_input /dev/zero login
[ "$RC" -eq 2 ] || fail "login with /dev/zero as standard input exited $RC: $ERR"
expect_in "the password on standard input is longer than 255 bytes"
[ "$(attempts_left user)" = 5 ] || fail "an endless standard input used up an attempt"

# 255 bytes and a CR LF line end fit: the device sees the password (and counts it wrong).
expect_fail 3 role login admin --password-file "$STATE/pw255"
expect_in "wrong password, 4 attempts left"

# Data files of device decrypt: 1 to 132 bytes.
while IFS='|' read -r status file message; do
  expect_fail "$status" device decrypt "$file"
  expect_in "$message"
done <<EOF
2|$STATE/dir|cannot read $STATE/dir: a directory
2|/dev/zero|/dev/zero is longer than 132 bytes: device decrypt takes 1 to 132 bytes
2|$STATE/data133|$STATE/data133 is longer than 132 bytes
0|$STATE/data132|sent 132 bytes encrypted
EOF
run_with_input /dev/zero device decrypt -
[ "$RC" -eq 2 ] || fail "device decrypt from /dev/zero on standard input exited $RC: $ERR"
expect_in "standard input is longer than 132 bytes"

# Hidden writes stream their file; a directory cannot be read.
expect_fail 2 hidden write 0 "$STATE/dir"
expect_in "cannot read $STATE/dir"

# A device answer JSON cannot hold (a serial number cut inside a UTF-8
# character): a message and exit 2, in JSON when JSON was asked for.
set_state 'state["identity"]["serial"] = "ABCDEFGH\u00e9"'
expect_fail 2 --json info
[ "$(json_field '["ok"]')" = "False" ] || fail "json ok false for an unexpected error"
expect_in "unexpected error"
expect_in "UTF-8"
