// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <fstream>
#include <functional>

#include "access/access.h"
#include "device/identity.h"
#include "hidden/hidden_io.h"
#include "sm2/channel.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using ::testing::HasSubstr;
using transport::VendorCdb;

// Adds raw access to the files in the device's directory, so a test can compare what was saved
// with what the open handle holds in memory.
class EmulatorTest : public VirtualDeviceTest {
protected:
    // A file that cannot be opened gives an empty string, which Json::parse then rejects by
    // throwing.
    std::string readFile(const std::string& name) {
        std::ifstream in(dir.file(name));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// None of the three directory levels exists beforehand. The state is read while the handle is
// still open, so it must have been written by the open itself and not by the close.
TEST_F(EmulatorTest, MissingDirectoryIsCreatedWithTheDefaultDevice) {
    TempDir parent;
    std::string path = parent.file("a/b/device");
    DeviceHandle h = transport::openDevice(("virtual:" + path).c_str());
    ASSERT_NE(h, UDISK_INVALID_HANDLE);
    std::ifstream in(path + "/device.json");
    ASSERT_TRUE(in.good());
    auto state = emulator::Json::parse(in);
    EXPECT_EQ(state["format"], 1);
    EXPECT_EQ(state["identity"]["serial"], "VUD000001");
    transport::closeDevice(h);
}

// Two refusals: a state file that is not JSON, and the bare prefix with no directory after it.
TEST_F(EmulatorTest, UnreadableStateRefusesToOpen) {
    TempDir other;
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the open reads it.
    std::ofstream(other.file("device.json")) << "{ not json";
    EXPECT_EQ(transport::openDevice(("virtual:" + other.path()).c_str()), UDISK_INVALID_HANDLE);
    EXPECT_EQ(transport::openDevice("virtual:"), UDISK_INVALID_HANDLE);
}

TEST_F(EmulatorTest, UnknownSubCommandIsRefusedWithCheckCondition) {
    uint8_t answer[4];
    EXPECT_EQ(transport::IO_in_d(handle, 4, VendorCdb(protocol::Sub{0xEE}), answer), 0);
    EXPECT_THAT(lines(), ::testing::ElementsAre("IO_in_d ScsiStatus 2\r\n"));
}

// Sub-command 0x08 is the chip ID read, recorded with direction "in" in the transcript test; here
// the same code is sent with data going out.
TEST_F(EmulatorTest, WrongDirectionIsRefused) {
    uint8_t data[8] = {};
    EXPECT_EQ(transport::IO_out_d(handle, 8, VendorCdb(protocol::Sub{0x08}), data), 0);
}

TEST_F(EmulatorTest, StatePersistsAcrossOpens) {
    setState("/identity/serial", "PERSIST01");
    // Without this mark the edit would live in memory only: a plain read after setState writes
    // nothing to the file.
    device().changed();
    uint8_t answer[4];
    transport::IO_in(4, handle, VendorCdb(protocol::Sub{0x01}), answer);  // any request saves a changed state
    reopen();
    unsigned short vid, pid;
    unsigned char sn[9];
    ASSERT_EQ(device::getDevVidPidSn(handle, &vid, &pid, sn), 0);
    // The serial fills all nine bytes with no terminator, so the length has to be given.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 9), "PERSIST01");
    EXPECT_FALSE(std::filesystem::exists(dir.file("device.json.tmp")));
}

// How tests build states: state() is a copy, edit() reaches the very next
// request without a save, and a section edited into a scalar is refused.
TEST_F(EmulatorTest, TestsEditTheStateDocumentBetweenRequests) {
    // Asks for the serial by a real request, so the checks see what the firmware answers and not
    // just what the document holds.
    auto serial = [&] {
        unsigned short vid, pid;
        unsigned char sn[9];
        EXPECT_EQ(device::getDevVidPidSn(handle, &vid, &pid, sn), 0);
        return std::string(reinterpret_cast<char*>(sn), 9);
    };
    emulator::Json copy = device().state();
    copy["identity"]["serial"] = "COPY00001";
    EXPECT_EQ(serial(), "VUD000001");

    const std::string saved = readFile("device.json");
    setState("/identity/serial", "EDIT00001");
    EXPECT_EQ(state("identity")["serial"], "EDIT00001");
    EXPECT_EQ(serial(), "EDIT00001");
    EXPECT_EQ(readFile("device.json"), saved);  // a read saves nothing

    // The first assignment is valid alone, but the second turns the section into a number, so the
    // edit is refused as a whole. The serial falls back to EDIT00001, the unsaved value from
    // before this edit, not to the one in the file.
    EXPECT_THROW(device().edit([](emulator::Json& s) {
        s["identity"]["serial"] = "LOST00001";
        s["identity"] = 5;
    }),
                 std::invalid_argument);
    EXPECT_EQ(serial(), "EDIT00001");  // nothing of a refused edit is kept
    EXPECT_EQ(state("identity")["vendor"], "UDiskApi");
    ASSERT_TRUE(device().editAndSave([](emulator::Json& s) { s["identity"]["serial"] = "SAVED0001"; }));
    EXPECT_EQ(emulator::Json::parse(readFile("device.json"))["identity"]["serial"], "SAVED0001");
}

TEST_F(EmulatorTest, FaultOnTheNthRequest) {
    device().addFault({{"request", 2}, {"action", "status"}, {"status", 8}});
    EXPECT_EQ(device::getLunIdx(handle), 1);
    EXPECT_EQ(device::getLunIdx(handle), -4);
    // The successful first call leaves no trace line, so the failed second one is at index 0.
    EXPECT_THAT(lines()[0], HasSubstr("IO_in ScsiStatus 8"));
    EXPECT_EQ(device::getLunIdx(handle), 1);  // fired once
}

// The rule matches getLunIdx only: the sector count passes and uses up none of the two failures.
// The next two getLunIdx calls fail and the third succeeds.
TEST_F(EmulatorTest, FaultOnASubCommandWithSystemErrorAndCount) {
    device().addFault({{"sub", 0x0D}, {"action", "system"}, {"error", 13}, {"count", 2}});
    EXPECT_EQ(device::getTotalSectorCnt(handle), 7864320);
    EXPECT_EQ(device::getLunIdx(handle), -4);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[0],
              "IO_in DeviceIoControl failed failed with error 13: " + unicode::wideToUtf8(os.errorText(13)));
    EXPECT_EQ(device::getLunIdx(handle), -4);
    EXPECT_EQ(device::getLunIdx(handle), 1);
}

// The rule names only 0x08, yet requests with other sub-commands fail afterwards: "gone" changes
// the device for good instead of deciding a single request.
TEST_F(EmulatorTest, DeviceGoneFailsEveryLaterRequest) {
    device().addFault({{"sub", 0x08}, {"action", "gone"}});
    unsigned char id[8];
    EXPECT_EQ(device::getChipid(handle, id), -4);
    EXPECT_EQ(device::getLunIdx(handle), -4);
    EXPECT_EQ(device::getTotalSectorCnt(handle), -4);
}

TEST_F(EmulatorTest, FaultsWrittenToTheStateFileApplyAfterOpen) {
    // The handle is given up before the file is rewritten. GoogleTest runs TearDown again after
    // the body, and by then handle holds the newly opened device.
    TearDown();
    auto state = emulator::Json::parse(readFile("device.json"));
    // The innermost pairs form one object and the outer braces the list around it. With one brace
    // level less, Json::array would hold two pairs instead of one rule.
    state["faults"] = emulator::Json::array({{{"sub", 0x01}, {"action", "status"}}});
    std::ofstream(dir.file("device.json")) << state.dump();
    handle = transport::openDevice(("virtual:" + dir.path()).c_str());
    EXPECT_EQ(device::getTotalSectorCnt(handle), -4);
}

TEST_F(EmulatorTest, TranscriptRecordsEveryRequestAsOneJsonLine) {
    setState("/settings/transcript", true);
    unsigned char id[8];
    ASSERT_EQ(device::getChipid(handle, id), 0);
    EXPECT_EQ(device::isQueltDev(handle), 0);
    // This local stream hides the fixture's lines() for the rest of the test.
    std::istringstream lines(readFile("transcript.jsonl"));
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    auto a = emulator::Json::parse(first), b = emulator::Json::parse(second);
    // The 16 bytes of the command block in hex: opcode FC, sub-command 08, then zeros.
    EXPECT_EQ(a["cdb"], "FC080000000000000000000000000000");
    EXPECT_EQ(a["dir"], "in");
    EXPECT_EQ(a["length"], 8);
    EXPECT_EQ(a["data"], "5544534B56303031");
    EXPECT_EQ(a["status"], 0);
    EXPECT_EQ(b["length"], 5);
}

TEST_F(EmulatorTest, PauseScaleSetting) {
    setState("/settings/pauseScale", 0.0);
    transport::sleepFor(handle, 500);
    setState("/settings/pauseScale", 0.5);
    transport::sleepFor(handle, 500);
    setState("/settings/pauseScale", 7);  // never longer than asked
    transport::sleepFor(handle, 200);
    // 500 * 0 = 0, 500 * 0.5 = 250, and 7 is capped at 1, so 200 stays 200. A pause of zero still
    // reaches the system as a call.
    EXPECT_EQ(os.sleeps, (std::vector<uint32_t>{0, 250, 200}));
}

TEST_F(EmulatorTest, DiskRequestsCanFail) {
    EXPECT_TRUE(transport::updateDiskProperties(handle));
    // The single count is used up by the next call, so the one after it succeeds again.
    device().addFault({{"disk", "update-properties"}, {"action", "system"}, {"count", 1}});
    EXPECT_FALSE(transport::updateDiskProperties(handle));
    EXPECT_TRUE(transport::updateDiskProperties(handle));
    EXPECT_TRUE(transport::flush(handle));
}

// Each name a fault rule may give in "disk" decides that request and no
// other; a name no request has decides none.
TEST_F(EmulatorTest, FaultRulesNameEachHostRequest) {
    using emulator::HostRequest;
    const std::pair<const char*, HostRequest> names[] = {
        {"update-properties", HostRequest::UpdateProperties},
        {"flush", HostRequest::Flush},
        {"lock", HostRequest::Lock},
        {"dismount", HostRequest::Dismount},
        {"unlock", HostRequest::Unlock},
        {"write", HostRequest::Write},
        {"geometry", HostRequest::Geometry},
        {"length", HostRequest::Length},
        {"set-layout", HostRequest::SetLayout},
        {"format", HostRequest::Format},
        {"inquiry", HostRequest::Inquiry},
        {"read", HostRequest::Read},
    };
    // The twelve real names, then two that must match nothing; "Lock" shows that case matters.
    for (const char* name : {"update-properties", "flush", "lock", "dismount", "unlock", "write", "geometry", "length",
                             "set-layout", "format", "inquiry", "read", "state", "Lock"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(device().editAndSave([&](emulator::Json& s) {
            // Replaces the whole list, so a rule left unused by the previous name cannot decide a
            // request in this round.
            s["faults"] = emulator::Json::array({{{"disk", name}, {"action", "system"}, {"error", 77}}});
        }));
        for (const auto& [other, request] : names) {
            const emulator::Outcome outcome = device().diskRequest(request);
            // Compared as std::string, since == on two char pointers would compare addresses.
            const bool named = std::string(name) == other;
            EXPECT_EQ(outcome.kind == emulator::Outcome::Kind::SystemRefused, named) << other;
            if (named) {
                EXPECT_EQ(outcome.error, 77u);
            }
        }
    }
}

// A request that fails inside the firmware keeps nothing of what it did:
// the handle reads the saved state again and nothing half-done is saved.
// Here the save fails: text that is not UTF-8 cannot be written as JSON (no
// loaded state holds such text; it is put into the handle's copy directly).
// Once, the hidden area stayed open after such a failure.
TEST_F(EmulatorTest, ARequestThatFailsInsideTheFirmwareKeepsNothing) {
    // One failing request: damaged is where the unwritable text goes, request must throw, and
    // check then looks at both the handle and the file.
    struct Case {
        const char* what;
        const char* damaged;  // a JSON pointer
        std::function<void()> request;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"an opened hidden area", "/settings/note",
         [&] {
             access::presentPassword(access::Role::HideRW, handle, reinterpret_cast<const unsigned char*>("hiderw12"),
                                     8);
         },
         [&] {
             unsigned char sector[512];
             // The right password had opened the area in memory before the save failed; the
             // refused read shows that this was dropped too.
             EXPECT_EQ(hidden::hiddenPartRd(handle, 0, sector, sizeof sector), -4);
             EXPECT_EQ(emulator::Json::parse(readFile("device.json"))["session"]["hiddenAccess"], "closed");
         }},
        {"a generated key pair", "/sm2/note", [&] { sm2::firmwareToGenerateKeyPair(handle); },
         [&] {
             EXPECT_EQ(emulator::Json::parse(readFile("device.json"))["sm2"]["privateKey"], "");
             // This call has to save as well, so it also proves that the bad text is gone from the
             // handle's copy.
             EXPECT_EQ(sm2::firmwareToGenerateKeyPair(handle), 0);  // the saved state works as before
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string saved = readFile("device.json");
        // The byte 0xFF never occurs in UTF-8, so the JSON library throws when it writes the
        // state, after the firmware has already made its change.
        setState(c.damaged, "\xff");
        EXPECT_ANY_THROW(c.request());
        EXPECT_EQ(readFile("device.json"), saved);
        c.check();
    }
}

}  // namespace
}  // namespace udisk::test
