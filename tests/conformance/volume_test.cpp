// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance of the volume flows on the virtual device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "conformance.h"

namespace {

// Runs the volume flows by path or drive letter and judges them by three things: the return code,
// the partition table read before and after, and volume.img in the device's directory. No image
// means that a refused or stopped flow wrote nothing to the volume. A flow that runs to its end is
// expected to give 0 or UDISK_E_FORMAT, depending on whether the format tools are found. The boot
// record is the first 512 bytes of the image; a missing or short file leaves zeros there, which
// fail the signature checks.
std::vector<unsigned char> bootRecord(const std::string& dir) {
    std::vector<unsigned char> record(512, 0);
    std::ifstream in(std::filesystem::path(dir) / "volume.img", std::ios::binary);
    in.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(record.size()));
    return record;
}

// Both tools must be readable in one of the four folders; PATH is not consulted, and a single
// missing tool gives false.
bool formatToolsPresent() {
#ifdef _WIN32
    return false;  // the virtual device's volume is formatted with the Linux tools only
#else
    for (const char* tool : {"mkfs.fat", "mkfs.ntfs"}) {
        bool found = false;
        for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
            found |= std::ifstream(std::string(folder) + tool).good();
        }
        if (!found) return false;
    }
    return true;
#endif
}

TEST(Conformance, CreateEncryptedPartitionLeavesTheTableAsItWasRead) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    unsigned char before[16] = {}, after[16] = {}, count = 0, countAfter = 0;
    ASSERT_EQ(cmdGetPartTbl(device.handle, before, &count), 0);
    // The flow gets the path and not this handle, so the test gives its own up first. Resetting
    // the field keeps the closed handle from being used again.
    CloseDevice(device.handle);
    device.handle = UDISK_INVALID_HANDLE;

    const std::string path = device.volumePath;
    const int result = cmdCreateEncryptedPartition(path.c_str(), UDISK_FS_FAT32, "CONFORM");
    // The checks below run after either result: a failed format must also leave the table as it
    // was and the boot record written.
    EXPECT_EQ(result, formatToolsPresent() ? 0 : UDISK_E_FORMAT);

    device.handle = OpenDevice(path.c_str());
    ASSERT_EQ(cmdGetPartTbl(device.handle, after, &countAfter), 0);
    EXPECT_EQ(countAfter, count);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
    // The volume got its boot record and one partition of type 7 from sector 128.
    const std::vector<unsigned char> record = bootRecord(device.dir);
    EXPECT_EQ(record[446 + 4], 0x07);
    // The first sector is little-endian at offset 8 of the entry, so 128 is stored as 80 00 00 00.
    // Shifts bind tighter than |, so each byte is moved into place before the four are joined.
    EXPECT_EQ(record[446 + 8] | record[446 + 9] << 8 | record[446 + 10] << 16 | record[446 + 11] << 24, 128);
    EXPECT_EQ(record[510], 0x55);
    EXPECT_EQ(record[511], 0xAA);
}

TEST(Conformance, VolumeFlowsRefuseBeforeTouchingAnything) {
    conformance::VirtualDevice device;
    const std::string path = device.volumePath;
    EXPECT_EQ(cmdCreateEncryptedPartition(path.c_str(), UDISK_FS_FAT, nullptr), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdCreateEncryptedPartition(nullptr, UDISK_FS_FAT, "X"), UDISK_E_HANDLE);
    EXPECT_EQ(cmdCreateEncryptedPartition("virtual:", UDISK_FS_FAT, "X"), UDISK_E_HANDLE);
    EXPECT_EQ(cmdFormatOrdinaryPartition('E', UDISK_FS_FAT, nullptr), UDISK_E_ARGUMENT);
#ifndef _WIN32
    // The default device has special partitions (flags 3): the ordinary flow refuses.
    ::setenv("UDISK_DRIVE_V", path.c_str(), 1);
    EXPECT_EQ(cmdFormatOrdinaryPartition('V', UDISK_FS_FAT, "X"), UDISK_E_NO_PARTITION);
    ::unsetenv("UDISK_DRIVE_V");
    ::unsetenv("UDISK_DRIVE_W");
    // With no variable to lead the letter W to a device, the flow ends with the handle error and
    // not the partition error that V gives.
    EXPECT_EQ(cmdFormatOrdinaryPartition('W', UDISK_FS_FAT, "X"), UDISK_E_HANDLE);
#endif
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(device.dir) / "volume.img"));
}

// A stop asked for before the flow: nothing is written and the flow says it
// was stopped; without arming, the same request changes nothing.
TEST(Conformance, AVolumeFlowStopsOnRequest) {
    conformance::VirtualDevice device;
    const std::string path = "virtual:" + device.dir;
    unsigned char before[16] = {}, after[16] = {}, count = 0;
    ASSERT_EQ(cmdGetPartTbl(device.handle, before, &count), 0);
    EXPECT_EQ(UdiskStopVolumeFlow(3), UDISK_E_ARGUMENT);
    EXPECT_EQ(UdiskStopVolumeFlow(-1), UDISK_E_ARGUMENT);
    // Arming has to come first, since a stop request counts only while armed. It is made before
    // the flow starts and must still be found by it.
    ASSERT_EQ(UdiskStopVolumeFlow(UDISK_STOP_ARM), UDISK_OK);
    ASSERT_EQ(UdiskStopVolumeFlow(UDISK_STOP_NOW), UDISK_OK);
    conformance::Traces traces;
    EXPECT_EQ(cmdCreateEncryptedPartition(path.c_str(), UDISK_FS_FAT, "STOP"), UDISK_E_CANCELLED);
    ASSERT_EQ(cmdGetPartTbl(device.handle, after, &count), 0);
    EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(device.dir) / "volume.img"));
    EXPECT_NE(std::find(traces.lines().begin(), traces.lines().end(), L"volume: stopping on request\r\n"),
              traces.lines().end());

    ASSERT_EQ(UdiskStopVolumeFlow(UDISK_STOP_OFF), UDISK_OK);
    EXPECT_EQ(UdiskStopVolumeFlow(UDISK_STOP_NOW), UDISK_OK);  // not armed: no effect
    // The stop request made after switching off returned UDISK_OK but left nothing pending, so
    // this flow runs to its usual end. The image is expected even when the format fails, because
    // the volume is written before it is formatted.
    EXPECT_EQ(cmdCreateEncryptedPartition(path.c_str(), UDISK_FS_FAT, "GO"), formatToolsPresent() ? 0 : UDISK_E_FORMAT);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(device.dir) / "volume.img"));
}

}  // namespace
