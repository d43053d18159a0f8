// SPDX-License-Identifier: Apache-2.0
// The partition table a layout puts into the boot record.
#include <gmock/gmock.h>

#include <cstring>

#include "platform/mbr_table.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks how a partition layout is encoded into a 512-byte boot record and decoded from it.
// Records are filled with a pattern before encoding, so the tests see which bytes were written,
// which were cleared and which were left alone. Accepted layouts are compared byte by byte and
// then decoded again; refused ones must leave the whole record as it was.
std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Tests think in sectors, but the layout holds bytes, so both values are multiplied by the sector
// size. The products are 64-bit: 1 << 32 sectors of 512 bytes still fit.
platform::PartitionLayout layout(uint64_t startSector, uint64_t sectors, uint32_t bytesPerSector = 512) {
    platform::PartitionLayout l;
    l.signature = 0xA1B2C3D4;
    l.startingOffset = startSector * bytesPerSector;
    l.length = sectors * bytesPerSector;
    l.type = 0x07;
    return l;
}

TEST(MbrTable, OneEntryWithCylinderAddressesSignatureAndMark) {
    // The third case, traced: its last sector is 128 + 290000 - 1 = 290127. With 16 * 63 = 1008
    // sectors a cylinder that is cylinder 287, head 13, sector 13. 287 is 0x11F, so 0x1F is the
    // cylinder byte and the remaining bit makes the sector byte 0x40 + 13 = 0x4D.
    struct Case {
        platform::DiskGeometry geometry;
        uint64_t start, sectors;
        std::vector<uint8_t> entry;
    } cases[] = {
        // 255 x 63: sector 128 is head 2, sector 3; the last sector 128647 is cylinder 8, head 2, sector 2.
        {{8, 255, 63, 512},
         128,
         128520,
         {0x00, 0x02, 0x03, 0x00, 0x07, 0x02, 0x02, 0x08, 0x80, 0x00, 0x00, 0x00, 0x08, 0xF6, 0x01, 0x00}},
        // Beyond cylinder 1023 the end is 1023/254/63; cylinder bits 8-9 go into the sector byte.
        {{2000, 255, 63, 512},
         128,
         2000ull * 16065 - 128,
         {0x00, 0x02, 0x03, 0x00, 0x07, 0xFE, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x50, 0x43, 0xEA, 0x01}},
        {{300, 16, 63, 512},
         128,
         290000,
         {0x00, 0x02, 0x03, 0x00, 0x07, 0x0D, 0x4D, 0x1F, 0x80, 0x00, 0x00, 0x00, 0xD0, 0x6C, 0x04, 0x00}},
        // 4096-byte sectors count in sectors of their own.
        {{10, 255, 63, 4096},
         128,
         160000,
         {0x00, 0x02, 0x03, 0x00, 0x07, 0xF6, 0x2D, 0x09, 0x80, 0x00, 0x00, 0x00, 0x00, 0x71, 0x02, 0x00}},
    };
    for (const Case& c : cases) {
        uint8_t record[512];
        std::memset(record, 0xEE, sizeof record);
        ASSERT_TRUE(platform::mbr::encode(layout(c.start, c.sectors, c.geometry.bytesPerSector), c.geometry, record));
        EXPECT_THAT(bytes(record, 440), ElementsAreArray(std::vector<uint8_t>(440, 0xEE)));  // the code stays
        EXPECT_THAT(bytes(record + 440, 6), ElementsAre(0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0x00));
        EXPECT_THAT(bytes(record + 446, 16), ElementsAreArray(c.entry));
        // The other three entries, 3 * 16 bytes, are cleared, not left with the pattern.
        EXPECT_EQ(bytes(record + 462, 48), std::vector<uint8_t>(48, 0));
        EXPECT_THAT(bytes(record + 510, 2), ElementsAre(0x55, 0xAA));

        const auto entries = platform::mbr::decode(record);
        EXPECT_EQ(entries[0].type, 0x07);
        EXPECT_EQ(entries[0].start, c.start);
        EXPECT_EQ(entries[0].sectors, c.sectors);
        EXPECT_EQ(entries[1].type, 0);
    }
}

TEST(MbrTable, LayoutsThatNoEntryHoldsLeaveTheRecordAlone) {
    const platform::DiskGeometry geometry{8, 255, 63, 512};
    platform::PartitionLayout cases[] = {layout(128, 1000), layout(128, 0), layout(128, 1ull << 32),
                                         layout(1ull << 32, 8)};
    // Now 512100 bytes, which is 1000 sectors and 100 bytes over. The other cases are an empty
    // partition and a length and a start of 2^32 sectors, one more than a 32-bit field holds.
    cases[0].length += 100;  // not whole sectors
    for (const platform::PartitionLayout& l : cases) {
        uint8_t record[512];
        std::memset(record, 0x5A, sizeof record);
        EXPECT_FALSE(platform::mbr::encode(l, geometry, record));
        EXPECT_EQ(bytes(record, 512), std::vector<uint8_t>(512, 0x5A));
    }
    uint8_t unmarked[512] = {};
    // The type byte of the first entry, set so that only the absent mark can make decode() report
    // type 0.
    unmarked[446 + 4] = 0x07;
    EXPECT_EQ(platform::mbr::decode(unmarked)[0].type, 0);  // no 0x55 0xAA: no table
}

}  // namespace
}  // namespace udisk::test
