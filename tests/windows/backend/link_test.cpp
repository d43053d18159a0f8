// SPDX-License-Identifier: Apache-2.0
// The Win32 link through the transport: what reaches DeviceIoControl, what
// comes back, and the system's own refusals.
#include <gmock/gmock.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/win32/request_block.h"
#include "platform/win32/win32_link.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using transport::VendorCdb;

// Records every control request and answers as scripted.
struct FakeIoControl {
    struct Call {
        DWORD code, inLength, outLength;
        // The input is copied because the request block need only live for the duration of the
        // call, while the tests look at it afterwards. `out` is kept just as an address.
        std::vector<uint8_t> in;
        void* out;
    };
    std::vector<Call> calls;
    BOOL result = TRUE;
    DWORD error = 0;
    uint8_t status = 0;
    std::vector<uint8_t> answer;  // written at the block's data area (buffered)

    // The returned function holds `this`, so the fake must outlive the link that calls it. The
    // fixture ensures this by closing the handle in TearDown, before its members are destroyed.
    platform::win32::IoControlFn fn() {
        return [this](HANDLE, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
            const uint8_t* bytes = static_cast<const uint8_t*>(in);
            calls.push_back({code, inLength, outLength,
                             bytes ? std::vector<uint8_t>(bytes, bytes + inLength) : std::vector<uint8_t>{}, out});
            // A refused request sets the last error and leaves the output block untouched, as a
            // failed DeviceIoControl gives no status to read.
            if (!result) {
                ::SetLastError(error);
                return FALSE;
            }
            if (out) {
                // Byte 2 of the pass-through block is its ScsiStatus field, where the link looks
                // for the device's status after a call that succeeded.
                static_cast<uint8_t*>(out)[2] = status;
                // Nothing checks `answer` against the output length, so set it only for buffered
                // requests with room behind the 80-byte header. The direct forms pass exactly 80
                // bytes, and a copy there would run past the end.
                if (!answer.empty()) std::memcpy(static_cast<uint8_t*>(out) + 80, answer.data(), answer.size());
            }
            *returned = outLength;
            return TRUE;
        };
    }
};

class Win32LinkTest : public CoreTest {
protected:
    void SetUp() override {
        // No real device is needed: the fake ignores the handle it is given and answers from its
        // own fields.
        handle = transport::registerLink(std::make_unique<platform::win32::Win32Link>(INVALID_HANDLE_VALUE, fake.fn()));
    }
    void TearDown() override { transport::closeDevice(handle); }
    FakeIoControl fake;
    DeviceHandle handle = UDISK_INVALID_HANDLE;
};

TEST_F(Win32LinkTest, IoInGoesBufferedAndReturnsTheAnswerFromOffset80) {
    fake.answer = {0x00, 0x00, 0x78, 0x00};
    uint8_t answer[4] = {};
    ASSERT_EQ(transport::IO_in(4, handle, VendorCdb(protocol::Sub{0x01}), answer), 1);
    ASSERT_EQ(fake.calls.size(), 1u);
    // This is IOCTL_SCSI_PASS_THROUGH, the buffered form. Its input is the 44-byte block of the
    // 32-bit layout, and its output is the 80-byte header area plus the 4 bytes asked for, 84 in
    // all.
    EXPECT_EQ(fake.calls[0].code, 0x4D004u);
    EXPECT_EQ(fake.calls[0].inLength, 44u);
    EXPECT_EQ(fake.calls[0].outLength, 84u);
    EXPECT_EQ(protocol::readLe<uint16_t>(&fake.calls[0].in[0]), 44);
    // Offset 16 is the time-out in seconds, and the command block starts at offset 28, so 0xFC and
    // the subcommand are found at 28 and 29.
    EXPECT_EQ(protocol::readLe<uint32_t>(&fake.calls[0].in[16]), 2u);
    EXPECT_EQ(fake.calls[0].in[28], 0xFC);
    EXPECT_EQ(fake.calls[0].in[29], 0x01);
    EXPECT_EQ(protocol::readLe<uint32_t>(answer), 0x00780000u);
}

TEST_F(Win32LinkTest, ZeroLengthIoInAsksForTheHeaderOnly) {
    ASSERT_EQ(transport::IO_in(0, handle, VendorCdb(protocol::Sub{0x07}), nullptr), 1);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].inLength, 44u);
    EXPECT_EQ(fake.calls[0].outLength, 80u);
    // Byte 8 is the direction, 1 for data in and 0 for data out. It stays 1 even though no data
    // follows the header.
    EXPECT_EQ(fake.calls[0].in[8], 1);  // still data in
}

TEST_F(Win32LinkTest, DirectFormsSendEightyBytesWithTheCallersPointer) {
    uint8_t data[48] = {};
    ASSERT_EQ(transport::IO_in_d(handle, sizeof data, VendorCdb(protocol::Sub{0x31}), data), 1);
    ASSERT_EQ(transport::IO_out_d(handle, sizeof data, VendorCdb(protocol::Sub{0x21}), data), 1);
    ASSERT_EQ(fake.calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // This is IOCTL_SCSI_PASS_THROUGH_DIRECT. The data does not travel in the block, so both
        // lengths stay at 80 whatever the size of the transfer.
        EXPECT_EQ(fake.calls[i].code, 0x4D014u);
        EXPECT_EQ(fake.calls[i].inLength, 80u);
        EXPECT_EQ(fake.calls[i].outLength, 80u);
        // Offset 20 holds the address of the caller's own buffer, compared as 32 bits, and offset
        // 12 the transfer length, here the 48 bytes of `data`. An equal address shows that no
        // intermediate copy is used.
        EXPECT_EQ(protocol::readLe<uint32_t>(&fake.calls[i].in[20]),
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
        EXPECT_EQ(protocol::readLe<uint32_t>(&fake.calls[i].in[12]), 48u);
    }
    EXPECT_EQ(fake.calls[0].in[8], 1);
    EXPECT_EQ(fake.calls[1].in[8], 0);
}

TEST_F(Win32LinkTest, NonZeroStatusFailsWithOneLine) {
    // The control call still returns TRUE; only the status byte in the block says that the command
    // failed. Checking the call's result alone would miss it.
    fake.status = 2;
    uint8_t data[8];
    EXPECT_EQ(transport::IO_in_d(handle, 8, VendorCdb(protocol::Sub{0x08}), data), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "IO_in_d ScsiStatus 2\r\n");
}

TEST_F(Win32LinkTest, RefusalIsTracedWithTheSystemsMessage) {
    fake.result = FALSE;
    fake.error = ERROR_GEN_FAILURE;
    uint8_t answer[4];
    EXPECT_EQ(transport::IO_in(4, handle, VendorCdb(protocol::Sub{0x01}), answer), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], StartsWith("IO_in DeviceIoControl failed failed with error 31: "));
    // Some text must follow the number, but its wording is left open because Windows words its
    // messages in the system's language.
    EXPECT_GT(lines()[0].size(), std::string("IO_in DeviceIoControl failed failed with error 31: ").size());
}

TEST_F(Win32LinkTest, UpdatePropertiesIsTheDiskRequest) {
    EXPECT_TRUE(transport::updateDiskProperties(handle));
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].code, static_cast<DWORD>(IOCTL_DISK_UPDATE_PROPERTIES));
    EXPECT_EQ(fake.calls[0].inLength, 0u);
}

// A real handle from CreateFileA: an ordinary file opens, refuses the
// pass-through request, and closes once.
TEST_F(CoreTest, OrdinaryFileOpensButRefusesPassThrough) {
    TempDir dir;
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before openDevice opens it.
    std::ofstream(dir.file("plain.bin")) << "x";
    DeviceHandle handle = transport::openDevice(dir.file("plain.bin").c_str());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    uint8_t answer[4];
    EXPECT_EQ(transport::IO_in(4, handle, VendorCdb(protocol::Sub{0x01}), answer), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], StartsWith("IO_in DeviceIoControl failed failed with error "));
    EXPECT_EQ(transport::closeDevice(handle), UDISK_OK);
    // The first close gave the handle up, so a repeated close is reported as a bad handle.
    EXPECT_EQ(transport::closeDevice(handle), UDISK_E_HANDLE);
}

TEST_F(CoreTest, MissingVolumeGivesTheInvalidHandleAndTheSystemsError) {
    EXPECT_EQ(transport::openDevice("\\\\.\\udisk-no-such-volume"), UDISK_INVALID_HANDLE);
    // The failed open must leave the system's error readable for the caller; which error it is
    // does not matter here.
    EXPECT_NE(platform::services().lastError(), 0u);
}

}  // namespace
}  // namespace udisk::test
