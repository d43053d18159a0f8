// SPDX-License-Identifier: Apache-2.0
#include "sm2/host_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <string>

#include "sm2/sm2fun.h"
#include "udiskapi.h"

namespace udisk::sm2 {
namespace {

// True for a key of the SM2 curve: an SM2 key, or an EC key whose named group is SM2.
bool onSm2Curve(EVP_PKEY* pkey) {
    if (EVP_PKEY_is_a(pkey, "SM2")) return true;
    if (!EVP_PKEY_is_a(pkey, "EC")) return false;
    char name[64] = {};
    size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) &&
           std::string(name, length) == "SM2";
}

// The key pair of the decoded key, rebuilt from its scalar; null when the
// scalar is out of range or the key's own public point is not d·G.
KeyPtr keyPairOf(EVP_PKEY* pkey) {
    BIGNUM* d = nullptr;
    uint8_t scalar[32];
    KeyPtr key;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) && BN_bn2binpad(d, scalar, sizeof scalar) == 32) {
        key = sm2NewKeyPair(scalar, nullptr);
    }
    OPENSSL_cleanse(scalar, sizeof scalar);
    BN_clear_free(d);
    if (!key) return nullptr;
    uint8_t point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length)) {
        // A public key in the structure must be the one of the scalar.
        if (length != 65 || point[0] != 0x04 || std::memcmp(point + 1, key->publicKey, 64) != 0) return nullptr;
    }
    return key;
}

}  // namespace

int importHostKey(const uint8_t* der, int length) {
    const std::lock_guard<std::mutex> lock(stateMutex());
    if (der == nullptr || length <= 0) return UDISK_E_ARGUMENT;
    if (!group()) return UDISK_E_ANSWER;
    ERR_set_mark();
    const unsigned char* p = der;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length);
    EVP_PKEY* pkey = info && p == der + length ? EVP_PKCS82PKEY_ex(info, keyContext(), nullptr) : nullptr;
    KeyPtr key = pkey && onSm2Curve(pkey) ? keyPairOf(pkey) : nullptr;
    EVP_PKEY_free(pkey);
    PKCS8_PRIV_KEY_INFO_free(info);
    // A refused key is a result, not an error left queued for the host application.
    ERR_pop_to_mark();
    if (!key) return UDISK_E_ANSWER;
    hostKey = std::move(key);
    return UDISK_OK;
}

int exportHostKey(uint8_t* der, int capacity) {
    const std::lock_guard<std::mutex> lock(stateMutex());
    if (!hostKey || !hostKey->pkey) return UDISK_E_REFUSED;
    if (capacity < 0 || (der == nullptr && capacity != 0)) return UDISK_E_ARGUMENT;
    ERR_set_mark();
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(hostKey->pkey, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
    unsigned char* encoded = nullptr;
    size_t length = 0;
    const bool ok = ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 && OSSL_ENCODER_to_data(ctx, &encoded, &length);
    OSSL_ENCODER_CTX_free(ctx);
    ERR_pop_to_mark();
    int result = UDISK_E_ANSWER;
    if (ok && length > 0 && length <= static_cast<size_t>(INT32_MAX)) {
        result = static_cast<int>(length);
        if (der != nullptr) {
            if (capacity < result) {
                result = UDISK_E_ARGUMENT;
            } else {
                std::memcpy(der, encoded, length);
            }
        }
    }
    if (encoded) OPENSSL_clear_free(encoded, length);
    return result;
}

}  // namespace udisk::sm2
