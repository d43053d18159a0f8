# SPDX-License-Identifier: Apache-2.0
# The SM2 secure channel with udisk on the default virtual device.
throwaway_device  # no real pauses
set_sm2() {  # set_sm2 KEY JSON-VALUE: changes the virtual device's sm2 section
  set_state 'state["sm2"][args[0]] = json.loads(args[1])' "$1" "$2"
}

expect_ok --json random 32
[ "$(json_field '["bytes"]')" = "32" ] || fail "random byte count"
[ "${#OUT}" -gt 0 ] && [ "$(json_field '["random"]' | tr -d '0-9A-F' | wc -c)" -eq 1 ] || fail "random is hex"
# Out of range, or no number: one form of message.
for n in 0 513 twelve; do
  expect_fail 2 random "$n"
  expect_in "N must be 1 to 512, not '$n'"
done

# Without its key pair the device refuses the exchanges that need it.
printf 'abc' >"$STATE/data"
expect_fail 1 device decrypt "$STATE/data"
expect_in "udisk key generate device"
expect_ok --yes key generate device
expect_ok device decrypt "$STATE/data"
expect_in "sent 3 bytes encrypted"
head -c 133 /dev/zero >"$STATE/big"
expect_fail 2 device decrypt "$STATE/big"
expect_in "1 to 132 bytes"
OUT=$(printf 'from standard input' | "$UDISK" device decrypt - 2>&1) || fail "device decrypt from standard input: $OUT"
case "$OUT" in *"sent 19 bytes"*) ;; *) fail "device decrypt stdin: $OUT" ;; esac

# The library's console lines never reach the tool's output; with --verbose
# they are shown on standard error as the library's, with the export.
expect_ok device sign --id 1234567812345678
case "$OUT$ERR" in *SM2_verify*) fail "a library line without --verbose: $OUT $ERR" ;; esac
[ "$OUT" = "the device signed identity '1234567812345678' and a fresh challenge; the host verified the signature" ] ||
  fail "device sign's standard output: $OUT"
expect_ok -v device sign --id 1234567812345678
# The library's line, and the exchange's requests without their data.
[ "$(printf '%s\n' "$ERR" | grep -v '^    ')" = "library: cmdUsbSignPcVerify: SM2_verify Success!" ] ||
  fail "device sign --verbose: $ERR"
expect_in "    cmdUsbSignPcVerify cdb: [fc 39 00 00 00 00 00 00 10 10 00 00 00 00 00 00]"
expect_in "    data out: 32 bytes (not shown: secret)"
set_sm2 badSignature true
expect_fail 1 --verbose device sign --id ALICE
expect_in "library: cmdUsbSignPcVerify: SM2_verify Failed!"
expect_in "library: cmdUsbSignPcVerify: (waits for a key; going on)"
expect_in "udisk: device sign: the device's signature did not verify with its public key"
set_sm2 badSignature false
set_sm2 offCurvePublicKey true
expect_fail 1 -v device sign --id ALICE
expect_in "library: cmdUsbSignPcVerify: Create ecPubKey Failed!"
set_sm2 offCurvePublicKey false

# The host key pair exists only in the process that made it. Without --save
# the private key would be thrown away: --yes does not answer that question,
# --discard-private-key does.
expect_fail 2 --yes key generate host
expect_in "the new private key is thrown away when this command ends"
expect_in "--discard-private-key to go ahead without it"
expect_ok --yes key generate host --discard-private-key
expect_fail 2 key generate host --save k.pem --discard-private-key
expect_fail 2 host sign
expect_in "--new-host-key"
expect_ok --yes -v host sign --new-host-key
expect_in "library: cmdPCSignUsbVerify: PC verify Result : SM2_verify Success!"
expect_fail 2 device encrypt 16
expect_in "no host key pair in this run"
expect_ok --yes device encrypt 20 --new-host-key
expect_in "plaintext: Encrypted by the vir"
set_sm2 badCheckValue true
expect_fail 1 --yes -v device encrypt 20 --new-host-key
expect_in "udisk: device encrypt: host-side decryption failed"
expect_in "library: cmdUsbEncPcDec: error: sm2fun 464"
expect_fail 2 device encrypt 129

expect_ok --help
expect_in "host"
expect_ok device --help
expect_in "encrypt"
expect_ok host sign --help
expect_in "--new-host-key"
