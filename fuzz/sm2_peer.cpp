// SPDX-License-Identifier: Apache-2.0
#include "sm2_peer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/protocol.h"
#include "sm2/sm2fun.h"

namespace udisk::fuzz {

namespace {

using protocol::Sub;

// The sub-command of a request (byte 1 of the command block).
Sub sub(const uint8_t* cdb) { return static_cast<Sub>(cdb[protocol::kSubByte]); }

constexpr size_t kField = 32;
constexpr size_t kChallenge = protocol::kChallengeSize;
constexpr size_t kEncryptedExtra = protocol::kReceiveOverhead;  // answer length beyond the plaintext

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "SM2 peer check failed: %s\n", what);
    std::abort();
}

void sm3(const std::vector<const std::vector<uint8_t>*>& parts, uint8_t* out) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_sm3(), nullptr);
    for (const auto* part : parts) ok = ok && EVP_DigestUpdate(md, part->data(), part->size());
    ok = ok && EVP_DigestFinal_ex(md, out, &n) && n == kField;
    EVP_MD_CTX_free(md);
    if (!ok) fail("SM3 digest");
}

std::vector<uint8_t> field(const BIGNUM* v) {
    std::vector<uint8_t> out(kField);
    if (BN_bn2binpad(v, out.data(), kField) != static_cast<int>(kField)) fail("field encoding");
    return out;
}

// KDF of the SM2 encryption: SM3(z || counter) blocks, counter from 1, big-endian.
std::vector<uint8_t> kdf(const std::vector<uint8_t>& z, size_t length) {
    std::vector<uint8_t> out;
    for (uint32_t counter = 1; out.size() < length; ++counter) {
        const std::vector<uint8_t> ct = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                         static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        uint8_t block[kField];
        sm3({&z, &ct}, block);
        out.insert(out.end(), block, block + kField);
    }
    out.resize(length);
    return out;
}

}  // namespace

struct Sm2Peer::Impl {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* bn = BN_CTX_new();
    BIGNUM* n = BN_new();
    std::vector<uint8_t> curve;  // a || b || xG || yG, as the identity digest takes them

    // The device key of this command: built by the peer, and whether the host got it unchanged.
    BIGNUM* deviceD = BN_new();
    std::vector<uint8_t> devicePub;  // X || Y; empty when the host got a key the peer did not build
    bool deviceIntact = false;
    std::string id;  // identity and challenge the host sent for a signature
    std::vector<uint8_t> challenge;
    std::vector<uint8_t> signRequest;  // the identity-and-message answer as the host got it
    std::vector<uint8_t> hostPub;      // the host key the host uploaded

    Impl() {
        BIGNUM *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
        bool ok = group && bn && n && deviceD && a && b && x && y && EC_GROUP_get_order(group, n, bn) &&
                  EC_GROUP_get_curve(group, nullptr, a, b, bn) &&
                  EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, bn);
        if (ok) {
            for (const BIGNUM* v : {a, b, x, y}) {
                const auto f = field(v);
                curve.insert(curve.end(), f.begin(), f.end());
            }
        }
        BN_free(a);
        BN_free(b);
        BN_free(x);
        BN_free(y);
        if (!ok) fail("SM2 group");
    }
    ~Impl() {
        BN_free(deviceD);
        BN_free(n);
        BN_CTX_free(bn);
        EC_GROUP_free(group);
    }

    // A scalar chosen by the input (a length byte, then that many big-endian
    // bytes), reduced into 1..modulus-1.
    BIGNUM* scalar(Input& input, const BIGNUM* modulus) {
        const auto bytes = input.bytes(input.byte() % (kField + 1));
        BIGNUM* v = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
        if (!v || !BN_nnmod(v, v, modulus, bn)) fail("scalar");
        if (BN_is_zero(v)) BN_one(v);
        return v;
    }

    EC_POINT* point(const uint8_t* xy) {
        uint8_t octets[65] = {0x04};
        std::memcpy(octets + 1, xy, 64);
        EC_POINT* p = EC_POINT_new(group);
        if (p && EC_POINT_oct2point(group, p, octets, sizeof octets, bn)) return p;
        EC_POINT_free(p);
        return nullptr;
    }

    // X || Y of g·G + m·P (either term may be absent).
    std::vector<uint8_t> multiply(const BIGNUM* g, const EC_POINT* p, const BIGNUM* m) {
        EC_POINT* r = EC_POINT_new(group);
        BIGNUM *x = BN_new(), *y = BN_new();
        std::vector<uint8_t> out;
        if (r && x && y && EC_POINT_mul(group, r, g, p, m, bn) && !EC_POINT_is_at_infinity(group, r) &&
            EC_POINT_get_affine_coordinates(group, r, x, y, bn)) {
            out = field(x);
            const auto fy = field(y);
            out.insert(out.end(), fy.begin(), fy.end());
        }
        EC_POINT_free(r);
        BN_free(x);
        BN_free(y);
        return out;
    }

    // e = SM3(Z || message), Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
    BIGNUM* digest(const std::string& identity, const std::vector<uint8_t>& pub, const std::vector<uint8_t>& message) {
        const size_t bits = identity.size() * 8;
        const std::vector<uint8_t> entl = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
        const std::vector<uint8_t> id(identity.begin(), identity.end());
        std::vector<uint8_t> z(kField), e(kField);
        sm3({&entl, &id, &curve, &pub}, z.data());
        sm3({&z, &message}, e.data());
        BIGNUM* v = BN_bin2bn(e.data(), kField, nullptr);
        if (!v) fail("digest");
        return v;
    }

    // SM2 signature (r, s) over e with the private scalar d and the nonce k
    // (moved on to the next value while it gives r = 0, r + k = n or s = 0).
    std::vector<uint8_t> sign(const BIGNUM* d, const BIGNUM* e, BIGNUM* k) {
        BIGNUM *r = BN_new(), *s = BN_new(), *t = BN_new(), *x1 = nullptr;
        std::vector<uint8_t> out;
        for (int attempt = 0; attempt < 16 && out.empty(); ++attempt, BN_add_word(k, 1), BN_nnmod(k, k, n, bn)) {
            if (BN_is_zero(k)) continue;
            const auto kg = multiply(k, nullptr, nullptr);
            BN_free(x1);
            x1 = BN_bin2bn(kg.data(), kField, nullptr);
            BN_mod_add(r, e, x1, n, bn);
            BN_add(t, r, k);
            if (BN_is_zero(r) || BN_cmp(t, n) == 0) continue;
            // s = (1 + d)^-1 (k - r d) mod n
            BN_copy(t, d);
            BN_add_word(t, 1);
            if (!BN_mod_inverse(t, t, n, bn)) fail("(1 + d) has no inverse");
            BIGNUM* rd = BN_new();
            BN_mod_mul(rd, r, d, n, bn);
            BN_mod_sub(s, k, rd, n, bn);
            BN_free(rd);
            BN_mod_mul(s, s, t, n, bn);
            if (BN_is_zero(s)) continue;
            out = field(r);
            const auto fs = field(s);
            out.insert(out.end(), fs.begin(), fs.end());
        }
        BN_free(r);
        BN_free(s);
        BN_free(t);
        BN_free(x1);
        return out;
    }

    bool verify(const std::vector<uint8_t>& pub, const BIGNUM* e, const uint8_t* rs) {
        BIGNUM* r = BN_bin2bn(rs, kField, nullptr);
        BIGNUM* s = BN_bin2bn(rs + kField, kField, nullptr);
        BIGNUM *t = BN_new(), *x1 = nullptr;
        EC_POINT* p = point(pub.data());
        bool ok = r && s && t && p && !BN_is_zero(r) && BN_cmp(r, n) < 0 && !BN_is_zero(s) && BN_cmp(s, n) < 0 &&
                  BN_mod_add(t, r, s, n, bn) && !BN_is_zero(t);
        if (ok) {
            const auto sum = multiply(s, p, t);
            x1 = sum.empty() ? nullptr : BN_bin2bn(sum.data(), kField, nullptr);
            ok = x1 && BN_mod_add(t, e, x1, n, bn) && BN_cmp(t, r) == 0;
        }
        EC_POINT_free(p);
        BN_free(r);
        BN_free(s);
        BN_free(t);
        BN_free(x1);
        return ok;
    }

    // C1 = kG, (x2, y2) = kP, C2 = M xor KDF(x2 || y2), C3 = SM3(x2 || M || y2),
    // in the device's order X1, Y1, C3, C2. A k whose key stream is all zero
    // is not used (the host refuses such a ciphertext): the next one is.
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& pub, const std::vector<uint8_t>& m, BIGNUM* k) {
        EC_POINT* p = point(pub.data());
        if (!p) fail("the uploaded host key is not a point");
        std::vector<uint8_t> c1, shared, t;
        for (;;) {
            c1 = multiply(k, nullptr, nullptr);
            shared = multiply(nullptr, p, k);
            if (c1.empty() || shared.empty()) fail("encryption point");
            t = kdf(shared, m.size());
            if (std::any_of(t.begin(), t.end(), [](uint8_t b) { return b != 0; })) break;
            BN_add_word(k, 1);
            BN_nnmod(k, k, n, bn);
            if (BN_is_zero(k)) BN_one(k);
        }
        EC_POINT_free(p);
        const std::vector<uint8_t> x2(shared.begin(), shared.begin() + kField),
            y2(shared.begin() + kField, shared.end());
        std::vector<uint8_t> c2 = t;
        for (size_t i = 0; i < m.size(); ++i) c2[i] ^= m[i];
        uint8_t c3[kField];
        sm3({&x2, &m, &y2}, c3);
        std::vector<uint8_t> out = c1;
        out.insert(out.end(), c3, c3 + kField);
        out.insert(out.end(), c2.begin(), c2.end());
        return out;
    }

    // The plaintext of a block in the device's order, or false when its C1
    // is not a point or its check value does not match.
    bool decrypt(const uint8_t* block, size_t length, std::vector<uint8_t>& m) {
        if (length < 96) return false;
        EC_POINT* c1 = point(block);
        if (!c1) return false;
        const auto shared = multiply(nullptr, c1, deviceD);
        EC_POINT_free(c1);
        if (shared.empty()) return false;
        const std::vector<uint8_t> x2(shared.begin(), shared.begin() + kField),
            y2(shared.begin() + kField, shared.end());
        m = kdf(shared, length - 96);
        for (size_t i = 0; i < m.size(); ++i) m[i] ^= block[96 + i];
        uint8_t c3[kField];
        sm3({&x2, &m, &y2}, c3);
        return std::memcmp(c3, block + 64, kField) == 0;
    }
};

namespace {

// X || Y of the host key the library holds now; empty when it has none.
std::vector<uint8_t> libraryHostPublic() {
    uint8_t octets[65];
    size_t length = 0;
    if (!sm2::hostKey ||
        !EVP_PKEY_get_octet_string_param(sm2::hostKey->pkey, OSSL_PKEY_PARAM_PUB_KEY, octets, sizeof octets, &length) ||
        length != sizeof octets) {
        return {};
    }
    return std::vector<uint8_t>(octets + 1, octets + sizeof octets);
}

bool changedBelow(const std::vector<size_t>& changed, size_t limit) {
    return std::any_of(changed.begin(), changed.end(), [&](size_t p) { return p < limit; });
}

}  // namespace

Sm2Peer::Sm2Peer() : impl_(new Impl) {}
Sm2Peer::~Sm2Peer() { delete impl_; }

void Sm2Peer::beginCommand() {
    impl_->devicePub.clear();
    impl_->deviceIntact = false;
    impl_->id.clear();
    impl_->challenge.clear();
    impl_->signRequest.clear();
    signature_ = Answer::None;
    encrypted_ = Answer::None;
    plain_.clear();
    sealed_.clear();
}

bool Sm2Peer::deviceKeyIntact() const { return !impl_->devicePub.empty() && impl_->deviceIntact; }

bool Sm2Peer::encryptedBuilt() const {
    return encrypted_ != Answer::None && !impl_->hostPub.empty() && impl_->hostPub == libraryHostPublic();
}

void Sm2Peer::sent(const uint8_t* cdb, const uint8_t* data, size_t length) {
    Impl& p = *impl_;
    switch (sub(cdb)) {
        case Sub::SendGenerateECKey: {
            if (length != protocol::kKeyUploadSize) fail("the host key upload is not 96 bytes");
            p.hostPub.assign(data, data + 64);
            BIGNUM* d = BN_bin2bn(data + 64, kField, nullptr);
            const bool inRange = d && !BN_is_zero(d) && BN_cmp(d, p.n) < 0;
            if (!inRange || p.multiply(d, nullptr, nullptr) != p.hostPub) fail("the uploaded d does not give X, Y");
            BN_free(d);
            break;
        }
        case Sub::SendIDAndSignData:
            if (length < kChallenge) break;
            p.id.assign(reinterpret_cast<const char*>(data), length - kChallenge);
            p.challenge.assign(data + length - kChallenge, data + length);
            break;
        case Sub::SendEncryptBuf: {
            if (p.devicePub.empty() || !p.deviceIntact) break;
            std::vector<uint8_t> m;
            if (!p.decrypt(data, length, m)) fail("a block sealed for the device does not decrypt");
            if (m != sealed_) fail("a block sealed for the device decrypts to other data than the caller's");
            ++sealedChecks_;
            break;
        }
        case Sub::SendEncSignData: {
            if (length != protocol::kSignatureSize || p.signRequest.size() != protocol::kIdAndMessageSize ||
                p.hostPub.empty() || p.hostPub != libraryHostPublic()) {
                break;
            }
            const std::string identity = sm2::hostKey->hasId ? sm2::hostKey->id : std::string();
            const std::vector<uint8_t> message(p.signRequest.begin() + protocol::kDeviceIdSize, p.signRequest.end());
            BIGNUM* e = p.digest(identity, p.hostPub, message);
            const bool valid = p.verify(p.hostPub, e, data);
            BN_free(e);
            if (!valid) fail("the host's signature does not verify");
            ++signatureChecks_;
            break;
        }
        default: break;
    }
}

bool Sm2Peer::build(const uint8_t* cdb, uint8_t* data, size_t length, Input& input) {
    Impl& p = *impl_;
    switch (sub(cdb)) {
        case Sub::ProducePubKey: {
            if (length != protocol::kPublicKeySize) return false;
            // d in 1..n-2: n-1 is a point but no SM2 private key (1 + d has no inverse).
            BIGNUM* nMinus1 = BN_dup(p.n);
            BN_sub_word(nMinus1, 1);
            BIGNUM* d = p.scalar(input, nMinus1);
            BN_free(nMinus1);
            BN_copy(p.deviceD, d);
            BN_free(d);
            p.devicePub = p.multiply(p.deviceD, nullptr, nullptr);
            for (size_t i = 0; i < 64; i += 4) {
                for (size_t j = 0; j < 4; ++j) data[i + j] = p.devicePub[i + 3 - j];
            }
            return true;
        }
        case Sub::RecvSignEncryptdata: {
            if (length < 64 || p.devicePub.empty() || p.challenge.size() != kChallenge) return false;
            BIGNUM* e = p.digest(p.id, p.devicePub, p.challenge);
            BIGNUM* k = p.scalar(input, p.n);
            const auto rs = p.sign(p.deviceD, e, k);
            BN_free(e);
            BN_free(k);
            if (rs.empty()) return false;
            std::memset(data, 0, length);
            std::memcpy(data, rs.data(), rs.size());
            return true;
        }
        case Sub::RecvEncryptDataFromUSB: {
            if (length <= kEncryptedExtra || length > 2 * kEncryptedExtra || p.hostPub.empty()) return false;
            plain_ = input.bytes(length - kEncryptedExtra);
            BIGNUM* k = p.scalar(input, p.n);
            const auto c = p.encrypt(p.hostPub, plain_, k);
            BN_free(k);
            std::memset(data, 0, length);
            std::memcpy(data, c.data(), c.size());
            return true;
        }
        default: return false;
    }
}

void Sm2Peer::delivered(const uint8_t* cdb, const uint8_t* data, size_t length, bool built,
                        const std::vector<size_t>& changed) {
    Impl& p = *impl_;
    switch (sub(cdb)) {
        case Sub::ProducePubKey:
            if (!built) p.devicePub.clear();
            p.deviceIntact = built && changed.empty();
            break;
        case Sub::RecvSignEncryptdata:
            // Only a signature by an intact key has a known outcome.
            signature_ = !built || !p.deviceIntact   ? Answer::None
                         : changedBelow(changed, 64) ? Answer::Changed
                                                     : Answer::Intact;
            break;
        case Sub::GetIdAndSignData: p.signRequest.assign(data, data + length); break;
        case Sub::RecvEncryptDataFromUSB:
            // The last 32 bytes are not used by the host.
            encrypted_ = !built ? Answer::None : changedBelow(changed, length - 32) ? Answer::Changed : Answer::Intact;
            if (!built) plain_.clear();
            break;
        default: break;
    }
}

}  // namespace udisk::fuzz
