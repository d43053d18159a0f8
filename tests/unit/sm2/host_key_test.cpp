// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "sm2/host_key.h"
#include "sm2/sm2fun.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using namespace udisk::sm2;
using Bytes = std::vector<uint8_t>;

// PKCS#8 PrivateKeyInfo of a key, as OpenSSL writes it.
Bytes pkcs8(EVP_PKEY* pkey) {
    // The encoder allocates the DER buffer itself, so it is copied into the vector and released
    // with OPENSSL_free. If encoding fails, the pointer stays null and the length 0: the check
    // records the failure and the result is empty. The key still belongs to the caller.
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
    unsigned char* data = nullptr;
    size_t length = 0;
    EXPECT_TRUE(ctx && OSSL_ENCODER_to_data(ctx, &data, &length));
    Bytes out(data, data + length);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    return out;
}

// Takes ownership of the key and frees it once encoded, so a freshly generated key can be passed
// straight in, as the case table below does.
Bytes pkcs8Of(EVP_PKEY* pkey) {
    Bytes out = pkcs8(pkey);
    EVP_PKEY_free(pkey);
    return out;
}

// The private scalar of a PKCS#8 structure, read back by OpenSSL alone.
Bytes scalarOf(const Bytes& der) {
    // d2i advances the pointer it is given, so it works on a copy.
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* pkey = info ? EVP_PKCS82PKEY(info) : nullptr;
    BIGNUM* d = nullptr;
    Bytes out(32);
    // BN_bn2binpad pads on the left to 32 bytes, so a scalar with leading zero bytes still
    // compares equal to the fixed-width one from privateOf. Any failure gives an empty vector,
    // which no 32-byte scalar can match.
    if (!pkey || !EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) || BN_bn2binpad(d, out.data(), 32) != 32) {
        out.clear();
    }
    BN_free(d);
    EVP_PKEY_free(pkey);
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

// Null stands in for the public half, which is not wanted here.
Bytes privateOf(const Key& key) {
    Bytes d(32);
    EXPECT_TRUE(sm2ExportKeyPair(key, nullptr, d.data()));
    return d;
}

Bytes publicOf(const Key& key) { return Bytes(key.publicKey, key.publicKey + 64); }

// Splits the 64 bytes into x at offset 0 and y at offset 32, each passed on as a hex string. The
// key gets no identity.
KeyPtr publicKeyOf(const Bytes& xy) {
    char x[kHexSize], y[kHexSize];
    bytesToHex32(xy.data(), 0, x);
    bytesToHex32(xy.data(), 32, y);
    return sm2NewPublicKey(x, y, nullptr);
}

// Replaces the first occurrence of `from` in `der` by `to` (same length).
Bytes patched(Bytes der, const Bytes& from, const Bytes& to) {
    // If nothing matches, the check fails and the bytes come back unchanged, so a case built on
    // them would test the good key. A longer replacement would write past the match, hence the
    // equal lengths.
    auto at = std::search(der.begin(), der.end(), from.begin(), from.end());
    EXPECT_NE(at, der.end());
    if (at != der.end()) std::copy(to.begin(), to.end(), at);
    return der;
}

// Exports the current host key in two calls: null with length 0 asks for the size, then a buffer
// of exactly that size is filled. An error code is negative, so the size is clamped to 0 rather
// than turned into a huge vector.
Bytes exported() {
    int length = exportHostKey(nullptr, 0);
    EXPECT_GT(length, 0);
    Bytes der(length > 0 ? length : 0);
    EXPECT_EQ(exportHostKey(der.data(), length), length);
    return der;
}

class HostKeyTest : public CoreTest {
protected:
    // The host key is shared by the whole process. Dropping it here lets
    // ExportAsksForRoomAndWritesNothingWithoutIt start without one, whatever ran before.
    void TearDown() override { hostKey.reset(); }
};

TEST_F(HostKeyTest, ExportedKeyImportsAsTheSamePairWithoutIdentity) {
    hostKey = sm2GenerateKeyPair();
    ASSERT_TRUE(hostKey);
    attachId(*hostKey, "VDEV1");
    // Both halves are copied out now, because the key itself is destroyed before the import.
    const Bytes d = privateOf(*hostKey), q = publicOf(*hostKey);
    const Bytes der = exported();
    EXPECT_EQ(scalarOf(der), d) << "OpenSSL reads back another scalar";

    // With the old key gone, whatever is read below can come only from the import.
    hostKey.reset();
    ASSERT_EQ(importHostKey(der.data(), static_cast<int>(der.size())), 0);
    ASSERT_TRUE(hostKey);
    EXPECT_EQ(privateOf(*hostKey), d);
    EXPECT_EQ(publicOf(*hostKey), q);
    // Identities are not part of the key: the next exchange attaches its own.
    EXPECT_FALSE(hostKey->hasId);

    // The imported pair signs what its public key verifies.
    uint8_t e[32] = {1, 2, 3};
    std::vector<uint8_t> signature;
    ASSERT_EQ(signDigest(*hostKey, e, signature), 1);
    // The verifier is built from the public key saved before the export, so success ties the
    // imported scalar to the original pair.
    KeyPtr verifier = publicKeyOf(q);
    ASSERT_TRUE(verifier);
    EXPECT_EQ(verifyDigest(*verifier, e, signature.data(), signature.size()), 1);
}

TEST_F(HostKeyTest, KeysOfTheSm2CurveFromOtherProducersImport) {
    // OpenSSL's SM2 key type, and a plain EC key on the SM2 curve.
    for (EVP_PKEY* pkey :
         {EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "SM2")}) {
        ASSERT_NE(pkey, nullptr);
        const Bytes der = pkcs8Of(pkey);
        EXPECT_EQ(importHostKey(der.data(), static_cast<int>(der.size())), 0);
        ASSERT_TRUE(hostKey);
        // On the second pass a host key is already in place, so comparing scalars, not just
        // finding a key, shows that the import replaced it.
        EXPECT_EQ(privateOf(*hostKey), scalarOf(der));
    }
}

TEST_F(HostKeyTest, UnusableBytesAreRefusedAndTheKeyInPlaceStays) {
    hostKey = sm2GenerateKeyPair();
    ASSERT_TRUE(hostKey);
    const Bytes kept = publicOf(*hostKey);
    const Bytes good = exported();
    const Bytes d = privateOf(*hostKey);
    KeyPtr other = sm2GenerateKeyPair();
    ASSERT_TRUE(other);
    // 0x04 marks an uncompressed point. With it in front, the search finds the whole 65-byte point
    // and the swap leaves the private scalar as it was, giving a structure whose two halves
    // disagree.
    Bytes ownPoint{0x04}, otherPoint{0x04};
    ownPoint.insert(ownPoint.end(), kept.begin(), kept.end());
    otherPoint.insert(otherPoint.end(), other->publicKey, other->publicKey + 64);
    // The scalar must lie in 1..n-1, so n is the first value above the range, as 0 is the first
    // below it.
    const Bytes order = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6,
                         0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
    Bytes trailing = good;
    trailing.push_back(0);

    struct Case {
        const char* what;
        Bytes der;
        // Handed to the import as it stands, except -2, which is replaced by the full size of der.
        // The real lengths 0 and -1 therefore stay available as test values.
        int length;
        int expected;
    };
    const Case cases[] = {
        {"empty length", good, 0, UDISK_E_ARGUMENT},
        {"negative length", good, -1, UDISK_E_ARGUMENT},
        {"cut short", good, static_cast<int>(good.size()) - 1, UDISK_E_ANSWER},
        {"a byte after the structure", trailing, static_cast<int>(trailing.size()), UDISK_E_ANSWER},
        {"not DER", Bytes(good.size(), 0x41), static_cast<int>(good.size()), UDISK_E_ANSWER},
        {"P-256 key", pkcs8Of(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), -2, UDISK_E_ANSWER},
        {"Ed25519 key", pkcs8Of(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), -2, UDISK_E_ANSWER},
        {"scalar n", patched(good, d, order), -2, UDISK_E_ANSWER},
        {"scalar 0", patched(good, d, Bytes(32, 0)), -2, UDISK_E_ANSWER},
        {"public point of another key", patched(good, ownPoint, otherPoint), -2, UDISK_E_ANSWER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int length = c.length == -2 ? static_cast<int>(c.der.size()) : c.length;
        EXPECT_EQ(importHostKey(c.der.data(), length), c.expected);
        ASSERT_TRUE(hostKey);
        EXPECT_EQ(publicOf(*hostKey), kept);
        // Peeking does not remove an error, so one left behind would also show up in every later
        // case; the first case reported is the one to look at.
        EXPECT_EQ(ERR_peek_error(), 0u) << "errors left queued";
    }
    EXPECT_EQ(importHostKey(nullptr, 10), UDISK_E_ARGUMENT);
    EXPECT_EQ(publicOf(*hostKey), kept);
}

TEST_F(HostKeyTest, ExportAsksForRoomAndWritesNothingWithoutIt) {
    Bytes buffer(512, 0xEE);
    EXPECT_EQ(exportHostKey(buffer.data(), static_cast<int>(buffer.size())), UDISK_E_REFUSED) << "no host key yet";
    EXPECT_EQ(exportHostKey(nullptr, 0), UDISK_E_REFUSED);

    hostKey = sm2GenerateKeyPair();
    ASSERT_TRUE(hostKey);
    const int length = exportHostKey(nullptr, 0);
    ASSERT_GT(length, 64);
    ASSERT_LT(length, 512);
    // One byte too few is refused outright, not answered with a truncated key.
    EXPECT_EQ(exportHostKey(buffer.data(), length - 1), UDISK_E_ARGUMENT);
    EXPECT_EQ(exportHostKey(buffer.data(), -1), UDISK_E_ARGUMENT);
    EXPECT_EQ(exportHostKey(nullptr, length), UDISK_E_ARGUMENT);
    EXPECT_EQ(buffer, Bytes(512, 0xEE)) << "a refused export wrote into the buffer";

    EXPECT_EQ(exportHostKey(buffer.data(), static_cast<int>(buffer.size())), length);
    // Given more room than needed, the export returns the true length and leaves the bytes after
    // it as they were.
    EXPECT_EQ(Bytes(buffer.begin() + length, buffer.end()), Bytes(512 - length, 0xEE));
    EXPECT_EQ(scalarOf(Bytes(buffer.begin(), buffer.begin() + length)), privateOf(*hostKey));
}

}  // namespace
}  // namespace udisk::test
