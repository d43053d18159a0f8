// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using transport::VendorCdb;

// Vendor command blocks are sent through the three transfer primitives to a scripted device, which
// records each request and gives back the queued reply or refusal. A primitive returns 1 on
// success and 0 on failure, and the reason for a failure is seen in the trace lines: a device
// status and a system refusal each leave one line, an invalid handle leaves none. Replies and
// refusals must be queued before the call that uses them. Opening, closing and sleeping are
// checked through the same transport.
class TransferTest : public ScriptedDeviceTest {};

TEST_F(TransferTest, VendorCdbPlacesParametersLittleEndian) {
    VendorCdb cdb(protocol::Sub{0x0C});
    // Numbers are stored low byte first: 0x0201 fills bytes 2 and 3 as 01 02, and 0x87654321 fills
    // bytes 4 to 7 as 21 43 65 87. `byte` takes an index into the whole block, so 8 and 9 come
    // right after them; bytes not set stay zero.
    cdb.value16(0x0201).value32(0x87654321).byte(8, 7).byte(9, 1);
    EXPECT_THAT(cdb.bytes, ElementsAre(0xFC, 0x0C, 0x01, 0x02, 0x21, 0x43, 0x65, 0x87, 7, 1, 0, 0, 0, 0, 0, 0));
}

TEST_F(TransferTest, RequestFieldsOfEachPrimitive) {
    uint8_t answer[4];
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(transport::IO_in(4, dev.handle, VendorCdb(protocol::Sub{0x01}), answer), 1);
    ASSERT_EQ(transport::IO_in_d(dev.handle, 8, VendorCdb(protocol::Sub{0x08}), data), 1);
    ASSERT_EQ(transport::IO_out_d(dev.handle, 8, VendorCdb(protocol::Sub{0x09}), data), 1);
    ASSERT_EQ(dev.sent().size(), 3u);
    struct Expected {
        protocol::Direction direction;
        bool buffered;
        uint32_t length, timeout;
    } expected[] = {{protocol::Direction::ToHost, true, 4, 2},
                    {protocol::Direction::ToHost, false, 8, 6},
                    {protocol::Direction::ToDevice, false, 8, 6}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Sent& s = dev.sent()[i];
        EXPECT_EQ(s.direction, expected[i].direction);
        EXPECT_EQ(s.buffered, expected[i].buffered);
        EXPECT_EQ(s.length, expected[i].length);
        EXPECT_EQ(s.timeoutSeconds, expected[i].timeout);
        EXPECT_EQ(s.targetId, 1);
        EXPECT_EQ(s.senseLength, 32);
        EXPECT_EQ(s.cdb[0], 0xFC);
    }
    EXPECT_THAT(dev.sent()[2].data, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_TRUE(lines().empty());
}

TEST_F(TransferTest, ZeroLengthBufferedRequestIsStillSent) {
    // A command without data may pass a null buffer with length 0. The request must still reach
    // the device, because the command block alone carries the order.
    ASSERT_EQ(transport::IO_in(0, dev.handle, VendorCdb(protocol::Sub{0x07}), nullptr), 1);
    ASSERT_EQ(dev.sent().size(), 1u);
    EXPECT_EQ(dev.sent()[0].length, 0u);
    EXPECT_EQ(dev.sent()[0].direction, protocol::Direction::ToHost);
    EXPECT_EQ(dev.sent()[0].sub(), 0x07);
}

TEST_F(TransferTest, BufferedAnswerIsCopiedFromTheDataArea) {
    dev.reply({0x78, 0x56, 0x34, 0x12});
    uint8_t answer[4] = {};
    ASSERT_EQ(transport::IO_in(4, dev.handle, VendorCdb(protocol::Sub{0x01}), answer), 1);
    // The bytes 78 56 34 12 read low byte first give 0x12345678, so the answer arrived whole and
    // in order.
    EXPECT_EQ(protocol::readLe<uint32_t>(answer), 0x12345678u);
}

TEST_F(TransferTest, NonZeroStatusTracesOneLineWithDecimalStatus) {
    struct Case {
        int primitive;
        const char* line;
    } cases[] = {{0, "IO_in ScsiStatus 2\r\n"}, {1, "IO_in_d ScsiStatus 2\r\n"}, {2, "IO_out_d ScsiStatus 2\r\n"}};
    for (const Case& c : cases) {
        traces.clear();
        // The request itself is carried out and the device answers with status 2, unlike a
        // refusal, where the system reports an error. Both make the primitive return 0.
        dev.reply({}, 2);
        uint8_t buffer[4] = {};
        int result = c.primitive == 0   ? transport::IO_in(4, dev.handle, VendorCdb(protocol::Sub{1}), buffer)
                     : c.primitive == 1 ? transport::IO_in_d(dev.handle, 4, VendorCdb(protocol::Sub{1}), buffer)
                                        : transport::IO_out_d(dev.handle, 4, VendorCdb(protocol::Sub{1}), buffer);
        EXPECT_EQ(result, 0);
        EXPECT_THAT(lines(), ElementsAre(c.line));
    }
}

TEST_F(TransferTest, StatusIsTracedInDecimal) {
    // 0x18 is 1 * 16 + 8 = 24. The status 2 used above looks the same in hex and decimal, so it
    // could not tell the two apart.
    dev.reply({}, 0x18);
    uint8_t buffer[4];
    EXPECT_EQ(transport::IO_in_d(dev.handle, 4, VendorCdb(protocol::Sub{1}), buffer), 0);
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 24\r\n"));
}

TEST_F(TransferTest, SystemRefusalTracesOneLineWithTheSystemsText) {
    const char* texts[] = {"IO_in DeviceIoControl failed", "IO_in_d DeviceIoControl failed",
                           "IO_out_d DeviceIoControl failed"};
    for (int primitive = 0; primitive < 3; ++primitive) {
        traces.clear();
        dev.refuse(5);
        uint8_t buffer[4] = {9, 9, 9, 9};
        int result = primitive == 0   ? transport::IO_in(4, dev.handle, VendorCdb(protocol::Sub{1}), buffer)
                     : primitive == 1 ? transport::IO_in_d(dev.handle, 4, VendorCdb(protocol::Sub{1}), buffer)
                                      : transport::IO_out_d(dev.handle, 4, VendorCdb(protocol::Sub{1}), buffer);
        EXPECT_EQ(result, 0);
        ASSERT_EQ(lines().size(), 1u);
        const std::string& line = lines()[0];
        // The primitive's own text already ends in "failed", and the system error line appends "
        // failed with error 5: ", hence the doubled word. Anything that matches on these lines
        // relies on it.
        std::string expectedStart = std::string(texts[primitive]) + " failed with error 5: ";
        EXPECT_EQ(line.rfind(expectedStart, 0), 0u) << line;
        std::wstring message = os.errorText(5);
        EXPECT_EQ(line, expectedStart + unicode::wideToUtf8(message));
        // "failed" stands twice.
        size_t first = line.find("failed");
        EXPECT_NE(line.find("failed", first + 1), std::string::npos);
    }
}

TEST_F(TransferTest, InvalidHandleSendsNothingAndTracesNothing) {
    uint8_t buffer[4];
    // UDISK_INVALID_HANDLE is turned away before any request is made, so there is no system error
    // to trace. A handle that was once valid behaves differently, as the next test shows.
    EXPECT_EQ(transport::IO_in(4, UDISK_INVALID_HANDLE, VendorCdb(protocol::Sub{0x0D}), buffer), 0);
    EXPECT_EQ(transport::IO_in_d(UDISK_INVALID_HANDLE, 4, VendorCdb(protocol::Sub{0x08}), buffer), 0);
    EXPECT_EQ(transport::IO_out_d(UDISK_INVALID_HANDLE, 4, VendorCdb(protocol::Sub{0x09}), buffer), 0);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(dev.sent().empty());
}

TEST_F(TransferTest, ClosedHandleFailsLikeARefusedRequest) {
    Scripted other = openScripted();
    // The handle value remains but no longer leads to a link. The transfer then fails with the
    // platform's invalid-handle error and traces it like a system refusal, and the old link's
    // record stays empty.
    ASSERT_EQ(transport::closeDevice(other.handle), 0);
    uint8_t buffer[4];
    EXPECT_EQ(transport::IO_in_d(other.handle, 4, VendorCdb(protocol::Sub{0x08}), buffer), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], HasSubstr("IO_in_d DeviceIoControl failed failed with error " +
                                      std::to_string(os.invalidHandleError())));
    EXPECT_TRUE(other.sent().empty());
}

TEST_F(TransferTest, CloseTwiceAndUnknownHandles) {
    Scripted other = openScripted();
    EXPECT_EQ(transport::closeDevice(other.handle), 0);
    EXPECT_TRUE(other.record->closed);
    // The first close gave the handle up, so the second finds nothing to close and returns -2, the
    // same as for a handle that was never registered.
    EXPECT_EQ(transport::closeDevice(other.handle), -2);
    EXPECT_EQ(transport::closeDevice(UDISK_INVALID_HANDLE), -2);
    EXPECT_EQ(transport::closeDevice(reinterpret_cast<DeviceHandle>(0x7)), -2);
}

TEST_F(TransferTest, CloseRefusedBySystemReturnsMinusTwo) {
    Scripted other = openScripted();
    // A link that fails to close gives the same -2 as an unknown handle, so the return value alone
    // does not tell a caller which of the two happened.
    other.record->closeFails = true;
    EXPECT_EQ(transport::closeDevice(other.handle), -2);
}

TEST_F(TransferTest, OpenFailureGivesInvalidHandle) {
    EXPECT_EQ(transport::openDevice("/nonexistent/dev/sg99"), UDISK_INVALID_HANDLE);
    EXPECT_EQ(transport::openDevice(nullptr), UDISK_INVALID_HANDLE);
}

TEST_F(TransferTest, SleepGoesThroughTheClockScaledByTheDevice) {
    transport::sleepFor(dev.handle, 500);
    transport::sleepFor(UDISK_INVALID_HANDLE, 200);
    // The fake clock records the requested times instead of waiting. The scripted device leaves
    // 500 unchanged, and with no device behind the handle the 200 passes through as it is.
    EXPECT_THAT(os.sleeps, ElementsAre(500u, 200u));
}

}  // namespace
}  // namespace udisk::test
