// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using protocol::Sub;
using transport::VendorCdb;

// Writes image chunks to the virtual device's CD-ROM and restore areas and compares the files it
// keeps for them. chunk() sends one block filled with a single value to a sector and returns the
// transfer's result, 1 when the device took it and 0 when it refused; file() then reads an area's
// image back. Sectors are 512 bytes, so a 64 KiB chunk covers 128 of them. Tests that need other
// area sizes or flags change the state before the first chunk.
class CdromAreaTest : public VirtualDeviceTest {
protected:
    std::vector<uint8_t> file(const std::string& name) {
        std::ifstream in(dir.file(name), std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    int chunk(Sub sub, uint32_t sector, uint8_t fill, uint32_t length = 65536) {
        std::vector<uint8_t> data(length, fill);
        return transport::IO_out_d(handle, length, VendorCdb(sub).value32(sector), data.data());
    }
};

TEST_F(CdromAreaTest, DefaultDeviceHasBothAreasAndTheCdromPartition) {
    EXPECT_EQ(state("cdrom")["sectors"], 2097152);
    EXPECT_EQ(state("cdrom")["restoreSectors"], 1048576);
    // Only the CD-ROM bit is checked; the other flags may have any value.
    EXPECT_EQ(state("partition")["flags"].get<int>() & 0x02, 0x02);
}

TEST_F(CdromAreaTest, ChunksLandAtTheirSectorInTheirAreasFile) {
    // Sector 256 is byte 131072, the third chunk of the file, although it is written first.
    ASSERT_EQ(chunk(Sub::WriteISOChunk, 256, 0xA1), 1);
    ASSERT_EQ(chunk(Sub::WriteRestoreISOChunk, 128, 0xB2), 1);
    // Written after a later sector: filling in the start must not cut off what already lies behind
    // it.
    ASSERT_EQ(chunk(Sub::WriteISOChunk, 0, 0xC3), 1);
    std::vector<uint8_t> cdrom(3 * 65536, 0xC3);
    std::fill(cdrom.begin() + 65536, cdrom.begin() + 2 * 65536, 0);  // never written: zeros
    std::fill(cdrom.begin() + 2 * 65536, cdrom.end(), 0xA1);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both 196608-byte vectors.
    EXPECT_TRUE(file("cdrom.img") == cdrom);
    std::vector<uint8_t> restore(2 * 65536, 0);
    std::fill(restore.begin() + 65536, restore.end(), 0xB2);
    EXPECT_TRUE(file("restore.img") == restore);
}

TEST_F(CdromAreaTest, ChunksThatDoNotFitTheAreaAreRefused) {
    // Chunks need not start at a multiple of 128 sectors: 872 + 128 is exactly 1000 and fits, 873
    // + 128 is 1001 and does not. In 32 bits 0xFFFFFFFF + 128 would wrap to 127 and seem to fit.
    setState("/cdrom/sectors", 1000);  // 7 whole chunks and a part
    setState("/cdrom/restoreSectors", 256);
    device().changed();
    struct Case {
        Sub sub;
        uint32_t sector;
        uint32_t length;
        bool accepted;
    } cases[] = {
        {Sub::WriteISOChunk, 872, 65536, true},          // its last sector is the area's last
        {Sub::WriteISOChunk, 873, 65536, false},         // one sector past the end
        {Sub::WriteISOChunk, 0xFFFFFFFF, 65536, false},  // the sector plus the chunk does not wrap around
        {Sub::WriteRestoreISOChunk, 128, 65536, true},
        {Sub::WriteRestoreISOChunk, 256, 65536, false},
        {Sub::WriteISOChunk, 0, 512, false},  // a chunk is 64 KiB
        {Sub::WriteRestoreISOChunk, 0, 131072, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sub-command 0x" << std::hex << static_cast<int>(c.sub) << std::dec << " at "
                                        << c.sector << ", " << c.length);
        EXPECT_EQ(chunk(c.sub, c.sector, 0x5A, c.length), c.accepted ? 1 : 0);
    }
    // The accepted chunk at 872 takes the file to the area's full size; the refused ones must not
    // make it longer.
    EXPECT_EQ(file("cdrom.img").size(), 1000u * 512);
    EXPECT_EQ(file("restore.img").size(), 256u * 512);
}

TEST_F(CdromAreaTest, WithoutTheCdromPartitionOnlyTheRestoreAreaTakesChunks) {
    setState("/partition/flags", 0x01);
    device().changed();
    uint8_t answer[4] = {};
    // Asks the device itself for its flags first, to show that the changed state is in force
    // before chunks are sent.
    ASSERT_EQ(transport::IO_in(4, handle, VendorCdb(Sub::PartInfo), answer), 1);
    EXPECT_EQ(answer[0], 0x01);
    EXPECT_EQ(chunk(Sub::WriteISOChunk, 0, 1), 0);
    EXPECT_EQ(chunk(Sub::WriteRestoreISOChunk, 0, 1), 1);
    // The refused chunk must not even leave an empty image file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("cdrom.img")));
}

}  // namespace
}  // namespace udisk::test
