# udisk provision and reset on the default virtual device: what is
# provisioned is what udisk info reads back.
throwaway_device  # no real pauses
STATEFILE="$STATE/udisk/virtual-device/device.json"

expect_ok provision --pid 0xBEEF --vid 0x0483 --sn QX2024001
expect_in "vendor/product id 0x0483 / 0xBEEF, serial number QX2024001"
expect_ok provision --vendor "Secure Co" --product "Vault 64G"
expect_ok --json info
[ "$(json_field '["vendorId"]')" = "1155" ] || fail "vendor id read back"
[ "$(json_field '["productId"]')" = "48879" ] || fail "product id read back"
[ "$(json_field '["serialNumber"]')" = "QX2024001" ] || fail "serial number read back"
[ "$(json_field '["vendor"]')" = "Secure Co" ] || fail "vendor read back"
[ "$(json_field '["product"]')" = "Vault 64G" ] || fail "product read back"

# Both groups at once; a fifteen-byte string is the longest.
expect_ok provision --pid 2 --vid 1 --sn A --vendor ABCDEFGHIJKLMNO --product "x"
expect_ok info
expect_in "vendor:           ABCDEFGHIJKLMNO"
expect_in "serial number:    A"

# Limits and incomplete groups: nothing changes.
expect_fail 1 provision --pid 2 --vid 1 --sn ABCDEFGHIJ
expect_in "cmdSetPidVidSnVersionVendorProductdescriptor failed: -3"
expect_fail 1 provision --vendor ABCDEFGHIJKLMNOP --product x
expect_fail 1 provision --pid 0 --vid 1 --sn A
expect_fail 2 provision --pid 2 --sn A
expect_fail 2 provision --vendor x
expect_fail 2 provision
expect_fail 2 provision --pid 65536 --vid 1 --sn A
expect_ok --json info
[ "$(json_field '["serialNumber"]')" = "A" ] || fail "a refused provisioning changed the serial number"

# Resets end the session and keep the state.
printf 'hiderw12\n' >"$STATE/hide-rw.pw"
expect_ok role present hide-rw --password-file "$STATE/hide-rw.pw"
expect_ok reset usb
expect_in "USB interface reset"
[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["session"]["hiddenAccess"])' "$STATEFILE")" = "closed" ] \
  || fail "USB reset left the hidden area open"
expect_ok --json reset chip
[ "$(json_field '["command"]')" = "cmdChipReset" ] || fail "json of reset chip"
expect_fail 2 reset power  # a usage error of the argument parser
expect_ok info
expect_in "serial number:    A"
