// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance: only the public header and the built library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conformance.h"

namespace {

TEST(Conformance, InvalidHandleIsRefusedByEveryIdentityQuery) {
    conformance::Traces traces;
    unsigned char buffer[16];
    unsigned short vid, pid;
    char vendor[15], product[15];
    const DeviceHandle bad = UDISK_INVALID_HANDLE;
    EXPECT_EQ(cmdGetTotalSectorCnt(bad), UDISK_E_HANDLE);
    EXPECT_EQ(cmdGetChipid(bad, buffer), UDISK_E_HANDLE);
    EXPECT_EQ(cmdGetFirmwareVersion(bad, buffer), UDISK_E_HANDLE);
    EXPECT_EQ(cmdGetDevVidPidSn(bad, &vid, &pid, buffer), UDISK_E_HANDLE);
    EXPECT_EQ(cmdGetDevVenderProduct(bad, vendor, product), UDISK_E_HANDLE);
    EXPECT_EQ(cmdIsQueltDev(bad), UDISK_E_HANDLE);
    // This query has no handle check that answers UDISK_E_HANDLE; the failure comes back as a
    // transfer error with the export's own line.
    EXPECT_EQ(cmdGetLunIdx(bad), UDISK_E_TRANSFER);
    EXPECT_EQ(CloseDevice(bad), UDISK_E_HANDLE);
    // Six handle refusals and the LUN line make seven; CloseDevice refuses the handle without
    // tracing. The assertion also guards the indexes 0 and 6 below.
    ASSERT_EQ(traces.lines().size(), 7u);
    EXPECT_EQ(traces.lines()[0], L"INVALID device HANDLE \r\n");
    EXPECT_EQ(traces.lines()[6], L"cmdGetLunIdx failed\r\n");
}

TEST(Conformance, IdentityOfTheVirtualDevice) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    EXPECT_EQ(cmdGetTotalSectorCnt(device.handle), 7864320);
    EXPECT_EQ(cmdGetLunIdx(device.handle), 1);
    EXPECT_EQ(cmdIsQueltDev(device.handle), UDISK_OK);
    unsigned short vid = 0, pid = 0;
    unsigned char sn[9];
    ASSERT_EQ(cmdGetDevVidPidSn(device.handle, &vid, &pid, sn), UDISK_OK);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);
    // The serial number is nine bytes with no terminator, so it is compared by length and not as a
    // string.
    EXPECT_EQ(std::memcmp(sn, "VUD000001", 9), 0);
    // Zeroed arrays give EXPECT_STREQ a terminator even if a call fills in nothing but the
    // characters of the text.
    char vendor[16] = {}, product[16] = {};
    ASSERT_EQ(cmdGetDevVenderProduct(device.handle, vendor, product), UDISK_OK);
    EXPECT_STREQ(vendor, "UDiskApi");
    EXPECT_STREQ(product, "Virtual UDisk");
    unsigned char chip[8], version[8];
    EXPECT_EQ(cmdGetChipid(device.handle, chip), UDISK_OK);
    EXPECT_EQ(cmdGetFirmwareVersion(device.handle, version), UDISK_OK);
    EXPECT_EQ(cmdGetFirmwareVersion(device.handle, nullptr), UDISK_E_ARGUMENT);
}

// Sector counts and LUN indexes of 2^31 and more do not fit the positive
// results: those queries give -1, the 64-bit count gives every sector count.
TEST(Conformance, LargeSectorCountsAndLunIndexes) {
    // The rows sit on both sides of the limit: 0x7FFFFFFF is the largest positive int and is
    // returned as it is, while 0x80000000 is the first value answered with -1.
    const struct {
        uint32_t value;
        int result;
    } cases[] = {{7864320, 7864320}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000, -1},
                 {3000000000u, -1},  {0xFFFFFFFE, -1},         {0xFFFFFFFF, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string value = std::to_string(c.value);
        // One number is put in both identity fields, so a single expected result serves the sector
        // count and the LUN index.
        conformance::VirtualDevice device(0.0,
                                          "\"identity\": {\"sectors\": " + value + ", \"lunIndex\": " + value + "}");
        ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
        conformance::Traces traces;
        EXPECT_EQ(cmdGetTotalSectorCnt(device.handle), c.result);
        EXPECT_EQ(cmdGetLunIdx(device.handle), c.result);
        uint64_t count = 0;
        EXPECT_EQ(UdiskGetTotalSectorCount64(device.handle, &count), UDISK_OK);
        EXPECT_EQ(count, c.value);
        // Both narrow queries leave a line when the value does not fit. The 64-bit query succeeds
        // and leaves none, so there are two lines and not three.
        if (c.result < 0) {
            ASSERT_EQ(traces.lines().size(), 2u);
            EXPECT_EQ(traces.lines()[0], L"cmdGetTotalSectorCnt sector count above 2^31-1\r\n");
            EXPECT_EQ(traces.lines()[1], L"cmdGetLunIdx LUN index above 2^31-1\r\n");
        } else {
            EXPECT_TRUE(traces.lines().empty());
        }
    }
    // The 9 is a marker: a refused query must leave the caller's variable untouched, which the
    // last line of the test checks.
    uint64_t count = 9;
    EXPECT_EQ(UdiskGetTotalSectorCount64(UDISK_INVALID_HANDLE, &count), UDISK_E_HANDLE);
    conformance::VirtualDevice device;
    EXPECT_EQ(UdiskGetTotalSectorCount64(device.handle, nullptr), UDISK_E_ARGUMENT);
    EXPECT_EQ(count, 9u);
}

TEST(Conformance, TraceLinesReachTheInstalledSink) {
    conformance::VirtualDevice device;
    conformance::Traces traces;
    EXPECT_EQ(cmdGetChipid(device.handle, nullptr), UDISK_E_ARGUMENT);
    ASSERT_EQ(traces.lines().size(), 1u);
    EXPECT_EQ(traces.lines()[0], L"id buffer is NULL\r\n");
}

TEST(Conformance, CloseTwice) {
    conformance::VirtualDevice device;
    EXPECT_EQ(CloseDevice(device.handle), UDISK_OK);
    // The second close is refused with the handle code, but a query on the same closed handle
    // fails as a transfer, because its value is not UDISK_INVALID_HANDLE.
    EXPECT_EQ(CloseDevice(device.handle), UDISK_E_HANDLE);
    unsigned char chip[8];
    EXPECT_EQ(cmdGetChipid(device.handle, chip), UDISK_E_TRANSFER);  // closed: refused, no crash
    // The handle is closed already, so the device object must not be left holding its old value.
    device.handle = UDISK_INVALID_HANDLE;
}

TEST(Conformance, BadPathGivesTheInvalidHandle) {
    EXPECT_EQ(OpenDevice("/nonexistent/udisk/sg7"), UDISK_INVALID_HANDLE);
    // A null path is answered like a path that cannot be opened, with the invalid handle.
    EXPECT_EQ(OpenDevice(nullptr), UDISK_INVALID_HANDLE);
}

}  // namespace
