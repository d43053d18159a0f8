// SPDX-License-Identifier: Apache-2.0
// What the virtual device leaves in a data phase it answers: the answer,
// zeros wherever the answer does not reach, nothing of what the buffer held
// before; and spare records of writes of any size.
#include <gmock/gmock.h>

#include "hidden/hidden_io.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using protocol::Sub;
using transport::VendorCdb;

class DataPhaseTest : public VirtualDeviceTest {
protected:
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        setState("/session/hiddenAccess", "readwrite");
    }
};

TEST_F(DataPhaseTest, AnswersReplaceWhatTheBufferHeld) {
    std::vector<uint8_t> written(512, 0x5A);
    ASSERT_EQ(hidden::hiddenPartWr(handle, 0, written.data(), 512), 0);  // device sectors 0 and 1: sector 0 written
    struct Case {
        const char* what;
        VendorCdb cdb;
        uint32_t length;
        std::vector<uint8_t> expected;
    };
    std::vector<uint8_t> sectorAndZeros(1024, 0);
    std::fill(sectorAndZeros.begin(), sectorAndZeros.begin() + 512, 0x5A);
    const Case cases[] = {
        {"value query in a longer phase", VendorCdb(Sub::GetTotalSectorCnt), 8, {0x00, 0x00, 0x78, 0x00, 0, 0, 0, 0}},
        {"LUN index", VendorCdb(Sub::GetLunIdx), 4, {1, 0, 0, 0}},
        {"size query in a longer phase", VendorCdb(Sub::HiddenPart), 8, {0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0}},
        {"a written sector, then one past the end of the image file",
         VendorCdb(Sub::HiddenPart).value16(protocol::kHiddenRead), 1024, sectorAndZeros},
        {"sectors of a file never written", VendorCdb(Sub::LimitedHiddenPartRead), 512, std::vector<uint8_t>(512, 0)},
        {"spare records: written, then erased",
         VendorCdb(Sub::HiddenPartRdOOB).value16(protocol::kHiddenRead),
         32,
         {0,    0,    0,    0,    1,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"a refused read answers nothing",
         VendorCdb(Sub::HiddenPart).value16(protocol::kHiddenRead).value32(0xFFFFFF00), 512,
         std::vector<uint8_t>(512, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer(c.length, 0xEE);
        transport::IO_in_d(handle, c.length, c.cdb, buffer.data());
        EXPECT_EQ(buffer, c.expected);
    }
}

// Spare records are updated in batches: a write across batch boundaries
// leaves every sector's record right.
TEST_F(DataPhaseTest, SpareRecordsOfALargeWrite) {
    constexpr uint32_t kFirst = 3000;              // device sector
    constexpr uint32_t kSectors = 2 * 4096 + 100;  // more than two batches
    std::vector<uint8_t> data(size_t{kSectors} * 512, 0x11);
    ASSERT_EQ(hidden::hiddenPartWr(handle, kFirst / 2, data.data(), static_cast<uint32_t>(data.size())), 0);
    // Written again in part: those records count two writes.
    ASSERT_EQ(hidden::hiddenPartWr(handle, (kFirst + 4096) / 2, data.data(), 4 * 512), 0);
    std::vector<uint8_t> spare(size_t{kSectors + 2} * 16);
    ASSERT_EQ(hidden::hiddenPartRdOob(handle, (kFirst - 2) / 2, spare.data(), static_cast<uint32_t>(spare.size())), 0);
    for (uint32_t i = 0; i < kSectors + 2; ++i) {
        const uint8_t* record = spare.data() + size_t{i} * 16;
        const uint32_t sector = kFirst - 2 + i;
        const uint32_t address = protocol::readLe<uint32_t>(record), writes = protocol::readLe<uint32_t>(record + 4);
        if (i < 2) {
            ASSERT_EQ(writes, 0xFFFFFFFFu) << sector;  // never written: erased
            continue;
        }
        ASSERT_EQ(address, sector);
        const bool again = sector >= kFirst + 4096 && sector < kFirst + 4096 + 4;
        ASSERT_EQ(writes, again ? 2u : 1u) << sector;
    }
}

}  // namespace
}  // namespace udisk::test
