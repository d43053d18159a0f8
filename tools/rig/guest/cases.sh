#!/usr/bin/env bash
# The rig's cases, run in the guest as root by its first process:
#   cases.sh SOURCE_TREE BUILD_TREE CASES   (CASES: comma-separated names, or "all")
# Each case prints what it ran and ends with "RIG-CASE name: passed" or
# "RIG-CASE name: FAILED"; the last line is "RIG-RESULT passed=N failed=M".
set -u
SRC=$1 BUILD=$2 WANTED=${3:-all}
export SRC BUILD
UDISK=$BUILD/udisk
PAUSES=$BUILD/tools/rig/udisk_rig_pauses.so
# shellcheck source=tools/rig/guest/device.sh
source "$SRC/tools/rig/guest/device.sh"
passed=0 failed=0

say() { echo "RIG T+$(cut -d' ' -f1 /proc/uptime) $*"; }
problem() { echo "  FAIL: $*"; CASE_FAILED=1; }
# check TEXT CMD...: CMD must succeed.
check() {
  local what=$1; shift
  "$@" || problem "$what"
}
run_case() {
  local name=$1
  case ",$WANTED," in *",all,"* | *",$name,"*) ;; *) return 0 ;; esac
  say "case $name"
  CASE_FAILED=0
  "case_$name"
  if [ "$CASE_FAILED" -eq 0 ]; then
    echo "RIG-CASE $name: passed"; passed=$((passed + 1))
  else
    echo "RIG-CASE $name: FAILED"; failed=$((failed + 1))
  fi
}
# json EXPR: evaluates the Python expression EXPR on the JSON document $OUT (as `d`).
json() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if ('"$1"') else 1)' "$OUT"; }
# tool ARGS...: runs udisk without pauses; $OUT, $ERR and $RC hold the outcome.
tool() {
  OUT=$(LD_PRELOAD=$PAUSES "$UDISK" "$@" 2>/tmp/rig-err </dev/null)
  RC=$?
  ERR=$(cat /tmp/rig-err)
}

# --- The cases ---------------------------------------------------------------

case_identity() {
  tool --device "$SG" --json info
  echo "$OUT"
  check "info on $SG: $RC $ERR" json 'd["ok"] and d["vendorId"] == 0x1234'
}

case_list() {
  tool --json list
  echo "udisk --json list: $OUT"
  check "list names $SG with vendor 0x1234" json \
    '[x for x in d["devices"] if x["device"] == "'"$SG"'" and x["vendorId"] == 0x1234 and x["makersDevice"]]'
}

# The exported-API conformance suite, pointed at the served device: every
# test's fresh device is the served one given a fresh state.
conformance() {
  UDISK_CONFORMANCE_NODE=$SG UDISK_CONFORMANCE_VOLUME=$SD UDISK_CONFORMANCE_STATE=$STATE \
    UDISK_CONFORMANCE_REOPEN="$BUILD/tools/rig/udisk_rig_device reopen $CONTROL" \
    GTEST_COLOR=no LD_PRELOAD=$PAUSES "$BUILD/tests/udisk_conformance" --gtest_brief=1 "$@"
}
case_conformance() {
  check "the conformance suite on $SG" conformance
}

# --- Set-up and the run --------------------------------------------------------

say "guest ready"
device_start || { echo "rig: the gadget could not be set up"; echo "RIG-RESULT passed=0 failed=1"; exit 1; }
device_fresh
device_plug || { echo "rig: the device did not appear"; echo "RIG-RESULT passed=0 failed=1"; exit 1; }
say "plugged: $SG $SD ${SD1:-}"

run_case identity
run_case list
run_case conformance

echo "RIG-RESULT passed=$passed failed=$failed"
[ "$failed" -eq 0 ]
