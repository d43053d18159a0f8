// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <linux/fs.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/sysmacros.h>

#include "platform/linux/block.h"
#include "platform/linux/sg_link.h"
#include "access/access.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using platform::linux_sg::SgLink;

// Stands in for the kernel behind an SgLink: it keeps what the link sent, then fills the header in
// as a driver would, from fields a test may change between calls. A refused ioctl is `result`
// below 0 with `error`; a transfer that ran but went wrong is `result` 0 with `status`,
// `hostStatus` or `sense` set. Table re-reads are only counted in `rereads` and do not appear in
// `calls`.
struct FakeIoctl {
    std::vector<sg_io_hdr_t> calls;
    std::vector<std::vector<uint8_t>> cdbs;
    int result = 0;
    int error = 0;
    unsigned char status = 0;
    unsigned short hostStatus = 0;
    std::vector<uint8_t> answer;
    std::map<uint8_t, std::vector<uint8_t>> answers;  // by sub-command, before `answer`
    std::vector<uint8_t> sense;                       // what the driver fetched with a CHECK CONDITION
    int rereadError = 0;                              // errno of BLKRRPART, 0: the table is re-read
    int rereads = 0;

    // The returned function holds a pointer to this object, so the fake must neither move nor be
    // destroyed while a link still uses it.
    platform::linux_sg::IoctlFn fn() {
        return [this](int, unsigned long request, void* argument) {
            if (request == BLKRRPART) {
                ++rereads;
                errno = rereadError;
                return rereadError ? -1 : 0;
            }
            if (request != SG_IO) {
                errno = ENOTTY;
                return -1;
            }
            auto* header = static_cast<sg_io_hdr_t*>(argument);
            // The header is copied before the answer is filled in, so tests see it as the link
            // sent it, with its status fields as the link left them. The copy is shallow: `cmdp`
            // still points into the caller's memory, which is why the command bytes are copied
            // into `cdbs` on the next line.
            calls.push_back(*header);
            cdbs.emplace_back(header->cmdp, header->cmdp + header->cmd_len);
            // A refusal comes after the recording, so a failed call still counts in `calls`. It
            // leaves before any data or status is written, as only errno carries the reason.
            if (result < 0) {
                errno = error;
                return -1;
            }
            // Byte 1 of the command is the sub-command. One without an entry of its own gets
            // `answer`, and if that is empty too the caller's buffer stays as it was.
            const auto own = answers.find(header->cmdp[1]);
            const std::vector<uint8_t>& data = own != answers.end() ? own->second : answer;
            // The shorter length wins: an answer longer than the transfer is cut, and a shorter
            // one leaves the rest of the buffer unchanged.
            if (header->dxfer_direction == SG_DXFER_FROM_DEV && !data.empty()) {
                std::memcpy(header->dxferp, data.data(), std::min<size_t>(data.size(), header->dxfer_len));
            }
            header->status = status;
            header->host_status = hostStatus;
            if (!sense.empty()) {
                // The sense length reported is what really fitted: 18 bytes offered to a 32-byte
                // buffer give 18, and 40 would give 32.
                header->sb_len_wr = static_cast<unsigned char>(std::min<size_t>(sense.size(), header->mx_sb_len));
                std::memcpy(header->sbp, sense.data(), header->sb_len_wr);
                header->driver_status = 0x08;  // DRIVER_SENSE
            }
            return 0;
        };
    }
};

// Runs the transport's primitives over a real SgLink whose only ioctl is the fake. The descriptor
// is -1 since no node is open behind it.
class SgIoTest : public CoreTest {
protected:
    FakeIoctl fake;
    DeviceHandle handle = UDISK_INVALID_HANDLE;
    void SetUp() override { handle = transport::registerLink(std::make_unique<SgLink>(-1, fake.fn())); }
    // Closing here drops the link while `fake` still exists; members are destroyed only after
    // TearDown.
    void TearDown() override { transport::closeDevice(handle); }
};

// One call of each kind, compared field by field with the header that reached the ioctl. The two
// plain calls carry a timeout of 2000 ms and the two `_d` calls 6000 ms, and a transfer of length
// 0 must ask for no data phase at all rather than an empty read.
TEST_F(SgIoTest, EncodesEachPrimitive) {
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(transport::IO_in(4, handle, transport::VendorCdb(protocol::Sub{0x01}), buffer), 1);
    ASSERT_EQ(transport::IO_in_d(handle, 8, transport::VendorCdb(protocol::Sub{0x08}), buffer), 1);
    ASSERT_EQ(transport::IO_out_d(handle, 8, transport::VendorCdb(protocol::Sub{0x09}), buffer), 1);
    ASSERT_EQ(transport::IO_in(0, handle, transport::VendorCdb(protocol::Sub{0x07}), nullptr), 1);
    ASSERT_EQ(fake.calls.size(), 4u);
    struct Expected {
        int direction;
        unsigned length, timeout;
        uint8_t sub;
    } expected[] = {{SG_DXFER_FROM_DEV, 4, 2000, 0x01},
                    {SG_DXFER_FROM_DEV, 8, 6000, 0x08},
                    {SG_DXFER_TO_DEV, 8, 6000, 0x09},
                    {SG_DXFER_NONE, 0, 2000, 0x07}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const sg_io_hdr_t& h = fake.calls[i];
        EXPECT_EQ(h.interface_id, 'S');
        EXPECT_EQ(h.dxfer_direction, expected[i].direction);
        EXPECT_EQ(h.dxfer_len, expected[i].length);
        EXPECT_EQ(h.timeout, expected[i].timeout);
        EXPECT_EQ(h.cmd_len, 16);
        EXPECT_EQ(h.mx_sb_len, 32);
        EXPECT_EQ(fake.cdbs[i][0], 0xFC);
        EXPECT_EQ(fake.cdbs[i][1], expected[i].sub);
    }
    // Only the address is compared, which is enough to show that no copy was made in between.
    EXPECT_EQ(fake.calls[2].dxferp, static_cast<void*>(buffer));  // direct: the caller's buffer
}

// The first byte received is the lowest: 10 20 30 40 reads as 0x40302010, so a swapped or shifted
// copy would show.
TEST_F(SgIoTest, AnswerReachesTheCaller) {
    fake.answer = {0x10, 0x20, 0x30, 0x40};
    uint8_t answer[4] = {};
    ASSERT_EQ(transport::IO_in(4, handle, transport::VendorCdb(protocol::Sub{0x46}), answer), 1);
    EXPECT_EQ(protocol::readLe<uint32_t>(answer), 0x40302010u);
}

TEST_F(SgIoTest, FailedIoctlIsASystemRefusalWithTheSystemsText) {
    fake.result = -1;
    fake.error = EACCES;
    uint8_t buffer[4] = {};
    EXPECT_EQ(transport::IO_in_d(handle, 4, transport::VendorCdb(protocol::Sub{0x08}), buffer), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "IO_in_d DeviceIoControl failed failed with error " + std::to_string(EACCES) + ": " +
                              unicode::wideToUtf8(os.errorText(EACCES)));
    // The line above takes its expected text from the same service as the code, so it would also
    // pass with a useless text. This one pins the actual words.
    EXPECT_NE(lines()[0].find("Permission denied"), std::string::npos);
}

// The sense data the kernel fetched with a CHECK CONDITION follows the
// status line, as far as the driver filled it.
TEST_F(SgIoTest, SenseBytesOfACheckConditionAreTraced) {
    // Status 2 is CHECK CONDITION. The 18 sense bytes are fewer than the 32 the link makes room
    // for, and the trace must show exactly 18, without the unused tail of the buffer.
    fake.status = 2;
    fake.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0};
    uint8_t buffer[4] = {};
    EXPECT_EQ(transport::IO_in_d(handle, 4, transport::VendorCdb(protocol::Sub{0x08}), buffer), 0);
    EXPECT_THAT(lines(),
                ::testing::ElementsAre("IO_in_d ScsiStatus 2\r\n",
                                       "IO_in_d sense 70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00 00 00\r\n"));
}

// The same status without sense data: the status line must stand alone, with no empty sense line
// after it.
TEST_F(SgIoTest, NonZeroScsiStatusIsADeviceRefusal) {
    fake.status = 2;
    uint8_t buffer[4] = {};
    EXPECT_EQ(transport::IO_out_d(handle, 4, transport::VendorCdb(protocol::Sub{0x09}), buffer), 0);
    EXPECT_THAT(lines(), ::testing::ElementsAre("IO_out_d ScsiStatus 2\r\n"));
}

// The ioctl itself succeeds and the SCSI status is 0, so the host status alone must turn the
// transfer into a failure. There is no errno from the system in this case, and the link reports
// EIO.
TEST_F(SgIoTest, HostErrorIsASystemRefusal) {
    fake.hostStatus = 0x01;  // no connect
    uint8_t buffer[4] = {};
    EXPECT_EQ(transport::IO_in_d(handle, 4, transport::VendorCdb(protocol::Sub{0x08}), buffer), 0);
    ASSERT_EQ(lines().size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the system's text after the number is left open.
    EXPECT_EQ(lines()[0].rfind("IO_in_d DeviceIoControl failed failed with error " + std::to_string(EIO), 0), 0u);
}

// The rescan's system calls: the node as described, the errno each sysfs
// file refuses its write with (0: written), and the errno each unit's block
// node refuses its open with.
struct FakeRescan {
    bool describable = true;
    platform::linux_sg::NodeInfo node{false, 0, "2:0:1:0", {{"2:0:1:0", "", 0}}};
    std::map<std::string, int> refusals;
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::string> looks;

    platform::linux_sg::RescanCalls calls() {
        return {[this](int, platform::linux_sg::NodeInfo& out) {
                    if (!describable) errno = EBADF;
                    out = node;
                    return describable;
                },
                [this](const std::string& path, const std::string& text) {
                    writes.emplace_back(path, text);
                    const int error = refusals.count(path) ? refusals[path] : 0;
                    // Errno is overwritten on success too, with 0. The link therefore has to save
                    // the first refusal itself, as a later step would wipe it out.
                    errno = error;
                    return error == 0;
                },
                [this](const platform::linux_sg::UnitInfo& unit) {
                    looks.push_back(unit.blockNode);
                    const int error = refusals.count(unit.blockNode) ? refusals[unit.blockNode] : 0;
                    errno = error;
                    return error == 0;
                }};
    }
};

// Both paths come from the address 2:0:1:0: its first number names the host, host2, and the whole
// address names the unit.
constexpr char kScan[] = "/sys/class/scsi_host/host2/scan";
constexpr char kRescan[] = "/sys/class/scsi_device/2:0:1:0/device/rescan";
constexpr char kRescanEncrypted[] = "/sys/class/scsi_device/2:0:1:1/device/rescan";

// One step that works is enough for success, and a table in use (EBUSY) counts as working. When
// none works, the first errno is reported: scan EACCES, rescan ENODEV and open EPERM give EACCES.
// With nothing to try at all the answer is ENOTSUP.
TEST(SgLinkRescan, RescansTheUnitsAndReportsTheFirstRefusal) {
    using platform::linux_sg::NodeInfo;
    using platform::linux_sg::UnitInfo;
    const UnitInfo own{"2:0:1:0", "/dev/sdy", makedev(8, 0)};
    const UnitInfo encrypted{"2:0:1:1", "/dev/sdz", makedev(8, 16)};
    const struct Case {
        const char* name;
        NodeInfo node;
        int scan, rescan, reread, look;  // errno of each step, 0: done
        bool done;
        int error;  // errno when not done
    } cases[] = {
        {"sg node, both writes done", {false, 0, "2:0:1:0", {own}}, 0, 0, 0, 0, true, 0},
        {"sg node, one write done", {false, 0, "2:0:1:0", {own}}, EACCES, 0, 0, 0, true, 0},
        {"sg node, no rights, its disk opens", {false, 0, "2:0:1:0", {own}}, EACCES, EACCES, 0, 0, true, 0},
        {"sg node, no rights", {false, 0, "2:0:1:0", {own}}, EACCES, EACCES, 0, EACCES, false, EACCES},
        {"sg node, first refusal wins", {false, 0, "2:0:1:0", {own}}, EACCES, ENODEV, 0, EPERM, false, EACCES},
        {"block node, table re-read", {true, makedev(8, 0), "2:0:1:0", {own}}, EACCES, EACCES, 0, 0, true, 0},
        {"block node, table in use", {true, makedev(8, 0), "2:0:1:0", {own}}, EACCES, EACCES, EBUSY, 0, true, 0},
        {"block node, no rights", {true, makedev(8, 0), "2:0:1:0", {own}}, EACCES, EACCES, EACCES, 0, false, EACCES},
        {"block node, the encrypted unit's opens",
         {true, makedev(8, 0), "2:0:1:0", {own, encrypted}},
         EACCES,
         EACCES,
         EACCES,
         0,
         true,
         0},
        {"block node without SCSI address", {true, 0, "", {}}, 0, 0, EPERM, 0, false, EPERM},
        {"neither", {false, 0, "", {}}, 0, 0, 0, 0, false, ENOTSUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIoctl fake;
        fake.rereadError = c.reread;
        FakeRescan rescan;
        rescan.node = c.node;
        rescan.refusals = {{kScan, c.scan},
                           {kRescan, c.rescan},
                           {kRescanEncrypted, c.rescan},
                           {"/dev/sdy", c.look},
                           {"/dev/sdz", c.look}};
        SgLink link(-1, fake.fn(), rescan.calls());
        errno = 0;
        const bool done = link.disk(platform::DiskRequest::UpdateProperties);
        // Errno is saved before any expectation runs, since the test framework's own calls may
        // change it.
        const int error = errno;
        EXPECT_EQ(done, c.done);
        if (!c.done) {
            EXPECT_EQ(error, c.error);
        }
        std::vector<std::pair<std::string, std::string>> writes;
        std::vector<std::string> looks;
        // The scan is limited to the device's own target: 2:0:1:0 gives channel 0, target 1 and
        // "-" for every logical unit, so a unit that has just appeared is found as well.
        if (!c.node.address.empty()) writes.emplace_back(kScan, "0 1 -");
        for (const UnitInfo& unit : c.node.units) {
            writes.emplace_back("/sys/class/scsi_device/" + unit.address + "/device/rescan", "1");
            // Every unit's disk is opened, but the one the link holds open itself.
            if (!c.node.block || unit.blockDevice != c.node.device) looks.push_back(unit.blockNode);
        }
        // The expected lists do not depend on the case's errnos: every step is tried even when an
        // earlier one succeeded or was refused.
        EXPECT_EQ(rescan.writes, writes);
        EXPECT_EQ(rescan.looks, looks);
        EXPECT_EQ(fake.rereads, c.node.block ? 1 : 0);
    }
    // A node that cannot be described ends the rescan at once with that errno, before anything is
    // written.
    FakeIoctl fake;
    FakeRescan rescan;
    rescan.describable = false;
    SgLink link(-1, fake.fn(), rescan.calls());
    const bool done = link.disk(platform::DiskRequest::UpdateProperties);
    const int error = errno;
    EXPECT_FALSE(done);
    EXPECT_EQ(error, EBADF);
    EXPECT_TRUE(rescan.writes.empty());
}

// A refused rescan after login says why, and keeps no verdict back: a
// password the device took is -4 (its unit was not shown), a wrong one is
// the device's count, as without the refusal.
TEST(SgLinkRescan, RefusedRescanAfterLoginIsTracedWithTheSystemsReason) {
    TestServices os;
    TraceCapture traces;
    FakeIoctl fake;
    fake.answers[0x46] = {0x01, 0, 0, 0};  // partition flags: encrypted partition present
    FakeRescan rescan;
    rescan.refusals = {{kScan, EACCES}, {kRescan, EACCES}};
    DeviceHandle handle = transport::registerLink(std::make_unique<SgLink>(-1, fake.fn(), rescan.calls()));
    const unsigned char password[] = "user1234";
    const std::string refusal = "cmdLogin disk update-properties failed with error " + std::to_string(EACCES) + ": " +
                                unicode::wideToUtf8(os.errorText(EACCES));
    const struct {
        std::vector<uint8_t> status;
        int result;
    } cases[] = {{{0x55, 5, 0, 0}, -4}, {{0x00, 4, 0, 0}, 4}, {{0x00, 0, 0xAA, 0}, -5}};
    // The first status byte decides before the count: 0x55 with 5 behind it gives -4, not 5, while
    // 0x00 with 4 gives 4. The refusal is traced exactly once in each case, whatever the verdict.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        fake.answers[0x44] = c.status;
        fake.calls.clear();
        traces.clear();
        EXPECT_EQ(access::login(handle, password, 8), c.result);
        EXPECT_THAT(TraceCapture::lines(), ::testing::ElementsAre(refusal));
        EXPECT_NE(TraceCapture::lines()[0].find("Permission denied"), std::string::npos);
        ASSERT_EQ(fake.calls.size(), 3u);  // flags, digest, status query
        // `cdbs` is not cleared between the cases as `calls` is, so only its last entry is sure to
        // belong to this login.
        EXPECT_EQ(fake.cdbs.back()[1], 0x44);
    }
    traces.clear();
    EXPECT_EQ(access::logout(handle), -4);
    EXPECT_THAT(TraceCapture::lines(),
                ::testing::ElementsAre("cmdLogout disk update-properties failed with error " + std::to_string(EACCES) +
                                       ": " + unicode::wideToUtf8(os.errorText(EACCES))));
    // The link calls into `fake` and `rescan`, so it is closed while both are still in scope.
    transport::closeDevice(handle);
}

// A hostile sysfs tree: attributes that never end (links to /dev/zero) are
// read up to a bound, and node names that leave /dev are never used.
TEST(SysfsTree, HostileAttributesAndNamesAreBoundedAndLeftOut) {
    namespace fs = std::filesystem;
    // The process number keeps parallel runs apart, and the removal that follows clears a tree
    // left behind under the same number.
    const fs::path root = fs::temp_directory_path() / ("udisk-sysfs-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto attr = [&](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    auto endless = [&](const fs::path& file) {
        fs::create_directories(file.parent_path());
        fs::create_symlink("/dev/zero", file);
    };
    const fs::path units = root / "class/scsi_device";
    attr(units / "2:0:1:0/device/block/sdy/dev", "8:0\n");
    endless(units / "2:0:1:1/device/block/sdz/dev");
    attr(units / "3:0:0:0/device/block/sdx/dev", "8:32\n");  // another target
    const std::vector<platform::linux_sg::UnitInfo> found = platform::linux_sg::targetUnits("2:0:1:0", root.string());
    // Units are matched by host, channel and target, so 2:0:1:1 belongs and 3:0:0:0 does not. A
    // unit whose device number is unreadable stays in the list, without a node.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, "2:0:1:0");
    EXPECT_EQ(found[0].blockNode, "/dev/sdy");
    EXPECT_EQ(found[0].blockDevice, makedev(8, 0));
    EXPECT_EQ(found[1].address, "2:0:1:1");
    EXPECT_EQ(found[1].blockNode, "");  // its number could not be read

    // One sound partition and three that each break one rule: sda2's name climbs out of /dev,
    // sda3's partition number never ends, and sda4's uevent never ends. Each of the three is
    // dropped by itself, without losing sda1.
    const fs::path disk = root / "dev/block/8:0";
    attr(disk / "sda1/partition", "1\n");
    attr(disk / "sda1/dev", "8:1\n");
    attr(disk / "sda1/uevent", "MAJOR=8\nMINOR=1\nDEVNAME=sda1\nDEVTYPE=partition\n");
    attr(disk / "sda2/partition", "2\n");
    attr(disk / "sda2/dev", "8:2\n");
    attr(disk / "sda2/uevent", "DEVNAME=../../etc/passwd\n");
    endless(disk / "sda3/partition");
    attr(disk / "sda3/dev", "8:3\n");
    attr(disk / "sda3/uevent", "DEVNAME=sda3\n");
    attr(disk / "sda4/partition", "4\n");
    attr(disk / "sda4/dev", "8:4\n");
    endless(disk / "sda4/uevent");
    const std::vector<platform::linux_block::Partition> parts =
        platform::linux_block::partitions(makedev(8, 0), root.string());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].node, "/dev/sda1");
    EXPECT_EQ(parts[0].number, 1u);
    // The bound itself: reading an endless file stops after exactly 4096 bytes.
    EXPECT_EQ(platform::linux_block::attributeText((disk / "sda3/partition").string()).size(), 4096u);
    // Removes the links themselves, not the /dev/zero they point to.
    fs::remove_all(root);
}

}  // namespace
}  // namespace udisk::test
