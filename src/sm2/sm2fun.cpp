// SPDX-License-Identifier: Apache-2.0
#include "sm2/sm2fun.h"

#include <openssl/asn1t.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "transport/console.h"

// The DER form of an SM2 ciphertext as OpenSSL's SM2 encryption writes it.
struct Sm2CipherDer {
    // Both coordinates are DER integers, which drop leading zero bytes; derToRaw pads each back to
    // 32 bytes.
    BIGNUM* x;
    BIGNUM* y;
    // The hash precedes the text here but follows it in the raw form, so rawToDer and derToRaw
    // swap the two.
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* text;
};
// These macros generate the _new, _free, d2i_ and i2d_ functions used below. The template's order
// is the order on the wire, and _new allocates both BIGNUMs, which rawToDer fills in place.
DECLARE_ASN1_FUNCTIONS(Sm2CipherDer)
ASN1_SEQUENCE(Sm2CipherDer) = {
    ASN1_SIMPLE(Sm2CipherDer, x, BIGNUM),
    ASN1_SIMPLE(Sm2CipherDer, y, BIGNUM),
    ASN1_SIMPLE(Sm2CipherDer, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(Sm2CipherDer, text, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(Sm2CipherDer)
IMPLEMENT_ASN1_FUNCTIONS(Sm2CipherDer)

namespace udisk::sm2 {

// Empty until a host key is made or imported. Replacing it frees the previous key, so hold
// stateMutex() for as long as a reference into it is in use.
KeyPtr hostKey;

namespace {

// The SM2 recommended curve, in the order the group is built from it.
constexpr const char* kCurveP = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
// Equals p - 3: the last word is FFFFFFFC where that of p is FFFFFFFF.
constexpr const char* kCurveA = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
constexpr const char* kCurveB = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
constexpr const char* kCurveGx = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
constexpr const char* kCurveGy = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
// The order of the generator and the exclusive upper limit for a secret scalar; validSecret
// compares against its 32 bytes.
constexpr const char* kCurveN = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
constexpr const char* kCurveH = "1";

// How many groups sm2CreateGroup has built in this process.
std::atomic<int> g_groupBuilds{0};

// a || b || xG || yG and n of the group, for the identity digest and range checks.
struct CurveBytes {
    // While false, the two arrays mean nothing; validSecret and identityDigest test it before they
    // read them.
    bool ok = false;
    uint8_t abg[128] = {};
    uint8_t order[32] = {};
};

// Computed once and kept for the life of the process, a failure included: if the group could not
// be built, every later call returns the same bytes with ok false.
const CurveBytes& curveBytes() {
    static const CurveBytes bytes = [] {
        CurveBytes b;
        const EC_GROUP* const curve = group();
        if (!curve) return b;
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* p = BN_new();
        BIGNUM* a = BN_new();
        BIGNUM* bb = BN_new();
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        const EC_POINT* g = EC_GROUP_get0_generator(curve);
        const BIGNUM* n = EC_GROUP_get0_order(curve);
        // The null tests come first because the calls after them use these pointers. Padding to 32
        // bytes keeps the offsets fixed: a at 0, b at 32, xG at 64, yG at 96. g and n belong to
        // the group and are not freed here.
        b.ok = ctx && p && a && bb && x && y && g && n && EC_GROUP_get_curve(curve, p, a, bb, ctx) &&
               EC_POINT_get_affine_coordinates(curve, g, x, y, ctx) && BN_bn2binpad(a, b.abg, 32) == 32 &&
               BN_bn2binpad(bb, b.abg + 32, 32) == 32 && BN_bn2binpad(x, b.abg + 64, 32) == 32 &&
               BN_bn2binpad(y, b.abg + 96, 32) == 32 && BN_bn2binpad(n, b.order, 32) == 32;
        BN_free(p);
        BN_free(a);
        BN_free(bb);
        BN_free(x);
        BN_free(y);
        BN_CTX_free(ctx);
        return b;
    }();
    return bytes;
}

// The context whose generator the substitution replaces: a test generator
// that answers only from the value loaded by installFixedRandom.
OSSL_LIB_CTX* fixedContext() {
    // A library context of its own confines the substitution: only operations created in it get
    // the fixed answers, while keyContext() keeps its ordinary generator. The type must be set
    // before the context makes its first generator.
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* lc = OSSL_LIB_CTX_new();
        if (lc && !RAND_set_DRBG_type(lc, "TEST-RAND", nullptr, nullptr, nullptr)) {
            OSSL_LIB_CTX_free(lc);
            lc = nullptr;
        }
        return lc;
    }();
    return context;
}

// Requests the value answers during one substitution (an encryption makes five).
constexpr size_t kFixedAnswers = 64;

std::string g_fixedRandHex;  // empty when no substitution is in force
// Set only once the generator has really been loaded, so a failed install clears the text without
// touching the generator.
bool g_fixedInstalled = false;

// A positive return tells ERR_print_errors_cb to go on; zero would stop it after the first queued
// error.
int printErrorLine(const char* str, size_t len, void*) {
    console::err(std::string_view(str, len));
    return 1;
}

// A key of type SM2 in the key context from the point 04 || X || Y and, for a key pair, d.
EVP_PKEY* keyFromData(const uint8_t* point, const BIGNUM* privateKey) {
    // Returns a key the caller owns, or null. The builder only refers to `point` and `privateKey`
    // until OSSL_PARAM_BLD_to_param copies them, so both must live that long. A point that is not
    // on the curve is refused on import.
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(keyContext(), "SM2", nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (pc && bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, 65) &&
        (!privateKey || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, privateKey)) &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pc) > 0) {
        // The selection must match what was pushed: asking for a key pair needs the private scalar
        // among the parameters.
        if (EVP_PKEY_fromdata(pc, &pkey, privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) <= 0) {
            pkey = nullptr;
        }
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(pc);
    return pkey;
}

// Writes X || Y, 64 bytes, without the 04 prefix. Only the uncompressed form passes: a compressed
// point has 33 bytes and fails the length test, leaving `field` untouched.
bool publicField(EVP_PKEY* pkey, uint8_t* field) {
    uint8_t point[65];
    size_t length = 0;
    if (!EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) || length != 65 ||
        point[0] != 0x04) {
        return false;
    }
    std::memcpy(field, point + 1, 64);
    return true;
}

}  // namespace

// The Key owns its pkey. Freeing null is allowed, so a half-built Key can simply be dropped on an
// error path.
Key::~Key() { EVP_PKEY_free(pkey); }

// The caller owns the result; group() keeps one for good. The counter goes up before anything can
// fail, so it counts attempts as well as successes.
EC_GROUP* sm2CreateGroup() {
    g_groupBuilds.fetch_add(1, std::memory_order_relaxed);
    BN_CTX* ctx = BN_CTX_new();
    if (!ctx) return nullptr;
    BIGNUM *p = nullptr, *a = nullptr, *b = nullptr, *gx = nullptr, *gy = nullptr, *n = nullptr, *h = nullptr;
    EC_GROUP* group = nullptr;
    EC_POINT* g = nullptr;
    // BN_hex2bn allocates each number because its pointer starts as null. If one fails, the later
    // ones stay null, which the frees at the end accept.
    bool ok = BN_hex2bn(&p, kCurveP) && BN_hex2bn(&a, kCurveA) && BN_hex2bn(&b, kCurveB) && BN_hex2bn(&gx, kCurveGx) &&
              BN_hex2bn(&gy, kCurveGy) && BN_hex2bn(&n, kCurveN) && BN_hex2bn(&h, kCurveH);
    if (ok) group = EC_GROUP_new_curve_GFp(p, a, b, ctx);
    if (group) {
        ok = (g = EC_POINT_new(group)) != nullptr && EC_POINT_set_affine_coordinates(group, g, gx, gy, ctx) &&
             EC_GROUP_set_generator(group, g, n, h);
        if (ok) {
            // Keys name their group: the parameters must be those of the SM2 curve.
            int nid = EC_GROUP_check_named_curve(group, 0, ctx);
            // This catches a mistyped constant: other parameters may still form a group, but they
            // match no SM2 entry, and the group is then dropped below.
            ok = nid == NID_sm2;
            if (ok) EC_GROUP_set_curve_name(group, nid);
            // Explicit parameters (setting the name turned the named-curve flag on).
            EC_GROUP_set_asn1_flag(group, 0);
            EC_GROUP_set_point_conversion_form(group, POINT_CONVERSION_UNCOMPRESSED);
        }
        if (!ok) {
            printErrors();
            EC_GROUP_free(group);
            group = nullptr;
        }
    }
    EC_POINT_free(g);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(gx);
    BN_free(gy);
    BN_free(n);
    BN_free(h);
    BN_CTX_free(ctx);
    return group;
}

// A failed build is kept as null and not tried again, so callers must test the result.
const EC_GROUP* group() {
    // Built on first use, not at load: a process that runs no SM2 command
    // pays nothing for it (and the DLL builds nothing under the loader's
    // lock). A local static is initialised exactly once even when threads
    // race for it; the others wait for the first. Never released.
    static const EC_GROUP* const built = sm2CreateGroup();
    return built;
}

// Relaxed order is enough, as the counter guards no other data.
int groupBuilds() { return g_groupBuilds.load(std::memory_order_relaxed); }

// Not recursive: code that already holds it must not call a function that locks it again, such as
// importHostKey or exportHostKey.
std::mutex& stateMutex() {
    static std::mutex mutex;
    return mutex;
}

// Home of the SM2 keys and of ordinary randomness, apart from OpenSSL's default context that the
// host application may use. Never released, so keys may outlive any caller.
OSSL_LIB_CTX* keyContext() {
    static OSSL_LIB_CTX* const context = OSSL_LIB_CTX_new();
    return context;
}

// Text that does not fit the 96 bytes is cut, and the line end is then lost with it.
void errorLine(const char* what, int step) {
    char line[96];
    std::snprintf(line, sizeof line, "error: %s %d\n", what, step);
    console::err(line);
}

// Printing also removes the errors from this thread's queue, so each appears once.
void printErrors() { ERR_print_errors_cb(printErrorLine, nullptr); }

// An identity can be set only once. Null is stored as an empty text with hasId set; identityDigest
// gives the same digest for that as for a key without an identity.
bool attachId(Key& key, const char* id) {
    if (key.hasId) {
        console::err(std::string("error: ") + kUnit + " SM2_set_id: the key already has an identity\n");
        return false;
    }
    key.id = id ? id : "";
    key.hasId = true;
    return true;
}

// Writes 64 digits and a terminator, so `text` needs 65 bytes. `offset` applies to `data` alone. A
// byte 0x4F becomes "4F".
void bytesToHex32(const uint8_t* data, size_t offset, char* text) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < 32; ++i) {
        text[2 * i] = digits[data[offset + i] >> 4];
        text[2 * i + 1] = digits[data[offset + i] & 15];
    }
    text[64] = '\0';
}

// Big-endian with leading zeros: the value 5 gives 31 zero bytes and 05. False when the value
// needs more than 32 bytes.
bool scalarToBytes32(const BIGNUM* value, uint8_t* out, size_t offset) {
    return BN_bn2binpad(value, out + offset, 32) == 32;
}

// Takes the coordinates as hex text; one longer than 32 bytes is refused by the padding call. The
// point is laid out as 04, X in bytes 1 to 32, Y in 33 to 64, and publicKey is filled only after
// OpenSSL has accepted it.
KeyPtr sm2NewPublicKey(const char* xP, const char* yP, const char* id) {
    if (!group() || !xP || !yP) return nullptr;
    KeyPtr key = std::make_unique<Key>();
    if (id) attachId(*key, id);
    BIGNUM *x = nullptr, *y = nullptr;
    uint8_t point[65] = {0x04};
    bool ok = BN_hex2bn(&x, xP) && BN_hex2bn(&y, yP) && BN_bn2binpad(x, point + 1, 32) == 32 &&
              BN_bn2binpad(y, point + 33, 32) == 32;
    if (ok) {
        key->pkey = keyFromData(point, nullptr);
        ok = key->pkey != nullptr;
        if (ok) std::memcpy(key->publicKey, point + 1, 64);
    }
    BN_free(x);
    BN_free(y);
    if (!ok) {
        printErrors();
        return nullptr;
    }
    return key;
}

// `xy` must hold 64 bytes, X then Y. They pass through hex so that binary and text input share the
// checks of sm2NewPublicKey.
KeyPtr sm2ImportPublicKey(const uint8_t* xy, const char* id) {
    char x[kHexSize], y[kHexSize];
    bytesToHex32(xy, 0, x);
    bytesToHex32(xy, kFieldSize, y);
    KeyPtr key = sm2NewPublicKey(x, y, id);
    if (!key) console::out("Create ecPubKey Failed!\n");
    return key;
}

// Derives the public point from the scalar, so the pair always matches; keyPairOf relies on this
// when it compares an imported point. A scalar of 0, or of n and above, yields null before any
// curve arithmetic.
KeyPtr sm2NewKeyPair(const uint8_t* privateKey, const char* id) {
    const EC_GROUP* const curve = group();
    if (!curve || !validSecret(privateKey)) return nullptr;
    KeyPtr key = std::make_unique<Key>();
    if (id) attachId(*key, id);
    BN_CTX* ctx = BN_CTX_secure_new_ex(keyContext());
    BIGNUM* d = BN_secure_new();
    EC_POINT* q = EC_POINT_new(curve);
    uint8_t point[65];
    // Computes q = d·G: d is the generator's factor, and the second point and its factor are null.
    bool ok = ctx && d && q && BN_bin2bn(privateKey, 32, d) && EC_POINT_mul(curve, q, d, nullptr, nullptr, ctx) &&
              EC_POINT_point2oct(curve, q, POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, ctx) == 65;
    if (ok) {
        key->pkey = keyFromData(point, d);
        ok = key->pkey != nullptr;
        if (ok) std::memcpy(key->publicKey, point + 1, 64);
    }
    EC_POINT_free(q);
    BN_clear_free(d);
    BN_CTX_free(ctx);
    if (!ok) {
        printErrors();
        return nullptr;
    }
    return key;
}

KeyPtr sm2GenerateKeyPair() {
    if (!group()) return nullptr;
    KeyPtr key = std::make_unique<Key>();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(keyContext(), "SM2", nullptr);
    // The new key goes straight into the Key, so its destructor frees it if a later step fails. No
    // identity is attached.
    bool ok = pc && EVP_PKEY_keygen_init(pc) > 0 && EVP_PKEY_keygen(pc, &key->pkey) > 0;
    EVP_PKEY_CTX_free(pc);
    if (ok) {
        // The check of the pair: public point on the curve, d in range, Q = dG.
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(keyContext(), key->pkey, nullptr);
        ok = check && EVP_PKEY_pairwise_check(check) > 0 && publicField(key->pkey, key->publicKey);
        EVP_PKEY_CTX_free(check);
    }
    if (!ok) {
        printErrors();
        return nullptr;
    }
    return key;
}

// Either output may be null to skip it. For a key without a private part, a request for the scalar
// fails, but the public field has been written by then.
bool sm2ExportKeyPair(const Key& key, uint8_t* publicField, uint8_t* privateField) {
    if (!key.pkey) return false;
    if (publicField) std::memcpy(publicField, key.publicKey, 64);
    if (privateField) {
        BIGNUM* d = nullptr;
        bool ok = EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) && scalarToBytes32(d, privateField, 0);
        BN_clear_free(d);
        if (!ok) return false;
    }
    return true;
}

// Returns 1 when the value is in force, otherwise 0 with nothing left installed. Restoring first
// wipes an earlier value, so installs never stack. RAND_get0_private gives the calling thread's
// generator, so install, encryption and restore must run on one thread.
int installFixedRandom(const char* text) {
    restoreRandom();
    if (!text) return 0;
    // Reads at most 64 characters, the hex digits of one 32-byte scalar; the rest is ignored.
    g_fixedRandHex.assign(text, strnlen(text, 64));
    uint8_t value[32];
    OSSL_LIB_CTX* lc = fixedContext();
    EVP_RAND_CTX* drbg = lc ? RAND_get0_private(lc) : nullptr;
    // fixedRandomBytes parses the text stored just above, so the assignment must come first.
    if (!fixedRandomBytes(value, sizeof value) || !validSecret(value) || !drbg) {
        OPENSSL_cleanse(value, sizeof value);
        restoreRandom();
        return 0;
    }
    // Every 32-byte request of the context is answered with the value.
    std::vector<uint8_t> entropy(32 * kFixedAnswers);
    // The generator hands out this buffer front to back, so request i gets bytes 32·i to 32·i +
    // 31, one whole copy. The 64 copies take 2048 bytes; a request past them fails.
    for (size_t i = 0; i < kFixedAnswers; ++i) std::memcpy(entropy.data() + 32 * i, value, 32);
    OPENSSL_cleanse(value, sizeof value);
    unsigned int strength = 256;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, entropy.data(), entropy.size()),
        OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength), OSSL_PARAM_construct_end()};
    // The generator is taken down before its entropy changes; instantiating it again starts from
    // the first copy. The parameters are copied, so the local buffer can be wiped afterwards.
    EVP_RAND_uninstantiate(drbg);
    bool ok = EVP_RAND_CTX_set_params(drbg, params) && EVP_RAND_instantiate(drbg, strength, 0, nullptr, 0, nullptr);
    OPENSSL_cleanse(entropy.data(), entropy.size());
    if (!ok) {
        restoreRandom();
        return 0;
    }
    g_fixedInstalled = true;
    return 1;
}

// Writes the value big-endian, aligned to the end of `buf`. For the text "1234" and num 32, the
// value has 13 bits, k = (13 + 7) / 8 = 2, and the result is 30 zero bytes, then 12 34. A value of
// zero, or one longer than num, returns 0.
int fixedRandomBytes(uint8_t* buf, size_t num) {
    BIGNUM* value = nullptr;
    if (g_fixedRandHex.empty() || !BN_hex2bn(&value, g_fixedRandHex.c_str())) return 0;
    size_t k = (static_cast<size_t>(BN_num_bits(value)) + 7) / 8;
    int written = 0;
    if (k <= num) {
        std::memset(buf, 0, num);
        written = BN_bn2bin(value, buf + num - k);
    }
    BN_clear_free(value);
    return written > 0 ? 1 : 0;
}

// Harmless to repeat or to call with nothing installed; installFixedRandom relies on that at its
// start and on its failures.
void restoreRandom() {
    if (g_fixedInstalled) {
        // Replace the loaded value by a single zero byte: nothing of the secret stays.
        EVP_RAND_CTX* drbg = RAND_get0_private(fixedContext());
        if (drbg) {
            uint8_t none = 0;
            OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, &none, 1),
                                   OSSL_PARAM_construct_end()};
            EVP_RAND_uninstantiate(drbg);
            // With a single byte loaded, a later 32-byte request in this context fails instead of
            // repeating the old secret.
            EVP_RAND_CTX_set_params(drbg, params);
        }
        g_fixedInstalled = false;
    }
    // clear() only resets the length and would leave the digits in the buffer, so they are
    // overwritten first.
    if (!g_fixedRandHex.empty()) OPENSSL_cleanse(g_fixedRandHex.data(), g_fixedRandHex.size());
    g_fixedRandHex.clear();
}

bool fixedRandomInstalled() { return g_fixedInstalled; }

// Draws from the ordinary generator, so a substitution in force has no effect here. `mix` is
// additional input stirred into the generator, not the source of the output.
bool drawRandom(uint8_t* out, size_t count, const uint8_t* mix, size_t mixLength) {
    OSSL_LIB_CTX* lc = keyContext();
    EVP_RAND_CTX* drbg = lc ? RAND_get0_private(lc) : nullptr;
    return drbg && EVP_RAND_generate(drbg, out, count, 0, 0, mix, mixLength) > 0;
}

// True for 1 to n - 1. Both values are big-endian and 32 bytes long, so memcmp orders them as
// numbers; n itself compares equal and is refused. Also false when the curve bytes are
// unavailable.
bool validSecret(const uint8_t* value) {
    const CurveBytes& curve = curveBytes();
    if (!curve.ok) return false;
    bool zero = true;
    for (size_t i = 0; i < 32; ++i) zero = zero && value[i] == 0;
    return !zero && std::memcmp(value, curve.order, 32) < 0;
}

// Computes z = SM3(bit length || id || a || b || xG || yG || X || Y). The length is a 16-bit count
// of bits: 8191 bytes give 65528, which fits, while 8192 would give 65536. A 16-byte identity is
// written as 00 80, and 210 bytes are hashed in all.
bool identityDigest(const Key& key, uint8_t* z) {
    const CurveBytes& curve = curveBytes();
    const size_t idLength = key.hasId ? key.id.size() : 0;
    if (!curve.ok || idLength > 8191) return false;
    std::vector<uint8_t> data(2 + idLength + 128 + 64);
    const unsigned bits = static_cast<unsigned>(idLength * 8);
    data[0] = static_cast<uint8_t>(bits >> 8);
    data[1] = static_cast<uint8_t>(bits);
    if (idLength) std::memcpy(data.data() + 2, key.id.data(), idLength);
    std::memcpy(data.data() + 2 + idLength, curve.abg, 128);
    std::memcpy(data.data() + 2 + idLength + 128, key.publicKey, 64);
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), z, &length, EVP_sm3(), nullptr) && length == 32;
}

// Computes e = SM3(z || message), the value signDigest and verifyDigest take. `z` is the result of
// identityDigest; an empty message may be null.
bool messageDigest(const uint8_t* z, const uint8_t* message, size_t length, uint8_t* e) {
    std::vector<uint8_t> data(32 + length);
    std::memcpy(data.data(), z, 32);
    if (length) std::memcpy(data.data() + 32, message, length);
    unsigned int size = 0;
    return EVP_Digest(data.data(), data.size(), e, &size, EVP_sm3(), nullptr) && size == 32;
}

// `e` is the finished 32-byte digest; no further hashing is asked for. The first call gives an
// upper bound for the size, the second the real length, so `der` is shrunk to fit.
int signDigest(const Key& key, const uint8_t* e, std::vector<uint8_t>& der) {
    EVP_PKEY_CTX* pc = key.pkey ? EVP_PKEY_CTX_new_from_pkey(keyContext(), key.pkey, nullptr) : nullptr;
    size_t length = 0;
    bool ok = pc && EVP_PKEY_sign_init(pc) > 0 && EVP_PKEY_sign(pc, nullptr, &length, e, 32) > 0;
    if (ok) {
        der.resize(length);
        ok = EVP_PKEY_sign(pc, der.data(), &length, e, 32) > 0;
        der.resize(ok ? length : 0);
    }
    EVP_PKEY_CTX_free(pc);
    return ok ? 1 : 0;
}

// 1 for a valid signature, 0 for an invalid one, -1 when it could not be checked. Callers must
// compare with 1, as -1 also counts as true.
int verifyDigest(const Key& key, const uint8_t* e, const uint8_t* der, size_t derLength) {
    EVP_PKEY_CTX* pc = key.pkey ? EVP_PKEY_CTX_new_from_pkey(keyContext(), key.pkey, nullptr) : nullptr;
    int v = -1;
    // An invalid signature is a verdict, not an error to report later.
    ERR_set_mark();
    if (pc && EVP_PKEY_verify_init(pc) > 0) {
        int r = EVP_PKEY_verify(pc, der, derLength, e, 32);
        v = r == 1 ? 1 : r == 0 ? 0 : -1;
    }
    ERR_pop_to_mark();
    EVP_PKEY_CTX_free(pc);
    return v;
}

// The raw form is 04, X, Y, text, hash. With 16 bytes of text, the text starts at 65 and the hash
// at 65 + 16 = 81. The length test comes first: it guards the read of raw[0] and keeps the
// subtraction below from wrapping. Empty text is refused.
bool rawToDer(const uint8_t* raw, size_t length, std::vector<uint8_t>& der) {
    if (length <= kCiphertextOverhead || raw[0] != 0x04) return false;
    const size_t textLength = length - kCiphertextOverhead;
    Sm2CipherDer* value = Sm2CipherDer_new();
    bool ok = value && BN_bin2bn(raw + 1, 32, value->x) && BN_bin2bn(raw + 33, 32, value->y) &&
              ASN1_OCTET_STRING_set(value->hash, raw + 65 + textLength, 32) &&
              ASN1_OCTET_STRING_set(value->text, raw + 65, static_cast<int>(textLength));
    if (ok) {
        // A null pointer makes the encoder allocate the buffer, which is released once its bytes
        // are copied.
        unsigned char* out = nullptr;
        int size = i2d_Sm2CipherDer(value, &out);
        ok = size > 0;
        if (ok) der.assign(out, out + size);
        OPENSSL_free(out);
    }
    Sm2CipherDer_free(value);
    return ok;
}

// The inverse of rawToDer. Bytes after the structure, a hash that is not 32 bytes and an empty
// text are refused. Use `raw` only when the result is true, since a coordinate that is too long
// fails after the buffer has been sized.
bool derToRaw(const uint8_t* der, size_t length, std::vector<uint8_t>& raw) {
    const unsigned char* p = der;
    Sm2CipherDer* value = d2i_Sm2CipherDer(nullptr, &p, static_cast<long>(length));
    bool ok =
        value && p == der + length && ASN1_STRING_length(value->hash) == 32 && ASN1_STRING_length(value->text) > 0;
    if (ok) {
        const size_t textLength = static_cast<size_t>(ASN1_STRING_length(value->text));
        raw.assign(kCiphertextOverhead + textLength, 0);
        raw[0] = 0x04;
        ok = BN_bn2binpad(value->x, raw.data() + 1, 32) == 32 && BN_bn2binpad(value->y, raw.data() + 33, 32) == 32;
        std::memcpy(raw.data() + 65, ASN1_STRING_get0_data(value->text), textLength);
        std::memcpy(raw.data() + 65 + textLength, ASN1_STRING_get0_data(value->hash), 32);
    }
    Sm2CipherDer_free(value);
    return ok;
}

// Returns the raw ciphertext's length, or 0 on failure with `ciphertext` untouched. `text` is the
// hex secret that replaces the encryption's randomness, so equal inputs give equal output. The key
// lives in the key context, but the operation is created in fixedContext(), which is what makes it
// draw the loaded value.
size_t encryptWithSecret(const Key& key, const uint8_t* plain, size_t length, const char* text, uint8_t* ciphertext,
                         bool report) {
    int step = 0;
    size_t result = 0;
    EVP_PKEY_CTX* pc = nullptr;
    size_t derSize = 0;
    if (!key.pkey || !plain || length == 0 || !installFixedRandom(text) ||
        (pc = EVP_PKEY_CTX_new_from_pkey(fixedContext(), key.pkey, nullptr)) == nullptr ||
        EVP_PKEY_encrypt_init(pc) <= 0 || EVP_PKEY_encrypt(pc, nullptr, &derSize, plain, length) <= 0) {
        // Covers the whole preparation: missing input, a refused secret, setup and the size query.
        step = kStepEncryptSize;
    } else if (length + kCiphertextOverhead > kCiphertextCapacity) {
        step = kStepEncryptTooLong;
    } else {
        std::vector<uint8_t> der(derSize), raw;
        // The size query gave an upper bound; this call sets derSize to the real length, which
        // derToRaw needs because it refuses trailing bytes.
        if (EVP_PKEY_encrypt(pc, der.data(), &derSize, plain, length) <= 0 || !derToRaw(der.data(), derSize, raw) ||
            raw.size() != length + kCiphertextOverhead) {
            step = kStepEncrypt;
        } else {
            std::memcpy(ciphertext, raw.data(), raw.size());
            result = raw.size();
        }
    }
    if (report) {
        if (step) errorLine(kUnit, step);
        printErrors();
    } else {
        // Without a report the queue is still emptied, so a quiet failure does not show up in a
        // later printErrors().
        ERR_clear_error();
    }
    // Reached on success and failure alike, so the secret never outlasts the call.
    restoreRandom();
    EVP_PKEY_CTX_free(pc);
    return result;
}

// Returns 0 or -1. `plain` and `count` are written only on success, and `count` may be null.
int sm2Decrypt(const Key& key, const uint8_t* ciphertext, size_t length, uint8_t* plain, size_t* count) {
    int step = 0;
    std::vector<uint8_t> der;
    EVP_PKEY_CTX* pc = nullptr;
    size_t size = 0;
    if (!key.pkey || !ciphertext || !rawToDer(ciphertext, length, der) ||
        (pc = EVP_PKEY_CTX_new_from_pkey(keyContext(), key.pkey, nullptr)) == nullptr ||
        EVP_PKEY_decrypt_init(pc) <= 0 || EVP_PKEY_decrypt(pc, nullptr, &size, der.data(), der.size()) <= 0) {
        step = kStepDecryptSize;
    } else if (length - kCiphertextOverhead > kCiphertextCapacity) {
        // The subtraction in this test cannot wrap, because rawToDer has already refused input
        // without any text.
        step = kStepDecryptTooLong;
    } else {
        std::vector<uint8_t> out(size);
        // Decryption also checks the hash inside the ciphertext, so altered data ends here and
        // none of it reaches `plain`.
        if (EVP_PKEY_decrypt(pc, out.data(), &size, der.data(), der.size()) <= 0 || size > kCiphertextCapacity) {
            step = kStepDecrypt;
        } else {
            std::memcpy(plain, out.data(), size);
            if (count) *count = size;
        }
        // Wipes the full buffer, sized by the upper bound, after a failed decryption too.
        OPENSSL_cleanse(out.data(), out.size());
    }
    if (step) errorLine(kUnit, step);
    printErrors();
    EVP_PKEY_CTX_free(pc);
    return step ? -1 : 0;
}

// The caller must hold stateMutex(), as hostKey is read here without locking. A missing host key
// is reported under the same step as a failed preparation in sm2Decrypt.
int sm2DecryptWithHostKey(const uint8_t* ciphertext, size_t length, uint8_t* plain, size_t* count) {
    if (!hostKey) {
        errorLine(kUnit, kStepDecryptSize);
        return -1;
    }
    return sm2Decrypt(*hostKey, ciphertext, length, plain, count);
}

}  // namespace udisk::sm2
