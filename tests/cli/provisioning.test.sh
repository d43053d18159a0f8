# SPDX-License-Identifier: Apache-2.0
# udisk provision and reset on the default virtual device: what is
# provisioned is what udisk info reads back.
throwaway_device  # no real pauses

expect_ok --yes provision --pid 0xBEEF --vid 0x0483 --sn QX2024001
expect_in "vendor/product id 0x0483 / 0xBEEF, serial number QX2024001"
expect_ok --yes provision --vendor "Secure Co" --product "Vault 64G"
expect_ok --json info
[ "$(json_field '["vendorId"]')" = "1155" ] || fail "vendor id read back"
[ "$(json_field '["productId"]')" = "48879" ] || fail "product id read back"
[ "$(json_field '["serialNumber"]')" = "QX2024001" ] || fail "serial number read back"
[ "$(json_field '["vendor"]')" = "Secure Co" ] || fail "vendor read back"
[ "$(json_field '["product"]')" = "Vault 64G" ] || fail "product read back"

# Both groups at once; a fifteen-byte string is the longest.
expect_ok --yes provision --pid 2 --vid 1 --sn A --vendor ABCDEFGHIJKLMNO --product "x"
expect_ok info
expect_in "vendor:           ABCDEFGHIJKLMNO"
expect_in "serial number:    A"

# Limits and incomplete groups: nothing changes.
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  expect_fail 2 --yes provision $args
  expect_in "$message"
done <<'EOF'
--pid 2 --vid 1 --sn ABCDEFGHIJ|--sn must have at most 9 bytes, not 10
--vendor ABCDEFGHIJKLMNOP --product x|--vendor must have at most 15 bytes, not 16
--pid 0 --vid 1 --sn A|--pid must be 1 to 65535, not '0'
EOF
expect_fail 2 --yes provision --pid 1 --vid 1 --sn ""
expect_in "--sn must not be empty"
expect_fail 2 --yes provision --vendor "$(printf 'Bad\xffName')" --product x
expect_in "--vendor is not valid UTF-8 text"
expect_fail 2 --yes provision --vendor x --product "$(printf '\xc3')"
expect_in "--product is not valid UTF-8 text"
expect_fail 2 --yes provision --pid 2 --sn A
expect_fail 2 --yes provision --vendor x
expect_fail 2 --yes provision
expect_fail 2 --yes provision --pid 65536 --vid 1 --sn A
expect_ok --json info
[ "$(json_field '["serialNumber"]')" = "A" ] || fail "a refused provisioning changed the serial number"

# Resets end the session and keep the state.
printf 'hiderw12\n' >"$STATE/hide-rw.pw"
expect_ok role login hide-rw --password-file "$STATE/hide-rw.pw"
expect_ok reset usb
expect_in "USB interface reset"
[ "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["session"]["hiddenAccess"])' "$STATEFILE")" = "closed" ] \
  || fail "USB reset left the hidden area open"
expect_ok --yes --json reset chip
[ "$(json_field '["command"]')" = "reset" ] || fail "json of reset chip"
[ "$(json_field '["reset"]')" = "chip" ] || fail "json of reset chip"
expect_fail 2 reset power  # a usage error of the argument parser
expect_ok info
expect_in "serial number:    A"
