// SPDX-License-Identifier: Apache-2.0
// Real file systems on the virtual device's volume image, made by the volume
// flows with the Linux format service and checked by independent tools.
#include <gmock/gmock.h>

#include <fstream>

#include "emulator/volume.h"
#include "partition/volume.h"
#include "support/fixtures.h"
#include "transport/console.h"
#include "unit/platform/linux/volume_check.h"

namespace udisk::test {
namespace {

// Runs two volume flows, the encrypted one by path and the ordinary one by drive letter, against a
// virtual device in a temporary directory, then examines what they left in its image file. The
// helpers change or read the device's saved state through a link of their own, gone before the
// flow opens the device. A successful run is checked from the outside in: partition table, boot
// record, then the partition copied out to a file. The failing runs expect -9 and look at the
// restored table, the maker's complaint or the unformatted partition.
constexpr uint64_t kVolumeSectors = 131072;  // the default volume: 64 MiB

class VolumeFileSystemTest : public CoreTest {
protected:
    // A skip here keeps the test body from running, so a machine without the tools reports skipped
    // tests, not failures.
    void SetUp() override {
        const std::string missing = missingTools();
        if (!missing.empty()) GTEST_SKIP() << "missing tools: " << missing;
    }
    // Changes the state on disk, through a handle of its own.
    void edit(const TempDir& dir, const std::function<void(emulator::Json&)>& change) {
        // The link closes when this function returns, before the flow under test opens the device.
        // A failed ASSERT leaves only this helper; the calling test goes on.
        std::unique_ptr<platform::Link> link = platform::openVirtual(dir.path());
        ASSERT_TRUE(link);
        ASSERT_TRUE(dynamic_cast<platform::VirtualLink&>(*link).device().editAndSave(change));
    }
    emulator::Json saved(const TempDir& dir) {
        std::unique_ptr<platform::Link> link = platform::openVirtual(dir.path());
        // Returned by value, so the state outlives the link; a device that cannot be opened gives
        // an empty Json.
        return link ? dynamic_cast<platform::VirtualLink&>(*link).device().state() : emulator::Json();
    }
};

// One run of a flow: "create" selects the encrypted one, other text the ordinary one. A null
// version leaves out the VERSION check.
struct Made {
    const char* flow;
    int fileSystem;
    const char* label;
    const char* type;     // blkid TYPE
    const char* version;  // blkid VERSION (FAT only)
};

TEST_F(VolumeFileSystemTest, EachFileSystemIsMadeAndRecognised) {
    const Made cases[] = {
        {"create", partition::kFileSystemFat, "SECURE", "vfat", "FAT16"},
        {"create", partition::kFileSystemFat32, "SECURE 32", "vfat", "FAT32"},
        // The first pass formats FAT with the same label, so it must suit FAT too.
        {"create", partition::kFileSystemNtfs, "SECURE NT", "ntfs", nullptr},
        {"ordinary", partition::kFileSystemFat32, "PLAIN", "vfat", "FAT32"},
        {"ordinary", partition::kFileSystemNtfs, "Plain data, ü é", "ntfs", nullptr},
    };
    for (const Made& c : cases) {
        SCOPED_TRACE(std::string(c.flow) + " " + partition::fileSystemName(c.fileSystem));
        // A new directory is a new device, so no case can pass on the table or file system of the
        // one before.
        TempDir dir;
        const std::string path = "virtual:" + dir.path();
        // The clock is the source of the disk signature: both signature checks below expect its
        // low 32 bits, which differ between file systems.
        os.now = 0x5EED0000u + static_cast<uint64_t>(c.fileSystem);
        int result;
        if (std::string(c.flow) == "create") {
            result = partition::createEncryptedPartition(path.c_str(), c.fileSystem, c.label);
        } else {
            edit(dir, [](emulator::Json& s) { s["partition"]["flags"] = 0; });
            // This flow takes a drive letter, not a path, so the letter must lead to the device
            // first.
            os.drives['F'] = path;
            result = partition::formatOrdinaryPartition('F', c.fileSystem, c.label);
        }
        ASSERT_EQ(result, 0) << os.err;

        const std::string image = dir.file(emulator::volume::kImage);
        Dump dump;
        ASSERT_TRUE(sfdiskDump(image, dump));
        EXPECT_EQ(dump.label, "dos");
        EXPECT_EQ(dump.labelId, static_cast<uint32_t>(os.now));
        ASSERT_EQ(dump.partitions.size(), 1u);
        const Dump::Partition& p = dump.partitions.begin()->second;
        EXPECT_EQ(dump.partitions.begin()->first, 1);
        EXPECT_EQ(p.start, 128u);
        EXPECT_EQ(p.type, "7");
        // With the size checked next, the partition ends at 128 + 128520 = 128648, which leaves
        // 2424 of the 131072 sectors unused.
        EXPECT_LE(p.start + p.size, kVolumeSectors);
        // The 255 x 63 geometry of 64 MiB is 8 cylinders.
        EXPECT_EQ(p.size, 8u * 255 * 63);

        std::ifstream in(image, std::ios::binary);
        uint8_t record[512];
        in.read(reinterpret_cast<char*>(record), sizeof record);
        // The signature is little-endian. The top byte is widened to unsigned first, since
        // shifting it by 24 as an int could reach the sign bit.
        EXPECT_EQ(record[440] | record[441] << 8 | record[442] << 16 | uint32_t{record[443]} << 24,
                  static_cast<uint32_t>(os.now));
        EXPECT_EQ(std::vector<uint8_t>(record, record + 440),
                  std::vector<uint8_t>(partition::kBootCode, partition::kBootCode + 440));

        const std::string part = dir.file("partition.img");
        // The tools expect a file system at offset 0, so the partition is copied out: 128 * 512 =
        // byte 65536 onwards, 65802240 bytes long.
        ASSERT_TRUE(extract(image, p.start * 512, p.size * 512, part));
        std::map<std::string, std::string> seen = blkid(part);
        EXPECT_EQ(seen["TYPE"], c.type);
        EXPECT_EQ(seen["LABEL"], c.label);
        if (c.version) {
            EXPECT_EQ(seen["VERSION"], c.version);
        }
        // The std::string makes this a comparison of text, not of pointers; both FAT variants
        // share one checker.
        EXPECT_EQ(checkFileSystem(part, c.type == std::string("ntfs") ? "ntfs" : "fat", c.label), "");
    }
}

// The maker's refusal is the format's failure report.
TEST_F(VolumeFileSystemTest, AFailedMkfsIsAFailedFormatWithTheTableRestored) {
    TempDir dir;
    const std::string path = "virtual:" + dir.path();
    std::string before;
    // Read from the saved state before the flow runs, to compare with the saved state after the
    // failure.
    before = saved(dir)["partition"].value("table", "");
    // mkfs.fat refuses this label, so the first pass fails.
    EXPECT_EQ(partition::createEncryptedPartition(path.c_str(), partition::kFileSystemFat32, "BAD.LABEL"), -9);
    EXPECT_THAT(os.err, ::testing::HasSubstr("mkfs.fat"));
    std::string after;
    after = saved(dir)["partition"].value("table", "");
    EXPECT_EQ(after, before);
}

std::string g_complaints;
int UDISK_CALL collect(int event, const char*, const wchar_t* text, char*, int) {
    if (event == UDISK_CONSOLE_ERR) g_complaints += unicode::wideToUtf8(text);
    return 0;
}

// With a console receiver the maker's complaints go to it, not to standard error.
TEST_F(VolumeFileSystemTest, TheMakersComplaintsGoToAConsoleReceiver) {
    TempDir dir;
    const std::string path = "virtual:" + dir.path();
    g_complaints.clear();
    console::setReceiver(collect);
    const int result = partition::createEncryptedPartition(path.c_str(), partition::kFileSystemFat32, "BAD.LABEL");
    // Taken off right after the call, before the results are checked, so the receiver hears only
    // this one run.
    console::setReceiver(nullptr);
    EXPECT_EQ(result, -9);
    EXPECT_THAT(g_complaints, ::testing::HasSubstr("mkfs.fat"));
    EXPECT_EQ(os.err, "");
    EXPECT_EQ(os.out, "");
}

TEST_F(VolumeFileSystemTest, AFormatFaultIsAFailedFormat) {
    TempDir dir;
    const std::string path = "virtual:" + dir.path();
    edit(dir, [](emulator::Json& s) { s["faults"] = emulator::Json::array({{{"disk", "format"}}}); });
    EXPECT_EQ(partition::createEncryptedPartition(path.c_str(), partition::kFileSystemFat32, "X"), -9);
    EXPECT_FALSE(std::filesystem::exists(dir.file("volume.format.tmp")));
    // No file system was made: the partition is as the layout left it.
    EXPECT_EQ(blkid(dir.file(emulator::volume::kImage))["PTTYPE"], "dos");
    std::vector<uint8_t> sector(512);
    // Byte 65536 is the partition's first sector, where a finished FAT or NTFS would have its boot
    // sector.
    std::ifstream(dir.file(emulator::volume::kImage), std::ios::binary)
        .seekg(128 * 512)
        .read(reinterpret_cast<char*>(sector.data()), 512);
    EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
}

}  // namespace
}  // namespace udisk::test
