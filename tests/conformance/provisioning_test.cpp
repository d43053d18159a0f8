// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance: descriptor provisioning and resets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conformance.h"

namespace {

TEST(ConformanceProvisioning, InvalidHandleIsRefusedByEveryExport) {
    conformance::Traces traces;
    const DeviceHandle bad = UDISK_INVALID_HANDLE;
    EXPECT_EQ(cmdSetPidVidSnVersionVendorProductdescriptor(bad, 1, 2, "SN"), UDISK_E_HANDLE);
    EXPECT_EQ(cmdSetVendorProductdescriptor(bad, "v", "p"), UDISK_E_HANDLE);
    EXPECT_EQ(cmdUSBReset(bad), UDISK_E_HANDLE);
    EXPECT_EQ(cmdChipReset(bad), UDISK_E_HANDLE);
    // The text arguments are valid here, so the refusals can come only from the handle, one line
    // for each of the four calls.
    EXPECT_EQ(traces.lines(), std::vector<std::wstring>(4, L"INVALID device HANDLE \r\n"));
}

// Seven calls are refused but only five leave a line: zero IDs and null pointers are traced, while
// texts that are too long are refused silently.
TEST(ConformanceProvisioning, LimitsAndChecks) {
    conformance::VirtualDevice device;
    conformance::Traces traces;
    EXPECT_EQ(cmdSetPidVidSnVersionVendorProductdescriptor(device.handle, 0, 2, "SN"), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSetPidVidSnVersionVendorProductdescriptor(device.handle, 1, 0, "SN"), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSetPidVidSnVersionVendorProductdescriptor(device.handle, 1, 2, nullptr), UDISK_E_ARGUMENT);
    // Ten characters are one too many, since the round trip below stores a serial number of nine.
    EXPECT_EQ(cmdSetPidVidSnVersionVendorProductdescriptor(device.handle, 1, 2, "0123456789"), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSetVendorProductdescriptor(device.handle, nullptr, "p"), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSetVendorProductdescriptor(device.handle, "v", nullptr), UDISK_E_ARGUMENT);
    // This vendor text has sixteen characters, the same as the whole size of the arrays the vendor
    // is read into.
    EXPECT_EQ(cmdSetVendorProductdescriptor(device.handle, "0123456789ABCDEF", "p"), UDISK_E_ARGUMENT);
    EXPECT_EQ(traces.lines(), (std::vector<std::wstring>{L"pid is NULL\r\n", L"vid is NULL\r\n", L"sn is NULL\r\n",
                                                         L"vendor is NULL\r\n", L"product is NULL\r\n"}));
    unsigned short vid = 0, pid = 0;
    unsigned char sn[9];
    ASSERT_EQ(cmdGetDevVidPidSn(device.handle, &vid, &pid, sn), UDISK_OK);
    // The serial number is still the virtual device's original one, so no refused call wrote part
    // of its data.
    EXPECT_EQ(std::memcmp(sn, "VUD000001", 9), 0);  // nothing was written
}

TEST(ConformanceProvisioning, RoundTripThroughTheIdentityQueries) {
    conformance::VirtualDevice device;
    const DeviceHandle h = device.handle;
    // The product ID comes before the vendor ID here, but cmdGetDevVidPidSn returns them the other
    // way round. Different values make a swap visible: 0x2222 must come back as pid and 0x1111 as
    // vid.
    ASSERT_EQ(cmdSetPidVidSnVersionVendorProductdescriptor(h, 0x2222, 0x1111, "ABCDEFGHI"), UDISK_OK);
    ASSERT_EQ(cmdSetVendorProductdescriptor(h, "Maker Ltd", "Secure Disk 8G"), UDISK_OK);
    unsigned short vid = 0, pid = 0;
    unsigned char sn[9];
    ASSERT_EQ(cmdGetDevVidPidSn(h, &vid, &pid, sn), UDISK_OK);
    EXPECT_EQ(vid, 0x1111);
    EXPECT_EQ(pid, 0x2222);
    EXPECT_EQ(std::memcmp(sn, "ABCDEFGHI", 9), 0);
    char vendor[16] = {}, product[16] = {};
    ASSERT_EQ(cmdGetDevVenderProduct(h, vendor, product), UDISK_OK);
    EXPECT_STREQ(vendor, "Maker Ltd");
    EXPECT_STREQ(product, "Secure Disk 8G");
    // The same handle is used after both resets, so neither may invalidate it.
    EXPECT_EQ(cmdUSBReset(h), UDISK_OK);
    EXPECT_EQ(cmdChipReset(h), UDISK_OK);
    ASSERT_EQ(cmdGetDevVidPidSn(h, &vid, &pid, sn), UDISK_OK);  // the resets keep the identity
    EXPECT_EQ(pid, 0x2222);
}

}  // namespace
