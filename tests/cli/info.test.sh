# SPDX-License-Identifier: Apache-2.0
# udisk info on the default virtual device, JSON output, trace and bad paths.
expect_ok info
expect_in "vendor:           UDiskApi"
expect_in "serial number:    VUD000001"
expect_in "maker's device:   yes"
[ -f "$STATE/udisk/virtual-device/device.json" ] || fail "default state directory was not created"

expect_ok --json info
[ "$(json_field '["serialNumber"]')" = "VUD000001" ] || fail "json serial number"
[ "$(json_field '["lunIndex"]')" = "1" ] || fail "json lun index"
[ "$(json_field '["makersDevice"]')" = "True" ] || fail "json maker's device"

expect_fail 2 --device /nonexistent/sg9 info
expect_in "udisk: info: cannot open /nonexistent/sg9: No such file or directory"
[ "$(grep -c cmd <<<"$ERR")" = 0 ] || fail "a library call named: $ERR"

# -v: each command block and its status as sg3_utils shows them, the data
# of queries that carry no secret, on standard error only.
expect_ok -v info
expect_in "    cmdGetChipid cdb: [fc 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00]"
expect_in "    data in: 8 bytes"
expect_in "    status: Good, duration="
case "$OUT" in *cdb:*) fail "the wire view on standard output: $OUT" ;; esac

# A device that stops answering the LUN query: the code and its meaning, not a crash.
expect_ok info
faults '[{"sub": 13, "action": "status", "status": 2}]'
expect_fail 1 --trace info
expect_in "udisk: info: the device refused the command"
expect_in "trace: IO_in ScsiStatus 2"
expect_in "trace: cmdGetLunIdx returned -4 (UDISK_E_TRANSFER)"
expect_fail 1 -v info
expect_in "    cmdGetLunIdx cdb: [fc 0d 00 00 00 00 00 00 00 00 00 00 00 00 00 00]
    data in: 4 bytes
    status: Check Condition (0x02), duration="
expect_fail 1 --json info
[ "$(json_field '["result"]')" = "{'call': 'cmdGetLunIdx', 'code': -4, 'name': 'UDISK_E_TRANSFER', 'category': 'device-status', 'step': 'IO_in', 'scsiStatus': 2, 'cdb': 'FC0D0000000000000000000000000000'}" ] \
  || fail "json result of a refused query: $OUT"

expect_ok --help
expect_in "info"
expect_ok info --help

# Sector counts from 2^31 on: the capacity is shown, not an error code.
set_state 'state["faults"] = []; state["identity"]["sectors"] = 3000000000'
expect_ok info
expect_in "capacity:         3000000000 sectors (1464843 MiB)"
expect_ok --json info
[ "$(json_field '["sectors"]')" = "3000000000" ] || fail "json sectors above 2^31"
[ "$(json_field '["capacityBytes"]')" = "1536000000000" ] || fail "json capacity above 2^31 sectors"
set_state 'state["identity"].update(sectors=4294967295, lunIndex=2147483648)'
expect_fail 1 --trace info
expect_in "udisk: info: the device answered, but not as required"
expect_in "trace: cmdGetLunIdx LUN index above 2^31-1"
expect_in "trace: cmdGetLunIdx returned -1 (UDISK_E_ANSWER)"
