// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <fstream>
#include <functional>

#include "hidden/hidden_io.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using TransferFn = int (*)(DeviceHandle, uint32_t, unsigned char*, uint32_t);

// Each transfer with its wire form and its own trace lines.
struct TransferCase {
    const char* name;
    TransferFn call;
    // Byte 1 of the command block. The hidden partition's write and read share 0x0C and differ in
    // the mark alone.
    uint8_t sub;
    // Byte 2 of the command block: 1 for the write and 2 for the read under 0x0C, and 0 for the
    // limited partition, whose two commands have subcommands of their own.
    uint8_t mark;
    bool write;
    const char* primitiveFailure;  // the primitive's line for status 2
    const char* retrySuccess;      // or null
    const char* exhausted;         // or null
};

// The trace texts differ from command to command: hiddenPartRd alone reports a retry that worked,
// and hiddenPartWr and hiddenPartRdOob add no line when they give up.
const TransferCase kTransfers[] = {
    {"cmdHiddenPartWr", hidden::hiddenPartWr, 0x0C, 1, true, "IO_out_d ScsiStatus 2\r\n", nullptr, nullptr},
    {"cmdHiddenPartRd", hidden::hiddenPartRd, 0x0C, 2, false, "IO_in_d ScsiStatus 2\r\n",
     "cmdHiddenPartRd IO_in_d success\r\n", "cmdHiddenPartRd IO_in_d failed\r\n"},
    {"cmdHiddenPartRd_OOB", hidden::hiddenPartRdOob, 0x1C, 2, false, "IO_in_d ScsiStatus 2\r\n", nullptr, nullptr},
    {"cmdLimitedHiddenPartWr", hidden::limitedHiddenPartWr, 0x42, 0, true, "IO_out_d ScsiStatus 2\r\n", nullptr,
     "cmdLimitedHiddenPartWr IO_out_d failed\r\n"},
    {"cmdLimitedHiddenPartRead", hidden::limitedHiddenPartRead, 0x41, 0, false, "IO_in_d ScsiStatus 2\r\n", nullptr,
     "cmdLimitedHiddenPartRead IO_in_d failed\r\n"},
};

// Runs the table of transfers against a scripted device, where the exact command block, the
// retries, the pauses and the trace lines can be compared. The update brackets are tested here as
// well, outside the table, since they carry no data and are not retried. What the storage does
// with the requests is left to the tests on the virtual device further down.
class HiddenIoTest : public ScriptedDeviceTest {};

TEST_F(HiddenIoTest, ArgumentsAreCheckedBeforeAnyTraffic) {
    unsigned char buffer[1024] = {};
    for (const TransferCase& t : kTransfers) {
        SCOPED_TRACE(t.name);
        traces.clear();
        EXPECT_EQ(t.call(UDISK_INVALID_HANDLE, 0, buffer, sizeof buffer), -2);
        EXPECT_EQ(t.call(UDISK_INVALID_HANDLE, 0, nullptr, 0), -2);  // the handle is checked first
        EXPECT_EQ(t.call(dev.handle, 0, nullptr, sizeof buffer), -3);
        // A length of 0 is reported with the same line and code as a null buffer.
        EXPECT_EQ(t.call(dev.handle, 0, buffer, 0), -3);
        EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n", "INVALID device HANDLE \r\n",
                                         "data buf is NULL\r\n", "data buf is NULL\r\n"));
    }
    // Checked once after the loop, so it covers the refused calls of all transfers together.
    EXPECT_TRUE(dev.sent().empty());
    EXPECT_TRUE(os.sleeps.empty());
}

// The address counts blocks of 1024 bytes while the command counts sectors of 512, so it is
// doubled: 0x01234567 becomes 0x02468ACE, sent low byte first as CE 8A 46 02.
TEST_F(HiddenIoTest, CommandBlockCarriesTheMarkAndTheDoubledAddress) {
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    for (const TransferCase& t : kTransfers) {
        SCOPED_TRACE(t.name);
        dev.record->sent.clear();
        if (!t.write) dev.reply(data);
        // A read starts with a zeroed buffer, so the comparison below passes just when the answer
        // was copied into it.
        std::vector<uint8_t> buffer = t.write ? data : std::vector<uint8_t>(data.size());
        ASSERT_EQ(t.call(dev.handle, 0x01234567, buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
        ASSERT_EQ(dev.sent().size(), 1u);
        const Sent& s = dev.sent()[0];
        EXPECT_THAT(std::vector<uint8_t>(s.cdb, s.cdb + 16),
                    ElementsAre(0xFC, t.sub, t.mark, 0, 0xCE, 0x8A, 0x46, 0x02, 0, 0, 0, 0, 0, 0, 0, 0));
        EXPECT_EQ(s.direction, t.write ? protocol::Direction::ToDevice : protocol::Direction::ToHost);
        EXPECT_FALSE(s.buffered);
        EXPECT_EQ(s.length, 1024u);                   // the byte count, unchanged
        EXPECT_THAT(buffer, ElementsAreArray(data));  // sent as given, or the answer received
        if (t.write) {
            EXPECT_THAT(s.data, ElementsAreArray(data));
        }
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(os.sleeps.empty());
}

TEST_F(HiddenIoTest, AddressesThatWouldWrapAreRefused) {
    unsigned char buffer[512] = {};
    // The highest address that still doubles into 32 bits.
    ASSERT_EQ(hidden::hiddenPartRd(dev.handle, 0x7FFFFFFF, buffer, sizeof buffer), 0);
    ASSERT_EQ(dev.sent().size(), 1u);
    // Twice 0x7FFFFFFF is 0xFFFFFFFE, low byte first.
    EXPECT_THAT(std::vector<uint8_t>(dev.sent()[0].cdb + 4, dev.sent()[0].cdb + 8),
                ElementsAre(0xFE, 0xFF, 0xFF, 0xFF));
    dev.record->sent.clear();
    for (const TransferCase& t : kTransfers) {
        // Doubled in 32 bits, these would become 0, 2 and 0xFFFFFFFE, and the transfer would reach
        // a different place than the one asked for.
        for (uint32_t address : {0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
            traces.clear();
            EXPECT_EQ(t.call(dev.handle, address, buffer, sizeof buffer), -3) << t.name << " " << address;
            EXPECT_THAT(lines(), ElementsAre(std::string(t.name) + " address out of range\r\n"));
        }
    }
    EXPECT_TRUE(dev.sent().empty());
}

// A length that is not a whole number of 512-byte sectors is refused at
// once, with a line of the command's own: the device would refuse it, and
// the retries would spend a second to return "the transfer failed". The
// spare records' read is not a sector transfer and takes other lengths.
TEST_F(HiddenIoTest, LengthsOfPartSectorsAreRefusedAtOnce) {
    std::vector<uint8_t> buffer(4096);
    for (const TransferCase& t : kTransfers) {
        // The spare read is told apart by its name, as the table has no field for it.
        const bool spare = std::string(t.name) == "cmdHiddenPartRd_OOB";
        for (uint32_t length : {1u, 16u, 511u, 513u, 1000u, 4095u}) {
            SCOPED_TRACE(std::string(t.name) + " " + std::to_string(length));
            // The checks below expect the traces, requests and pauses of this one length, so each
            // round starts over.
            restart();
            if (spare) {
                // Spare records are 16 bytes long; of the lengths listed, 16 alone is a multiple
                // and is tried.
                if (length % 16 == 0) {
                    EXPECT_EQ(t.call(dev.handle, 0, buffer.data(), length), 0);
                }
                continue;
            }
            EXPECT_EQ(t.call(dev.handle, 0, buffer.data(), length), -3);
            EXPECT_THAT(lines(), ElementsAre(std::string(t.name) + " length " + std::to_string(length) +
                                             " is not a whole number of 512-byte sectors\r\n"));
            EXPECT_TRUE(dev.sent().empty());
            EXPECT_TRUE(os.sleeps.empty());
        }
    }
}

TEST_F(HiddenIoTest, OneFailureThenSuccessPausesOnceAndRepeatsTheSameRequest) {
    for (const TransferCase& t : kTransfers) {
        SCOPED_TRACE(t.name);
        restart();
        // The first attempt gets status 2, the second succeeds with new data.
        dev.reply({0}, 2);
        dev.reply({9, 9, 9, 9});
        // The start value differs from the 9 of the second answer, so a read that kept the old
        // bytes would be noticed.
        unsigned char buffer[512] = {1, 2, 3};
        EXPECT_EQ(t.call(dev.handle, 40, buffer, sizeof buffer), 0);
        EXPECT_THAT(os.sleeps, ElementsAre(200u));
        std::vector<std::string> expected{t.primitiveFailure};
        if (t.retrySuccess) expected.push_back(t.retrySuccess);
        EXPECT_EQ(lines(), expected);
        ASSERT_EQ(dev.sent().size(), 2u);
        // The retry has to send the identical 16 bytes; an address doubled a second time, 160 in
        // place of 80, would show up here.
        EXPECT_EQ(std::memcmp(dev.sent()[0].cdb, dev.sent()[1].cdb, 16), 0);
        EXPECT_EQ(dev.sent()[1].length, 512u);
        if (!t.write) {
            EXPECT_EQ(buffer[0], 9);  // the answer of the retry
        }
    }
}

// A transfer is tried six times with a pause of 200 between attempts, so five pauses in all and
// none after the last failure.
TEST_F(HiddenIoTest, SixFailuresPauseFiveTimesAndFail) {
    for (const TransferCase& t : kTransfers) {
        SCOPED_TRACE(t.name);
        restart();
        dev.reply({0}, 2);
        dev.refuse(31);  // system refusals count as failures as well
        // With the status failure and the refusal above, these four make six failed attempts.
        for (int i = 0; i < 4; ++i) dev.reply({0}, 2);
        dev.reply({0});  // a seventh attempt would succeed: it must not be made
        unsigned char buffer[1024] = {};
        EXPECT_EQ(t.call(dev.handle, 1, buffer, sizeof buffer), -4);
        EXPECT_EQ(os.sleeps, std::vector<uint32_t>(5, 200));
        EXPECT_EQ(dev.sent().size(), 6u);
        // One line per failed attempt, and a seventh for the commands that report giving up.
        ASSERT_EQ(lines().size(), t.exhausted ? 7u : 6u);
        EXPECT_EQ(lines()[0], t.primitiveFailure);
        // Searching backwards from position 0 can match at the start alone, so this compares the
        // beginning of the line and leaves the rest of the system's message open.
        EXPECT_EQ(lines()[1].rfind(t.write ? "IO_out_d DeviceIoControl failed failed with error 31: "
                                           : "IO_in_d DeviceIoControl failed failed with error 31: ",
                                   0),
                  0u)
            << lines()[1];
        for (size_t i = 2; i < 6; ++i) EXPECT_EQ(lines()[i], t.primitiveFailure);
        if (t.exhausted) {
            EXPECT_EQ(lines()[6], t.exhausted);
        }
        // The seventh answer was not used; it is dropped so that it cannot answer a request of the
        // next transfer.
        dev.record->replies.clear();
    }
}

TEST_F(HiddenIoTest, UpdateBrackets) {
    ASSERT_EQ(hidden::beginUpdateData(dev.handle), 0);
    ASSERT_EQ(hidden::endUpdateData(dev.handle), 0);
    ASSERT_EQ(dev.sent().size(), 2u);
    expectPlainCommand(dev.sent()[0], 0x48);
    expectPlainCommand(dev.sent()[1], 0x49);
    // Each failed bracket leaves two lines, one from IO_in and one of its own.
    dev.reply({0}, 2);
    EXPECT_EQ(hidden::beginUpdateData(dev.handle), -4);
    dev.reply({0}, 2);
    EXPECT_EQ(hidden::endUpdateData(dev.handle), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_in ScsiStatus 2\r\n", "cmdBeginUpdateData failed\r\n",
                                     "IO_in ScsiStatus 2\r\n", "cmdEndUpdateData failed\r\n"));
    EXPECT_TRUE(os.sleeps.empty());  // one attempt only
}

// The transfers return -2 for this handle, but the brackets return -4 like any failed request, and
// trace just their own line.
TEST_F(HiddenIoTest, BracketsHaveNoHandleCheckOfTheirOwn) {
    EXPECT_EQ(hidden::beginUpdateData(UDISK_INVALID_HANDLE), -4);
    EXPECT_EQ(hidden::endUpdateData(UDISK_INVALID_HANDLE), -4);
    EXPECT_THAT(lines(), ElementsAre("cmdBeginUpdateData failed\r\n", "cmdEndUpdateData failed\r\n"));
}

// The hidden storage of the virtual device.
class VirtualHiddenTest : public VirtualDeviceTest {
protected:
    // Writes the access state straight into the virtual device, so these tests need no command
    // that opens the area.
    void open(const char* access) { setState("/session/hiddenAccess", access); }
    // The term i * 13 repeats after 256 bytes, so i >> 9 adds the sector number to make sectors
    // differ: with seed 9, the first sector starts with 9 and the second with 10.
    static std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
        return data;
    }
    // Returns the whole file as bytes; binary mode prevents newline translation. A file that
    // cannot be opened gives an empty string.
    std::string image(const std::string& name) {
        std::ifstream in(dir.file(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(VirtualHiddenTest, WriteThenReadBackBothPartitions) {
    open("readwrite");
    // Both partitions are written at the same address with different data, so shared storage would
    // make the first read back fail.
    std::vector<uint8_t> hiddenData = pattern(2048, 1), limitedData = pattern(1024, 77);
    ASSERT_EQ(hidden::hiddenPartWr(handle, 3, hiddenData.data(), 2048), 0);
    ASSERT_EQ(hidden::limitedHiddenPartWr(handle, 3, limitedData.data(), 1024), 0);
    std::vector<uint8_t> back(2048);
    ASSERT_EQ(hidden::hiddenPartRd(handle, 3, back.data(), 2048), 0);
    EXPECT_EQ(back, hiddenData);  // the limited partition is separate storage
    back.assign(1024, 0);
    ASSERT_EQ(hidden::limitedHiddenPartRead(handle, 3, back.data(), 1024), 0);
    EXPECT_EQ(back, limitedData);
    // Host block 3 is device sector 6: 3072 bytes into the image.
    std::string file = image("hidden.img");
    // The image reaches just as far as the last byte written, not to the full size of the
    // partition.
    ASSERT_EQ(file.size(), 3072u + 2048u);
    EXPECT_EQ(file.substr(3072), std::string(hiddenData.begin(), hiddenData.end()));
    EXPECT_EQ(file.substr(0, 3072), std::string(3072, '\0'));
    // Never-written sectors read as zeros.
    ASSERT_EQ(hidden::hiddenPartRd(handle, 100, back.data(), 1024), 0);
    // The buffer still held the limited partition's data, so the zeros really come from this read.
    EXPECT_EQ(back, std::vector<uint8_t>(1024, 0));
    EXPECT_TRUE(lines().empty());
}

// Both partitions and the spare records follow the same access state: "read" allows the reads,
// "readwrite" the writes too, and a refusal comes back as -4.
TEST_F(VirtualHiddenTest, AccessFollowsTheOpenedHiddenArea) {
    std::vector<uint8_t> data = pattern(512, 5), back(512);
    struct Case {
        const char* access;
        bool read, write;
    } cases[] = {{"closed", false, false}, {"read", true, false}, {"readwrite", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        open(c.access);
        EXPECT_EQ(hidden::hiddenPartWr(handle, 0, data.data(), 512), c.write ? 0 : -4);
        EXPECT_EQ(hidden::limitedHiddenPartWr(handle, 0, data.data(), 512), c.write ? 0 : -4);
        EXPECT_EQ(hidden::hiddenPartRd(handle, 0, back.data(), 512), c.read ? 0 : -4);
        EXPECT_EQ(hidden::limitedHiddenPartRead(handle, 0, back.data(), 512), c.read ? 0 : -4);
        EXPECT_EQ(hidden::hiddenPartRdOob(handle, 0, back.data(), 16), c.read ? 0 : -4);
    }
    // The byte looked for is 5 + 13 = 18. It is not zero, so it comes from the write and not from
    // a gap in the image.
    EXPECT_TRUE(image("hidden.img").find(static_cast<char>(data[1])) != std::string::npos);
}

TEST_F(VirtualHiddenTest, TransfersMustBeWholeSectorsInsideThePartition) {
    open("readwrite");
    std::vector<uint8_t> buffer(2048);
    // Default sizes: hidden 49152 sectors (24576 host blocks), limited 16384 (8192 blocks).
    struct Case {
        TransferFn call;
        uint32_t address, length;
        // A -3 comes from the length check before anything is sent; a -4 means that the device
        // refused the request.
        int expected;
    } cases[] = {
        {hidden::hiddenPartWr, 24575, 1024, 0},       {hidden::hiddenPartRd, 24575, 1024, 0},
        {hidden::hiddenPartWr, 24575, 2048, -4},      {hidden::hiddenPartRd, 24576, 512, -4},
        {hidden::limitedHiddenPartWr, 8191, 1024, 0}, {hidden::limitedHiddenPartRead, 8191, 2048, -4},
        {hidden::limitedHiddenPartWr, 8192, 512, -4}, {hidden::hiddenPartWr, 0, 1000, -3},
        {hidden::hiddenPartRd, 0, 513, -3},
    };
    // Block 24575 is sector 49150, so 1024 bytes fill the last two sectors of the hidden partition
    // and 2048 bytes run past its end. In the limited partition, block 8191 is sector 16382 and
    // the same holds.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(handle, c.address, buffer.data(), c.length), c.expected) << c.address << " " << c.length;
    }
    // Moving the split point resizes both partitions.
    setState("/partition/hiddenSplit", 1024);
    // The hidden partition now ends after sector 1023, and block 512 is sector 1024, the first one
    // outside.
    EXPECT_EQ(hidden::hiddenPartRd(handle, 512, buffer.data(), 512), -4);
    // The limited partition takes the remaining 65536 - 1024 = 64512 sectors; block 32255 is
    // sector 64510, so these 1024 bytes are its last two.
    EXPECT_EQ(hidden::limitedHiddenPartRead(handle, 32255, buffer.data(), 1024), 0);
}

TEST_F(VirtualHiddenTest, SpareRecordsCountWrites) {
    open("readwrite");
    std::vector<uint8_t> data = pattern(1024, 9);
    ASSERT_EQ(hidden::hiddenPartWr(handle, 1, data.data(), 1024), 0);  // sectors 2 and 3
    ASSERT_EQ(hidden::hiddenPartWr(handle, 1, data.data(), 512), 0);   // sector 2 again
    std::vector<uint8_t> spare(64);
    ASSERT_EQ(hidden::hiddenPartRdOob(handle, 0, spare.data(), 64), 0);  // sectors 0 to 3
    // A sector that was never written has a spare record filled with 0xFF.
    std::vector<uint8_t> erased(16, 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(spare.begin(), spare.begin() + 16), erased);
    EXPECT_EQ(std::vector<uint8_t>(spare.begin() + 16, spare.begin() + 32), erased);
    // A record holds the sector number, then the number of writes, both as four bytes with the low
    // byte first, and 0xFF in the rest. Sector 2 was written twice.
    EXPECT_THAT(std::vector<uint8_t>(spare.begin() + 32, spare.begin() + 48),
                ElementsAre(2, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
    // The second write covered 512 bytes, so sector 3 still counts one.
    EXPECT_THAT(std::vector<uint8_t>(spare.begin() + 48, spare.begin() + 64),
                ElementsAre(3, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
    // Spare reads come in whole records, inside the partition.
    EXPECT_EQ(hidden::hiddenPartRdOob(handle, 0, spare.data(), 20), -4);
    // Block 24575 is sector 49150, and 48 bytes ask for three records where two are left.
    EXPECT_EQ(hidden::hiddenPartRdOob(handle, 24575, spare.data(), 48), -4);
}

TEST_F(VirtualHiddenTest, DamagedStateValuesCountAsDefaults) {
    setState("/session/hiddenAccess", 7);  // not an opened state: closed
    setState("/partition/hiddenSplit", "half");
    setState("/partition/hiddenSectors", -5);
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(hidden::hiddenPartRd(handle, 0, buffer.data(), 512), -4);
    open("read");
    // The text and the negative number are replaced by the default sizes, so block 24575 is again
    // the last one.
    EXPECT_EQ(hidden::hiddenPartRd(handle, 24575, buffer.data(), 512), 0);  // default sizes
    EXPECT_EQ(hidden::hiddenPartRd(handle, 24576, buffer.data(), 512), -4);
    open("readwrite");
    setState("/hidden/updating", "yes");
    // The text "yes" does not count as an open bracket, so there is nothing to end.
    EXPECT_EQ(hidden::endUpdateData(handle), -4);
}

TEST_F(VirtualHiddenTest, SizeQueryAnswersTheHiddenSectors) {
    uint8_t answer[4] = {};
    // Without a mark, 0x0C asks for the size instead of moving data. The transport functions
    // return 1 for success, unlike the hidden calls.
    ASSERT_EQ(transport::IO_in_d(handle, 4, transport::VendorCdb(protocol::Sub{0x0C}), answer), 1);
    // The size covers both partitions: 49152 + 16384 = 65536 sectors.
    EXPECT_EQ(protocol::readLe<uint32_t>(answer), 65536u);
    setState("/partition/hiddenSectors", 4096);
    ASSERT_EQ(transport::IO_in_d(handle, 4, transport::VendorCdb(protocol::Sub{0x0C}), answer), 1);
    EXPECT_EQ(protocol::readLe<uint32_t>(answer), 4096u);
    uint8_t data[512] = {};
    // The write operation in the read direction, and the read operation in the write direction.
    EXPECT_EQ(transport::IO_in_d(handle, 512, transport::VendorCdb(protocol::Sub{0x0C}).value16(1), data), 0);
    EXPECT_EQ(transport::IO_out_d(handle, 512, transport::VendorCdb(protocol::Sub{0x0C}).value16(2), data), 0);
}

TEST_F(VirtualHiddenTest, RetriesReachTheDeviceAgain) {
    open("readwrite");
    // The fault hits two requests with this subcommand, so the third attempt of the write gets
    // through.
    device().addFault(emulator::Json{{"sub", 0x0C}, {"count", 2}});
    std::vector<uint8_t> data = pattern(512, 3), back(512);
    EXPECT_EQ(hidden::hiddenPartWr(handle, 7, data.data(), 512), 0);
    // Two failed attempts mean two pauses. This is compared before the read, which uses the same
    // subcommand and could add pauses of its own.
    EXPECT_EQ(os.sleeps, (std::vector<uint32_t>{200, 200}));
    ASSERT_EQ(hidden::hiddenPartRd(handle, 7, back.data(), 512), 0);
    EXPECT_EQ(back, data);
}

// A bracket can be opened only with write access, and ended only while one is open.
TEST_F(VirtualHiddenTest, UpdateBracketsNeedReadWriteAndPair) {
    EXPECT_EQ(hidden::beginUpdateData(handle), -4);  // closed
    open("readwrite");
    EXPECT_EQ(hidden::endUpdateData(handle), -4);  // nothing open
    ASSERT_EQ(hidden::beginUpdateData(handle), 0);
    EXPECT_EQ(state("hidden")["updating"], true);
    ASSERT_EQ(hidden::endUpdateData(handle), 0);
    EXPECT_EQ(state("hidden")["updating"], false);
    // Just the completed pair is counted; the refused end before it left the count alone.
    EXPECT_EQ(state("hidden")["updates"], 1);
    // The first end closed the bracket, so a second one fails.
    EXPECT_EQ(hidden::endUpdateData(handle), -4);
}

}  // namespace
}  // namespace udisk::test
