#include "sm2/wire.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <cstring>

namespace udisk::sm2::wire {

void publicKeyFromDevice(const uint8_t* answer, uint8_t* xy) {
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 4; ++j) xy[4 * i + j] = answer[4 * i + 3 - j];
    }
}

bool keyUpload(const Key& key, uint8_t* upload) { return sm2ExportKeyPair(key, upload, upload + 64); }

void ciphertextForDevice(const uint8_t* ciphertext, size_t length, uint8_t* block) {
    std::memcpy(block, ciphertext + 1, 64);
    std::memcpy(block + 64, ciphertext + 65 + length, 32);
    std::memcpy(block + 96, ciphertext + 65, length);
}

void ciphertextFromDevice(const uint8_t* block, size_t length, uint8_t* ciphertext) {
    ciphertext[0] = 0x04;
    std::memcpy(ciphertext + 1, block, 64);
    std::memcpy(ciphertext + 65, block + 96, length);
    std::memcpy(ciphertext + 65 + length, block + 64, 32);
}

std::vector<uint8_t> signatureToDer(const uint8_t* rs) {
    char rText[kHexSize], sText[kHexSize];
    bytesToHex32(rs, 0, rText);
    bytesToHex32(rs, 32, sText);
    BIGNUM *r = nullptr, *s = nullptr;
    std::vector<uint8_t> der;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (sig && BN_hex2bn(&r, rText) && BN_hex2bn(&s, sText) && ECDSA_SIG_set0(sig, r, s)) {
        r = s = nullptr;  // owned by the signature now
        unsigned char* encoded = nullptr;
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
    const bool ok = sig && scalarToBytes32(r, rs, 0) && scalarToBytes32(s, rs, 32);
    ECDSA_SIG_free(sig);
    return ok;
}

}  // namespace udisk::sm2::wire
