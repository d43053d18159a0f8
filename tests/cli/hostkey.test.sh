# SPDX-License-Identifier: Apache-2.0
# Host key pairs that outlive the process: key generate host --save, --host-key.
throwaway_device  # no real pauses
cd "$STATE" || exit 1
expect_ok --yes key generate device

# Saved in one run, used by the next ones.
expect_ok --yes key generate host --save key.pem
expect_in "saved in key.pem"
[ "$(stat -c %a key.pem)" = 600 ] || fail "key.pem has mode $(stat -c %a key.pem)"
[ "$(head -n 1 key.pem)" = "-----BEGIN PRIVATE KEY-----" ] || fail "key.pem is not an unencrypted PKCS#8 PEM file"
expect_ok -v host sign --host-key key.pem
expect_in "library: cmdPCSignUsbVerify: PC verify Result : SM2_verify Success!"
expect_ok device encrypt 20 --host-key key.pem
expect_in "plaintext: Encrypted by the vir"
expect_fail 2 device encrypt 20
expect_in "no host key pair in this run"
expect_fail 2 host sign --host-key key.pem --new-host-key

# Key files are never overwritten, and then nothing is generated: key.pem still serves.
expect_fail 2 --yes key generate host --save key.pem
expect_in "key.pem exists"
expect_ok device encrypt 8 --host-key key.pem

# The file is made before the device's key is replaced: a folder that is
# missing, or a link at FILE that points nowhere, changes nothing on the
# device; a device that refuses the new key leaves no file behind.
host_key() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sm2"]["hostPublicKey"])' "$STATEFILE"; }
before=$(host_key)
expect_fail 2 --yes key generate host --save no-such-folder/key.pem
expect_in "cannot create no-such-folder/key.pem: No such file or directory; nothing was changed (the device keeps its host key)"
ln -s no-such-target dangling.pem
expect_fail 2 --yes key generate host --save dangling.pem
expect_in "dangling.pem exists"
[ "$(host_key)" = "$before" ] || fail "a key file that could not be made still replaced the device's host key"
expect_ok device encrypt 8 --host-key key.pem
faults '[{"sub": 43, "action": "status", "status": 2}]'
expect_fail 1 --yes key generate host --save refused.pem
[ ! -e refused.pem ] || fail "a key the device refused was left in refused.pem"
[ -z "$(ls refused.pem.new.* 2>/dev/null)" ] || fail "the temporary key file was left behind"
faults '[]'
expect_ok device encrypt 8 --host-key key.pem

# Encrypted with a passphrase from a file; a later key pair replaces the saved one on the device.
printf 'correct horse\n' >pass
printf 'wrong horse\n' >wrong
expect_ok --yes key generate host --save sealed.pem --passphrase-file pass
[ "$(head -n 1 sealed.pem)" = "-----BEGIN ENCRYPTED PRIVATE KEY-----" ] || fail "sealed.pem is not encrypted"
[ "$(stat -c %a sealed.pem)" = 600 ] || fail "sealed.pem has mode $(stat -c %a sealed.pem)"
expect_ok device encrypt 12 --host-key sealed.pem --passphrase-file pass
expect_ok host sign --host-key sealed.pem --passphrase-file pass
expect_fail 2 device encrypt 12 --host-key sealed.pem --passphrase-file wrong
expect_in "cannot decrypt sealed.pem: wrong passphrase"
expect_fail 1 device encrypt 12 --host-key key.pem
expect_in "is key.pem the host key pair the device holds?"
# The device's verdict as it is: it rejects a signature made with a key pair it no longer holds.
expect_fail 1 host sign --host-key key.pem
expect_in "udisk: host sign: the device did not accept the host's signature: the device's verdict is 0 (bytes 00000000)"
expect_fail 1 --json host sign --host-key key.pem
[ "$(json_field '["verdict"]')" = "00000000" ] && [ "$(json_field '["deviceAccepted"]')" = "False" ] \
  || fail "json of a rejected host signature: $OUT"
expect_ok --json host sign --host-key sealed.pem --passphrase-file pass
[ "$(json_field '["verdict"]')" = "01000000" ] && [ "$(json_field '["verdictValue"]')" = "1" ] \
  || fail "json of an accepted host signature: $OUT"

# Passphrases from standard input: twice when saving, once when loading.
OUT=$(printf 'pw one\npw one\n' | "$UDISK" --yes key generate host --save piped.pem --encrypt 2>&1) || fail "key generate --encrypt: $OUT"
OUT=$(printf 'pw one\n' | "$UDISK" device encrypt 5 --host-key piped.pem 2>&1) || fail "load from stdin: $OUT"
case "$OUT" in *"plaintext: Encry"*) ;; *) fail "device encrypt with piped.pem: $OUT" ;; esac
OUT=$(printf 'pw one\npw two\n' | "$UDISK" --yes key generate host --save typo.pem --encrypt 2>&1) && fail "differing passphrases accepted"
case "$OUT" in *"passphrases differ"*) ;; *) fail "differing passphrases: $OUT" ;; esac
[ ! -e typo.pem ] || fail "typo.pem was written"

# Files of the wrong kind, keys that are not SM2.
printf 'just text\n' >text.pem
chmod 600 text.pem
expect_fail 2 host sign --host-key text.pem
expect_in "text.pem is not a PEM file"
pem() {  # pem LABEL HEX: a PEM block of the bytes
  python3 -c 'import base64, sys; label, data = sys.argv[1], bytes.fromhex(sys.argv[2])
print(f"-----BEGIN {label}-----\n{base64.encodebytes(data).decode()}-----END {label}-----")' "$1" "$2"
}
D=$(printf '%064d' 7)
pem CERTIFICATE "3003020100" >cert.pem
pem "EC PRIVATE KEY" "30250201010420$D" >sec1.pem
pem "PRIVATE KEY" "302e020100300506032b657004220420$D" >ed25519.pem
pem "PRIVATE KEY" "304102010030130607 2a8648ce3d020106082a8648ce3d030107042730250201010420$D" >p256.pem
pem "PRIVATE KEY" "3041020100" >broken.pem
chmod 600 cert.pem sec1.pem ed25519.pem p256.pem broken.pem text.pem
for f in cert:'holds a "CERTIFICATE" block, not a PKCS#8 private key' sec1:'holds a "EC PRIVATE KEY" block' \
  ed25519:"holds a key of type ED25519, not an SM2 key" p256:"holds an EC key on curve prime256v1, not an SM2 key" \
  broken:"holds a damaged private key"; do
  expect_fail 2 device encrypt 5 --host-key "${f%%:*}.pem"
  expect_in "${f%%:*}.pem ${f#*:}"
done
expect_fail 2 host sign --host-key missing.pem
expect_in "cannot open missing.pem"

# A key file that others may read is refused, as ssh refuses one, unless asked.
expect_ok --yes key generate host --save open.pem
chmod 644 open.pem
expect_fail 2 device encrypt 8 --host-key open.pem
expect_in "open.pem is open to other users (its mode is 0644): a private key file must be yours alone; chmod 600 open.pem makes it private, or --allow-unprotected-key loads it as it is"
chmod 640 open.pem
expect_fail 2 host sign --host-key open.pem
expect_in "(its mode is 0640)"
expect_ok device encrypt 8 --host-key open.pem --allow-unprotected-key
chmod 600 open.pem
expect_ok device encrypt 8 --host-key open.pem

# Options in the wrong place.
expect_fail 2 --yes key generate device --save dev.pem
expect_fail 2 --yes key generate host --encrypt
expect_ok --yes key generate --help
expect_in "--save"
