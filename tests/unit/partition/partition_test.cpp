// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <functional>

#include "partition/partition.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the partition commands at two levels: PartitionTest compares the exact requests, outputs
// and log lines against scripted answers, and PartitionDeviceTest runs the commands on the virtual
// device and looks at the state it keeps. Scripted answers are queued with dev.reply and used up
// in the order in which a command sends its requests. Requests and log lines add up over the calls
// of a test, so an index into dev.sent() depends on the calls before it, and traces.clear() starts
// a new list of lines.
class PartitionTest : public ScriptedDeviceTest {};

// A table block with distinctive device bytes, `count` in byte 9 and every entry byte set.
std::vector<uint8_t> tableBlock(uint8_t count) {
    std::vector<uint8_t> block(26);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
    // Has to follow the loop, which also fills byte 9. The entries begin at byte 10 with two bytes
    // each, so eight of them end the block at 10 + 16 = 26. The count is not limited here, which
    // lets a test build a block that claims nine.
    block[9] = count;
    return block;
}

TEST_F(PartitionTest, InvalidHandleIsRefusedByEveryCommand) {
    const DeviceHandle bad = UDISK_INVALID_HANDLE;
    // Left uninitialised: the handle is checked first, so none of these may be read or written.
    unsigned char table[16], count, flags;
    unsigned int value;
    int results[] = {partition::getPartTbl(bad, table, &count), partition::setPartTbl(bad, table, 1),
                     partition::partInfo(bad, &flags),          partition::setPartInfo(bad, 1, 2),
                     partition::updataTempReadOnly(bad, 1),     partition::getHidePartSize(bad, &value),
                     partition::hiddenPartMaxLBA(bad, &value),  partition::getLimitedHidePartSize(bad, &value),
                     partition::hidePartitionPoints(bad, 100)};
    for (int r : results) EXPECT_EQ(r, -2);
    // Nine calls, nine lines: getLimitedHidePartSize, which is built on two queries, must also
    // complain just once.
    EXPECT_EQ(lines(), std::vector<std::string>(9, "INVALID device HANDLE \r\n"));
}

// All cases return -3, but not all of them log: an empty list means the refusal has to be silent.
// setPartTbl treats a count of 0 like a missing table, while 9 is refused without a line. The
// point 0x80000000 is the first whose double no longer fits in 32 bits.
TEST_F(PartitionTest, MissingBuffersAndBadCountsAreRefusedBeforeAnyTraffic) {
    unsigned char table[16] = {}, count = 0;
    struct Case {
        std::function<int()> call;
        std::vector<std::string> lines;
    } cases[] = {
        {[&] { return partition::getPartTbl(dev.handle, nullptr, &count); }, {"tbl is NULL\r\n"}},
        {[&] { return partition::getPartTbl(dev.handle, table, nullptr); }, {"tbl is NULL\r\n"}},
        {[&] { return partition::setPartTbl(dev.handle, nullptr, 2); }, {"tbl is NULL\r\n"}},
        {[&] { return partition::setPartTbl(dev.handle, table, 0); }, {"tbl is NULL\r\n"}},
        {[&] { return partition::setPartTbl(dev.handle, table, 9); }, {}},
        {[&] { return partition::partInfo(dev.handle, nullptr); }, {}},
        {[&] { return partition::getHidePartSize(dev.handle, nullptr); }, {}},
        {[&] { return partition::hiddenPartMaxLBA(dev.handle, nullptr); }, {"data buf is NULL\r\n"}},
        {[&] { return partition::getLimitedHidePartSize(dev.handle, nullptr); }, {}},
        {[&] { return partition::hidePartitionPoints(dev.handle, 0x80000000u); },
         {"cmdHidePartitionPoints point 2147483648 out of range\r\n"}},
    };
    for (Case& c : cases) {
        traces.clear();
        EXPECT_EQ(c.call(), -3);
        EXPECT_EQ(lines(), c.lines);
    }
    // Checked once after the loop, which covers all the cases together. The flush count matters
    // because a successful setPartTbl also flushes the device.
    EXPECT_TRUE(dev.sent().empty());
    EXPECT_EQ(dev.record->flushes, 0);
}

TEST_F(PartitionTest, GetPartTblCopiesTheCountedEntriesOnly) {
    for (uint8_t n : {0, 3, 8}) {
        dev.reply(tableBlock(n));
        // One byte more than eight entries need, so a copy that runs too far would change the last
        // 0xEE.
        unsigned char table[17];
        std::memset(table, 0xEE, sizeof table);
        unsigned char count = 0xEE;
        ASSERT_EQ(partition::getPartTbl(dev.handle, table, &count), 0);
        EXPECT_EQ(count, n);
        std::vector<uint8_t> expected(17, 0xEE);
        // For n = 3 the bytes 0 to 5 become 0xAA to 0xAF, taken from block bytes 10 to 15, and the
        // other eleven keep 0xEE. For n = 0 nothing in the table changes.
        for (int i = 0; i < 2 * n; ++i) expected[i] = static_cast<uint8_t>(0xA0 + 10 + i);
        EXPECT_THAT(std::vector<uint8_t>(table, table + 17), ElementsAreArray(expected)) << "count " << int(n);
    }
    const Sent& read = dev.sent().back();
    EXPECT_EQ(read.sub(), 0x02);
    EXPECT_EQ(read.length, 26u);
    EXPECT_FALSE(read.buffered);
    EXPECT_EQ(read.direction, protocol::Direction::ToHost);
}

// Nine entries would need 18 bytes, but the block has room for 16 and so has the caller's table.
// The count must be checked before anything is copied, which is why both outputs are expected to
// keep their old values.
TEST_F(PartitionTest, GetPartTblRefusesACountAboveEight) {
    dev.reply(tableBlock(9));
    unsigned char table[16], count = 0x77;
    std::memset(table, 0xEE, sizeof table);
    EXPECT_EQ(partition::getPartTbl(dev.handle, table, &count), -4);
    EXPECT_THAT(lines(), ElementsAre("cmdGetPartTbl partition count 9 above 8\r\n"));
    EXPECT_EQ(count, 0x77);
    for (unsigned char b : table) EXPECT_EQ(b, 0xEE);

    // A failed transfer logs two lines, first the one from the transport and then the one from the
    // command.
    traces.clear();
    dev.reply({0}, 2);
    EXPECT_EQ(partition::getPartTbl(dev.handle, table, &count), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 2\r\n", "cmdGetPartTbl IO_in_d failed\r\n"));
}

// The write is a read, change and write back: the first nine bytes belong to the device and can
// only be preserved by reading them first. One reply is queued for the read, and the write
// succeeds without one.
TEST_F(PartitionTest, SetPartTblKeepsTheDeviceBytes) {
    std::vector<uint8_t> device = tableBlock(5);
    dev.reply(device);
    const unsigned char table[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(partition::setPartTbl(dev.handle, table, 2), 0);
    EXPECT_EQ(dev.record->flushes, 1);
    ASSERT_EQ(dev.sent().size(), 2u);
    EXPECT_EQ(dev.sent()[0].sub(), 0x02);
    const Sent& write = dev.sent()[1];
    EXPECT_EQ(write.sub(), 0x03);
    EXPECT_EQ(write.direction, protocol::Direction::ToDevice);
    EXPECT_EQ(write.length, 26u);
    // Going from five entries to two changes byte 9 and bytes 10 to 13. Bytes 14 to 25 still go
    // back as they were read, 0xAE onwards, although the new count no longer covers them.
    std::vector<uint8_t> expected = device;
    expected[9] = 2;
    std::memcpy(expected.data() + 10, table, 4);
    EXPECT_THAT(write.data, ElementsAreArray(expected));
}

TEST_F(PartitionTest, SetPartTblFailures) {
    const unsigned char table[2] = {1, 2};
    dev.reply({0}, 2);
    EXPECT_EQ(partition::setPartTbl(dev.handle, table, 1), -4);
    // The lines name cmdGetPartTbl, since it is the read inside setPartTbl that failed.
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 2\r\n", "cmdGetPartTbl IO_in_d failed\r\n"));
    EXPECT_EQ(dev.sent().size(), 1u);  // nothing written after a failed read

    traces.clear();
    // Two replies in the order of the requests: the read succeeds, then the write gets status 2.
    dev.reply(tableBlock(1));
    dev.reply({0}, 2);
    EXPECT_EQ(partition::setPartTbl(dev.handle, table, 1), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_out_d ScsiStatus 2\r\n", "cmdSetPartTbl IO_out_d failed\r\n"));
}

TEST_F(PartitionTest, PartInfoAndSetPartInfo) {
    // The answer has four bytes and just the first is the flags; the 0xFF bytes would show up if
    // more of it were used.
    dev.reply({0x03, 0xFF, 0xFF, 0xFF});
    unsigned char flags = 0;
    ASSERT_EQ(partition::partInfo(dev.handle, &flags), 0);
    EXPECT_EQ(flags, 0x03);
    EXPECT_EQ(dev.sent()[0].sub(), 0x46);
    EXPECT_TRUE(dev.sent()[0].buffered);
    EXPECT_EQ(dev.sent()[0].length, 4u);

    // Both values travel in the CDB, at bytes 2 and 3, so the request carries no data.
    ASSERT_EQ(partition::setPartInfo(dev.handle, 0x12, 0x34), 0);
    const Sent& set = dev.sent()[1];
    EXPECT_EQ(set.sub(), 0x47);
    EXPECT_EQ(set.cdb[2], 0x12);
    EXPECT_EQ(set.cdb[3], 0x34);
    EXPECT_EQ(set.length, 0u);
    EXPECT_EQ(set.direction, protocol::Direction::ToDevice);

    dev.reply({0}, 2);
    // A failed query leaves the caller's value as it was, unlike the size queries, which set
    // theirs to 0.
    flags = 0x5A;
    EXPECT_EQ(partition::partInfo(dev.handle, &flags), -4);
    EXPECT_EQ(flags, 0x5A);
    dev.reply({0}, 2);
    EXPECT_EQ(partition::setPartInfo(dev.handle, 1, 2), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_in ScsiStatus 2\r\n", "IO_out_d ScsiStatus 2\r\n",
                                     "cmdSetPartInfo IO_out_d failed\r\n"));
}

// Any nonzero flag, including 2 and -1, selects 0x4B, and only 0 selects 0x4C. On failure the
// command adds no line of its own to the one from the transport.
TEST_F(PartitionTest, TempReadOnlySubCommandFollowsTheFlag) {
    struct Case {
        int flag;
        uint8_t sub;
    } cases[] = {{1, 0x4B}, {2, 0x4B}, {-1, 0x4B}, {0, 0x4C}};
    for (const Case& c : cases) {
        ASSERT_EQ(partition::updataTempReadOnly(dev.handle, c.flag), 0);
        EXPECT_EQ(dev.sent().back().sub(), c.sub) << "flag " << c.flag;
        EXPECT_EQ(dev.sent().back().length, 0u);
        EXPECT_EQ(dev.sent().back().direction, protocol::Direction::ToDevice);
    }
    dev.reply({0}, 2);
    EXPECT_EQ(partition::updataTempReadOnly(dev.handle, 1), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_out_d ScsiStatus 2\r\n"));
}

// The division rounds down, so 1 gives 0 and 3 gives 1. 0xFFFFFFFF has to give 0x7FFFFFFF, which
// holds only if the answer is treated as unsigned.
TEST_F(PartitionTest, HiddenSizesAreHalved) {
    struct Case {
        uint32_t device;
        unsigned int host;
    } cases[] = {{0, 0}, {1, 0}, {3, 1}, {49152, 24576}, {0xFFFFFFFFu, 0x7FFFFFFFu}};
    for (const Case& c : cases) {
        // The device answers in little-endian order: 49152 is 0xC000 and is sent as 0x00, 0xC0,
        // 0x00, 0x00.
        std::vector<uint8_t> answer = {uint8_t(c.device), uint8_t(c.device >> 8), uint8_t(c.device >> 16),
                                       uint8_t(c.device >> 24)};
        // Preset to a value no case expects, so that a result of 0 proves the output was written.
        unsigned int size = 0xEEEE, maxAddress = 0xEEEE;
        dev.reply(answer);
        ASSERT_EQ(partition::getHidePartSize(dev.handle, &size), 0);
        EXPECT_EQ(size, c.host);
        dev.reply(answer);
        ASSERT_EQ(partition::hiddenPartMaxLBA(dev.handle, &maxAddress), 0);
        EXPECT_EQ(maxAddress, c.host);
    }
    // Requests 0 and 1 come from the first case; each case sends the hidden size query and then
    // the maximum address query.
    const Sent& size = dev.sent()[0];
    EXPECT_EQ(size.sub(), 0x43);
    EXPECT_FALSE(size.buffered);
    const Sent& max = dev.sent()[1];
    EXPECT_EQ(max.sub(), 0x0C);
    EXPECT_EQ(max.cdb[2], 0);
    EXPECT_EQ(max.cdb[3], 0);
    EXPECT_EQ(max.length, 4u);
}

// A caller that ignores the return code sees 0, which is also a valid size, so only the code tells
// an empty hidden partition from a failed query.
TEST_F(PartitionTest, FailedSizeQueriesZeroTheirOutput) {
    unsigned int size = 0xEEEE, maxAddress = 0xEEEE;
    dev.reply({0}, 2);
    EXPECT_EQ(partition::getHidePartSize(dev.handle, &size), -4);
    EXPECT_EQ(size, 0u);
    dev.reply({0}, 2);
    EXPECT_EQ(partition::hiddenPartMaxLBA(dev.handle, &maxAddress), -4);
    EXPECT_EQ(maxAddress, 0u);
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 2\r\n", "IO_in_d ScsiStatus 2\r\n"));
}

// The hidden size is asked for first and the maximum address second, so replies must be queued in
// that order. Halved, they are 24576 and 32768, and the difference is 8192.
TEST_F(PartitionTest, LimitedSizeIsMaxAddressMinusHiddenSize) {
    unsigned int size = 0;
    dev.reply({0x00, 0xC0, 0, 0});  // hidden: 49152 sectors
    dev.reply({0x00, 0x00, 1, 0});  // max address: 65536 sectors
    ASSERT_EQ(partition::getLimitedHidePartSize(dev.handle, &size), 0);
    EXPECT_EQ(size, 8192u);

    // Either query's failure comes back as it was; nothing more is asked after the first.
    size = 0x5A;
    dev.reply({0}, 2);
    EXPECT_EQ(partition::getLimitedHidePartSize(dev.handle, &size), -4);
    // Two requests from the successful call and one from this one: after the first query fails,
    // the second is not sent.
    EXPECT_EQ(dev.sent().size(), 3u);
    dev.reply({0, 0, 0, 0});
    dev.reply({0}, 2);
    EXPECT_EQ(partition::getLimitedHidePartSize(dev.handle, &size), -4);
    // The caller's value survives the failure, although the query that failed sets its own output
    // to 0.
    EXPECT_EQ(size, 0x5Au);

    // A hidden partition larger than the hidden storage is a corrupt answer, not a huge size.
    traces.clear();
    // Halved, the hidden size is 32768 and the maximum address 24576. An unsigned subtraction
    // would wrap to 4294959104, so the order of the two has to be checked before subtracting.
    dev.reply({0x00, 0x00, 1, 0});
    dev.reply({0x00, 0xC0, 0, 0});
    EXPECT_EQ(partition::getLimitedHidePartSize(dev.handle, &size), -1);
    EXPECT_EQ(size, 0x5Au);
    EXPECT_THAT(lines(), ElementsAre("cmdGetLimitedHidePartSize hidden size 32768 above max address 24576\r\n"));
}

// The point is doubled and placed little-endian in CDB bytes 4 to 7. 0x12345678 is even, so
// halving it here loses nothing and the same number appears on the wire. 0x7FFFFFFF is the largest
// point accepted and doubles to 0xFFFFFFFE.
TEST_F(PartitionTest, HidePartitionPointsSendsTheDoubledPoint) {
    ASSERT_EQ(partition::hidePartitionPoints(dev.handle, 0x12345678u >> 1), 0);
    ASSERT_EQ(partition::hidePartitionPoints(dev.handle, 0x7FFFFFFFu), 0);
    const Sent& first = dev.sent()[0];
    EXPECT_EQ(first.sub(), 0x2D);
    EXPECT_TRUE(first.buffered);
    EXPECT_EQ(first.length, 0u);
    EXPECT_THAT(std::vector<uint8_t>(first.cdb + 4, first.cdb + 8), ElementsAre(0x78, 0x56, 0x34, 0x12));
    EXPECT_THAT(std::vector<uint8_t>(dev.sent()[1].cdb + 4, dev.sent()[1].cdb + 8),
                ElementsAre(0xFE, 0xFF, 0xFF, 0xFF));
    dev.reply({0}, 2);
    EXPECT_EQ(partition::hidePartitionPoints(dev.handle, 1), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_in ScsiStatus 2\r\n", "cmdHidePartitionPoints failed\r\n"));
}

// The virtual device keeps the table, flags, read-only mode and the hidden split.
class PartitionDeviceTest : public VirtualDeviceTest {};

TEST_F(PartitionDeviceTest, TableFlagsAndSplitOnTheVirtualDevice) {
    unsigned char table[16] = {}, count = 0, flags = 0;
    ASSERT_EQ(partition::getPartTbl(handle, table, &count), 0);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(partition::partInfo(handle, &flags), 0);
    EXPECT_EQ(flags, 0x03);

    // The table is stored as text with two hex digits per byte, so the first 18 characters are the
    // nine device bytes, the next two the count, and characters 20 to 23 the first entry. With one
    // entry written, everything from character 24 on has to stay the same.
    const std::string before = state("partition")["table"];
    const unsigned char entries[2] = {0x09, 0x08};
    ASSERT_EQ(partition::setPartTbl(handle, entries, 1), 0);
    ASSERT_EQ(partition::getPartTbl(handle, table, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(table[0], 0x09);
    EXPECT_EQ(table[1], 0x08);
    const std::string after = state("partition")["table"];
    EXPECT_EQ(after.substr(0, 18), before.substr(0, 18));  // device data kept
    EXPECT_EQ(after.substr(24), before.substr(24));        // entries past the count kept

    ASSERT_EQ(partition::updataTempReadOnly(handle, 1), 0);
    EXPECT_EQ(state("session")["tempReadOnly"], true);
    ASSERT_EQ(partition::updataTempReadOnly(handle, 0), 0);
    EXPECT_EQ(state("session")["tempReadOnly"], false);

    unsigned int hidden = 0, limited = 0;
    ASSERT_EQ(partition::getHidePartSize(handle, &hidden), 0);
    EXPECT_EQ(hidden, 24576u);
    // The device stores the doubled value, 32768, and the size query halves it back to 16384.
    ASSERT_EQ(partition::hidePartitionPoints(handle, 16384), 0);
    EXPECT_EQ(state("partition")["hiddenSplit"], 32768);
    ASSERT_EQ(partition::getHidePartSize(handle, &hidden), 0);
    EXPECT_EQ(hidden, 16384u);
    // The device's maximum address is 32768 after halving, so a split at 16384 leaves another
    // 16384. That also makes 32769 the first point the device refuses.
    ASSERT_EQ(partition::getLimitedHidePartSize(handle, &limited), 0);
    EXPECT_EQ(limited, 16384u);
    EXPECT_EQ(partition::hidePartitionPoints(handle, 32769), -4);  // beyond the hidden storage
    EXPECT_EQ(state("partition")["hiddenSplit"], 32768);
}

// These blocks go straight through transport::IO_out_d, because setPartTbl would refuse a count of
// 9 before sending it. IO_out_d reports failure as 0, the opposite of the partition commands,
// where 0 is success.
TEST_F(PartitionDeviceTest, FirmwareRefusesMalformedTables) {
    const std::string before = state("partition")["table"];
    std::vector<uint8_t> block(26, 0);
    block[9] = 9;
    EXPECT_EQ(transport::IO_out_d(handle, 26, transport::VendorCdb(protocol::Sub{0x03}), block.data()), 0);
    // Now the count is valid and the length is wrong, 25 bytes instead of 26, so this refusal can
    // only come from the length.
    block[9] = 2;
    EXPECT_EQ(transport::IO_out_d(handle, 25, transport::VendorCdb(protocol::Sub{0x03}), block.data()), 0);
    EXPECT_EQ(state("partition")["table"], before);
    EXPECT_THAT(lines(), ElementsAre("IO_out_d ScsiStatus 2\r\n", "IO_out_d ScsiStatus 2\r\n"));

    ASSERT_EQ(partition::setPartInfo(handle, 0x12, 0x34), 0);
    EXPECT_EQ(state("partition")["info"], emulator::Json::array({0x12, 0x34}));
}

}  // namespace
}  // namespace udisk::test
