// SPDX-License-Identifier: Apache-2.0
// SM2 routines shared by the secure-channel commands: the curve group (built
// on first use), the process-wide host key, the device's byte forms, public keys
// from device bytes, the per-message secret handed to the encryption, and the
// SM2 digest, signature and encryption steps. A device key is a value that
// the command reading it owns and passes to each step that needs it.
//
// Every SM2 operation runs in library contexts of our own, never in the host
// process's default context:
//  - the key context (OpenSSL's default generator, seeded from the system)
//    holds the keys and runs key generation, signing, verification and
//    decryption;
//  - the fixed context, whose generator is a test generator that answers only
//    while a substitution is installed, runs the encryption for the device, so
//    that it takes the per-message secret the library drew itself.
// Standard-error lines of this unit read "error: sm2fun <step>\n".
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace udisk::sm2 {

constexpr char kUnit[] = "sm2fun";

// Step numbers of the standard-error lines.
constexpr int kStepNoGroup = 100;  // the curve group could not be built
constexpr int kStepEncryptSize = 413;
constexpr int kStepEncryptTooLong = 417;
constexpr int kStepEncrypt = 421;
constexpr int kStepDecryptSize = 455;
constexpr int kStepDecryptTooLong = 461;
constexpr int kStepDecrypt = 464;

constexpr size_t kFieldSize = protocol::kFieldSize;
constexpr size_t kHexSize = 65;             // 64 digits and a zero byte
constexpr size_t kCiphertextOverhead = 97;  // 0x04, X1, Y1, C3
constexpr size_t kCiphertextCapacity = 256;

// An SM2 key (public, or a key pair) with the SM2 identity attached to it.
struct Key {
    EVP_PKEY* pkey = nullptr;
    uint8_t publicKey[64] = {};  // X || Y
    bool hasId = false;
    std::string id;

    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();
};
using KeyPtr = std::unique_ptr<Key>;

// The host key pair of the process, used only under stateMutex(): set by
// each host key generation or import, kept for the commands that sign and
// decrypt with it.
extern KeyPtr hostKey;

// The lock of the process-wide SM2 state: the host key, the fixed secret and
// the generators of the two contexts. Each secure-channel command that uses
// them holds it for its whole run, so calls from several threads (on one
// device or several) take turns instead of corrupting that state.
std::mutex& stateMutex();

// The process's curve group, built by the first call (from any thread) and
// kept; null when it could not be built.
const EC_GROUP* group();
// Builds a new SM2 group from the curve texts; null on failure.
EC_GROUP* sm2CreateGroup();
// How many times sm2CreateGroup has run in this process (group() makes it
// 1 at its first call): a check that nothing builds a group at load.
int groupBuilds();
// The key context (see above); null when it cannot be created.
OSSL_LIB_CTX* keyContext();

// Prints "error: <what> <step>\n" on standard error.
void errorLine(const char* what, int step);
// Prints OpenSSL's error queue of this thread on standard error and empties it.
void printErrors();

// Attaches an SM2 identity; the first attachment wins. A second one fails
// with a line on standard error and leaves the first in force.
bool attachId(Key& key, const char* id);

// The 65-byte hexadecimal text (upper case, zero-terminated) of the 32 bytes at data + offset.
void bytesToHex32(const uint8_t* data, size_t offset, char* text);
// A number below 2^256 as a 32-byte big-endian field at out + offset; false when it does not fit.
bool scalarToBytes32(const BIGNUM* value, uint8_t* out, size_t offset);

// A public key from the hexadecimal texts of X and Y, with `id` attached
// unless null. Null (OpenSSL's errors printed) for a point not on the curve.
KeyPtr sm2NewPublicKey(const char* xP, const char* yP, const char* id);
// The key of a 64-byte field X || Y, with `id` attached unless null; null
// (and "Create ecPubKey Failed!\n" on standard output) when it is no key.
KeyPtr sm2ImportPublicKey(const uint8_t* xy, const char* id);
// A key pair from a private scalar (32 bytes); null when it is not in 1..n-1.
KeyPtr sm2NewKeyPair(const uint8_t* privateKey, const char* id);
// A freshly generated key pair that passed its pairwise check; null otherwise.
KeyPtr sm2GenerateKeyPair();
// X || Y and d of a key pair (either output may be null).
bool sm2ExportKeyPair(const Key& key, uint8_t* publicField, uint8_t* privateField);

// The fixed per-message secret: while installed, every request for random
// bytes inside the fixed context gets the value of `text` (64 hex digits):
// up to 64 requests of 32 bytes, the size of every draw the SM2 encryption
// makes (the secret k and the blinding values). The host process's own
// generator is not touched. Returns 1, or 0 when the value is not in 1..n-1
// (0 would make the encryption loop forever) or cannot be loaded.
int installFixedRandom(const char* text);
// The substitute's answer: `num` bytes holding the installed value
// big-endian, left-padded with zeros. 0 when no value fits or it is zero.
int fixedRandomBytes(uint8_t* buf, size_t num);
// Ends the substitution (erasing the value); harmless when none is installed.
void restoreRandom();
// True while a substitution is installed.
bool fixedRandomInstalled();

// `count` fresh random bytes from the key context's generator, with `mix`
// as additional input. False when the generator fails.
bool drawRandom(uint8_t* out, size_t count, const uint8_t* mix, size_t mixLength);
// True when the 32-byte big-endian value lies in 1..n-1.
bool validSecret(const uint8_t* value);

// Identity digest Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with
// the key's attached identity (empty when none).
bool identityDigest(const Key& key, uint8_t* z);
// Message digest e = SM3(Z || M).
bool messageDigest(const uint8_t* z, const uint8_t* message, size_t length, uint8_t* e);
// Signs the 32-byte digest e; DER SEQUENCE { r, s } in `der`. 1 on success, 0 on failure.
int signDigest(const Key& key, const uint8_t* e, std::vector<uint8_t>& der);
// Verifies a DER signature over e: 1 valid, 0 invalid, -1 error.
int verifyDigest(const Key& key, const uint8_t* e, const uint8_t* der, size_t derLength);

// Conversions between the raw ciphertext 04 || X1 || Y1 || C2 || C3 and
// OpenSSL's DER SEQUENCE { x1, y1, C3, C2 }.
bool rawToDer(const uint8_t* raw, size_t length, std::vector<uint8_t>& der);
bool derToRaw(const uint8_t* der, size_t length, std::vector<uint8_t>& raw);

// SM2 encryption under `key` with the per-message secret `text` (installed
// for the call and removed again before it returns). Writes the raw ciphertext (at most
// 256 bytes) and returns its length; 0 on failure (reported on standard
// error with the step number, unless `report` is false). OpenSSL refuses a
// secret whose key stream is all zero.
size_t encryptWithSecret(const Key& key, const uint8_t* plain, size_t length, const char* text, uint8_t* ciphertext,
                         bool report = true);
// Decrypts a raw ciphertext with `key` into `plain` (room for 256 bytes):
// 0 with `count` set, -1 on failure (reported on standard error). Takes no
// per-message secret, so it leaves the random generators alone.
int sm2Decrypt(const Key& key, const uint8_t* ciphertext, size_t length, uint8_t* plain, size_t* count);
// The same with hostKey.
int sm2DecryptWithHostKey(const uint8_t* ciphertext, size_t length, uint8_t* plain, size_t* count);

}  // namespace udisk::sm2
