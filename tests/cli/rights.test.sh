# Failures for lack of rights or system refusals name their reason.
throwaway_device  # no real pauses
STATEFILE="$STATE/udisk/virtual-device/device.json"
faults() {  # faults JSON-LIST: replaces the virtual device's fault rules
  python3 - "$STATEFILE" "$1" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
state["faults"] = json.loads(sys.argv[2])
json.dump(state, open(sys.argv[1], "w"))
PY
}
printf 'user1234\n' >"$STATE/pw"

expect_fail 2 --device /dev/udisk-test/sg9 info
expect_in "cannot open device /dev/udisk-test/sg9: No such file or directory"

# The disk request after login and logout refused by the system (on Linux the
# sysfs rescan, which needs root): the message says so, with the system's reason.
expect_ok info
faults '[{"disk": "update-properties", "action": "system", "error": 13}]'
expect_fail 1 login --password-file "$STATE/pw"
expect_in "cmdLogin failed: -4"
expect_in "the system refused the request after it"
expect_in "need root"
expect_in "cmdLogin disk update-properties failed with error 13"
expect_fail 1 --json logout
[ "$(json_field '["rescanRefused"]')" = "True" ] || fail "logout --json: $OUT"
case "$(json_field '["reason"]')" in "cmdLogout disk update-properties failed with error 13"*) ;;
  *) fail "logout --json reason: $OUT" ;; esac

# A refused transfer is no rescan problem.
faults '[{"sub": 9, "action": "status", "status": 2}]'
expect_fail 1 login --password-file "$STATE/pw"
expect_in "cmdLogin failed: -4 (the transfer failed)"
case "$OUT$ERR" in *"refused the request after it"*) fail "a refused transfer blamed on the rescan: $ERR" ;; esac
faults '[]'
expect_ok login --password-file "$STATE/pw"
expect_ok logout
