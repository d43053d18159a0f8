# SPDX-License-Identifier: Apache-2.0
# Failures for lack of rights or system refusals name their reason.
throwaway_device  # no real pauses
printf 'user1234\n' >"$STATE/pw"

expect_fail 2 --device /dev/udisk-test/sg9 info
expect_in "cannot open /dev/udisk-test/sg9: No such file or directory"

# A node the user may not open: the system's reason and the fix. Run as an
# unprivileged user, which only root can switch to.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  nodes=$(mktemp -d) && chmod 711 "$nodes" && : >"$nodes/sg7" && chmod 600 "$nodes/sg7"
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$nodes" "$@" </dev/null; }
  if as_nobody test -x "$UDISK"; then
    got=$(as_nobody "$UDISK" --device "$nodes/sg7" info 2>&1)
    rc=$?
    [ "$rc" -eq 2 ] || fail "an open refused for lack of rights exited $rc: $got"
    case "$got" in
      *"cannot open $nodes/sg7: Permission denied (install the udev rule 70-udiskapi.rules, or run as root)"*) ;;
      *) fail "an open refused for lack of rights: $got" ;;
    esac
    # A change the virtual device cannot save names the file and what failed.
    mkdir -m 700 "$nodes/device" && chown 65534:65534 "$nodes/device"
    as_nobody "$UDISK" --device "virtual:$nodes/device" info >/dev/null 2>&1 || fail "nobody's device did not open"
    chmod 500 "$nodes/device"
    got=$(as_nobody "$UDISK" --device "virtual:$nodes/device" counter set add 0 5 2>&1)
    rc=$?
    [ "$rc" -eq 5 ] || fail "a change that could not be saved exited $rc: $got"
    case "$got" in
      *"virtual device $nodes/device: the change was not saved: cannot write $nodes/device/device.json: Permission denied"*) ;;
      *) fail "a change that could not be saved: $got" ;;
    esac
  else
    echo "note: $UDISK is not reachable by an unprivileged user: the refused open is not checked" >&2
  fi
  rm -rf "$nodes"
fi

# The disk request after login and logout refused by the system (on Linux the
# sysfs rescans and the open of the encrypted unit): the device did its part, so the command
# succeeds with a warning that gives the system's reason and the fix.
expect_ok info
faults '[{"disk": "update-properties", "action": "system", "error": 13}]'
expect_ok login --password-file "$STATE/pw"
[ "$OUT" = "logged in" ] || fail "login with a refused rescan: $OUT"
expect_in "udisk: warning: the system did not rescan the disk: Permission denied"
expect_in "plug the device in again, or run udisk as root"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["session"]["loggedIn"]' "$STATEFILE" \
  || fail "the device is not logged in"
expect_ok --json logout
[ "$(json_field '["ok"]')" = "True" ] || fail "logout --json: $OUT"
case "$(json_field '["warnings"][0]')" in "the system did not rescan the disk: Permission denied"*) ;;
  *) fail "logout --json warning: $OUT" ;; esac

# A wrong password with the rescan refused is still a wrong password.
expect_ok logout
faults '[{"disk": "update-properties", "action": "system", "error": 13}]'
printf 'wrong-password\n' >"$STATE/wrong"
expect_fail 3 login --password-file "$STATE/wrong"
expect_in "attempts left"
python3 -c 'import json,sys; assert not json.load(open(sys.argv[1]))["session"]["loggedIn"]' "$STATEFILE" \
  || fail "a wrong password logged in"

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
