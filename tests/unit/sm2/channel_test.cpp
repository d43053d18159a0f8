// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "sm2/channel.h"
#include "sm2/sm2fun.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using namespace udisk::sm2;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// The device's public-key answer: each 4-byte group reversed.
Bytes reversedGroups(const uint8_t* field) {
    Bytes out(64);
    // 01 02 03 04 becomes 04 03 02 01. Reversing twice restores the input, so this is also what
    // the host has to undo. The group size divides 32, so X and Y keep their halves.
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = field[4 * i + 3 - j];
    return out;
}

// Base for tests against a scripted device whose key pair the test itself owns, so it can open
// what the host seals and sign as the device would. Replies are used up in the order the host
// makes its requests, one per request. hostKey is not a member: the library calls read and replace
// it without being handed it, so it is cleared before and after each test to keep a key from
// leaking into the next.
class ScriptedSm2Test : public CoreTest {
protected:
    Scripted dev = openScripted();
    KeyPtr deviceKey = sm2GenerateKeyPair();
    void SetUp() override { hostKey.reset(); }
    void TearDown() override {
        transport::closeDevice(dev.handle);
        hostKey.reset();
    }
};

TEST_F(ScriptedSm2Test, GetRandomChecksAndLengths) {
    unsigned char buf[600];
    EXPECT_EQ(getRandom(UDISK_INVALID_HANDLE, buf, 8), -2);
    EXPECT_EQ(getRandom(dev.handle, nullptr, 0), -3);  // the null buffer is reported first
    EXPECT_EQ(getRandom(dev.handle, buf, 0), -3);
    EXPECT_EQ(getRandom(dev.handle, buf, 513), -3);
    EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n", "rand \r\n", "len error \r\n", "len error \r\n"));
    EXPECT_TRUE(dev.sent().empty());

    // The limits are 1 and 512. 65537 is 0x10001 and goes out as a request for one byte, its low
    // 16 bits, where 513 above is refused.
    struct Case {
        unsigned int len;
        uint32_t sent;
    } cases[] = {{512, 512}, {1, 1}, {65537, 1}};
    for (const Case& c : cases) {
        dev.reply(Bytes(c.sent, 0x5A));
        std::memset(buf, 0, sizeof buf);
        ASSERT_EQ(getRandom(dev.handle, buf, c.len), 0);
        EXPECT_EQ(dev.sent().back().length, c.sent);
        EXPECT_EQ(dev.sent().back().sub(), 0xD7);
        // The last requested byte is filled and the one after it is still zero, so the call writes
        // exactly the length it sent.
        EXPECT_EQ(buf[c.sent - 1], 0x5A);
        EXPECT_EQ(buf[c.sent], 0);
    }
    traces.clear();
    // A filling other than zero shows that the failed read leaves the caller's buffer alone.
    std::memset(buf, 0xEE, sizeof buf);
    dev.reply({}, 2);
    EXPECT_EQ(getRandom(dev.handle, buf, 16), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 2\r\n", "cmdGetRandom IO_in_d failed\r\n"));
    EXPECT_EQ(buf[0], 0xEE);
}

// The device's key is the caller's value: each read gives a key of its own,
// with the identity asked for, and a later read leaves an earlier key alone.
TEST_F(ScriptedSm2Test, PublicKeyReadReversesEachGroup) {
    dev.reply(reversedGroups(deviceKey->publicKey));
    KeyPtr plain;
    ASSERT_EQ(readDevicePublicKey(dev.handle, nullptr, plain), 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::memcmp(plain->publicKey, deviceKey->publicKey, 64), 0);
    EXPECT_FALSE(plain->hasId);
    const Sent& s = dev.sent()[0];
    EXPECT_EQ(s.sub(), 0x36);
    EXPECT_EQ(s.cdb[8], 1);
    EXPECT_EQ(s.length, 64u);

    // An identity (even empty) is attached to the key read with it.
    KeyPtr other = sm2GenerateKeyPair();
    dev.reply(reversedGroups(other->publicKey));
    KeyPtr named;
    ASSERT_EQ(readDevicePublicKey(dev.handle, "", named), 0);
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->hasId);
    EXPECT_EQ(std::memcmp(named->publicKey, other->publicKey, 64), 0);
    EXPECT_EQ(std::memcmp(plain->publicKey, deviceKey->publicKey, 64), 0);

    // 00 00 00 01 arrives as the field 01 00 00 00: no such point, no key.
    Bytes answer(64, 0);
    answer[3] = 1;
    dev.reply(answer);
    EXPECT_EQ(readDevicePublicKey(dev.handle, nullptr, plain), -1);
    // The pointer held a valid key before the call. A failed read empties it, so a caller cannot
    // carry on with the earlier key by mistake; the failed transfer below does the same to the
    // other pointer.
    EXPECT_FALSE(plain);
    EXPECT_EQ(os.out, "Create ecPubKey Failed!\n");
    dev.reply({}, 2);
    EXPECT_EQ(readDevicePublicKey(dev.handle, nullptr, named), -4);
    EXPECT_FALSE(named);
    EXPECT_EQ(lines().back(), "cmdProducePubKey IO_out_d failed\r\n");
}

TEST_F(ScriptedSm2Test, SendCarriesX1Y1C3C2AndDecryptsOnTheDevice) {
    const uint8_t plain[5] = {'h', 'e', 'l', 'l', 'o'};
    Bytes blocks[2];
    for (Bytes& block : blocks) {
        // One sendBuf makes three requests: it reads the public key, uploads the sealed buffer and
        // reads back what the device decrypted.
        dev.reply(reversedGroups(deviceKey->publicKey));
        dev.reply();
        // Five zero bytes are not "hello", and the call still returns 0: the content of the
        // read-back is not compared with what was sent.
        dev.reply(Bytes(5, 0));
        ASSERT_EQ(sendBuf(dev.handle, plain, 5), 0);
        const auto& sent = dev.sent();
        // The read-back is the last request, so the upload is the one before it.
        const Sent& send = sent[sent.size() - 2];
        EXPECT_EQ(send.sub(), 0x37);
        EXPECT_EQ(send.cdb[9], 1);
        EXPECT_EQ(send.length, 5u + 96);
        EXPECT_EQ(sent.back().sub(), 0x38);
        EXPECT_EQ(sent.back().length, 5u);
        block = send.data;
    }
    EXPECT_NE(blocks[0], blocks[1]);  // a fresh per-message secret each time
    for (const Bytes& block : blocks) {
        // Back to 04 || X1 || Y1 || C2 || C3: the device key opens it.
        Bytes raw{0x04};
        // The block on the wire has C3 at 64-95 and C2 from 96; sm2Decrypt wants C2 ahead of C3.
        // For 5 bytes of text raw becomes 1 + 64 + 5 + 32 = 102 bytes.
        raw.insert(raw.end(), block.begin(), block.begin() + 64);
        raw.insert(raw.end(), block.begin() + 96, block.end());
        raw.insert(raw.end(), block.begin() + 64, block.begin() + 96);
        uint8_t out[256];
        size_t count = 0;
        ASSERT_EQ(sm2Decrypt(*deviceKey, raw.data(), raw.size(), out, &count), 0);
        EXPECT_EQ(Bytes(out, out + count), Bytes(plain, plain + 5));
    }
    EXPECT_EQ(os.err, "");
}

TEST_F(ScriptedSm2Test, SendRefusesBadArgumentsBeforeAnyTraffic) {
    const uint8_t plain[200] = {};
    EXPECT_EQ(sendBuf(UDISK_INVALID_HANDLE, plain, 5), -2);
    EXPECT_EQ(sendBuf(dev.handle, nullptr, 5), -3);
    EXPECT_EQ(sendBuf(dev.handle, plain, 0), -3);
    EXPECT_EQ(sendBuf(dev.handle, plain, -1), -3);
    // 133 is one above the limit; the loop below shows that 132 still goes through.
    EXPECT_EQ(sendBuf(dev.handle, plain, 133), -3);
    EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n", " buf is NULL  \r\n", " nlength is error  \r\n",
                                     " nlength is error  \r\n", " nlength is error  \r\n"));
    // The refusals come before the key read as well, so not even the public key is requested.
    EXPECT_TRUE(dev.sent().empty());

    // 1 and 132 bytes are the limits.
    for (int n : {1, 132}) {
        dev.reply(reversedGroups(deviceKey->publicKey));
        dev.reply();
        // The read-back has the length of the plain text, without the 96 bytes of overhead.
        dev.reply(Bytes(n, 0));
        ASSERT_EQ(sendBuf(dev.handle, plain, n), 0);
        EXPECT_EQ(dev.sent()[dev.sent().size() - 2].length, static_cast<uint32_t>(n) + 96);
    }
}

// SM2 encryption refuses a secret whose key stream comes out all zero: for a
// one-byte buffer one secret in 256. The buffer is sealed every time anyway
// (600 calls meet such a secret with a chance of 90%).
TEST_F(ScriptedSm2Test, OneByteBufferIsSealedOnEveryCall) {
    const uint8_t plain[1] = {0x42};
    for (int call = 0; call < 600; ++call) {
        dev.reply(reversedGroups(deviceKey->publicKey));
        dev.reply();
        dev.reply(Bytes(1, 0));
        // The chance of missing such a secret in 600 calls is (255/256)^600, about 0.095. A call
        // that gave up on one would return something other than 0 here.
        ASSERT_EQ(sendBuf(dev.handle, plain, 1), 0) << "call " << call;
    }
    EXPECT_EQ(os.err, "");
}

TEST_F(ScriptedSm2Test, SendFailuresAtEachStep) {
    const uint8_t plain[4] = {1, 2, 3, 4};
    dev.reply({}, 2);
    EXPECT_EQ(sendBuf(dev.handle, plain, 4), -4);
    EXPECT_EQ(os.out, "cmdProducePubKey error");
    // Without the device's key there is nothing to seal with, so the exchange stops after one
    // request.
    EXPECT_EQ(dev.sent().size(), 1u);

    // Console text is compared as a whole and has to be cleared between steps. The traces are left
    // to pile up, which is why only their last line is looked at.
    os.out.clear();
    dev.reply(reversedGroups(deviceKey->publicKey));
    dev.reply({}, 2);
    EXPECT_EQ(sendBuf(dev.handle, plain, 4), -4);
    EXPECT_EQ(os.out, "cmdSendEncryptBuf Failed\r\n");
    EXPECT_EQ(lines().back(), "cmdSendEncryptBuf IO_out_d failed\r\n");

    os.out.clear();
    dev.reply(reversedGroups(deviceKey->publicKey));
    dev.reply();
    dev.reply({}, 2);
    EXPECT_EQ(sendBuf(dev.handle, plain, 4), -4);
    EXPECT_EQ(os.out, "cmdRecvDecryptData Failed\r\n");
    EXPECT_EQ(lines().back(), "cmdRecvDecryptData IO_out_d failed\r\n");
}

// Plays the sealing side of the device so that usbEncPcDec has something to open. answerFor
// dereferences hostKey, so a test has to set that key before it asks for an answer.
class DeviceEncryptTest : public ScriptedSm2Test {
protected:
    // The device's answer for `plain` under the host key: X1, Y1, C3, C2, 32 unused bytes.
    // A secret whose key stream comes out all zero is refused (for one byte,
    // one random host key in 256): the next secret is taken then.
    Bytes answerFor(const Bytes& plain) {
        uint8_t raw[256];
        size_t n = 0;
        // encryptWithSecret returns 0 for a refused secret, which keeps the loop going; at most
        // the eight secrets 0x2A to 0x31 are tried.
        for (int k = 0x2A; k < 0x2A + 8 && n == 0; ++k) {
            char text[kHexSize];
            // 62 zeros and two digits give the 64 hex digits of a 32-byte number, ending in 2A on
            // the first pass.
            std::snprintf(text, sizeof text, "%062X%02X", 0, k);
            n = encryptWithSecret(*hostKey, plain.data(), plain.size(), text, raw, false);
        }
        // The 97 extra bytes are the leading 04, X1, Y1 and C3. If all eight secrets were refused,
        // n would be 0 and fail here.
        EXPECT_EQ(n, plain.size() + 97);
        const size_t len = plain.size() <= 128 ? plain.size() : 128;
        // Whatever the copies below don't cover keeps 0xCC: the last 32 bytes, which the host must
        // ignore.
        Bytes out(len + 128, 0xCC);
        std::memcpy(out.data(), raw + 1, 64);
        // raw holds C2 before C3 and the answer has them the other way round. For 8 bytes of text
        // C3 moves from 73 to 64, C2 from 65 to 96, and the filler takes 104-135.
        std::memcpy(out.data() + 64, raw + 65 + len, 32);
        std::memcpy(out.data() + 96, raw + 65, len);
        return out;
    }
};

TEST_F(DeviceEncryptTest, DecryptsTheReorderedAnswer) {
    hostKey = sm2GenerateKeyPair();
    for (int len : {1, 77, 128}) {
        Bytes plain(len);
        for (int i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>('a' + i % 26);
        dev.reply(answerFor(plain));
        // One spare byte for the zero that the call writes after the text, and one to show that it
        // stops there. A caller's buffer therefore needs len + 1 bytes.
        Bytes out(len + 2, 0xEE);
        ASSERT_EQ(usbEncPcDec(dev.handle, out.data(), len), 0) << len;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
        EXPECT_EQ(out[len], 0);
        EXPECT_EQ(out[len + 1], 0xEE);
        const Sent& s = dev.sent().back();
        EXPECT_EQ(s.sub(), 0x3F);
        EXPECT_EQ(s.cdb[8], static_cast<uint8_t>(len));
        // X1, Y1 and C3 take 96 bytes and the unused tail another 32, so 128 bytes of text are
        // fetched as 256.
        EXPECT_EQ(s.length, static_cast<uint32_t>(len) + 128);
    }
    EXPECT_TRUE(hostKey);  // stays for later calls
}

TEST_F(DeviceEncryptTest, ChangedCheckValueGivesMinusSixAndLeavesOutAlone) {
    hostKey = sm2GenerateKeyPair();
    Bytes answer = answerFor(Bytes(8, 'x'));
    // C3 covers bytes 64-95 of the answer. One flipped bit there leaves the point and the
    // ciphertext intact, so only the check value can catch it.
    answer[70] ^= 0x01;  // inside C3
    dev.reply(answer);
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(usbEncPcDec(dev.handle, out, 8), -6);
    EXPECT_EQ(os.err.rfind("error: sm2fun 464\n", 0), 0u) << os.err;
    // The check comes before the copy: text that fails it never reaches the caller, not even in
    // part.
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
}

TEST_F(DeviceEncryptTest, ArgumentsAndMissingHostKey) {
    uint8_t out[256];
    EXPECT_EQ(usbEncPcDec(UDISK_INVALID_HANDLE, out, 8), -2);
    EXPECT_EQ(usbEncPcDec(dev.handle, nullptr, 8), -3);
    for (int len : {0, -1, 129}) EXPECT_EQ(usbEncPcDec(dev.handle, out, len), -3) << len;
    EXPECT_TRUE(dev.sent().empty());

    // No host key: the device is still read, then -5.
    dev.reply(Bytes(8 + 128, 1));
    EXPECT_EQ(usbEncPcDec(dev.handle, out, 8), -5);
    EXPECT_EQ(dev.sent().size(), 1u);
    dev.reply({}, 2);
    // There is still no host key, but the transfer comes first and its error wins over -5.
    EXPECT_EQ(usbEncPcDec(dev.handle, out, 8), -4);
    EXPECT_EQ(lines().back(), "cmdRecvEncryptDataFromUSB IO_in_d failed\r\n");
}

TEST_F(ScriptedSm2Test, HostKeyUploadIsXThenYThenD) {
    dev.reply();
    // The pair is made on the host, kept in hostKey and uploaded with its private half: X, Y and D
    // at 32 bytes each.
    ASSERT_EQ(sendGenerateECKey(dev.handle), 0);
    ASSERT_TRUE(hostKey);
    const Sent& s = dev.sent()[0];
    EXPECT_EQ(s.sub(), 0x2B);
    EXPECT_EQ(s.cdb[8], 1);
    ASSERT_EQ(s.length, 96u);
    uint8_t pub[64], priv[32];
    ASSERT_TRUE(sm2ExportKeyPair(*hostKey, pub, priv));
    EXPECT_EQ(Bytes(s.data.begin(), s.data.begin() + 64), Bytes(pub, pub + 64));
    EXPECT_EQ(Bytes(s.data.begin() + 64, s.data.end()), Bytes(priv, priv + 32));

    // A failed upload keeps the new key.
    Key* first = hostKey.get();
    dev.reply({}, 2);
    EXPECT_EQ(sendGenerateECKey(dev.handle), -4);
    EXPECT_EQ(lines().back(), "cmdSendGenerateECKey IO_out_d failed\r\n");
    EXPECT_NE(hostKey.get(), first);
    EXPECT_EQ(sendGenerateECKey(UDISK_INVALID_HANDLE), -2);
    EXPECT_EQ(firmwareToGenerateKeyPair(UDISK_INVALID_HANDLE), -2);

    // Here the device makes a pair of its own; no key bytes from the host are involved and hostKey
    // plays no part.
    dev.reply();
    ASSERT_EQ(firmwareToGenerateKeyPair(dev.handle), 0);
    EXPECT_EQ(dev.sent().back().sub(), 0x2A);
    EXPECT_EQ(dev.sent().back().cdb[9], 1);
    EXPECT_TRUE(dev.sent().back().buffered);
    dev.reply({}, 2);
    EXPECT_EQ(firmwareToGenerateKeyPair(dev.handle), -4);
    EXPECT_EQ(lines().back(), "cmdFirmwareToGenerateKeyPair IO_in failed\r\n");
}

TEST_F(ScriptedSm2Test, DeviceSignatureExchangeOnTheWire) {
    EXPECT_EQ(usbSignPcVerify(dev.handle, nullptr), -3);
    EXPECT_TRUE(dev.sent().empty());

    // Three replies for three requests: the public key, the acknowledgement of identity and
    // message, and the signature answer.
    dev.reply(reversedGroups(deviceKey->publicKey));
    dev.reply();
    dev.reply(Bytes(96, 0));  // r = s = 0 is no signature
    EXPECT_EQ(usbSignPcVerify(dev.handle, "ABCDE"), -1);
    const Sent& ids = dev.sent()[1];
    EXPECT_EQ(ids.sub(), 0x39);
    // The request carries both lengths, 5 for the identity and 16 for the message, and the two
    // parts follow each other without a gap: 21 bytes.
    EXPECT_EQ(ids.cdb[8], 5);
    EXPECT_EQ(ids.cdb[9], 16);
    EXPECT_EQ(ids.length, 21u);
    EXPECT_EQ(std::string(ids.data.begin(), ids.data.begin() + 5), "ABCDE");
    EXPECT_EQ(dev.sent()[2].sub(), 0x3A);
    EXPECT_EQ(dev.sent()[2].cdb[9], 1);
    EXPECT_EQ(os.err, "error: SM2_VERIFY 575\n");
    EXPECT_EQ(os.out, "SM2_verify Failed!\n");
    // A failed verification waits for a key once; a successful one, as in the next test, does not.
    EXPECT_EQ(os.keyWaits, 1);

    // An empty identity: key read and digests first, then -3.
    os.out.clear();
    dev.reply(reversedGroups(deviceKey->publicKey));
    EXPECT_EQ(usbSignPcVerify(dev.handle, ""), -3);
    EXPECT_EQ(lines().back(), "nIDLength error \r\n");
    EXPECT_EQ(dev.sent().back().sub(), 0x36);
}

TEST_F(ScriptedSm2Test, DeviceSignatureVerifiesWhateverBytes64To95Hold) {
    // A scripted device that signs what it received; bytes 64-95 filled with junk.
    Bytes received;
    // Nothing is queued in this test, so each request lands here and is answered by its
    // sub-command. The lambda holds references to locals, so the exchanges have to finish inside
    // this test.
    dev.record->fallback = [&](const Sent& sent) {
        Reply reply;
        if (sent.sub() == 0x36) reply.data = reversedGroups(deviceKey->publicKey);
        if (sent.sub() == 0x39) received = sent.data;
        if (sent.sub() == 0x3A) {
            // The message is always the last 16 bytes and the identity is the rest: 21 - 16 = 5
            // for "ALICE".
            const size_t idLength = received.size() - 16;
            attachId(*deviceKey, std::string(received.begin(), received.begin() + idLength).c_str());
            uint8_t z[32], e[32];
            // The device side repeats the host's computation: Z from identity and public key, then
            // e from Z and the message, then the signature over e.
            identityDigest(*deviceKey, z);
            messageDigest(z, received.data() + idLength, 16, e);
            Bytes der;
            signDigest(*deviceKey, e, der);
            // d2i_ECDSA_SIG moves the pointer it is given past the parsed bytes, so it gets a
            // copy.
            const unsigned char* p = der.data();
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
            // Junk first, then r and s over the first 64 bytes; bytes 64-95 keep 0xA5, and
            // verification has to succeed regardless.
            reply.data.assign(96, 0xA5);
            // Padded to a fixed 32 bytes: a value with leading zero bytes would otherwise come out
            // shorter and shift within its field.
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), reply.data.data(), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), reply.data.data() + 32, 32);
            ECDSA_SIG_free(sig);
        }
        return reply;
    };
    // The verification takes no secret: it leaves the generators alone.
    ASSERT_EQ(installFixedRandom(std::string(63, '0').append("5").c_str()), 1);
    EXPECT_EQ(usbSignPcVerify(dev.handle, "ALICE"), 0);
    EXPECT_TRUE(fixedRandomInstalled());
    // The ordinary generator is put back before the second exchange.
    restoreRandom();
    EXPECT_EQ(os.out, "SM2_verify Success!\n");
    EXPECT_EQ(os.err, "");
    EXPECT_EQ(os.keyWaits, 0);
    // A device that signs with another identity than the host sent fails the check.
    deviceKey->id = "BOB";  // kept: the device key's identity is attached already
    // Z covers the identity, so signing as BOB while the host checks as ALICE gives two different
    // digests. The key and the message are right, and the signature still fails.
    EXPECT_EQ(usbSignPcVerify(dev.handle, "ALICE"), -1);
    EXPECT_THAT(os.out, HasSubstr("SM2_verify Failed!\n"));
}

TEST_F(ScriptedSm2Test, OverlongIdentityIsAskedForAgain) {
    // 32 characters are the longest identity taken as it is; 33 makes the call ask for another.
    const std::string id32(32, 'a'), id33(33, 'b');
    dev.reply(reversedGroups(deviceKey->publicKey));
    dev.reply();
    // The signature read is made to fail because only what was sent before it matters here: 32 +
    // 16 = 48 bytes.
    dev.reply({}, 2);
    EXPECT_EQ(usbSignPcVerify(dev.handle, id32.c_str()), -4);
    EXPECT_EQ(os.out, "");
    EXPECT_EQ(dev.sent()[1].length, 48u);

    // The 40-character word is too long as well, hence two prompts: one for id33 and one for this
    // word. "short" is then accepted.
    os.words = {std::string(40, 'c'), "short"};
    dev.reply(reversedGroups(deviceKey->publicKey));
    dev.reply();
    dev.reply({}, 2);
    EXPECT_EQ(usbSignPcVerify(dev.handle, id33.c_str()), -4);
    EXPECT_EQ(os.out, "Please input the ID data again : \nPlease input the ID data again : \n");
    // The first call made requests 0-2, so 3 is the second key read and 4 the upload of identity
    // and message.
    EXPECT_EQ(std::string(dev.sent()[4].data.begin(), dev.sent()[4].data.begin() + 5), "short");
    EXPECT_EQ(dev.sent()[4].cdb[8], 5);

    // End of input: no endless prompting, nothing sent.
    size_t before = dev.sent().size();
    EXPECT_EQ(usbSignPcVerify(dev.handle, id33.c_str()), -3);
    // The length is settled before the device is contacted, unlike the empty identity, which is
    // refused only after the key read.
    EXPECT_EQ(dev.sent().size(), before);
}

TEST_F(ScriptedSm2Test, HostSignsWithoutKeyAfterReadingTheDevice) {
    // Five bytes of identity and sixteen of message, the layout in which the device hands out what
    // the host is to sign.
    Bytes idm(21, 0);
    std::memcpy(idm.data(), "DEV01", 5);
    dev.reply(idm);
    EXPECT_EQ(pcSignUsbVerify(dev.handle), -5);
    ASSERT_EQ(dev.sent().size(), 1u);
    EXPECT_EQ(dev.sent()[0].sub(), 0x3B);
    EXPECT_EQ(dev.sent()[0].cdb[8], 5);
    EXPECT_EQ(dev.sent()[0].cdb[9], 16);
    EXPECT_EQ(dev.sent()[0].length, 21u);
    EXPECT_EQ(pcSignUsbVerify(UDISK_INVALID_HANDLE), -2);
    dev.reply({}, 2);
    // The read fails before the missing host key is noticed, so the result is -4 and not -5.
    EXPECT_EQ(pcSignUsbVerify(dev.handle), -4);
    EXPECT_EQ(lines().back(), "cmdGetIdAndSignData IO_out_d failed\r\n");
}

TEST_F(ScriptedSm2Test, HostSignatureVerifiesWithTheDeviceIdentity) {
    hostKey = sm2GenerateKeyPair();
    Bytes idm(21, 0);
    std::memcpy(idm.data(), "DEV01", 5);
    for (int i = 0; i < 16; ++i) idm[5 + i] = static_cast<uint8_t>(i);
    // Three replies again: identity and message, the acknowledgement of the signature, and a
    // four-byte verdict whose last byte 1 means verified.
    dev.reply(idm);
    dev.reply();
    dev.reply({0, 0, 0, 1});
    ASSERT_EQ(pcSignUsbVerify(dev.handle), 0);
    EXPECT_EQ(os.out, "\nPC verify Result : SM2_verify Success!\n");
    const Sent& sig = dev.sent()[1];
    EXPECT_EQ(sig.sub(), 0x3C);
    EXPECT_EQ(sig.cdb[8], 1);
    ASSERT_EQ(sig.length, 64u);
    EXPECT_EQ(dev.sent()[2].sub(), 0x3D);
    // The identity comes from the device's answer, not from the caller, and stays attached to the
    // host key.
    EXPECT_EQ(hostKey->id, "DEV01");

    // r || s as sent verifies over e = SM3(Z(DEV01) || M) with the host's public key.
    KeyPtr pub = sm2NewPublicKey(nullptr, nullptr, nullptr);
    char x[65], y[65];
    // 32 bytes become 64 digits and a terminator, hence the 65. X starts at offset 0 of the public
    // key and Y at 32.
    bytesToHex32(hostKey->publicKey, 0, x);
    bytesToHex32(hostKey->publicKey, 32, y);
    // Built from the coordinates and the identity alone, so the check below cannot lean on the
    // private half.
    pub = sm2NewPublicKey(x, y, "DEV01");
    uint8_t z[32], e[32];
    identityDigest(*pub, z);
    messageDigest(z, idm.data() + 5, 16, e);
    BIGNUM* r = BN_bin2bn(sig.data.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(sig.data.data() + 32, 32, nullptr);
    ECDSA_SIG* es = ECDSA_SIG_new();
    // The signature object takes ownership of r and s here; they are released with it and must not
    // be freed separately.
    ECDSA_SIG_set0(es, r, s);
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_ECDSA_SIG allocates the buffer itself, which is why it is
    // released with OPENSSL_free.
    int n = i2d_ECDSA_SIG(es, &der);
    EXPECT_EQ(verifyDigest(*pub, e, der, n), 1);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);

    // A verdict that cannot be read: 1 after the host's own check.
    os.out.clear();
    dev.reply(idm);
    dev.reply();
    dev.reply({}, 2);
    EXPECT_EQ(pcSignUsbVerify(dev.handle), 1);
    EXPECT_EQ(lines().back(), "cmdFrimVerifyDataResult IO_out_d failed\r\n");
    EXPECT_EQ(os.out, "\nPC verify Result : SM2_verify Success!\n");
    dev.reply(idm);
    // A signature that could not be delivered is an error, -4; only a verdict lost after delivery
    // gives 1.
    dev.reply({}, 2);
    EXPECT_EQ(pcSignUsbVerify(dev.handle), -4);
    EXPECT_EQ(lines().back(), "cmdSendEncSignData IO_out_d failed\r\n");
}

// --- End to end against the virtual device.

class VirtualSm2Test : public VirtualDeviceTest {
protected:
    // The base sets up first and tears down last, so the host key is cleared while the virtual
    // device exists.
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        hostKey.reset();
    }
    void TearDown() override {
        hostKey.reset();
        VirtualDeviceTest::TearDown();
    }
    void fault(int sub) { device().addFault({{"sub", sub}, {"action", "status"}}); }
    void clearFaults() {
        setState("/faults", emulator::Json::array());
        device().changed();
    }
};

TEST_F(VirtualSm2Test, NoDeviceKeyUntilGenerated) {
    const uint8_t data[3] = {1, 2, 3};
    // The first step, reading the public key, already fails, so both calls report a transfer
    // error.
    EXPECT_EQ(sendBuf(handle, data, 3), -4);
    EXPECT_EQ(usbSignPcVerify(handle, "ID"), -4);
    ASSERT_EQ(firmwareToGenerateKeyPair(handle), 0);
    // The state stores the keys as hex: 64 bytes give 128 digits, 32 bytes give 64.
    EXPECT_EQ(state("sm2")["publicKey"].get<std::string>().size(), 128u);
    EXPECT_EQ(state("sm2")["privateKey"].get<std::string>().size(), 64u);
    EXPECT_EQ(sendBuf(handle, data, 3), 0);
}

TEST_F(VirtualSm2Test, EveryExchangeEndToEnd) {
    unsigned char random[512] = {}, again[512] = {};
    ASSERT_EQ(getRandom(handle, random, 512), 0);
    ASSERT_EQ(getRandom(handle, again, 512), 0);
    EXPECT_NE(std::memcmp(random, again, 512), 0);

    // The order matters: sendBuf and usbSignPcVerify need the device's key, while pcSignUsbVerify
    // and usbEncPcDec need the host key that sendGenerateECKey makes further down.
    ASSERT_EQ(firmwareToGenerateKeyPair(handle), 0);
    const char text[] = "the secret the device decrypts";
    // sizeof counts the terminating zero too, so 31 bytes are sealed.
    ASSERT_EQ(sendBuf(handle, reinterpret_cast<const uint8_t*>(text), sizeof text), 0);

    ASSERT_EQ(usbSignPcVerify(handle, "1234567812345678"), 0);
    EXPECT_EQ(os.out, "SM2_verify Success!\n");

    ASSERT_EQ(sendGenerateECKey(handle), 0);
    os.out.clear();
    ASSERT_EQ(pcSignUsbVerify(handle), 0);
    EXPECT_EQ(os.out, "\nPC verify Result : SM2_verify Success!\n");

    // 128 bytes of text, the longest allowed, and the zero behind them; the comparison below reads
    // up to that zero.
    unsigned char out[129];
    ASSERT_EQ(usbEncPcDec(handle, out, 128), 0);
    std::string message = state("sm2")["hostMessage"];
    // The device fills the requested length by repeating its message, so the expected text is
    // repeated likewise and cut to 128.
    std::string expected;
    while (expected.size() < 128) expected += message;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), expected.substr(0, 128));
    EXPECT_EQ(os.err, "");
    EXPECT_EQ(os.keyWaits, 0);
}

TEST_F(VirtualSm2Test, MisbehavingDevice) {
    ASSERT_EQ(firmwareToGenerateKeyPair(handle), 0);
    ASSERT_EQ(sendGenerateECKey(handle), 0);
    // One misbehaviour at a time: each switch is turned off before the next is turned on, so a
    // result can be traced to its cause.
    setState("/sm2/badSignature", true);
    device().changed();
    EXPECT_EQ(usbSignPcVerify(handle, "ID"), -1);
    EXPECT_EQ(os.out, "SM2_verify Failed!\n");
    EXPECT_EQ(os.keyWaits, 1);
    EXPECT_EQ(os.err, "error: SM2_VERIFY 575\n");

    os.out.clear();
    setState("/sm2/badSignature", false);
    setState("/sm2/offCurvePublicKey", true);
    device().changed();
    // The same -1 as for a bad signature. Only the console text tells a key that was never
    // accepted from a check that failed.
    EXPECT_EQ(usbSignPcVerify(handle, "ID"), -1);
    EXPECT_EQ(os.out, "Create ecPubKey Failed!\n");
    os.out.clear();
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(sendBuf(handle, data, 3), -1);
    EXPECT_EQ(os.out, "Create ecPubKey Failed!\ncmdProducePubKey error");

    setState("/sm2/offCurvePublicKey", false);
    setState("/sm2/badCheckValue", true);
    device().changed();
    os.err.clear();
    unsigned char out[17];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(usbEncPcDec(handle, out, 16), -6);
    EXPECT_THAT(os.err, HasSubstr("error: sm2fun 464\n"));
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(VirtualSm2Test, FailedTransferAtEachStep) {
    ASSERT_EQ(firmwareToGenerateKeyPair(handle), 0);
    ASSERT_EQ(sendGenerateECKey(handle), 0);
    const uint8_t data[3] = {1, 2, 3};
    unsigned char out[17], buf[8];
    // The calls are stored as functions and run in the loop, after the fault for their row is in
    // place. 0x36 appears twice because two calls begin by reading the public key.
    struct Case {
        int sub;
        std::function<int()> call;
        int result;
        const char* trace;
    } cases[] = {
        {0xD7, [&] { return getRandom(handle, buf, 8); }, -4, "cmdGetRandom IO_in_d failed\r\n"},
        {0x2A, [&] { return firmwareToGenerateKeyPair(handle); }, -4, "cmdFirmwareToGenerateKeyPair IO_in failed\r\n"},
        {0x2B, [&] { return sendGenerateECKey(handle); }, -4, "cmdSendGenerateECKey IO_out_d failed\r\n"},
        {0x36, [&] { return sendBuf(handle, data, 3); }, -4, "cmdProducePubKey IO_out_d failed\r\n"},
        {0x37, [&] { return sendBuf(handle, data, 3); }, -4, "cmdSendEncryptBuf IO_out_d failed\r\n"},
        {0x38, [&] { return sendBuf(handle, data, 3); }, -4, "cmdRecvDecryptData IO_out_d failed\r\n"},
        {0x36, [&] { return usbSignPcVerify(handle, "ID"); }, -4, "cmdProducePubKey IO_out_d failed\r\n"},
        {0x39, [&] { return usbSignPcVerify(handle, "ID"); }, -4, "cmdSendIDAndSignData IO_out_d failed\r\n"},
        {0x3A, [&] { return usbSignPcVerify(handle, "ID"); }, -4, "cmdRecvSignEncryptdata IO_in_d failed\r\n"},
        {0x3B, [&] { return pcSignUsbVerify(handle); }, -4, "cmdGetIdAndSignData IO_out_d failed\r\n"},
        {0x3C, [&] { return pcSignUsbVerify(handle); }, -4, "cmdSendEncSignData IO_out_d failed\r\n"},
        {0x3D, [&] { return pcSignUsbVerify(handle); }, 1, "cmdFrimVerifyDataResult IO_out_d failed\r\n"},
        {0x3F, [&] { return usbEncPcDec(handle, out, 16); }, -4, "cmdRecvEncryptDataFromUSB IO_in_d failed\r\n"},
    };
    for (Case& c : cases) {
        // A fault left over from the 0x36 row would stop sendBuf before it got to 0x37, and the
        // wrong trace would appear.
        clearFaults();
        fault(c.sub);
        traces.clear();
        EXPECT_EQ(c.call(), c.result) << std::hex << c.sub;
        // Contains rather than an exact list, since the transfer writes a line of its own beside
        // the one named here.
        EXPECT_THAT(lines(), ::testing::Contains(std::string(c.trace))) << std::hex << c.sub;
    }
}

TEST_F(VirtualSm2Test, SecondHostSignatureKeepsTheFirstIdentity) {
    ASSERT_EQ(firmwareToGenerateKeyPair(handle), 0);
    ASSERT_EQ(sendGenerateECKey(handle), 0);
    // The first signature attaches the device's identity to the host key, and an identity, once
    // attached, is kept.
    ASSERT_EQ(pcSignUsbVerify(handle), 0);
    setState("/sm2/identity", "OTHER");
    device().changed();
    // The host still signs with VDEV1: its own check passes, the device's does not.
    setState("/settings/transcript", true);
    device().changed();
    // The result reflects the host's own check. The device's negative verdict does not change it
    // and is visible only in the transcript.
    EXPECT_EQ(pcSignUsbVerify(handle), 0);
    EXPECT_EQ(hostKey->id, "VDEV1");
    // The attempt to attach "OTHER" is reported here, and the key keeps "VDEV1".
    EXPECT_THAT(os.err, HasSubstr("SM2_set_id"));
    std::ifstream in(dir.file("transcript.jsonl"));
    // The verdict is the last thing the exchange reads, so its answer is the last line of the
    // transcript.
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_EQ(emulator::Json::parse(last)["data"], "00000000");  // the device's verdict: not verified

    // A new host key has no identity yet and takes the device's current one.
    ASSERT_EQ(sendGenerateECKey(handle), 0);
    os.err.clear();
    EXPECT_EQ(pcSignUsbVerify(handle), 0);
    EXPECT_EQ(hostKey->id, "OTHER");
    EXPECT_EQ(os.err, "");
}

}  // namespace
}  // namespace udisk::test
