#include <gmock/gmock.h>
#include <linux/fs.h>

#include <cerrno>
#include <map>

#include "platform/linux/sg_link.h"
#include "access/access.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using platform::linux_sg::SgLink;

struct FakeIoctl {
    std::vector<sg_io_hdr_t> calls;
    std::vector<std::vector<uint8_t>> cdbs;
    int result = 0;
    int error = 0;
    unsigned char status = 0;
    unsigned short hostStatus = 0;
    std::vector<uint8_t> answer;
    int rereadError = 0;  // errno of BLKRRPART, 0: the table is re-read
    int rereads = 0;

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
            calls.push_back(*header);
            cdbs.emplace_back(header->cmdp, header->cmdp + header->cmd_len);
            if (result < 0) {
                errno = error;
                return -1;
            }
            if (header->dxfer_direction == SG_DXFER_FROM_DEV && !answer.empty()) {
                std::memcpy(header->dxferp, answer.data(), std::min<size_t>(answer.size(), header->dxfer_len));
            }
            header->status = status;
            header->host_status = hostStatus;
            return 0;
        };
    }
};

class SgIoTest : public CoreTest {
protected:
    FakeIoctl fake;
    DeviceHandle handle = UDISK_INVALID_HANDLE;
    void SetUp() override { handle = transport::registerLink(std::make_unique<SgLink>(-1, fake.fn())); }
    void TearDown() override { transport::closeDevice(handle); }
};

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
    EXPECT_EQ(fake.calls[2].dxferp, static_cast<void*>(buffer));  // direct: the caller's buffer
}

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
    EXPECT_NE(lines()[0].find("Permission denied"), std::string::npos);
}

TEST_F(SgIoTest, NonZeroScsiStatusIsADeviceRefusal) {
    fake.status = 2;
    uint8_t buffer[4] = {};
    EXPECT_EQ(transport::IO_out_d(handle, 4, transport::VendorCdb(protocol::Sub{0x09}), buffer), 0);
    EXPECT_THAT(lines(), ::testing::ElementsAre("IO_out_d ScsiStatus 2\r\n"));
}

TEST_F(SgIoTest, HostErrorIsASystemRefusal) {
    fake.hostStatus = 0x01;  // no connect
    uint8_t buffer[4] = {};
    EXPECT_EQ(transport::IO_in_d(handle, 4, transport::VendorCdb(protocol::Sub{0x08}), buffer), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("IO_in_d DeviceIoControl failed failed with error " + std::to_string(EIO), 0), 0u);
}

// The rescan's system calls: the node as described, and the errno each sysfs
// file refuses its write with (0: written).
struct FakeRescan {
    bool describable = true;
    platform::linux_sg::NodeInfo node{false, "2:0:1:0"};
    std::map<std::string, int> refusals;
    std::vector<std::pair<std::string, std::string>> writes;

    platform::linux_sg::RescanCalls calls() {
        return {[this](int, platform::linux_sg::NodeInfo& out) {
                    if (!describable) errno = EBADF;
                    out = node;
                    return describable;
                },
                [this](const std::string& path, const std::string& text) {
                    writes.emplace_back(path, text);
                    const int error = refusals.count(path) ? refusals[path] : 0;
                    errno = error;
                    return error == 0;
                }};
    }
};

constexpr char kScan[] = "/sys/class/scsi_host/host2/scan";
constexpr char kRescan[] = "/sys/class/scsi_device/2:0:1:0/device/rescan";

TEST(SgLinkRescan, RescansTheUnitsAndReportsTheFirstRefusal) {
    using platform::linux_sg::NodeInfo;
    const struct Case {
        const char* name;
        NodeInfo node;
        int scan, rescan, reread;  // errno of each step, 0: done
        bool done;
        int error;  // errno when not done
    } cases[] = {
        {"sg node, both writes done", {false, "2:0:1:0"}, 0, 0, 0, true, 0},
        {"sg node, one write done", {false, "2:0:1:0"}, EACCES, 0, 0, true, 0},
        {"sg node, no rights", {false, "2:0:1:0"}, EACCES, EACCES, 0, false, EACCES},
        {"sg node, first refusal wins", {false, "2:0:1:0"}, EACCES, ENODEV, 0, false, EACCES},
        {"block node, table re-read", {true, "2:0:1:0"}, EACCES, EACCES, 0, true, 0},
        {"block node, table in use", {true, "2:0:1:0"}, EACCES, EACCES, EBUSY, true, 0},
        {"block node, no rights", {true, "2:0:1:0"}, EACCES, EACCES, EACCES, false, EACCES},
        {"block node without SCSI address", {true, ""}, 0, 0, EPERM, false, EPERM},
        {"neither", {false, ""}, 0, 0, 0, false, ENOTSUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIoctl fake;
        fake.rereadError = c.reread;
        FakeRescan rescan;
        rescan.node = c.node;
        rescan.refusals = {{kScan, c.scan}, {kRescan, c.rescan}};
        SgLink link(-1, fake.fn(), rescan.calls());
        errno = 0;
        const bool done = link.disk(platform::DiskRequest::UpdateProperties);
        const int error = errno;
        EXPECT_EQ(done, c.done);
        if (!c.done) {
            EXPECT_EQ(error, c.error);
        }
        if (c.node.address.empty()) {
            EXPECT_TRUE(rescan.writes.empty());
        } else {
            EXPECT_THAT(rescan.writes, ::testing::ElementsAre(std::make_pair(std::string(kScan), std::string("0 1 -")),
                                                              std::make_pair(std::string(kRescan), std::string("1"))));
        }
        EXPECT_EQ(fake.rereads, c.node.block ? 1 : 0);
    }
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

// After the device took the password, a refused rescan is a -4 that says why.
TEST(SgLinkRescan, RefusedRescanAfterLoginIsTracedWithTheSystemsReason) {
    TestServices os;
    TraceCapture traces;
    FakeIoctl fake;
    fake.answer = {0x01, 0, 0, 0};  // partition flags: encrypted partition present
    FakeRescan rescan;
    rescan.refusals = {{kScan, EACCES}, {kRescan, EACCES}};
    DeviceHandle handle = transport::registerLink(std::make_unique<SgLink>(-1, fake.fn(), rescan.calls()));
    const unsigned char password[] = "user1234";
    EXPECT_EQ(access::login(handle, password, 8), -4);
    EXPECT_THAT(TraceCapture::lines(),
                ::testing::ElementsAre("cmdLogin disk update-properties failed with error " + std::to_string(EACCES) +
                                       ": " + unicode::wideToUtf8(os.errorText(EACCES))));
    EXPECT_NE(TraceCapture::lines()[0].find("Permission denied"), std::string::npos);
    EXPECT_EQ(fake.calls.size(), 2u);  // flags and digest; no status query
    traces.clear();
    EXPECT_EQ(access::logout(handle), -4);
    EXPECT_THAT(TraceCapture::lines(),
                ::testing::ElementsAre("cmdLogout disk update-properties failed with error " + std::to_string(EACCES) +
                                       ": " + unicode::wideToUtf8(os.errorText(EACCES))));
    transport::closeDevice(handle);
}

}  // namespace
}  // namespace udisk::test
