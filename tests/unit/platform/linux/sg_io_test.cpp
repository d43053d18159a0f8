#include <gmock/gmock.h>
#include <linux/fs.h>

#include <cerrno>

#include "platform/linux/sg_link.h"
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

    platform::linux_sg::IoctlFn fn() {
        return [this](int, unsigned long request, void* argument) {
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
    EXPECT_EQ(transport::le32(answer), 0x40302010u);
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

}  // namespace
}  // namespace udisk::test
