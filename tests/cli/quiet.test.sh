# SPDX-License-Identifier: Apache-2.0
# --quiet (-q): nothing but errors. Each command below prints something
# without it (so the case has something to silence): its result, a note, a
# warning or phases (the library's own lines never reach the console: they
# are --verbose's); with it, nothing at all, and the same exit status. Errors are still said, the
# --json document still comes, and so does data asked for on standard output.
throwaway_device  # no real pauses
cd "$STATE" || exit 1
printf 'hider123\n' >hide-r.pw
printf 'wrong\n' >wrong.pw
head -c 70000 /dev/zero >image.iso
have_mkfs=$(PATH=/usr/sbin:/sbin:$PATH command -v mkfs.fat)

# arguments|what the command prints without --quiet
cases="info|maker's device
partitions|partition table: 3 entries
random 16|
counter get add 0|add counter 0
--yes key generate device|generated
device sign --id abc|the device signed identity 'abc'
--yes host sign --new-host-key|the host signed the device's message
role login hide-r --password-file hide-r.pw|
hidden read 0 --count 16 copy.bin|read 16 bytes
iso write image.iso|to the CD-ROM partition
completion zsh|#compdef udisk"
[ -n "$have_mkfs" ] && cases+=$'\n'"--yes volume create-encrypted --fs fat --label Q|udisk: formatting fat"
while IFS='|' read -r args shown; do
  # shellcheck disable=SC2086
  expect_ok $args
  [ -n "$OUT$ERR" ] || fail "udisk $args prints nothing even without --quiet"
  expect_in "$shown"
  for quiet in -q --quiet; do
    # shellcheck disable=SC2086
    expect_ok "$quiet" $args
    [ -z "$OUT$ERR" ] || fail "udisk $quiet $args printed: $OUT $ERR"
  done
done <<<"$cases"
[ -n "$have_mkfs" ] || echo "note: mkfs.fat not found: the volume flow not checked" >&2

# A warning about a command that succeeded: the device's verdict on the host's
# signature cannot be read. The JSON document keeps it.
verdict_fails() { faults '[{"sub": 61, "action": "status", "status": 2}]'; }
verdict_fails
expect_ok --yes host sign --new-host-key
expect_in "udisk: warning: the device's verdict could not be read"
verdict_fails
expect_ok -q --yes host sign --new-host-key
[ -z "$OUT$ERR" ] || fail "a warning under --quiet: $OUT $ERR"
verdict_fails
expect_ok -q --json --yes host sign --new-host-key
[ -z "$ERR" ] || fail "-q --json printed on standard error: $ERR"
[ "$(json_field '["warnings"][0]')" = "the device's verdict could not be read" ] || fail "-q --json warnings: $OUT"
faults '[]'

# Notes and warnings of the open: a new device, a device other users can read.
mkdir -m 755 shared
expect_ok -q --device "virtual:$STATE/shared" info
[ -z "$OUT$ERR" ] || fail "notes of the open under --quiet: $OUT $ERR"
expect_ok --device "virtual:$STATE/shared" info
expect_in "readable by other users"

# Errors: the message on standard error, the exit status unchanged; in JSON the document.
while IFS='|' read -r status args message; do
  # shellcheck disable=SC2086
  expect_fail "$status" -q $args
  [ -z "$OUT" ] || fail "udisk -q $args printed on standard output: $OUT"
  expect_in "$message"
done <<EOF
3|login --password-file wrong.pw|udisk: login: wrong password
2|random 513|N must be 1 to 512
2|no-such-command|unknown command 'no-such-command'
2|--device virtual:$STATE/missing info|no virtual device at
1|hidden read 99999999 --count 16 out.bin|udisk: hidden read:
EOF
expect_fail 2 -q --json random 513
[ "$(json_field '["code"]')" = 2 ] || fail "-q --json failure document: $OUT"

# Data asked for on standard output still comes, byte for byte.
"$UDISK" -q hidden read 0 --count 16 - </dev/null 2>"$STATE/.err" | cmp -s - copy.bin ||
  fail "hidden read - under --quiet: not the data"
[ -s "$STATE/.err" ] && fail "hidden read - under --quiet printed: $(cat "$STATE/.err")"
# An explicit --trace still shows its lines; --help and --version still answer.
expect_fail 1 -q --trace hidden read 99999999 --count 16 out.bin
expect_in "trace: "
expect_ok -q --version
expect_in "UDiskApi library"
expect_ok -q info --help
expect_in "Usage:"

# --quiet with --verbose: each undoes the other, so the pair is a usage
# error that says so (in any spelling, and in the --json document), and the
# command does not run.
for pair in "-q -v" "--quiet --verbose" "-qv" "--verbose -q"; do
  # shellcheck disable=SC2086
  expect_fail 2 $pair random 16
  [ -z "$OUT" ] || fail "udisk $pair random 16 printed on standard output: $OUT"
  expect_in "--quiet and --verbose cannot go together"
done
expect_fail 2 -q -v --json random 16
[ "$(json_field '["code"]')" = 2 ] || fail "-q -v --json: $OUT"
case "$(json_field '["error"]')" in *"cannot go together"*) ;; *) fail "-q -v --json error: $OUT" ;; esac
