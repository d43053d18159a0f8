#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one CLI test script with a fresh state directory and helpers (a script
# that lacks a tool it needs prints why and exits with 77: skipped):
#   $UDISK        the tool
#   $STATE        a fresh directory; the default virtual device lives below it
#   expect_ok CMD...        runs the tool, fails the test on a non-zero exit
#   expect_fail N CMD...    runs the tool, fails unless it exits with status N
#   expect_in TEXT          the last output contains TEXT
#   throwaway_device        creates the default virtual device as one for
#                           tests: its pauses scaled to nothing, its saves
#                           not flushed to disk
#   $STATEFILE              the default virtual device's saved state
#   set_state PYTHON [ARG...]  runs PYTHON on that state as `state` (json is
#                           imported, the ARGs are `args`) and saves it
#   faults JSON-LIST        replaces the device's fault rules
# The last command's standard output is in $OUT, its standard error in $ERR.
#   $DEVICE_DIR             the default virtual device's directory
#
# Under the rig (tools/rig) the scripts that need no file of the virtual
# device's own run against the device it serves as a USB disk:
# UDISK_CLI_DEVICE names its node (it becomes UDISK_DEVICE), UDISK_CLI_STATE
# the directory it is served from, and UDISK_CLI_REOPEN a command that makes
# it take up a state written there.
set -u
script=$1
export UDISK=$2
STATE=$(mktemp -d)
export STATE XDG_STATE_HOME=$STATE HOME=$STATE
trap 'rm -rf "$STATE"' EXIT
failures=0
OUT= ERR= RC=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
run_tool() {
  OUT=$("$UDISK" "$@" 2>"$STATE/.err" </dev/null)
  RC=$?
  ERR=$(cat "$STATE/.err")
}
expect_ok() {
  run_tool "$@"
  [ "$RC" -eq 0 ] || fail "udisk $* exited $RC: $ERR"
}
expect_fail() {
  local want=$1; shift
  run_tool "$@"
  [ "$RC" -eq "$want" ] || fail "udisk $* exited $RC, expected $want (out: $OUT, err: $ERR)"
}
expect_in() {
  case "$OUT$ERR" in *"$1"*) ;; *) fail "expected '$1' in output: $OUT $ERR" ;; esac
}
DEVICE_DIR=$STATE/udisk/virtual-device
if [ -n "${UDISK_CLI_DEVICE:-}" ]; then
  export UDISK_DEVICE=$UDISK_CLI_DEVICE
  DEVICE_DIR=$UDISK_CLI_STATE
fi
STATEFILE=$DEVICE_DIR/device.json
set_state() {
  python3 - "$STATEFILE" "$@" <<'PY'
import json, sys
path, code, args = sys.argv[1], sys.argv[2], sys.argv[3:]
state = json.load(open(path))
exec(code)
json.dump(state, open(path, "w"))
PY
  [ -z "${UDISK_CLI_DEVICE:-}" ] || $UDISK_CLI_REOPEN
}
faults() { set_state 'state["faults"] = json.loads(args[0])' "$1"; }
throwaway_device() {
  if [ -n "${UDISK_CLI_DEVICE:-}" ]; then
    # A new device in the served directory.
    find "$DEVICE_DIR" -mindepth 1 -maxdepth 1 ! -name device.lock -exec rm -rf {} +
    printf '{"format": 1, "settings": {"pauseScale": 0, "fsync": false}}\n' >"$STATEFILE"
    $UDISK_CLI_REOPEN
  else
    "$UDISK" info >/dev/null 2>&1 </dev/null
    set_state 'state["settings"].update(pauseScale=0, fsync=False)'
  fi
}
json_field() {
  python3 -c 'import json,sys; v=json.loads(sys.stdin.read()); print(v'"$1"')' <<<"$OUT"
}

# shellcheck source=/dev/null
source "$script"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed in $(basename "$script")" >&2
  exit 1
fi
echo "all checks passed in $(basename "$script")"
