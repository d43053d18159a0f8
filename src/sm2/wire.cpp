// SPDX-License-Identifier: Apache-2.0
#include "sm2/wire.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <algorithm>
#include <cstring>

#include "protocol/protocol.h"

namespace udisk::sm2::wire {

using protocol::kCipherC2Offset;
using protocol::kCipherC3Offset;
using protocol::kFieldSize;

// Rearranges keys, ciphertexts and signatures between the device's byte order and the host's, in
// buffers the caller supplies and sizes; nothing is kept between calls. The two ciphertext
// functions undo each other by swapping C2 with C3 and dropping or restoring the leading 04. The
// two signature functions go through OpenSSL's ECDSA_SIG, whose SEQUENCE { r, s } has the same
// shape for SM2.
void publicKeyFromDevice(const uint8_t* answer, uint8_t* xy) {
    for (uint32_t group = 0; group < protocol::kPublicKeySize; group += protocol::kKeyGroupSize) {
        std::reverse_copy(answer + group, answer + group + protocol::kKeyGroupSize, xy + group);
    }
}

bool keyUpload(const Key& key, uint8_t* upload) {
    return sm2ExportKeyPair(key, upload, upload + protocol::kPublicKeySize);
}

// The host's order: 04, X1, Y1 (C1), C2, then C3.
constexpr size_t kC1Size = 1 + protocol::kPublicKeySize;

// For a 16-byte plaintext C3 starts at 65 + 16 = 81 of the host form, right behind C2. The copies
// use memcpy, so the two buffers must not overlap.
void ciphertextForDevice(const uint8_t* ciphertext, size_t length, uint8_t* block) {
    std::memcpy(block, ciphertext + 1, protocol::kPublicKeySize);
    std::memcpy(block + kCipherC3Offset, ciphertext + kC1Size + length, kFieldSize);
    std::memcpy(block + kCipherC2Offset, ciphertext + kC1Size, length);
}

void ciphertextFromDevice(const uint8_t* block, size_t length, uint8_t* ciphertext) {
    ciphertext[0] = 0x04;
    std::memcpy(ciphertext + 1, block, protocol::kPublicKeySize);
    std::memcpy(ciphertext + kC1Size, block + kCipherC2Offset, length);
    std::memcpy(ciphertext + kC1Size + length, block + kCipherC3Offset, kFieldSize);
}

std::vector<uint8_t> signatureToDer(const uint8_t* rs) {
    char rText[kHexSize], sText[kHexSize];
    bytesToHex32(rs, 0, rText);
    bytesToHex32(rs, kFieldSize, sText);
    BIGNUM *r = nullptr, *s = nullptr;
    std::vector<uint8_t> der;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers only when it succeeds; until then they are still this
    // function's to free.
    if (sig && BN_hex2bn(&r, rText) && BN_hex2bn(&s, sText) && ECDSA_SIG_set0(sig, r, s)) {
        r = s = nullptr;  // owned by the signature now
        unsigned char* encoded = nullptr;
        // A null `encoded` makes the encoder allocate the buffer, hence the OPENSSL_free.
        int length = i2d_ECDSA_SIG(sig, &encoded);
        if (length > 0) der.assign(encoded, encoded + length);
        OPENSSL_free(encoded);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return der;
}

bool signatureFromDer(const uint8_t* der, size_t length, uint8_t* rs) {
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    const BIGNUM *r = nullptr, *s = nullptr;
    if (sig) ECDSA_SIG_get0(sig, &r, &s);
    // r and s are still null after a failed decode, so `sig` is tested first. When only s fails to
    // fit, `rs` already holds r.
    const bool ok = sig && scalarToBytes32(r, rs, 0) && scalarToBytes32(s, rs, kFieldSize);
    ECDSA_SIG_free(sig);
    return ok;
}

}  // namespace udisk::sm2::wire
