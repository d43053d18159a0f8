// SPDX-License-Identifier: Apache-2.0
// The volume flows through the Linux block path against a real kernel block
// device: a loop device over an image file, made and removed here. The
// vendor commands are answered by the virtual device's firmware behind the
// link's ioctl; every other request (the exclusive open, BLKRRPART, BLKPG,
// the geometry, the writes, mkfs) reaches the kernel.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "partition/volume.h"
#include "platform/linux/block.h"
#include "platform/linux/sg_link.h"
#include "support/fixtures.h"
#include "unit/platform/linux/volume_check.h"

namespace udisk::test {
namespace {

// Attaches a sparse image in a temporary directory to a loop device and runs the volume flows on
// that node. The fixture's opener joins two halves: SCSI commands go to a virtual device held in
// memory, while other ioctls act on the real node. Results are therefore checked on both sides, in
// the kernel's partitions and the disk's bytes as well as in the firmware's state. Tests are
// skipped where root, loop devices or the tools are lacking, and teardown releases mounts and
// descriptors before it detaches the device.
constexpr uint64_t kImageBytes = 64ull << 20;

// losetup ends the node's name with a newline, which would spoil both the path comparison in the
// opener and later commands.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class LoopVolumeTest : public CoreTest {
protected:
    // The checks that can skip come before anything is created. TearDown runs even after a skip or
    // a failure here, so loop stays empty until a device is attached.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
        const std::string missing = missingTools();
        if (!missing.empty()) GTEST_SKIP() << "missing tools: " << missing;
        image = disk.file("disk.img");
        const int fd = ::open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extending the file makes it read as zeros without writing them, so the disk starts with
        // no partition table.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kImageBytes)), 0);
        ::close(fd);
        // The partition scan lets the kernel make nodes for the partitions, which firstPartition()
        // relies on.
        const ToolRun attach = runTool("losetup --find --show --partscan " + shellQuoted(image));
        if (attach.status != 0) GTEST_SKIP() << "loop devices not permitted here: " << attach.output;
        loop = trimmed(attach.output);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;

        std::unique_ptr<platform::Link> link = platform::openVirtual(state.path());
        ASSERT_TRUE(link);
        // The fixture takes over the link, so one virtual device answers, and keeps its state, for
        // the whole test.
        firmware.reset(dynamic_cast<platform::VirtualLink*>(link.release()));
        // Every open of the loop node is the Linux link on the real node, with
        // its SCSI pass-through answered by the firmware.
        os.opener = [this](const char* path) -> std::unique_ptr<platform::Link> {
            // This compares text with the loop member as it is at the time of the call, so a test
            // that attaches another device only has to assign loop.
            if (path != loop) return platform::systemServices().open(path);
            return platform::linux_sg::openNode(path, [this](int fd, unsigned long request, void* argument) {
                if (request != SG_IO) return ::ioctl(fd, request, argument);
                return answer(*static_cast<sg_io_hdr_t*>(argument));
            });
        };
    }
    // Mounts and open descriptors keep the device in use, so they go before the detach. The opener
    // captures this fixture and must not outlive it.
    void TearDown() override {
        for (const std::string& mount : mounts) runTool("umount " + shellQuoted(mount));
        for (int fd : held) ::close(fd);
        if (!loop.empty()) runTool("losetup --detach " + shellQuoted(loop));
        os.opener = nullptr;
    }

    // Stands in for the SG_IO ioctl: it turns the header into a request, lets the firmware execute
    // it and keeps the ioctl convention of 0, or -1 with errno. The request points at the caller's
    // own buffer, so data read from the firmware lands there without a copy back.
    int answer(sg_io_hdr_t& header) {
        platform::ScsiRequest request;
        // Bounded by the smaller of the two sizes, so a longer command cannot run past the
        // request's field.
        std::memcpy(request.cdb, header.cmdp, std::min<size_t>(header.cmd_len, sizeof request.cdb));
        request.direction =
            header.dxfer_direction == SG_DXFER_TO_DEV ? protocol::Direction::ToDevice : protocol::Direction::ToHost;
        request.data = static_cast<uint8_t*>(header.dxferp);
        request.length = header.dxfer_len;
        // Only a command the firmware could not execute fails the ioctl. A SCSI error still
        // returns 0 and is reported in header.status.
        if (!firmware->execute(request)) {
            errno = EIO;
            return -1;
        }
        header.status = request.scsiStatus;
        header.host_status = 0;
        header.driver_status = 0;
        return 0;
    }

    // Read from the live device in memory, not from its saved file.
    std::string table() { return firmware->device().state()["partition"].value("table", ""); }
    std::string firstPartition() {
        struct stat st;
        if (::stat(loop.c_str(), &st) != 0) return {};
        // st_rdev is the number of the device the node stands for; st_dev would be that of the
        // file system holding the node. The kernel is asked anew each time, so the answer follows
        // a re-read of the table.
        for (const auto& p : platform::linux_block::partitions(st.st_rdev)) {
            if (p.number == 1) return p.node;
        }
        return {};
    }
    std::vector<uint8_t> bootRecord() {
        std::vector<uint8_t> record(512);
        // Opened without O_EXCL, so the record can be read while a test keeps the partition busy.
        const int fd = ::open(loop.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, record.data(), record.size(), 0), 512);
        ::close(fd);
        return record;
    }
    // Checks the disk and its first partition with the independent tools.
    void expectFileSystem(const std::string& type, const std::string& label) {
        Dump dump;
        ASSERT_TRUE(sfdiskDump(loop, dump));
        EXPECT_EQ(dump.label, "dos");
        EXPECT_EQ(dump.labelId, static_cast<uint32_t>(os.now));
        ASSERT_EQ(dump.partitions.size(), 1u);
        const Dump::Partition& p = dump.partitions.begin()->second;
        EXPECT_EQ(p.start, 128u);
        EXPECT_EQ(p.type, "7");
        EXPECT_LE((p.start + p.size) * 512, kImageBytes);
        // Using the kernel's node, not a copy cut from the image, also proves that the kernel took
        // up the new table.
        const std::string node = firstPartition();
        ASSERT_FALSE(node.empty()) << "the kernel has no first partition of " << loop;
        std::map<std::string, std::string> seen = blkid(node);
        EXPECT_EQ(seen["TYPE"], type);
        EXPECT_EQ(seen["LABEL"], label);
        EXPECT_EQ(checkFileSystem(node, type == "ntfs" ? "ntfs" : "fat", label), "");
    }

    // disk holds the image and the mount point, state the virtual device's files.
    TempDir disk, state;
    std::string image, loop;
    std::unique_ptr<platform::VirtualLink> firmware;
    // What a test leaves for TearDown to release: mount points here, descriptors in held.
    std::vector<std::string> mounts;
    std::vector<int> held;
};

TEST_F(LoopVolumeTest, CreateEncryptedPartitionMakesEachFileSystem) {
    const std::string original = table();
    const struct {
        int fileSystem;
        const char* type;
        const char* label;
    } cases[] = {{partition::kFileSystemFat32, "vfat", "LOOP32"},
                 {partition::kFileSystemNtfs, "ntfs", "LOOP NTFS"},
                 {partition::kFileSystemFat, "vfat", "LOOP16"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(partition::fileSystemName(c.fileSystem));
        // The cases share one disk, so a new signature each time shows that the table was written
        // again and is not left from the case before.
        os.now += 1;
        os.err.clear();
        ASSERT_EQ(partition::createEncryptedPartition(loop.c_str(), c.fileSystem, c.label), 0) << os.err;
        // A successful run, too, must leave the firmware's stored table as it was at the start.
        EXPECT_EQ(table(), original);
        expectFileSystem(c.type, c.label);
    }
}

TEST_F(LoopVolumeTest, FormatOrdinaryPartitionFindsTheDiskThroughTheEnvironment) {
    firmware->device().edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    ::setenv("UDISK_DRIVE_L", loop.c_str(), 1);
    // The lower-case letter must find the variable with the upper-case one; os.drives has no entry
    // here. The variable is removed before the ASSERT, so a failure cannot leave it to other
    // tests.
    const int result = partition::formatOrdinaryPartition('l', partition::kFileSystemFat32, "ORDINARY");
    ::unsetenv("UDISK_DRIVE_L");
    ASSERT_EQ(result, 0) << os.err;
    expectFileSystem("vfat", "ORDINARY");
}

// A disk in use is neither locked nor changed, and nobody's file system is unmounted.
TEST_F(LoopVolumeTest, ADiskInUseIsLeftAlone) {
    firmware->device().edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    os.drives['L'] = loop;
    // An ordinary format comes first to give the kernel a partition node that the cases can
    // occupy.
    ASSERT_EQ(partition::formatOrdinaryPartition('L', partition::kFileSystemFat, "FIRST"), 0) << os.err;
    const std::string node = firstPartition();
    ASSERT_FALSE(node.empty());
    firmware->device().edit([](emulator::Json& s) { s["partition"]["flags"] = 3; });

    struct Case {
        const char* name;
        // Makes the partition busy and returns false where the system does not allow it, which
        // skips the case.
        std::function<bool()> occupy;
    } cases[] = {
        {"a partition held open exclusively",
         [&] {
             // On a block device O_EXCL without O_CREAT claims it exclusively; the claim lasts
             // until the descriptor in held is closed.
             const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
             if (fd >= 0) held.push_back(fd);
             return fd >= 0;
         }},
        {"a partition mounted",
         [&] {
             const std::string at = disk.file("mnt");
             ::mkdir(at.c_str(), 0700);
             if (runTool("mkfs.ext4 -q -F " + shellQuoted(node)).status != 0) return false;
             if (runTool("mount -t ext4 " + shellQuoted(node) + " " + shellQuoted(at)).status != 0) return false;
             // Recorded only after the mount succeeded, so TearDown unmounts nothing that was not
             // mounted.
             mounts.push_back(at);
             return true;
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous case's exclusive claim, which would stop the next one from formatting
        // and mounting the node.
        for (int fd : held) ::close(fd);
        held.clear();
        if (!c.occupy()) {
            std::cout << "[ SKIPPED ] " << c.name << ": not possible here\n";
            continue;
        }
        const std::vector<uint8_t> before = bootRecord();
        const std::string tableBefore = table();
        traces.clear();
        EXPECT_EQ(partition::createEncryptedPartition(loop.c_str(), partition::kFileSystemFat32, "BUSY"), -8);
        // The refusal and who holds the volume, as the system tells.
        EXPECT_THAT(lines(), ::testing::Contains(
                                 ::testing::StartsWith("volume layout: locking the volume failed with error 16: ")));
        // Mounts stay until TearDown and decide which text is expected, so the mounted case has to
        // come last. The first text names the test program itself, so renaming udisk_tests changes
        // it.
        const std::string holder = mounts.empty()
                                       ? node + " is open in process " + std::to_string(::getpid()) + " (udisk_tests)"
                                       : node + " is mounted on " + mounts.back();
        EXPECT_THAT(lines(), ::testing::Contains("volume layout: the volume is in use: " + holder + "\r\n"));
        EXPECT_EQ(partition::formatOrdinaryPartition('M', partition::kFileSystemFat32, "BUSY"), -2);  // unmapped
        EXPECT_EQ(bootRecord(), before);
        EXPECT_EQ(table(), tableBefore);
        if (!mounts.empty()) {
            EXPECT_EQ(runTool("findmnt --source " + shellQuoted(node)).status, 0) << "still mounted";
        }
    }
}

// A loop device without partition scanning takes the boot record but the
// kernel refuses to re-read it: the trace says the boot record was written.
TEST_F(LoopVolumeTest, AReReadTheKernelRefusesIsNamedAfterTheBootRecord) {
    const std::string scanned = loop;
    runTool("losetup --detach " + shellQuoted(scanned));
    const ToolRun attach = runTool("losetup --find --show " + shellQuoted(image));
    ASSERT_EQ(attach.status, 0) << attach.output;
    // From here the opener and TearDown work with the new device; the old one is already detached.
    loop = trimmed(attach.output);
    firmware->device().edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    os.drives['L'] = loop;
    traces.clear();
    // A busy disk also gives -8, so only the trace tells that here the boot record had already
    // been written.
    EXPECT_EQ(partition::formatOrdinaryPartition('L', partition::kFileSystemFat, "NOSCAN"), -8);
    EXPECT_THAT(lines(),
                ::testing::Contains(::testing::StartsWith(
                    "volume layout: the boot record was written; re-reading the disk failed with error 22: ")));
}

}  // namespace
}  // namespace udisk::test
