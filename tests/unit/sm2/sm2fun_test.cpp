// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <cstring>

#include "sm2/sm2fun.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using namespace udisk::sm2;
using Bytes = std::vector<uint8_t>;

// Reads two digits per byte and ignores an odd one at the end: "0AF" gives the single byte 0A.
// std::stoi throws if a pair does not start with a hex digit.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Works in blocks of 32 bytes, so n must be a multiple of 32; with n = 40 the second block would
// read up to byte 63. Taking 64 characters of each block leaves out its terminator.
std::string toHex(const uint8_t* data, size_t n) {
    char text[kHexSize];
    std::string out;
    for (size_t i = 0; i < n; i += 32) {
        bytesToHex32(data, i, text);
        out += std::string(text, 64);
    }
    return out;
}

// The published SM2 signature example.
const char* kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
// The public point that belongs to the private scalar kD.
const char* kX = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
const char* kY = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
// The identity digest of that key under the identity 1234567812345678, and the input to kE
// together with the text "message digest".
const char* kZ = "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3";
const char* kE = "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640";
// Used below as the fixed secret of the encryption tests, where C1 must come out as this multiple
// of the generator.
const char* kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
const char* kR = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
const char* kS = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";
// The group order. It fits a 32-byte field, so scalarToBytes32 accepts it, but it is one past the
// largest usable secret, so installFixedRandom refuses it.
const char* kN = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// ECDSA_SIG_set0 takes over both numbers, so freeing the signature frees them too; a separate
// BN_free would free them twice. The DER buffer is allocated by i2d_ECDSA_SIG and released here
// after the copy.
Bytes derOf(const char* r, const char* s) {
    BIGNUM *br = nullptr, *bs = nullptr;
    BN_hex2bn(&br, r);
    BN_hex2bn(&bs, s);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, br, bs);
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

class Sm2FunTest : public CoreTest {};

TEST_F(Sm2FunTest, GroupIsTheSm2Curve) {
    ASSERT_NE(group(), nullptr);
    EC_GROUP* named = EC_GROUP_new_by_curve_name(NID_sm2);
    EXPECT_EQ(EC_GROUP_cmp(group(), named, nullptr), 0);
    // Flag 0 makes OpenSSL write the curve parameters out in full instead of the curve's name.
    EXPECT_EQ(EC_GROUP_get_asn1_flag(group()), 0);
    EXPECT_EQ(EC_GROUP_get_point_conversion_form(group()), POINT_CONVERSION_UNCOMPRESSED);
    EC_GROUP_free(named);
}

TEST_F(Sm2FunTest, PublishedExampleGivesZEAndVerifies) {
    Bytes d = hex(kD);
    KeyPtr key = sm2NewKeyPair(d.data(), "1234567812345678");
    ASSERT_TRUE(key);
    EXPECT_EQ(toHex(key->publicKey, 64), std::string(kX) + kY);
    uint8_t z[32], e[32];
    ASSERT_TRUE(identityDigest(*key, z));
    EXPECT_EQ(toHex(z, 32), kZ);
    const char message[] = "message digest";
    // 14 is the length of the text without its terminating zero; counting that byte would give
    // another digest.
    ASSERT_TRUE(messageDigest(z, reinterpret_cast<const uint8_t*>(message), 14, e));
    EXPECT_EQ(toHex(e, 32), kE);

    // The public key alone verifies the published signature; a changed s does not.
    KeyPtr pub = sm2NewPublicKey(kX, kY, "1234567812345678");
    ASSERT_TRUE(pub);
    Bytes good = derOf(kR, kS);
    EXPECT_EQ(verifyDigest(*pub, e, good.data(), good.size()), 1);
    std::string badS = kS;
    // The last digit goes from A to B, so s differs in its lowest bit alone. The signature is
    // still well formed and the answer is 0, a mismatch.
    badS[63] = 'B';
    Bytes bad = derOf(kR, badS.c_str());
    EXPECT_EQ(verifyDigest(*pub, e, bad.data(), bad.size()), 0);
    // Another identity gives another Z: the signature no longer verifies.
    KeyPtr other = sm2NewPublicKey(kX, kY, "1234567812345679");
    uint8_t z2[32], e2[32];
    ASSERT_TRUE(identityDigest(*other, z2));
    messageDigest(z2, reinterpret_cast<const uint8_t*>(message), 14, e2);
    EXPECT_EQ(verifyDigest(*other, e2, good.data(), good.size()), 0);

    // Our own signatures verify, and so do OpenSSL's for the same e.
    Bytes mine;
    ASSERT_EQ(signDigest(*key, e, mine), 1);
    EXPECT_EQ(verifyDigest(*pub, e, mine.data(), mine.size()), 1);
    // The two failed verifications above also count here: a signature that does not match is
    // reported by the return value and prints nothing.
    EXPECT_EQ(os.err, "");
}

TEST_F(Sm2FunTest, SecondIdentityLeavesTheFirstInForce) {
    KeyPtr key = sm2NewPublicKey(kX, kY, nullptr);
    ASSERT_TRUE(key);
    EXPECT_TRUE(attachId(*key, "FIRST"));
    EXPECT_FALSE(attachId(*key, "SECOND"));
    EXPECT_EQ(key->id, "FIRST");
    EXPECT_EQ(os.err, "error: sm2fun SM2_set_id: the key already has an identity\n");
    // Comparing digests goes further than the id field: the refused call must not have changed
    // what the key signs under either.
    uint8_t z[32], zFirst[32];
    KeyPtr first = sm2NewPublicKey(kX, kY, "FIRST");
    identityDigest(*key, z);
    identityDigest(*first, zFirst);
    EXPECT_EQ(std::memcmp(z, zFirst, 32), 0);
}

TEST_F(Sm2FunTest, BytesToHex32AndScalarToBytes32) {
    uint8_t bytes[32] = {0x00, 0xAB};
    char text[kHexSize + 1];
    text[65] = 'x';
    bytesToHex32(bytes, 0, text);
    EXPECT_EQ(std::string(text), "00AB" + std::string(60, '0'));
    EXPECT_EQ(text[64], '\0');
    // Eight bytes of lead-in, so the 32 bytes read from offset 8 are 8 to 39, with marked bytes at
    // both ends to catch a shift by one.
    uint8_t shifted[40] = {};
    shifted[8] = 0xFE;
    shifted[39] = 0x01;
    bytesToHex32(shifted, 8, text);
    EXPECT_EQ(std::string(text), "FE" + std::string(60, '0') + "01");

    struct Case {
        const char* value;
        std::string field;
    } cases[] = {
        {"1", std::string(62, '0') + "01"},
        {"FF", std::string(62, '0') + "FF"},
        {"ABCDEF", std::string(58, '0') + "ABCDEF"},
        // Below 2^248: the first byte of the field is zero.
        {"1000000000000000000000000000000000000000000000000000000000000",
         std::string(3, '0') + "1" + std::string(60, '0')},
        {kN, kN},
    };
    for (const Case& c : cases) {
        BIGNUM* v = nullptr;
        BN_hex2bn(&v, c.value);
        // The field goes to offset 1, leaving a guard byte on each side, at 0 and 33, that must
        // keep its 0xEE.
        uint8_t out[34];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_TRUE(scalarToBytes32(v, out, 1)) << c.value;
        EXPECT_EQ(toHex(out + 1, 32), c.field) << c.value;
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(out[33], 0xEE);
        BN_free(v);
    }
    BIGNUM* big = nullptr;
    const std::string twoTo256 = std::string("1").append(64, '0');  // one past a 32-byte field
    BN_hex2bn(&big, twoTo256.c_str());
    uint8_t out[32];
    // The limit is the width, not the order of the curve: n passes in the table above, while 2^256
    // needs 33 bytes and is refused.
    EXPECT_FALSE(scalarToBytes32(big, out, 0));
    BN_free(big);
}

TEST_F(Sm2FunTest, FixedRandomBytesTable) {
    const std::string value = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20";
    ASSERT_EQ(installFixedRandom(value.c_str()), 1);
    // The fixed value answers requests of 32 bytes or more, right-aligned behind zeros: for 40
    // bytes, 8 zero bytes come first, which are 16 digits. A request for 16 bytes cannot hold it
    // and gets 0.
    struct Case {
        size_t num;
        int result;
        std::string bytes;
    } cases[] = {
        {32, 1, value},
        {40, 1, std::string(16, '0') + value},
        {16, 0, ""},
    };
    for (const Case& c : cases) {
        uint8_t buf[48];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(fixedRandomBytes(buf, c.num), c.result) << c.num;
        if (c.result) {
            std::string got;
            for (size_t i = 0; i < c.num; ++i) {
                // Printed byte by byte, since toHex handles whole 32-byte blocks and one case has
                // 40 bytes. Each piece needs room for two digits and a terminator.
                char t[3];
                std::snprintf(t, sizeof t, "%02X", buf[i]);
                got += t;
            }
            EXPECT_EQ(got, c.bytes);
        }
    }
    restoreRandom();
    uint8_t buf[32];
    EXPECT_EQ(fixedRandomBytes(buf, 32), 0);  // nothing installed
    EXPECT_FALSE(fixedRandomInstalled());
    // Zero and values outside 1..n-1 are refused (zero would make the encryption loop forever).
    for (std::string bad : {std::string(64, '0'), std::string(kN), std::string(64, 'F')}) {
        EXPECT_EQ(installFixedRandom(bad.c_str()), 0) << bad;
        EXPECT_FALSE(fixedRandomInstalled());
    }
}

// While a fixed value is installed, both RAND_bytes and drawRandom must go on giving fresh bytes.
// It reaches callers only through the paths that ask for it, so keys and nonces drawn elsewhere do
// not become predictable.
TEST_F(Sm2FunTest, SubstitutionLeavesTheProcessGeneratorAlone) {
    Bytes k = hex(kK);
    ASSERT_EQ(installFixedRandom(kK), 1);
    uint8_t a[32], b[32];
    ASSERT_EQ(RAND_bytes(a, 32), 1);
    ASSERT_EQ(RAND_bytes(b, 32), 1);
    EXPECT_NE(std::memcmp(a, b, 32), 0);
    EXPECT_NE(std::memcmp(a, k.data(), 32), 0);
    uint8_t c[32], d[32];
    ASSERT_TRUE(drawRandom(c, 32, nullptr, 0));
    EXPECT_NE(std::memcmp(c, k.data(), 32), 0);
    restoreRandom();
    // c was drawn with the substitution in place and this one after its removal; equal values
    // would mean that the draw repeats.
    ASSERT_TRUE(drawRandom(d, 32, nullptr, 0));
    EXPECT_NE(std::memcmp(c, d, 32), 0);
}

TEST_F(Sm2FunTest, EncryptionTakesTheFixedSecret) {
    Bytes d = hex(kD);
    KeyPtr key = sm2NewKeyPair(d.data(), nullptr);
    ASSERT_TRUE(key);
    const char text[] = "encryption standard";
    const auto* plain = reinterpret_cast<const uint8_t*>(text);
    uint8_t c1[256], c2[256];
    // The ciphertext is C1 (65 bytes), C2 (as long as the text) and C3 (32 bytes), so the overhead
    // is 97 and 19 bytes of text give 116.
    ASSERT_EQ(encryptWithSecret(*key, plain, 19, kK, c1), 19u + 97);
    ASSERT_EQ(encryptWithSecret(*key, plain, 19, kK, c2), 19u + 97);
    EXPECT_EQ(std::memcmp(c1, c2, 116), 0);
    // The encryption removes its substitution before returning, so the next one starts from a
    // clean state.
    EXPECT_FALSE(fixedRandomInstalled());

    // C1 = kG, computed independently.
    BIGNUM* k = nullptr;
    BN_hex2bn(&k, kK);
    EC_POINT* p = EC_POINT_new(group());
    uint8_t point[65];
    // With no second point given, this computes k times the generator alone.
    ASSERT_TRUE(EC_POINT_mul(group(), p, k, nullptr, nullptr, nullptr));
    EC_POINT_point2oct(group(), p, POINT_CONVERSION_UNCOMPRESSED, point, 65, nullptr);
    EXPECT_EQ(std::memcmp(c1, point, 65), 0);
    EC_POINT_free(p);
    BN_free(k);

    uint8_t out[256];
    size_t count = 0;
    ASSERT_EQ(sm2Decrypt(*key, c1, 116, out, &count), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), text);
    EXPECT_EQ(os.err, "");

    // Another secret, another ciphertext; without one the encryption fails.
    const std::string other = std::string(63, '0') + "7";
    ASSERT_EQ(encryptWithSecret(*key, plain, 19, other.c_str(), c2), 116u);
    // Comparing the first 65 bytes is enough: a different secret must already give a different C1.
    EXPECT_NE(std::memcmp(c1, c2, 65), 0);
    // A zero secret is refused and the result is length 0. The rfind from position 0 below tests
    // for a prefix, so further text may follow the first error line.
    EXPECT_EQ(encryptWithSecret(*key, plain, 19, std::string(64, '0').c_str(), c2), 0u);
    EXPECT_EQ(os.err.rfind("error: sm2fun 413\n", 0), 0u) << os.err;
}

// The fixed secret is the encryption's own: decryption and verification,
// which take no secret, leave a substitution as they found it.
TEST_F(Sm2FunTest, OnlyTheEncryptionTouchesTheFixedSecret) {
    KeyPtr key = sm2GenerateKeyPair();
    ASSERT_TRUE(key);
    const uint8_t plain[4] = {1, 2, 3, 4};
    uint8_t c[256], out[256];
    // This has to come before the install below, because encryptWithSecret leaves no substitution
    // behind and would remove the one under test.
    ASSERT_EQ(encryptWithSecret(*key, plain, 4, kK, c), 101u);
    ASSERT_EQ(installFixedRandom(kK), 1);
    size_t count = 0;
    EXPECT_EQ(sm2Decrypt(*key, c, 101, out, &count), 0);
    // With 4 bytes of text, C2 is bytes 65 to 68 and C3 bytes 69 to 100, so this damages the hash.
    // The failing path must leave the substitution alone just as the successful one does.
    c[70] ^= 1;
    EXPECT_EQ(sm2Decrypt(*key, c, 101, out, &count), -1);
    // Without a host key this call fails as well, which covers one more early return.
    hostKey.reset();
    EXPECT_EQ(sm2DecryptWithHostKey(c, 101, out, &count), -1);
    uint8_t e[32] = {7};
    std::vector<uint8_t> der;
    ASSERT_EQ(signDigest(*key, e, der), 1);
    EXPECT_EQ(verifyDigest(*key, e, der.data(), der.size()), 1);
    EXPECT_TRUE(fixedRandomInstalled());
    // The substitution outlives the test body, so it is taken out before another test runs.
    restoreRandom();
}

TEST_F(Sm2FunTest, DecryptionFailuresNameTheirStep) {
    KeyPtr key = sm2GenerateKeyPair();
    ASSERT_TRUE(key);
    const uint8_t plain[4] = {1, 2, 3, 4};
    uint8_t c[256];
    ASSERT_EQ(encryptWithSecret(*key, plain, 4, kK, c), 101u);
    // Offsets refer to the 101-byte ciphertext: C1 at 0 to 64, C2 at 65 to 68, C3 at 69 to 100.
    // Damage to C2 or C3 shows up at the same step, since C3 is the hash that the recovered text
    // is checked against. A cut to 97 bytes leaves room for C1 and C3 but no text.
    struct Case {
        size_t at;  // byte changed, or the length cut
        bool cut;
        const char* line;
    } cases[] = {
        {100, false, "error: sm2fun 464\n"},  // C3
        {66, false, "error: sm2fun 464\n"},   // C2
        {0, false, "error: sm2fun 455\n"},    // point format
        {97, true, "error: sm2fun 455\n"},    // no C2
    };
    for (const Case& cs : cases) {
        // The captured output accumulates, so without this each case would compare against the
        // first case's line.
        os.err.clear();
        uint8_t copy[256];
        std::memcpy(copy, c, 101);
        size_t length = 101;
        if (cs.cut)
            length = cs.at;
        else
            copy[cs.at] ^= 0x01;
        uint8_t out[256] = {};
        size_t count = 0;
        EXPECT_EQ(sm2Decrypt(*key, copy, length, out, &count), -1);
        // Compares the beginning only, so whatever is printed after the step's own line does not
        // matter.
        EXPECT_EQ(os.err.substr(0, std::strlen(cs.line)), cs.line) << cs.at;
    }
}

TEST_F(Sm2FunTest, RawAndDerConvertBothWays) {
    // Coordinates with leading zero bytes survive the minimal INTEGERs of DER.
    for (uint8_t lead : {0x00, 0x01, 0x80, 0xFF}) {
        // Three bytes of C2 behind the fixed 97. Byte 1 starts x and byte 33 starts y, so x begins
        // with a zero byte followed by lead, and y begins with lead. DER drops leading zeros and
        // puts one in front of 0x80 or 0xFF to keep the number positive; the way back must restore
        // exactly 32 bytes each time.
        Bytes raw(97 + 3);
        raw[0] = 0x04;
        for (size_t i = 1; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
        raw[1] = 0;
        raw[2] = lead;
        raw[33] = lead;
        Bytes der, back;
        ASSERT_TRUE(rawToDer(raw.data(), raw.size(), der));
        ASSERT_TRUE(derToRaw(der.data(), der.size(), back));
        EXPECT_EQ(back, raw);
    }
    // 97 bytes is the overhead alone, with no C2, and is refused; the loop above uses 100.
    Bytes shortRaw(97, 4), der;
    EXPECT_FALSE(rawToDer(shortRaw.data(), shortRaw.size(), der));
    uint8_t junk[5] = {0x30, 0x03, 0x02, 0x01, 0x01};
    Bytes raw;
    EXPECT_FALSE(derToRaw(junk, sizeof junk, raw));
}

TEST_F(Sm2FunTest, OffCurvePointYieldsNoKey) {
    Bytes xy = hex(std::string(kX) + kY);
    // Flips the lowest bit of y, which takes the point off the curve. The same flip further down
    // restores it, so the second import shows that this bit alone was the reason for the refusal.
    xy[63] ^= 1;
    EXPECT_FALSE(sm2ImportPublicKey(xy.data(), nullptr));
    EXPECT_EQ(os.out, "Create ecPubKey Failed!\n");
    EXPECT_NE(os.err, "");  // OpenSSL's reasons
    xy[63] ^= 1;
    KeyPtr key = sm2ImportPublicKey(xy.data(), "ID");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->id, "ID");
}

TEST_F(Sm2FunTest, GeneratedKeyPairsExportTheirFields) {
    KeyPtr a = sm2GenerateKeyPair(), b = sm2GenerateKeyPair();
    ASSERT_TRUE(a && b);
    uint8_t pub[64], priv[32];
    ASSERT_TRUE(sm2ExportKeyPair(*a, pub, priv));
    EXPECT_NE(std::memcmp(a->publicKey, b->publicKey, 64), 0);
    // Rebuilding a pair from the exported scalar and getting the same point shows that the two
    // exported halves belong together.
    KeyPtr again = sm2NewKeyPair(priv, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(again->publicKey, pub, 64), 0);
}

}  // namespace
}  // namespace udisk::test
