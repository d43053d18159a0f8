# Failures for lack of rights or system refusals name their reason.
throwaway_device  # no real pauses
printf 'user1234\n' >"$STATE/pw"

expect_fail 2 --device /dev/udisk-test/sg9 info
expect_in "cannot open /dev/udisk-test/sg9: No such file or directory"

# The disk request after login and logout refused by the system (on Linux the
# sysfs rescan, which needs root): the device did its part, so the command
# succeeds with a warning that gives the system's reason and the fix.
expect_ok info
faults '[{"disk": "update-properties", "action": "system", "error": 13}]'
expect_ok login --password-file "$STATE/pw"
[ "$OUT" = "logged in" ] || fail "login with a refused rescan: $OUT"
expect_in "udisk: warning: the system did not rescan the disk: Permission denied"
expect_in "which needs root: run udisk as root"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["session"]["loggedIn"]' "$STATEFILE" \
  || fail "the device is not logged in"
expect_ok --json logout
[ "$(json_field '["ok"]')" = "True" ] || fail "logout --json: $OUT"
case "$(json_field '["warnings"][0]')" in "the system did not rescan the disk: Permission denied"*) ;;
  *) fail "logout --json warning: $OUT" ;; esac

# A refused transfer is no rescan problem: the device refused (1); one the
# system refused is a transfer failure (5) with the system's reason.
faults '[{"sub": 9, "action": "status", "status": 2}]'
expect_fail 1 login --password-file "$STATE/pw"
expect_in "udisk: login: the device refused the command"
case "$OUT$ERR" in *"rescan"*) fail "a refused transfer blamed on the rescan: $ERR" ;; esac
faults '[{"sub": 9, "action": "system", "error": 5}]'
expect_fail 5 --trace login --password-file "$STATE/pw"
expect_in "udisk: login: the system could not carry the command to the device: Input/output error"
expect_in "trace: cmdLogin returned -4 (UDISK_E_TRANSFER)"
faults '[]'
expect_ok login --password-file "$STATE/pw"
expect_ok logout
