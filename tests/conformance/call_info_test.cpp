// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance: why the last call failed (UdiskLastCallInfo),
// the meanings of shared result codes, and the wire view.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conformance.h"

namespace {

UdiskCallInfo lastCall() {
    UdiskCallInfo info;
    std::memset(&info, 0x5A, sizeof info);
    info.size = sizeof info;
    EXPECT_EQ(UdiskLastCallInfo(&info), UDISK_OK);
    return info;
}

const unsigned char* text(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

std::string faultState(const std::string& faults) {
    return "{\"format\": 1, \"settings\": {\"pauseScale\": 0}, \"faults\": " + faults + "}";
}

// Each failure the record tells apart, with what it carries.
TEST(Conformance, CallInfoNamesTheCategoryOfEachFailure) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    unsigned char id[8];

    ASSERT_EQ(cmdGetChipid(device.handle, id), UDISK_OK);
    UdiskCallInfo info = lastCall();
    EXPECT_EQ(info.category, UDISK_WHY_SUCCESS);
    EXPECT_STREQ(info.exportName, "cmdGetChipid");
    EXPECT_EQ(info.result, UDISK_OK);
    EXPECT_EQ(info.scsiStatus, -1);
    EXPECT_EQ(info.systemError, 0);
    EXPECT_EQ(info.cdbLength, 0);

    ASSERT_EQ(cmdGetChipid(device.handle, nullptr), UDISK_E_ARGUMENT);
    info = lastCall();
    EXPECT_EQ(info.category, UDISK_WHY_ARGUMENT);
    EXPECT_STREQ(info.detail, "id buffer is NULL");

    ASSERT_EQ(cmdGetChipid(UDISK_INVALID_HANDLE, id), UDISK_E_HANDLE);
    EXPECT_EQ(lastCall().category, UDISK_WHY_HANDLE);

    // A password the device refuses: its status answer, not a failed transfer.
    ASSERT_GT(cmdLogin(device.handle, text("wrong-pw"), 8), 0);
    info = lastCall();
    EXPECT_EQ(info.category, UDISK_WHY_DEVICE_REFUSED);
    EXPECT_STREQ(info.exportName, "cmdLogin");
    EXPECT_GT(info.result, 0);

    // The device answers the chip id query with CHECK CONDITION.
    device.replaceState(faultState("[{\"sub\": 8, \"status\": 2}]"));
    ASSERT_EQ(cmdGetChipid(device.handle, id), UDISK_E_TRANSFER);
    info = lastCall();
    EXPECT_EQ(info.category, UDISK_WHY_DEVICE_STATUS);
    EXPECT_EQ(info.scsiStatus, 2);
    EXPECT_STREQ(info.step, "IO_in_d");
    EXPECT_EQ(info.systemError, 0);
    ASSERT_EQ(info.cdbLength, 16);
    EXPECT_EQ(info.cdb[0], 0xFC);
    EXPECT_EQ(info.cdb[1], 0x08);
    if (conformance::servedDevice()) {
        // The rig's kernel fetched the sense data: ILLEGAL REQUEST, INVALID FIELD IN CDB.
        EXPECT_EQ(info.senseKey, 5);
        EXPECT_EQ(info.asc, 0x24);
        EXPECT_EQ(info.ascq, 0);
    } else {
        EXPECT_EQ(info.senseLength, 0);
        EXPECT_EQ(info.senseKey, -1);
    }

    // The system refuses the request.
    if (!conformance::servedDevice()) {
        device.replaceState(faultState("[{\"sub\": 8, \"action\": \"system\", \"error\": 5}]"));
        ASSERT_EQ(cmdGetChipid(device.handle, id), UDISK_E_TRANSFER);
        info = lastCall();
        EXPECT_EQ(info.category, UDISK_WHY_SYSTEM);
        EXPECT_EQ(info.systemError, 5);
        EXPECT_STRNE(info.systemText, "");
        EXPECT_EQ(info.scsiStatus, -1);
        EXPECT_EQ(info.cdb[1], 0x08);
    }

    // A closed handle: refused as the system refuses one, and said so.
    const DeviceHandle closed = device.handle;
    ASSERT_EQ(CloseDevice(closed), UDISK_OK);
    device.handle = UDISK_INVALID_HANDLE;
    ASSERT_EQ(cmdGetChipid(closed, id), UDISK_E_TRANSFER);
    EXPECT_EQ(lastCall().category, UDISK_WHY_HANDLE);
    ASSERT_EQ(CloseDevice(closed), UDISK_E_HANDLE);
    EXPECT_EQ(lastCall().category, UDISK_WHY_HANDLE);
}

// A refused request the command recovers from leaves nothing in the record
// of its success.
TEST(Conformance, CallInfoOfASuccessAfterARefusalIsClean) {
    conformance::VirtualDevice device;
    unsigned char id[8];
    device.replaceState(faultState("[{\"sub\": 8, \"status\": 2, \"count\": 1}]"));
    ASSERT_EQ(cmdGetChipid(device.handle, id), UDISK_E_TRANSFER);
    ASSERT_EQ(cmdGetChipid(device.handle, id), UDISK_OK);
    const UdiskCallInfo info = lastCall();
    EXPECT_EQ(info.category, UDISK_WHY_SUCCESS);
    EXPECT_EQ(info.scsiStatus, -1);
    EXPECT_EQ(info.cdbLength, 0);
    EXPECT_STREQ(info.step, "");
}

// OpenDevice says why it failed; the helpers leave the record alone.
TEST(Conformance, CallInfoTellsWhyOpenDeviceFailed) {
    conformance::VirtualDevice device;
    const std::string missing = device.dir + "/no-such-node";
    ASSERT_EQ(OpenDevice(missing.c_str()), UDISK_INVALID_HANDLE);
    UdiskCallInfo info = lastCall();
    EXPECT_EQ(info.category, UDISK_WHY_NO_DEVICE);
    EXPECT_STREQ(info.exportName, "OpenDevice");
    EXPECT_EQ(info.result, UDISK_E_HANDLE);
    EXPECT_NE(info.systemError, 0);
    EXPECT_STRNE(info.systemText, "");

    // Neither a text nor a receiver call is a command: the record stays.
    (void)UdiskResultText(UDISK_E_TRANSFER);
    (void)UdiskResultTextFor(UDISK_E_TRANSFER, "cmdLogin");
    (void)UdiskSetWireReceiver(UdiskSetWireReceiver(nullptr));
    EXPECT_EQ(lastCall().category, UDISK_WHY_NO_DEVICE);

    if (conformance::servedDevice()) return;  // the rig's device is no directory
    // A virtual device whose state is unusable: the file and the field.
    CloseDevice(device.handle);
    device.handle = UDISK_INVALID_HANDLE;
    device.writeState("{\"format\": 1, \"settings\": {\"pauseScale\": \"x\"}}");
    ASSERT_EQ(OpenDevice(device.path.c_str()), UDISK_INVALID_HANDLE);
    info = lastCall();
    EXPECT_EQ(info.category, UDISK_WHY_VIRTUAL_STATE);
    EXPECT_NE(std::string(info.detail).find("device.json"), std::string::npos) << info.detail;
    EXPECT_NE(std::string(info.detail).find("settings.pauseScale"), std::string::npos) << info.detail;

#ifndef _WIN32
    // A node that opens but takes no SCSI commands: its handle, and the warning.
    const DeviceHandle null = OpenDevice("/dev/null");
    ASSERT_NE(null, UDISK_INVALID_HANDLE);
    info = lastCall();
    EXPECT_EQ(info.category, UDISK_WHY_NOT_SCSI);
    EXPECT_EQ(info.result, UDISK_OK);
    EXPECT_STRNE(info.systemText, "");
    CloseDevice(null);
#endif
}

// The struct carries its size: too small is refused, a larger one is
// filled as far as the library knows it and told so.
TEST(Conformance, CallInfoKeepsToTheSizeTheCallerGives) {
    EXPECT_EQ(UdiskLastCallInfo(nullptr), UDISK_E_ARGUMENT);
    UdiskCallInfo small;
    small.size = sizeof small - 1;
    EXPECT_EQ(UdiskLastCallInfo(&small), UDISK_E_ARGUMENT);
    struct {
        UdiskCallInfo info;
        unsigned char later[32];
    } larger;
    std::memset(&larger, 0x5A, sizeof larger);
    larger.info.size = sizeof larger;
    ASSERT_EQ(UdiskLastCallInfo(&larger.info), UDISK_OK);
    EXPECT_EQ(larger.info.size, sizeof(UdiskCallInfo));
    for (unsigned char c : larger.later) ASSERT_EQ(c, 0x5A) << "written past the library's struct";
}

// Each thread has its own record.
TEST(Conformance, CallInfoIsTheCallingThreadsOwn) {
    conformance::VirtualDevice device;
    unsigned char id[8];
    ASSERT_EQ(cmdGetChipid(device.handle, nullptr), UDISK_E_ARGUMENT);
    UdiskCallInfo other{};
    std::thread([&] {
        ASSERT_EQ(cmdGetChipid(device.handle, id), UDISK_OK);
        other = lastCall();
    }).join();
    EXPECT_EQ(other.category, UDISK_WHY_SUCCESS);
    EXPECT_EQ(lastCall().category, UDISK_WHY_ARGUMENT);
}

// The codes that mean two things, as each export means them.
TEST(Conformance, ResultTextAndNameForAnExport) {
    const struct {
        int code;
        const char* exportName;  // null: every meaning
        const char* text;
        const char* name;
    } cases[] = {
        {UDISK_E_REFUSED, "cmdLogin", "the device refuses further attempts", "UDISK_E_REFUSED"},
        {UDISK_E_REFUSED, "cmdPCSignUsbVerify", "no host key pair exists", "UDISK_E_REFUSED"},
        {UDISK_E_REFUSED, nullptr, "the device refuses further attempts, or no host key pair exists",
         "UDISK_E_REFUSED"},
        {-6, "cmdUsbEncPcDec", "host-side decryption failed", "UDISK_E_DECRYPT"},
        {-6, "cmdWriteISO", "the image file is 4 GiB or larger", "UDISK_E_IMAGE_SIZE"},
        {UDISK_E_TRANSFER, "cmdGetChipid", "the transfer failed", "UDISK_E_TRANSFER"},
        {UDISK_E_TRANSFER, "noSuchExport", "the transfer failed", "UDISK_E_TRANSFER"},
        {7, "cmdGetTotalSectorCnt", "an answer of the device", "answer"},
        {-99, "cmdLogin", "unknown result", "unknown"},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.code) + " " + (c.exportName ? c.exportName : "(null)");
        EXPECT_STREQ(UdiskResultTextFor(c.code, c.exportName), c.text) << label;
        EXPECT_STREQ(UdiskResultName(c.code, c.exportName), c.name) << label;
    }
    EXPECT_STREQ(UdiskResultTextFor(UDISK_E_REFUSED, nullptr), UdiskResultText(UDISK_E_REFUSED));
}

struct WireSeen {
    std::string exportName;
    std::vector<unsigned char> cdb;
    int direction;
    unsigned length;
    bool dataGiven;
    std::vector<unsigned char> data;
    int delivered, scsiStatus;
};

std::vector<WireSeen>& wireSeen() {
    static std::vector<WireSeen> seen;
    return seen;
}

void UDISK_CALL collectWire(const UdiskWireRecord* r) {
    WireSeen s{r->exportName,
               std::vector<unsigned char>(r->cdb, r->cdb + r->cdbLength),
               r->direction,
               r->length,
               r->data != nullptr,
               r->data ? std::vector<unsigned char>(r->data, r->data + r->dataShown) : std::vector<unsigned char>(),
               r->delivered,
               r->scsiStatus};
    EXPECT_EQ(r->size, sizeof *r);
    wireSeen().push_back(s);
}

// Every request reaches the wire receiver; the data of a secret never does.
TEST(Conformance, WireReceiverSeesEveryRequestAndNoSecret) {
    conformance::VirtualDevice device;
    wireSeen().clear();
    const WireReceiver previous = UdiskSetWireReceiver(collectWire);
    unsigned char id[8];
    ASSERT_EQ(cmdGetChipid(device.handle, id), UDISK_OK);
    ASSERT_EQ(cmdLogin(device.handle, text("user1234"), 8), UDISK_OK);
    device.replaceState(faultState("[{\"sub\": 8, \"status\": 2}]"));
    ASSERT_EQ(cmdGetChipid(device.handle, id), UDISK_E_TRANSFER);
    EXPECT_EQ(UdiskSetWireReceiver(previous), collectWire);

    const std::vector<WireSeen>& seen = wireSeen();
    ASSERT_GE(seen.size(), 4u);
    // The chip id query: its block, and its answer, which is no secret.
    EXPECT_EQ(seen[0].exportName, "cmdGetChipid");
    ASSERT_EQ(seen[0].cdb.size(), 16u);
    EXPECT_EQ(seen[0].cdb[0], 0xFC);
    EXPECT_EQ(seen[0].cdb[1], 0x08);
    EXPECT_EQ(seen[0].direction, UDISK_WIRE_IN);
    EXPECT_EQ(seen[0].length, 8u);
    EXPECT_EQ(seen[0].data, std::vector<unsigned char>(id, id + 8));
    EXPECT_EQ(seen[0].scsiStatus, 0);
    // The login's digest goes out with its length only.
    bool digestSeen = false;
    for (const WireSeen& s : seen) {
        if (s.exportName != "cmdLogin" || s.cdb[1] != 0x09) continue;
        digestSeen = true;
        EXPECT_EQ(s.direction, UDISK_WIRE_OUT);
        EXPECT_EQ(s.length, 32u);
        EXPECT_FALSE(s.dataGiven);
    }
    EXPECT_TRUE(digestSeen);
    // The refused query: delivered, with the device's status.
    EXPECT_EQ(seen.back().exportName, "cmdGetChipid");
    EXPECT_EQ(seen.back().delivered, 1);
    EXPECT_EQ(seen.back().scsiStatus, 2);
    EXPECT_FALSE(seen.back().dataGiven);
}

}  // namespace
