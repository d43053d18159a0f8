// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <cstring>

#include "support/fixtures.h"
#include "transport/call_record.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using transport::VendorCdb;

// Sense data in both formats, and what is not sense data.
TEST(SenseDecoding, FixedAndDescriptorFormats) {
    const struct {
        const char* what;
        std::vector<uint8_t> sense;
        bool decoded;
        int key, asc, ascq;
    } cases[] = {
        {"fixed, current", {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00}, true, 5, 0x24, 0x00},
        {"fixed, deferred, valid bit", {0xF1, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x01}, true, 3, 0x11, 1},
        {"fixed, cut before the ASC", {0x70, 0, 0x02, 0, 0, 0, 0, 0}, true, 2, -1, -1},
        {"descriptor, current", {0x72, 0x06, 0x29, 0x00}, true, 6, 0x29, 0},
        {"descriptor, deferred", {0x73, 0x0B, 0x47}, true, 11, 0x47, -1},
        {"another response code", {0x00, 0x05, 0x24, 0x00}, false, -1, -1, -1},
        {"none", {}, false, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int key = 0, asc = 0, ascq = 0;
        EXPECT_EQ(transport::decodeSense(c.sense.data(), static_cast<int>(c.sense.size()), key, asc, ascq), c.decoded);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(asc, c.asc);
        EXPECT_EQ(ascq, c.ascq);
    }
}

class CallRecordTest : public ScriptedDeviceTest {
protected:
    // Runs `body` as the export `name` does and returns its record.
    template <typename F>
    UdiskCallInfo run(const char* name, F body) {
        transport::CallScope scope(name);
        scope.finish(body());
        return transport::lastCall();
    }
};

// The device's status with its sense data, the failed command block, and
// a later request's success that undoes neither the failure nor the record
// of the next export.
TEST_F(CallRecordTest, DeviceStatusWithSense) {
    dev.record->sense = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0};
    dev.reply({}, 2);
    uint8_t id[8];
    UdiskCallInfo info = run("cmdGetChipid", [&] {
        return transport::IO_in_d(dev.handle, 8, VendorCdb(protocol::Sub::GetChipid), id) ? UDISK_OK : UDISK_E_TRANSFER;
    });
    EXPECT_EQ(info.category, UDISK_WHY_DEVICE_STATUS);
    EXPECT_EQ(info.scsiStatus, 2);
    EXPECT_EQ(info.senseLength, 18);
    EXPECT_EQ(info.senseKey, 5);
    EXPECT_EQ(info.asc, 0x24);
    EXPECT_EQ(info.ascq, 0);
    EXPECT_EQ(info.cdb[1], 0x08);
    EXPECT_STREQ(info.step, "IO_in_d");

    // A retried request that then succeeds: a success, nothing left of the refusal.
    dev.refuse(5);
    dev.reply({1, 2, 3, 4, 5, 6, 7, 8});
    info = run("cmdHiddenPartRd", [&] {
        const bool first = transport::IO_in_d(dev.handle, 8, VendorCdb(protocol::Sub::HiddenPart), id);
        const bool second = transport::IO_in_d(dev.handle, 8, VendorCdb(protocol::Sub::HiddenPart), id);
        return !first && second ? UDISK_OK : UDISK_E_ANSWER;
    });
    EXPECT_EQ(info.category, UDISK_WHY_SUCCESS);
    EXPECT_EQ(info.systemError, 0);
    EXPECT_STREQ(info.systemText, "");
    EXPECT_EQ(info.cdbLength, 0);
}

// A refused disk request after the transfers went through is still the
// call's reason: a later transfer's success does not undo it.
TEST_F(CallRecordTest, DiskRequestRefusalOutlivesLaterTransfers) {
    dev.record->diskFails = true;
    dev.record->diskError = 13;
    dev.reply({0, 0, 0, 0});
    const UdiskCallInfo info = run("cmdLogin", [&] {
        const bool updated = transport::updateDiskProperties(dev.handle);
        if (!updated) traceSystemError(0, L"cmdLogin disk update-properties");
        uint8_t status[4];
        const bool queried = transport::IO_in_d(dev.handle, 4, VendorCdb(protocol::Sub::UserStatus), status);
        return updated || !queried ? UDISK_OK : UDISK_E_TRANSFER;
    });
    EXPECT_EQ(info.category, UDISK_WHY_SYSTEM);
    EXPECT_EQ(info.systemError, 13);
    EXPECT_STREQ(info.step, "cmdLogin disk update-properties");
}

// An export the library runs inside another leaves the outer one's record.
TEST_F(CallRecordTest, InnerScopeLeavesTheOuterRecord) {
    const UdiskCallInfo info = run("cmdCreateEncryptedPartition", [&] {
        transport::CallScope inner("cmdSetPartTbl");
        inner.finish(UDISK_E_ARGUMENT);
        return UDISK_E_LAYOUT;
    });
    EXPECT_STREQ(info.exportName, "cmdCreateEncryptedPartition");
    EXPECT_EQ(info.category, UDISK_WHY_VOLUME);
    EXPECT_EQ(info.result, UDISK_E_LAYOUT);
}

// What a result means without a cause, by the export's family.
TEST_F(CallRecordTest, CategoryOfAResultByFamily) {
    const struct {
        const char* exportName;
        int result, category;
    } cases[] = {
        {"cmdLogin", 3, UDISK_WHY_DEVICE_REFUSED},
        {"cmdLogin", UDISK_E_REFUSED, UDISK_WHY_DEVICE_REFUSED},
        {"cmdPCSignUsbVerify", UDISK_E_REFUSED, UDISK_WHY_NO_HOST_KEY},
        {"cmdPCSignUsbVerify", 1, UDISK_WHY_SUCCESS},
        {"cmdUsbEncPcDec", -6, UDISK_WHY_DECRYPT},
        {"cmdWriteISO", -6, UDISK_WHY_IMAGE},
        {"cmdWriteISO", UDISK_E_IMAGE_FILE, UDISK_WHY_IMAGE},
        {"cmdWriteISO", UDISK_E_CANCELLED, UDISK_WHY_CANCELLED},
        {"cmdGetTotalSectorCnt", 7864320, UDISK_WHY_SUCCESS},
        {"cmdFormatOrdinaryPartition", UDISK_E_FORMAT, UDISK_WHY_VOLUME},
        {"cmdLogin", UDISK_E_NO_PARTITION, UDISK_WHY_NO_PARTITION},
        {"cmdInitUDisk", UDISK_E_ANSWER, UDISK_WHY_ANSWER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.exportName) + " " + std::to_string(c.result));
        EXPECT_EQ(run(c.exportName, [&] { return c.result; }).category, c.category);
    }
}

}  // namespace
}  // namespace udisk::test
