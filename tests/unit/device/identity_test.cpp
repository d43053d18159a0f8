// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include "device/identity.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the identity queries twice: against a scripted device, where each answer byte is chosen
// by the test, and against the default virtual device. The scripted cases cover refused arguments,
// failed transfers, the byte layout of good answers and the bytes just past each output buffer.
// Most follow one path: queue a reply, call the query, then compare its result, its trace lines
// and the command recorded in dev.sent(). Replies are used up in the order they were queued, so
// each call that reaches the device needs its own.
class IdentityTest : public ScriptedDeviceTest {};

// Every query refuses the invalid handle with -2 and its trace line (the
// LUN query excepted), and sends nothing.
TEST_F(IdentityTest, InvalidHandle) {
    unsigned char buffer[16];
    unsigned short vid, pid;
    char vendor[15], product[15];
    const DeviceHandle bad = UDISK_INVALID_HANDLE;
    // The output pointers are all valid here, so the handle alone causes the refusal. An
    // initializer list runs its calls from left to right.
    int results[] = {device::getTotalSectorCnt(bad),
                     device::getChipid(bad, buffer),
                     device::getFirmwareVersion(bad, buffer),
                     device::getDevVidPidSn(bad, &vid, &pid, buffer),
                     device::getDevVenderProduct(bad, vendor, product),
                     device::isQueltDev(bad)};
    for (int r : results) EXPECT_EQ(r, -2);
    EXPECT_EQ(lines(), std::vector<std::string>(6, "INVALID device HANDLE \r\n"));
    traces.clear();
    // The LUN query reports the bad handle as a failed transfer, -4, and without the "INVALID
    // device HANDLE" line.
    EXPECT_EQ(device::getLunIdx(bad), -4);
    EXPECT_THAT(lines(), ElementsAre("cmdGetLunIdx failed\r\n"));
}

TEST_F(IdentityTest, NullBuffers) {
    unsigned char buffer[16];
    unsigned short vid, pid;
    char text[15];
    // The calls run while the table is being built, in table order, so the trace lines can be
    // compared as one list afterwards.
    struct Case {
        int result;
        const char* line;
    } cases[] = {
        {device::getChipid(dev.handle, nullptr), "id buffer is NULL\r\n"},
        {device::getDevVidPidSn(dev.handle, nullptr, &pid, buffer), "sn is NULL\r\n"},
        {device::getDevVidPidSn(dev.handle, &vid, nullptr, buffer), "sn is NULL\r\n"},
        {device::getDevVidPidSn(dev.handle, &vid, &pid, nullptr), "sn is NULL\r\n"},
        {device::getDevVenderProduct(dev.handle, nullptr, text), "uVender is NULL\r\n"},
        {device::getDevVenderProduct(dev.handle, text, nullptr), "uProduct is NULL\r\n"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, -3);
        expected.push_back(c.line);
    }
    EXPECT_EQ(lines(), expected);
    // Called after the lines were compared: this test fixes its result but not what it traces.
    EXPECT_EQ(device::getFirmwareVersion(dev.handle, nullptr), -3);
    // Null pointers are refused before a command goes out, so no reply had to be queued.
    EXPECT_TRUE(dev.sent().empty());
}

TEST_F(IdentityTest, ValueQueriesReturnTheLittleEndianAnswer) {
    // The lowest byte comes first: 00 00 78 00 is 0x00780000, or 7864320 sectors.
    dev.reply({0x00, 0x00, 0x78, 0x00});
    EXPECT_EQ(device::getTotalSectorCnt(dev.handle), 0x780000);
    dev.reply({2, 0, 0, 0});
    EXPECT_EQ(device::getLunIdx(dev.handle), 2);
    ASSERT_EQ(dev.sent().size(), 2u);
    EXPECT_EQ(dev.sent()[0].sub(), 0x01);
    EXPECT_EQ(dev.sent()[1].sub(), 0x0D);
    EXPECT_TRUE(dev.sent()[0].buffered);
    EXPECT_EQ(dev.sent()[0].length, 4u);
}

// A 32-bit answer above INT_MAX would read as an error code: the int queries
// refuse it with -1 and a line; the 64-bit count gives every answer.
TEST_F(IdentityTest, ValuesAboveIntMax) {
    const struct {
        uint32_t answer;
        bool fitsInt;
    } cases[] = {{0, true},           {1, true},          {0x7FFFFFFF, true}, {0x80000000, false}, {3000000000u, false},
                 {0xFFFFFFFE, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Lowest byte first, as the device sends it: 3000000000 is 0xB2D05E00 and goes out as 00
        // 5E D0 B2.
        const std::vector<uint8_t> answer = {static_cast<uint8_t>(c.answer), static_cast<uint8_t>(c.answer >> 8),
                                             static_cast<uint8_t>(c.answer >> 16),
                                             static_cast<uint8_t>(c.answer >> 24)};
        // Each case starts with empty records; the check for exactly three commands below depends
        // on it.
        restart();
        // One reply for each of the three queries below.
        dev.reply(answer);
        dev.reply(answer);
        dev.reply(answer);
        // The upper half is not zero, so a query that stored only 32 bits would leave 0x5A5A5A5A
        // there and fail the comparison.
        uint64_t count = 0x5A5A5A5A5A5A5A5Aull;
        if (c.fitsInt) {
            EXPECT_EQ(device::getTotalSectorCnt(dev.handle), static_cast<int>(c.answer));
            EXPECT_EQ(device::getLunIdx(dev.handle), static_cast<int>(c.answer));
            EXPECT_TRUE(lines().empty());
        } else {
            // Without the refusal 0xFFFFFFFE would come out as -2, which already means an invalid
            // handle.
            EXPECT_EQ(device::getTotalSectorCnt(dev.handle), -1);
            EXPECT_EQ(device::getLunIdx(dev.handle), -1);
            EXPECT_THAT(lines(), ElementsAre("cmdGetTotalSectorCnt sector count above 2^31-1\r\n",
                                             "cmdGetLunIdx LUN index above 2^31-1\r\n"));
        }
        ASSERT_EQ(device::getTotalSectorCount64(dev.handle, &count), 0);
        EXPECT_EQ(count, c.answer);
        ASSERT_EQ(dev.sent().size(), 3u);
        // The 64-bit count sends the same sub-command and reads the same four bytes as the int
        // query; only the way the answer is returned differs.
        EXPECT_EQ(dev.sent()[2].sub(), 0x01);
        EXPECT_TRUE(dev.sent()[2].buffered);
        EXPECT_EQ(dev.sent()[2].length, 4u);
    }
}

TEST_F(IdentityTest, SectorCount64Failures) {
    // A value the reply cannot produce: the bytes 1, 2, 3, 4 would read as 67305985, so 77
    // afterwards proves that the failed read stored nothing.
    uint64_t count = 77;
    EXPECT_EQ(device::getTotalSectorCount64(UDISK_INVALID_HANDLE, &count), -2);
    EXPECT_EQ(device::getTotalSectorCount64(dev.handle, nullptr), -3);
    EXPECT_TRUE(dev.sent().empty());
    dev.reply({1, 2, 3, 4}, 2);
    EXPECT_EQ(device::getTotalSectorCount64(dev.handle, &count), -4);
    EXPECT_EQ(count, 77u);
    EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n", "UdiskGetTotalSectorCount64 count is NULL\r\n",
                                     "IO_in ScsiStatus 2\r\n", "UdiskGetTotalSectorCount64 failed\r\n"));
}

TEST_F(IdentityTest, FailedTransfersTraceAndLeaveBuffersAlone) {
    struct Case {
        // Wraps queries with different parameters into one call shape, so that a single loop can
        // drive them.
        std::function<int(DeviceHandle)> call;
        std::vector<std::string> lines;
    };
    unsigned char buffer[16];
    // The failed replies carry the bytes 1 to 8, so 0xEE surviving in the outputs shows that
    // nothing was copied before the status was checked.
    std::memset(buffer, 0xEE, sizeof buffer);
    unsigned short vid = 0xEEEE, pid = 0xEEEE;
    char vendor[15], product[15];
    std::memset(vendor, 0xEE, sizeof vendor);
    Case cases[] = {
        {[](DeviceHandle h) { return device::getTotalSectorCnt(h); },
         {"IO_in ScsiStatus 2\r\n", "cmdGetTotalSectorCnt failed\r\n"}},
        {[](DeviceHandle h) { return device::getLunIdx(h); }, {"IO_in ScsiStatus 2\r\n", "cmdGetLunIdx failed\r\n"}},
        {[&](DeviceHandle h) { return device::getChipid(h, buffer); },
         {"IO_in_d ScsiStatus 2\r\n", "cmdGetChipid IO_in_d failed\r\n"}},
        {[&](DeviceHandle h) { return device::getFirmwareVersion(h, buffer); },
         {"IO_in_d ScsiStatus 2\r\n", "cmdGetFirmwareVersion IO_in_d failed\r\n"}},
        {[&](DeviceHandle h) { return device::getDevVidPidSn(h, &vid, &pid, buffer); },
         {"IO_in_d ScsiStatus 2\r\n", "cmdGetDevVidPidSn IO_in_d failed\r\n"}},
        {[&](DeviceHandle h) { return device::getDevVenderProduct(h, vendor, product); }, {"IO_in_d ScsiStatus 2\r\n"}},
        {[](DeviceHandle h) { return device::isQueltDev(h); },
         {"IO_in_d ScsiStatus 2\r\n", "cmdIsQueltDev IO_in_d failed\r\n"}},
    };
    // Every query turns the failed status into -4. The vendor and product query differs only in
    // its trace: it has the transfer's line and none of its own.
    for (Case& c : cases) {
        traces.clear();
        dev.reply({1, 2, 3, 4, 5, 6, 7, 8}, 2);
        EXPECT_EQ(c.call(dev.handle), -4);
        EXPECT_EQ(lines(), c.lines);
    }
    // Three of the queries share this buffer, so one check at the end covers them together.
    for (unsigned char b : buffer) EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(vid, 0xEEEE);
    EXPECT_EQ(pid, 0xEEEE);
    EXPECT_EQ(static_cast<unsigned char>(vendor[0]), 0xEE);
}

TEST_F(IdentityTest, ChipIdAndFirmwareVersionCopyEightBytes) {
    std::vector<uint8_t> chip = {1, 2, 3, 4, 5, 6, 7, 8};
    dev.reply(chip);
    unsigned char out[9] = {};
    // A guard behind the eight bytes that the query may write.
    out[8] = 0x5A;
    ASSERT_EQ(device::getChipid(dev.handle, out), 0);
    EXPECT_THAT(std::vector<uint8_t>(out, out + 8), ElementsAreArray(chip));
    EXPECT_EQ(out[8], 0x5A);
    // The 9 after the zeros must arrive too: the version is copied as eight raw bytes, not as a
    // string that ends at the first zero.
    dev.reply({'V', '2', '.', '1', 0, 0, 0, 9});
    ASSERT_EQ(device::getFirmwareVersion(dev.handle, out), 0);
    EXPECT_THAT(std::vector<uint8_t>(out, out + 8), ElementsAre('V', '2', '.', '1', 0, 0, 0, 9));
    EXPECT_EQ(dev.sent()[0].sub(), 0x08);
    EXPECT_EQ(dev.sent()[1].sub(), 0x32);
    EXPECT_EQ(dev.sent()[1].length, 8u);
}

TEST_F(IdentityTest, VidPidSnTakesProductIdFirst) {
    // Filled with 0xAB so that reading past the serial shows: a tenth serial byte would put 0xAB
    // over the guard in sn[9].
    std::vector<uint8_t> answer(48, 0xAB);
    answer[0] = 0x78;  // pid 0x5678
    answer[1] = 0x56;
    answer[2] = 0x34;  // vid 0x1234
    answer[3] = 0x12;
    const char serial[] = "SN1234567";
    // Copies nine characters without the terminating zero; they take up answer bytes 4 to 12.
    std::memcpy(answer.data() + 4, serial, 9);
    dev.reply(answer);
    unsigned short vid = 0, pid = 0;
    unsigned char sn[10];
    sn[9] = 0x77;
    ASSERT_EQ(device::getDevVidPidSn(dev.handle, &vid, &pid, sn), 0);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);
    // The serial comes back without a terminating zero, so the string is built with an explicit
    // length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 9), "SN1234567");
    EXPECT_EQ(sn[9], 0x77);  // exactly nine bytes written
    EXPECT_EQ(dev.sent()[0].length, 48u);
}

// Builds the 64-byte answer to the strings query: the vendor in the first 32 bytes, the product in
// the last 32, each as up to 16 two-byte characters with the low byte first. Shorter strings are
// padded with zeros and longer ones cut. The D of "Disk" becomes 0x44 at byte 32 and 0 at byte 33.
std::vector<uint8_t> stringsAnswer(const std::u16string& vendor, const std::u16string& product) {
    std::vector<uint8_t> answer(64, 0);
    for (size_t i = 0; i < vendor.size() && i < 16; ++i) {
        answer[2 * i] = static_cast<uint8_t>(vendor[i]);
        answer[2 * i + 1] = static_cast<uint8_t>(vendor[i] >> 8);
    }
    for (size_t i = 0; i < product.size() && i < 16; ++i) {
        answer[32 + 2 * i] = static_cast<uint8_t>(product[i]);
        answer[33 + 2 * i] = static_cast<uint8_t>(product[i] >> 8);
    }
    return answer;
}

TEST_F(IdentityTest, VendorAndProductStrings) {
    struct Case {
        std::u16string vendor, product;
        std::string expectedVendor, expectedProduct;
        bool vendorTerminated;
    } cases[] = {
        {u"Maker", u"Disk", "Maker", "Disk", true},
        {u"ABCDEFGHIJKLMNO", u"P", "ABCDEFGHIJKLMNO", "P", false},  // 15 characters fill all 15 bytes
        {u"", u"", "", "", true},
    };
    for (const Case& c : cases) {
        dev.reply(stringsAnswer(c.vendor, c.product));
        // One byte more than the 15 the query may fill; the '#' left in the last one shows an
        // overrun.
        char vendor[16], product[16];
        std::memset(vendor, '#', sizeof vendor);
        std::memset(product, '#', sizeof product);
        ASSERT_EQ(device::getDevVenderProduct(dev.handle, vendor, product), 0);
        // Compared by length, because a vendor of 15 characters leaves no room for a terminating
        // zero.
        EXPECT_EQ(std::string(vendor, c.expectedVendor.size()), c.expectedVendor);
        if (c.vendorTerminated) {
            EXPECT_EQ(vendor[c.expectedVendor.size()], '\0');
        } else {
            EXPECT_EQ(vendor[15], '#');  // no byte past the 15-byte buffer
        }
        // Reads up to the terminating zero, so the products in this table must stay shorter than
        // 15 characters.
        EXPECT_EQ(std::string(product), c.expectedProduct);
    }
}

TEST_F(IdentityTest, StringReadStopsAtFifteenCharactersEvenWithoutZero) {
    std::vector<uint8_t> answer(64, 'Q');  // no zero character anywhere
    // Clears the high bytes, so each two-byte character is 0x0051, a plain Q, and none of them is
    // zero.
    for (size_t i = 1; i < 64; i += 2) answer[i] = 0;
    dev.reply(answer);
    char vendor[16], product[16];
    std::memset(vendor, '#', sizeof vendor);
    std::memset(product, '#', sizeof product);
    ASSERT_EQ(device::getDevVenderProduct(dev.handle, vendor, product), 0);
    // All 16 bytes are compared: fifteen characters, then the untouched guard where a terminator
    // would have overrun the buffer.
    EXPECT_EQ(std::string(vendor, 16), std::string(15, 'Q') + "#");
    EXPECT_EQ(std::string(product, 16), std::string(15, 'Q') + "#");
}

TEST_F(IdentityTest, MakerTagComparison) {
    std::string tag = device::deviceTag();
    // The variants below index up to tag[4], so a shorter tag has to stop the test here.
    ASSERT_EQ(tag.size(), 5u);
    std::string differsLast = tag;
    // Flips one bit in the last character, so a comparison that stopped after four would wrongly
    // accept it.
    differsLast[4] ^= 1;
    std::string differsFirst = tag;
    differsFirst[0] ^= 1;
    auto bytes = [](std::string text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    std::string early = tag;
    early[2] = '\0';
    struct Case {
        std::vector<uint8_t> answer;
        int expected;
    } cases[] = {
        {bytes(tag), 0},          {bytes(tag + "XY"), 0},                         // only five bytes are read
        {bytes(differsLast), -1}, {bytes(differsFirst), -1}, {bytes(early), -1},  // ends early
        {{0, 0, 0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        dev.reply(c.answer);
        EXPECT_EQ(device::isQueltDev(dev.handle), c.expected);
    }
    // Five bytes are requested even though the scripted replies may be longer, as with the "XY"
    // case.
    EXPECT_EQ(dev.sent()[0].length, 5u);
    EXPECT_EQ(dev.sent()[0].sub(), 0x33);
}

// The queries against the default virtual device.
class VirtualIdentityTest : public VirtualDeviceTest {};

TEST_F(VirtualIdentityTest, DefaultDeviceAnswersEveryQuery) {
    // The same 0x780000 sectors that the scripted test spells out byte by byte.
    EXPECT_EQ(device::getTotalSectorCnt(handle), 7864320);
    EXPECT_EQ(device::getLunIdx(handle), 1);
    EXPECT_EQ(device::isQueltDev(handle), 0);
    unsigned short vid = 0, pid = 0;
    // Exactly the nine bytes the query writes, with no place for a terminator.
    unsigned char sn[9];
    ASSERT_EQ(device::getDevVidPidSn(handle, &vid, &pid, sn), 0);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 9), "VUD000001");
    // Zeroed and one byte longer than the query fills, so both strings end in a zero and can be
    // compared as C strings.
    char vendor[16] = {}, product[16] = {};
    ASSERT_EQ(device::getDevVenderProduct(handle, vendor, product), 0);
    EXPECT_STREQ(vendor, "UDiskApi");
    EXPECT_STREQ(product, "Virtual UDisk");
    EXPECT_TRUE(lines().empty());
}

TEST_F(VirtualIdentityTest, ChangedStateIsAnswered) {
    // Five characters like the real tag, so the mismatch comes from the content and not from the
    // length.
    setState("/identity/tag", "OTHER");
    setState("/identity/sectors", 1234);
    EXPECT_EQ(device::isQueltDev(handle), -1);
    EXPECT_EQ(device::getTotalSectorCnt(handle), 1234);
}

}  // namespace
}  // namespace udisk::test
