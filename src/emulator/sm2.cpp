// SPDX-License-Identifier: Apache-2.0
// The device's SM2 side, a genuine peer of the host: its own key pair,
// device random, the host key it was given, decryption of what the host
// encrypted for it, signatures over identity and challenge, verification of
// the host's signature and encryption for the host. All of it is OpenSSL's
// own SM2 (identity digests through EVP_DigestSign/Verify with the identity
// set on the context), so the two sides check each other.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/families.h"

namespace udisk::emulator {
namespace {

using Bytes = std::vector<uint8_t>;
using protocol::kFieldSize;

// Both the defaults table and the typed state are registered under this name in installSm2, so the
// two describe the same section.
constexpr char kSection[] = "sm2";

using EvpKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An SM2 key from X || Y and, for a key pair, d; null when they are none.
EvpKey loadKey(const Bytes& xy, const Bytes& d) {
    // A wrong length returns here with the null key, before any OpenSSL object exists that would
    // need freeing. An empty d is allowed and asks for a public key alone.
    EVP_PKEY* key = nullptr;
    if (xy.size() != protocol::kPublicKeySize || !(d.empty() || d.size() == kFieldSize))
        return EvpKey(key, EVP_PKEY_free);
    // OpenSSL takes a public key as an encoded point. The leading 0x04 marks the uncompressed
    // form, X and Y in full, and the section's bytes do not carry it.
    uint8_t point[1 + protocol::kPublicKeySize] = {0x04};
    std::memcpy(point + 1, xy.data(), protocol::kPublicKeySize);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps references to point and priv until OSSL_PARAM_BLD_to_param runs, so both
    // must outlive the chain below.
    BIGNUM* priv = d.empty() ? nullptr : BN_bin2bn(d.data(), kFieldSize, nullptr);
    OSSL_PARAM* params = nullptr;
    // The chain stops at the first failing step, so later calls never see a null builder or
    // context. A point that is not on the curve fails in EVP_PKEY_fromdata, which is how callers
    // learn that the bytes are no key.
    bool ok = pc && bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
              OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) &&
              (d.empty() || (priv && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv))) &&
              (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pc) > 0 &&
              EVP_PKEY_fromdata(pc, &key, d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params) > 0;
    // Reached on success and failure alike; these free functions accept null for whatever was
    // never made. BN_clear_free also zeroes the private scalar before its memory is released.
    OSSL_PARAM_free(params);
    BN_clear_free(priv);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(pc);
    if (!ok) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return EvpKey(key, EVP_PKEY_free);
}

// A key parsed from the section's bytes the first time it is needed and
// kept until those bytes change or the state is read again.
class ParsedKey {
public:
    // Once parsed, the arguments are ignored and the kept key is returned, so whoever changes the
    // bytes must call reset() or keep() as well. A failed parse is remembered too: damaged bytes
    // give null each time without being parsed again. The pointer stays owned by this object and
    // is valid until the next reset() or keep().
    EVP_PKEY* get(const Bytes& xy, const Bytes& d) {
        if (!parsed_) {
            key_ = loadKey(xy, d);
            parsed_ = true;
        }
        return key_.get();
    }
    void reset() {
        key_.reset();
        parsed_ = false;
    }
    // Takes over a key that already exists in parsed form. The caller vouches that it matches the
    // bytes stored beside it, since nothing here compares them.
    void keep(EvpKey key) {
        key_ = std::move(key);
        parsed_ = true;
    }

private:
    EvpKey key_{nullptr, EVP_PKEY_free};
    bool parsed_ = false;
};

// The device's secrets as the section holds them: hex, written back only
// when the bytes change (a damaged value stays as it was).
Bytes readBytes(const Json& section, const char* key) { return fromHex(readString(section, key, "")); }
// The comparison is between decoded bytes, not text, so hex that differs only in spelling, such as
// "AB" and "ab", is not rewritten. A missing key is written even when the value is empty, and a
// section that is no object is replaced by one.
void putBytes(Json& section, const char* key, const Bytes& value) {
    if (!section.is_object() || !section.contains(key) || readBytes(section, key) != value) {
        if (!section.is_object()) section = Json::object();
        section[key] = toHex(value.data(), value.size());
    }
}

// sm2: the device's key pair, the host key it was given, its identity, what
// it encrypts for the host and the switches of a misbehaving device. The
// keys are parsed once, when first used, and kept with the section.
struct Sm2State : TypedSection {
    // hostPrivateKey is only stored and saved; hostKey() parses the public half alone, and no
    // handler computes with the private one.
    Bytes publicKey, privateKey, hostPublicKey, hostPrivateKey;
    std::string identity, hostMessage;
    bool badSignature = false, offCurvePublicKey = false, badCheckValue = false;

    void read(const Json& s) override {
        publicKey = readBytes(s, "publicKey");
        privateKey = readBytes(s, "privateKey");
        hostPublicKey = readBytes(s, "hostPublicKey");
        hostPrivateKey = readBytes(s, "hostPrivateKey");
        identity = readString(s, "identity", "");
        hostMessage = readString(s, "hostMessage", "");
        badSignature = readBool(s, "badSignature", false);
        offCurvePublicKey = readBool(s, "offCurvePublicKey", false);
        badCheckValue = readBool(s, "badCheckValue", false);
        // The bytes above may have changed, so a key parsed from the old ones must not survive.
        // Parsing waits until a handler asks for the key.
        deviceKey_.reset();
        hostKey_.reset();
    }
    void write(Json& s) const override {
        putBytes(s, "publicKey", publicKey);
        putBytes(s, "privateKey", privateKey);
        putBytes(s, "hostPublicKey", hostPublicKey);
        putBytes(s, "hostPrivateKey", hostPrivateKey);
        putString(s, "identity", identity, "");
        putString(s, "hostMessage", hostMessage, "");
        putBool(s, "badSignature", badSignature, false);
        putBool(s, "offCurvePublicKey", offCurvePublicKey, false);
        putBool(s, "badCheckValue", badCheckValue, false);
    }

    // The device's key pair (only its public key when no private scalar is
    // kept); null when the bytes are no key.
    EVP_PKEY* deviceKey() { return deviceKey_.get(publicKey, privateKey); }
    // The host's public key; null when there is none.
    EVP_PKEY* hostKey() { return hostKey_.get(hostPublicKey, {}); }

    // Bytes and parsed key are replaced together, which keeps deviceKey() in step with what
    // write() saves and spares a second parse.
    void setDeviceKey(Bytes xy, Bytes d, EvpKey key) {
        publicKey = std::move(xy);
        privateKey = std::move(d);
        deviceKey_.keep(std::move(key));
    }
    // Only the bytes are taken here; dropping the parsed key makes the next hostKey() call build
    // it from the new ones.
    void setHostKey(Bytes xy, Bytes d) {
        hostPublicKey = std::move(xy);
        hostPrivateKey = std::move(d);
        hostKey_.reset();
    }
    // The first characters of the identity that the device sends and signs with.
    std::string deviceId() const { return identity.substr(0, protocol::kDeviceIdSize); }

private:
    ParsedKey deviceKey_, hostKey_;
};

Sm2State& sm2(Device& device) { return device.typed<Sm2State>(); }

// What the device holds between the halves of an exchange: the handle's
// working memory, never saved. Each value is removed when it is used.
struct Exchange {
    // The identity is the one the host sent with the challenge, so a signature may be made under a
    // name other than the section's own identity.
    struct SignRequest {
        Bytes identity, challenge;
    };
    std::optional<Bytes> decrypted;          // from 0x37 for 0x38
    std::optional<SignRequest> signRequest;  // from 0x39 for 0x3A
    std::optional<Bytes> challenge;          // from 0x3B for 0x3C
    std::optional<uint32_t> verdict;         // from 0x3C for 0x3D

    ~Exchange() { forgetDecrypted(); }
    // The plaintext is overwritten before its memory is released, as reset() alone would leave the
    // bytes in the freed block. Called when a new exchange starts, when the answer has been given
    // and when the working memory goes away.
    void forgetDecrypted() {
        if (decrypted) OPENSSL_cleanse(decrypted->data(), decrypted->size());
        decrypted.reset();
    }
};

Exchange& exchange(Device& device) { return device.memory<Exchange>(); }

// SM2 signature (DER) over `message` with identity `id`: OpenSSL computes Z itself.
bool signMessage(EVP_PKEY* key, const Bytes& id, const uint8_t* message, size_t length, Bytes& der) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 0;
    bool ok = md && pc && EVP_PKEY_CTX_set1_id(pc, id.data(), static_cast<int>(id.size())) > 0;
    if (ok) {
        // The identity has to be on the key context, and that context attached, before the init
        // call, because Z is hashed ahead of the message. Attaching does not hand over ownership,
        // so pc is freed separately below.
        EVP_MD_CTX_set_pkey_ctx(md, pc);
        ok = EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) > 0 &&
             EVP_DigestSign(md, nullptr, &size, message, length) > 0;
    }
    if (ok) {
        der.resize(size);
        ok = EVP_DigestSign(md, der.data(), &size, message, length) > 0;
        der.resize(size);
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pc);
    return ok;
}

// The identity and message must be the same bytes the signer used, since both enter the digest.
// Only a result of exactly 1 counts as valid; 0 for a mismatch and negative values for errors both
// give false.
bool verifyMessage(EVP_PKEY* key, const Bytes& id, const uint8_t* message, size_t length, const Bytes& der) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = md && pc && EVP_PKEY_CTX_set1_id(pc, id.data(), static_cast<int>(id.size())) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(md, pc);
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) > 0 &&
             EVP_DigestVerify(md, der.data(), der.size(), message, length) == 1;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pc);
    return ok;
}

// --- The DER form of SM2 ciphertexts: SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }.

void putLength(Bytes& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    }
}

// Turns a fixed-width big-endian field into a DER INTEGER. Leading zeros are dropped, but one byte
// remains even for the value zero. DER integers are signed, so a first byte of 0x80 or more gets a
// zero in front: a field ending in 80 with zeros before it becomes 02 02 00 80.
void putInteger(Bytes& out, const uint8_t* field) {
    size_t skip = 0;
    while (skip + 1 < kFieldSize && field[skip] == 0) ++skip;
    Bytes value(field + skip, field + kFieldSize);
    if (value[0] & 0x80) value.insert(value.begin(), 0);
    out.push_back(0x02);
    putLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

void putOctets(Bytes& out, const uint8_t* data, size_t length) {
    out.push_back(0x04);
    putLength(out, length);
    out.insert(out.end(), data, data + length);
}

// x1, y1, C3 (32-byte fields) and C2 as DER.
Bytes cipherDer(const uint8_t* x1, const uint8_t* y1, const uint8_t* c3, const uint8_t* c2, size_t length) {
    // The content is built first because its length comes before it in the sequence header. With
    // 16 bytes of C2 and both coordinates needing a sign byte, it is 35 + 35 + 34 + 18 = 122
    // bytes, so the header is 30 7A.
    Bytes body;
    putInteger(body, x1);
    putInteger(body, y1);
    putOctets(body, c3, kFieldSize);
    putOctets(body, c2, length);
    Bytes der{0x30};
    putLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

// A cursor over a DER buffer that it only refers to, so the buffer must outlive it. Each
// successful next() moves the cursor past the whole element; to go inside a sequence, the caller
// sets `at` back to the start of its content.
struct Reader {
    const Bytes& der;
    size_t at = 0;
    // The content of the next element with `tag`; false when malformed.
    bool next(uint8_t tag, size_t& start, size_t& length) {
        // Tag and first length byte must both be there before either is read.
        if (at + 2 > der.size() || der[at] != tag) return false;
        size_t n = der[at + 1];
        at += 2;
        // In the long form the low seven bits count the length bytes that follow: 82 01 2C gives
        // two bytes and n = 300. Zero bytes would be the indefinite form, which DER does not
        // allow, and more than two are refused, so n never exceeds 65535.
        if (n & 0x80) {
            size_t bytes = n & 0x7F;
            if (bytes == 0 || bytes > 2 || at + bytes > der.size()) return false;
            n = 0;
            for (size_t i = 0; i < bytes; ++i) n = n << 8 | der[at++];
        }
        // The content must lie wholly inside the buffer, so callers may copy from start without
        // checking again.
        if (at + n > der.size()) return false;
        start = at;
        length = n;
        at += n;
        return true;
    }
};

// DER to X1 || Y1 || C3 || C2 (the device's order).
bool cipherFromDer(const Bytes& der, Bytes& out) {
    Reader reader{der};
    size_t start = 0, length = 0;
    // The sequence has to end exactly where the buffer does; bytes after it make the ciphertext
    // malformed.
    if (!reader.next(0x30, start, length) || start + length != der.size()) return false;
    reader.at = start;  // into the sequence
    // The three fixed fields start as zeros, so a coordinate shorter than its field needs no
    // padding of its own.
    out.assign(protocol::kCipherC2Offset, 0);
    for (const uint32_t field : {protocol::kCipherX1Offset, protocol::kCipherY1Offset}) {
        if (!reader.next(0x02, start, length)) return false;
        while (length > 0 && der[start] == 0) ++start, --length;
        // With sign byte and leading zeros gone, the value is set against the right end of its
        // field. A 33-byte integer starting with 00 fills all 32 bytes; one of 31 bytes leaves the
        // first byte zero.
        if (length > kFieldSize) return false;
        std::memcpy(out.data() + field + kFieldSize - length, der.data() + start, length);
    }
    if (!reader.next(0x04, start, length) || length != kFieldSize) return false;
    std::memcpy(out.data() + protocol::kCipherC3Offset, der.data() + start, kFieldSize);
    if (!reader.next(0x04, start, length) || length == 0) return false;
    // C2 has no fixed width, so it is appended after the fixed fields and decides the total size.
    out.insert(out.end(), der.begin() + static_cast<long>(start), der.begin() + static_cast<long>(start + length));
    return true;
}

// --- Handlers.

uint8_t random(Device&, Command& c) {
    // An empty request is refused instead of counting as done with nothing delivered.
    if (c.length == 0 || c.length > protocol::kMaxRandom) return kCheckCondition;
    return RAND_bytes(c.data, static_cast<int>(c.length)) == 1 ? kGood : kCheckCondition;
}

uint8_t generateKeyPair(Device& device, Command&) {
    // Owned and wiped on every way out, an exception from the state included.
    struct Material {
        // Keygen gives null on failure, which the first test of the chain below catches.
        EvpKey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free};
        BIGNUM* d = nullptr;
        Bytes priv = Bytes(kFieldSize);
        ~Material() {
            OPENSSL_cleanse(priv.data(), priv.size());
            BN_clear_free(d);
        }
    } m;
    // Room for the 0x04 prefix and both coordinates. The check on length refuses any other
    // encoding, and the prefix is skipped when the key is stored.
    uint8_t point[1 + protocol::kPublicKeySize];
    size_t length = 0;
    bool ok = m.key &&
              EVP_PKEY_get_octet_string_param(m.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) &&
              length == sizeof point && EVP_PKEY_get_bn_param(m.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &m.d) &&
              BN_bn2binpad(m.d, m.priv.data(), kFieldSize) == static_cast<int>(kFieldSize);
    if (ok) {
        // The scalar is passed as a copy, so Material still holds its own to wipe. It was padded
        // to the full field width, because loadKey accepts no shorter one when the saved state is
        // read back.
        sm2(device).setDeviceKey(Bytes(point + 1, point + sizeof point), m.priv, std::move(m.key));
        device.changed();
    }
    return ok ? kGood : kCheckCondition;
}

// Sends the stored key with the bytes reversed inside each group while the groups keep their
// order. The state must hold a full key and the host must ask for exactly that size.
uint8_t readPublicKey(Device& device, Command& c) {
    const Sm2State& state = sm2(device);
    // A copy, so the bit flipped for offCurvePublicKey reaches only the host; the stored key goes
    // on signing and decrypting unchanged.
    Bytes field = state.publicKey;
    if (field.size() != protocol::kPublicKeySize || c.length != protocol::kPublicKeySize) return kCheckCondition;
    if (state.offCurvePublicKey) field.back() ^= 0x01;  // the lowest bit of Y
    for (uint32_t group = 0; group < protocol::kPublicKeySize; group += protocol::kKeyGroupSize) {
        std::reverse_copy(field.begin() + group, field.begin() + group + protocol::kKeyGroupSize, c.data + group);
    }
    return kGood;
}

// The upload is X || Y || d. It is parsed once here just to decide whether to accept it, and a
// refused upload leaves the previous host key in place.
uint8_t storeHostKey(Device& device, Command& c) {
    if (c.length != protocol::kKeyUploadSize) return kCheckCondition;
    uint8_t* end = c.data + protocol::kKeyUploadSize;
    Bytes xy(c.data, c.data + protocol::kPublicKeySize), d(c.data + protocol::kPublicKeySize, end);
    if (!loadKey(xy, d)) return kCheckCondition;  // not a valid SM2 key pair
    sm2(device).setHostKey(std::move(xy), std::move(d));
    device.changed();
    return kGood;
}

uint8_t decryptFromHost(Device& device, Command& c) {
    Exchange& memory = exchange(device);
    // Cleared before any check, so that a refused or failed attempt leaves nothing from an earlier
    // exchange for answerDecrypted to hand out.
    memory.forgetDecrypted();
    // The overhead is everything except C2, so a length equal to it would mean an empty message
    // and is refused.
    if (c.length <= protocol::kSendOverhead || c.length > protocol::kSendOverhead + protocol::kMaxSendLength) {
        return kCheckCondition;
    }
    EVP_PKEY* key = sm2(device).deviceKey();
    if (!key) return kCheckCondition;
    const size_t length = c.length - protocol::kSendOverhead;
    // The host sends fixed-width fields, while OpenSSL takes SM2 ciphertexts only as DER, hence
    // the conversion.
    Bytes der = cipherDer(c.data + protocol::kCipherX1Offset, c.data + protocol::kCipherY1Offset,
                          c.data + protocol::kCipherC3Offset, c.data + protocol::kCipherC2Offset, length);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 0;
    Bytes plain;
    // The first decrypt call only asks for the buffer size. The second does the work and fails
    // when C3 does not match the plaintext, or when the state holds no private scalar.
    bool ok = pc && EVP_PKEY_decrypt_init(pc) > 0 && EVP_PKEY_decrypt(pc, nullptr, &size, der.data(), der.size()) > 0;
    if (ok) {
        plain.resize(size);
        ok = EVP_PKEY_decrypt(pc, plain.data(), &size, der.data(), der.size()) > 0;
        plain.resize(size);
    }
    EVP_PKEY_CTX_free(pc);
    // The working memory gets its own copy, so the local one is wiped on success and on failure.
    if (ok) memory.decrypted = plain;
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok ? kGood : kCheckCondition;
}

uint8_t answerDecrypted(Device& device, Command& c) {
    Exchange& memory = exchange(device);
    if (!memory.decrypted) return kCheckCondition;
    const Bytes& plain = *memory.decrypted;
    // A request may be shorter than the plaintext but not longer. Asking for 16 bytes of 48 gives
    // the first 16 and drops the rest; a refused length keeps the plaintext for another try.
    if (c.length == 0 || c.length > plain.size()) return kCheckCondition;
    std::memcpy(c.data, plain.data(), c.length);
    memory.forgetDecrypted();
    return kGood;
}

uint8_t takeSignRequest(Device& device, Command& c) {
    // The selector carries the identity's length, which is the only way to tell where the identity
    // ends and the challenge begins. A later request replaces one that was not answered yet.
    const uint32_t idLength = c.selector();
    if (idLength == 0 || c.length != idLength + protocol::kChallengeSize) return kCheckCondition;
    exchange(device).signRequest =
        Exchange::SignRequest{Bytes(c.data, c.data + idLength), Bytes(c.data + idLength, c.data + c.length)};
    return kGood;
}

// The request is dropped only after a signature was delivered. A wrong length or a missing key
// refuses the command but leaves the request for a retry.
uint8_t answerSignature(Device& device, Command& c) {
    Exchange& memory = exchange(device);
    if (c.length != protocol::kSignAnswerSize || !memory.signRequest) return kCheckCondition;
    EVP_PKEY* key = sm2(device).deviceKey();
    if (!key) return kCheckCondition;
    const Exchange::SignRequest& request = *memory.signRequest;
    Bytes der;
    if (!signMessage(key, request.identity, request.challenge.data(), request.challenge.size(), der)) {
        return kCheckCondition;
    }
    const unsigned char* p = der.data();
    // d2i moves p forward, so it gets a pointer of its own. r and sv are borrowed from sig and
    // must be copied out before it is freed.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    const BIGNUM *r = nullptr, *sv = nullptr;
    if (sig) ECDSA_SIG_get0(sig, &r, &sv);
    constexpr int kField = static_cast<int>(kFieldSize);
    // Each half is padded on the left to the full field, so s always starts at the same offset
    // even when r has leading zero bytes.
    bool ok =
        sig && BN_bn2binpad(r, c.data, kField) == kField && BN_bn2binpad(sv, c.data + kFieldSize, kField) == kField;
    ECDSA_SIG_free(sig);
    if (!ok) return kCheckCondition;
    if (sm2(device).badSignature) c.data[protocol::kSignatureSize - 1] ^= 0x01;  // the lowest bit of s
    memory.signRequest.reset();
    return kGood;
}

uint8_t giveIdentityAndMessage(Device& device, Command& c) {
    if (c.length != protocol::kIdAndMessageSize) return kCheckCondition;
    // deviceId() is already cut to the field size, so the copy cannot run into the message behind
    // it. A shorter identity fills only the first bytes of its field.
    const std::string identity = sm2(device).deviceId();
    std::memcpy(c.data, identity.data(), identity.size());
    uint8_t* message = c.data + protocol::kDeviceIdSize;
    if (RAND_bytes(message, protocol::kChallengeSize) != 1) return kCheckCondition;
    Exchange& memory = exchange(device);
    // The message just sent is kept as the challenge that verifyHostSignature checks against. An
    // earlier verdict is dropped because it belonged to another challenge.
    memory.challenge = Bytes(message, message + protocol::kChallengeSize);
    memory.verdict.reset();
    return kGood;
}

uint8_t verifyHostSignature(Device& device, Command& c) {
    Exchange& memory = exchange(device);
    if (c.length != protocol::kSignatureSize || !memory.challenge) return kCheckCondition;
    EVP_PKEY* key = sm2(device).hostKey();
    if (!key) return kCheckCondition;
    // The identity is used without padding, so the host must sign under the same characters, not
    // under the whole field it received.
    const std::string text = sm2(device).deviceId();
    const Bytes id(text.begin(), text.end());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(c.data, kFieldSize, nullptr);
    BIGNUM* sv = BN_bin2bn(c.data + kFieldSize, kFieldSize, nullptr);
    Bytes der;
    // On success the signature object owns r and sv; setting them to null keeps the frees below
    // from releasing them twice. On failure they are still ours and are freed there.
    if (sig && r && sv && ECDSA_SIG_set0(sig, r, sv)) {
        r = sv = nullptr;
        unsigned char* encoded = nullptr;
        int length = i2d_ECDSA_SIG(sig, &encoded);
        if (length > 0) der.assign(encoded, encoded + length);
        OPENSSL_free(encoded);
    }
    BN_free(r);
    BN_free(sv);
    ECDSA_SIG_free(sig);
    const Bytes& challenge = *memory.challenge;
    const bool valid = !der.empty() && verifyMessage(key, id, challenge.data(), challenge.size(), der);
    // A bad signature still completes the command with kGood; the host learns the outcome from
    // answerVerdict, as 1 or 0. The challenge is used up either way, so each one allows a single
    // attempt.
    memory.verdict = valid ? 1 : 0;
    memory.challenge.reset();
    return kGood;
}

uint8_t answerVerdict(Device& device, Command& c) {
    Exchange& memory = exchange(device);
    if (c.length != protocol::kVerdictSize || !memory.verdict) return kCheckCondition;
    protocol::writeLe(c.data, *memory.verdict);
    memory.verdict.reset();
    return kGood;
}

uint8_t encryptForHost(Device& device, Command& c) {
    // The selector gives the plaintext length, and the transfer must have room for exactly that
    // much ciphertext plus the overhead.
    const uint32_t length = c.selector();
    if (length == 0 || length > protocol::kMaxDeviceEncryptLength || c.length != length + protocol::kReceiveOverhead) {
        return kCheckCondition;
    }
    EVP_PKEY* key = sm2(device).hostKey();
    if (!key) return kCheckCondition;
    const std::string& message = sm2(device).hostMessage;
    // An empty message could not fill the plaintext, and the modulo below would divide by zero.
    if (message.empty()) return kCheckCondition;
    Bytes plain(length);
    // The message is repeated or cut to the length asked for: "abc" with length 5 becomes "abcab".
    for (uint32_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(message[i % message.size()]);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 0;
    Bytes der, ordered;
    bool ok = pc && EVP_PKEY_encrypt_init(pc) > 0 && EVP_PKEY_encrypt(pc, nullptr, &size, plain.data(), length) > 0;
    if (ok) {
        // The first size is an upper bound, since the DER coordinates vary in length.
        // cipherFromDer then pads them to fixed fields, so the size the host receives depends only
        // on the plaintext length.
        der.resize(size);
        ok = EVP_PKEY_encrypt(pc, der.data(), &size, plain.data(), length) > 0;
        der.resize(size);
    }
    EVP_PKEY_CTX_free(pc);
    if (!ok || !cipherFromDer(der, ordered) || ordered.size() != protocol::kSendOverhead + length)
        return kCheckCondition;
    // Only the check value changes; the point and C2 stay correct, so the host would still recover
    // the plaintext but find that C3 does not match.
    if (sm2(device).badCheckValue) ordered[protocol::kCipherC3Offset] ^= 0x01;
    std::memcpy(c.data, ordered.data(), ordered.size());  // the last 32 bytes stay zero
    return kGood;
}

// The optional keys were kept between the two halves of an exchange by
// states of earlier versions; still accepted, no longer read.
constexpr StateKey kSm2Keys[] = {
    state::flag("badCheckValue", false),
    state::flag("badSignature", false),
    state::optional(state::text("challenge", "")),
    state::optional(state::text("decrypted", "")),
    state::text("hostMessage", "Encrypted by the virtual device for the host. "),
    state::text("hostPrivateKey", ""),
    state::text("hostPublicKey", ""),
    state::text("identity", "VDEV1"),
    state::flag("offCurvePublicKey", false),
    state::text("privateKey", ""),
    state::text("publicKey", ""),
    state::optional(state::text("signChallenge", "")),
    state::optional(state::text("signIdentity", "")),
    state::optional(state::whole("verdict", 0)),
};
// Stops the build when a key is added out of byte order or twice. Capitals sort before small
// letters, and "hostMessage" comes before "hostPrivateKey" because M is less than P.
static_assert(state::inKeyOrder(kSm2Keys));

}  // namespace

// Handlers registered as ToDevice read what the host sent in c.data, and those registered as
// ToHost fill it, except generateKeyPair, which leaves it alone. The two halves of an exchange are
// separate commands that meet only in Exchange, so an answer asked for before its request is
// refused.
void installSm2(Firmware& firmware) {
    firmware.defaults(kSection, kSm2Keys);
    firmware.typed<Sm2State>(kSection);
    firmware.on(Sub::GetRandom, Direction::ToHost, random);
    firmware.on(Sub::FirmwareToGenerateKeyPair, Direction::ToHost, generateKeyPair);
    firmware.on(Sub::ProducePubKey, Direction::ToHost, readPublicKey);
    firmware.on(Sub::SendGenerateECKey, Direction::ToDevice, storeHostKey, true);
    firmware.on(Sub::SendEncryptBuf, Direction::ToDevice, decryptFromHost);
    firmware.on(Sub::RecvDecryptData, Direction::ToHost, answerDecrypted, true);
    firmware.on(Sub::SendIDAndSignData, Direction::ToDevice, takeSignRequest);
    firmware.on(Sub::RecvSignEncryptdata, Direction::ToHost, answerSignature);
    firmware.on(Sub::GetIdAndSignData, Direction::ToHost, giveIdentityAndMessage);
    firmware.on(Sub::SendEncSignData, Direction::ToDevice, verifyHostSignature);
    firmware.on(Sub::FrimVerifyDataResult, Direction::ToHost, answerVerdict);
    firmware.on(Sub::RecvEncryptDataFromUSB, Direction::ToHost, encryptForHost);
}

}  // namespace udisk::emulator
