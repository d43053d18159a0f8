// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <openssl/evp.h>

#include "access/digest.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the password digest and the status read that turns a four-byte device answer into a
// result code. digestOf runs passwordDigest and returns its bytes as a vector, so that digests
// compare whole. The StatusTest cases script the device's answers, call queryVerifyStatus and
// compare its result with the trace lines, the recorded sleeps and the commands sent. Those
// records grow from call to call, so a test that judges two calls separately clears them in
// between.
std::vector<uint8_t> digestOf(const unsigned char* password, int length) {
    uint8_t digest[protocol::kDigestSize];
    EXPECT_TRUE(access::passwordDigest(password, length, digest));
    return std::vector<uint8_t>(digest, digest + sizeof digest);
}

TEST(PasswordDigest, IsSm3OfTheLength) {
    // The published SM3 example: "abc".
    const unsigned char abc[] = {'a', 'b', 'c', 'd', 'e'};
    const std::vector<uint8_t> expected = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                                           0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                                           0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
    EXPECT_THAT(digestOf(abc, 3), ElementsAreArray(expected));
    // A length outside 1 to 255 counts no byte, whatever its low byte (the
    // commands refuse it before digesting): not the first 3 bytes for 0x103.
    EXPECT_THAT(digestOf(abc, 0x103), ElementsAreArray(digestOf(abc, 0)));
    // The low byte of -253 is also 3, so cutting the length to eight bits would wrongly give the
    // digest of "abc".
    EXPECT_THAT(digestOf(abc, -253), ElementsAreArray(digestOf(abc, 0)));
    EXPECT_THAT(digestOf(abc, 4), ::testing::Not(ElementsAreArray(expected)));
}

class StatusTest : public ScriptedDeviceTest {};

TEST_F(StatusTest, AnswersMapToResults) {
    // A first byte of 0x55 is success whatever follows, even 0xAA in the third. Otherwise 0xAA in
    // the third byte gives -5, and failing that the second byte is the number of attempts left:
    // {0x01, 0x01, 0xAB} gives 1.
    struct Case {
        std::vector<uint8_t> answer;
        int result;
    } cases[] = {
        {{0x55, 0x00, 0x00, 0x00}, 0},
        {{0x55, 0x03, 0xAA, 0x00}, 0},
        {{0x55, 0xFF, 0x00, 0x77}, 0},
        {{0x00, 0x04, 0xAA, 0x00}, -5},
        {{0x54, 0x00, 0xAA, 0x00}, -5},
        {{0x00, 0x04, 0x00, 0x00}, 4},
        {{0x01, 0x01, 0xAB, 0x00}, 1},
        {{0x00, 0xFF, 0x00, 0x00}, 255},
        // No attempts left without the refusal marker: refused, never success.
        {{0x00, 0x00, 0x00, 0x00}, -5},
        {{0xAA, 0x00, 0x55, 0x00}, -5},
    };
    for (const Case& c : cases) {
        dev.reply(c.answer);
        EXPECT_EQ(access::queryVerifyStatus(dev.handle, protocol::Sub{0x26}, 0), c.result)
            << int(c.answer[0]) << " " << int(c.answer[1]) << " " << int(c.answer[2]);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(StatusTest, PausesThenReadsFourBytesWithTheMode) {
    std::vector<size_t> pausesBeforeRead;
    dev.record->fallback = [&](const Sent&) {
        // Notes how many sleeps had happened when each read arrived. Sleeping after the read
        // instead would record 0 and 1, not 1 and 2.
        pausesBeforeRead.push_back(os.sleeps.size());
        return Reply{{0x55, 0, 0, 0}, 0, false, 5};
    };
    ASSERT_EQ(access::queryVerifyStatus(dev.handle, protocol::Sub{0x44}, 0), 0);
    ASSERT_EQ(access::queryVerifyStatus(dev.handle, protocol::Sub{0x12}, 1), 0);
    EXPECT_THAT(os.sleeps, ElementsAre(500u, 500u));
    EXPECT_THAT(pausesBeforeRead, ElementsAre(1u, 2u));  // each read comes after its pause
    ASSERT_EQ(dev.sent().size(), 2u);
    const uint8_t first[16] = {0xFC, 0x44};
    // Byte 1 carries the sub-command and byte 9 the mode; the rest of the 16 bytes stay zero.
    const uint8_t second[16] = {0xFC, 0x12, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_THAT(dev.sent()[0].cdb, ElementsAreArray(first));
    EXPECT_THAT(dev.sent()[1].cdb, ElementsAreArray(second));
    EXPECT_EQ(dev.sent()[0].length, 4u);
    EXPECT_FALSE(dev.sent()[0].buffered);
    EXPECT_EQ(dev.sent()[0].direction, protocol::Direction::ToHost);
}

TEST_F(StatusTest, FailedReadAndInvalidHandle) {
    dev.reply({0x55, 0, 0, 0}, 2);
    EXPECT_EQ(access::queryVerifyStatus(dev.handle, protocol::Sub{0x24}, 0), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 2\r\n", "cmdHideRWStat IO_in_d failed\r\n"));
    traces.clear();
    os.sleeps.clear();
    EXPECT_EQ(access::queryVerifyStatus(UDISK_INVALID_HANDLE, protocol::Sub{0x24}, 0), -2);
    EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n"));
    // The handle is refused before the pause, so a bad handle costs no 500 ms wait.
    EXPECT_TRUE(os.sleeps.empty());
}

}  // namespace
}  // namespace udisk::test
