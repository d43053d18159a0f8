# The SM2 secure channel with udisk on the default virtual device.
throwaway_device  # no real pauses
DEVICE_JSON="$STATE/udisk/virtual-device/device.json"
set_sm2() {  # set_sm2 KEY JSON-VALUE: changes the virtual device's sm2 section
  python3 - "$DEVICE_JSON" "$1" "$2" <<'PY'
import json, sys
path, key, value = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
state = json.load(open(path))
state["sm2"][key] = value
json.dump(state, open(path, "w"))
PY
}

expect_ok --json random 32
[ "$(json_field '["bytes"]')" = "32" ] || fail "random byte count"
[ "${#OUT}" -gt 0 ] && [ "$(json_field '["random"]' | tr -d '0-9A-F' | wc -c)" -eq 1 ] || fail "random is hex"
expect_fail 2 random 0
expect_fail 2 random 513

# Without its key pair the device refuses the exchanges that need it.
printf 'abc' >"$STATE/data"
expect_fail 1 send-encrypted "$STATE/data"
expect_in "udisk keygen device"
expect_ok keygen device
expect_ok send-encrypted "$STATE/data"
expect_in "sent 3 bytes encrypted"
head -c 133 /dev/zero >"$STATE/big"
expect_fail 2 send-encrypted "$STATE/big"
expect_in "1 to 132 bytes"
OUT=$(printf 'from standard input' | "$UDISK" send-encrypted - 2>&1) || fail "send-encrypted from standard input: $OUT"
case "$OUT" in *"sent 19 bytes"*) ;; *) fail "send-encrypted stdin: $OUT" ;; esac

expect_ok device-sign --id 1234567812345678
expect_in "SM2_verify Success!"
set_sm2 badSignature true
expect_fail 1 device-sign --id ALICE
expect_in "SM2_verify Failed!"
expect_in "cmdUsbSignPcVerify failed: -1"
set_sm2 badSignature false
set_sm2 offCurvePublicKey true
expect_fail 1 device-sign --id ALICE
expect_in "Create ecPubKey Failed!"
set_sm2 offCurvePublicKey false

# The host key pair exists only in the process that made it.
expect_ok keygen host
expect_fail 1 host-sign
expect_in "--new-host-key"
expect_ok host-sign --new-host-key
expect_in "PC verify Result : SM2_verify Success!"
expect_fail 1 device-encrypt 16
expect_in "no host key pair in this process"
expect_ok device-encrypt 20 --new-host-key
expect_in "plaintext: Encrypted by the vir"
set_sm2 badCheckValue true
expect_fail 1 device-encrypt 20 --new-host-key
expect_in "cmdUsbEncPcDec failed: -6 (host-side decryption failed)"
expect_in "error: sm2fun 464"
expect_fail 2 device-encrypt 129

expect_ok --help
expect_in "device-encrypt"
expect_ok host-sign --help
expect_in "--new-host-key"
