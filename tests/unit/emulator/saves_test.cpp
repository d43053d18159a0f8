// SPDX-License-Identifier: Apache-2.0
// When the virtual device saves and flushes: once per request that changes
// the state, never for one that changes nothing, to disk unless the state
// says the device is a throw-away one; the image files at a flush request
// and when the handle is closed.
#include <gmock/gmock.h>

#include <fstream>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "access/access.h"
#include "device/provisioning.h"
#include "emulator/firmware.h"
#include "emulator/volume.h"
#include "hidden/counters.h"
#include "hidden/hidden_io.h"
#include "partition/partition.h"
#include "partition/volume.h"
#include "sm2/channel.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using access::Role;
using emulator::Json;

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

class SavesTest : public VirtualDeviceTest {
protected:
    uint64_t generation() {
        std::ifstream in(dir.file("device.json"));
        return Json::parse(in)["generation"].get<uint64_t>();
    }
};

// Each request after its set-up: how many saves it makes.
TEST_F(SavesTest, OnlyARequestThatChangesTheStateSavesIt) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::function<int()> request;
        uint64_t saves;
    };
    unsigned value = 0;
    const unsigned char table[6] = {0, 1, 1, 2, 2, 3};
    partition::Pace pace;
    pace.follow(handle);
    const Case cases[] = {
        {"counter set to a new value", [] {}, [&] { return hidden::setInitialAdd(handle, 2, 7); }, 1},
        {"counter set to its value", [&] { hidden::setInitialAdd(handle, 2, 7); },
         [&] { return hidden::setInitialAdd(handle, 2, 7); }, 0},
        {"counter step", [] {}, [&] { return hidden::setDataAdd(handle, 2, &value); }, 1},
        {"first right password", [] {},
         [&] { return access::presentPassword(Role::HideRW, handle, bytes("hiderw12"), 8); }, 1},
        {"the right password again", [&] { access::presentPassword(Role::HideRW, handle, bytes("hiderw12"), 8); },
         [&] { return access::presentPassword(Role::HideRW, handle, bytes("hiderw12"), 8); }, 0},
        {"a wrong password", [] {},
         [&] { return access::presentPassword(Role::Administrator, handle, bytes("wrong"), 5) > 0 ? 0 : -1; }, 1},
        {"the serial it has", [&] { device::setPidVidSn(handle, 1, 2, "SAME00001"); },
         [&] { return device::setPidVidSn(handle, 1, 2, "SAME00001"); }, 0},
        {"the table it has", [&] { partition::setPartTbl(handle, table, 3); },
         [&] { return partition::setPartTbl(handle, table, 3); }, 0},
        {"read-only mode as it is", [&] { partition::updataTempReadOnly(handle, 1); },
         [&] { return partition::updataTempReadOnly(handle, 1); }, 0},
        {"closing a closed hidden area", [&] { access::closeHideRW(handle); },
         [&] { return access::closeHideRW(handle); }, 0},
        {"logout when logged out", [] {}, [&] { return access::logout(handle); }, 0},
        {"chip reset with nothing open", [&] { device::chipReset(handle); }, [&] { return device::chipReset(handle); },
         0},
        {"chip reset with the hidden area open",
         [&] { access::presentPassword(Role::HideRW, handle, bytes("hiderw12"), 8); },
         [&] { return device::chipReset(handle); }, 1},
        // Both halves of an exchange meet in the handle's working memory.
        {"device signature", [&] { sm2::firmwareToGenerateKeyPair(handle); },
         [&] { return sm2::usbSignPcVerify(handle, "1234567812345678"); }, 0},
        {"encrypted buffer", [&] { sm2::firmwareToGenerateKeyPair(handle); },
         [&] { return sm2::sendBuf(handle, bytes("abc"), 3); }, 0},
        // Lock, dismount, boot record, geometry, length, layout, unlock: the
        // volume image changes, the state does not.
        {"a layout written on the volume", [] {}, [&] { return partition::writeLayout(handle, pace); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        const uint64_t before = generation();
        ASSERT_EQ(c.request(), 0);
        EXPECT_EQ(generation(), before + c.saves);
    }
}

// The state's keys the device does not know, and damaged values that only
// count as a default, stay as they are when the device saves a change.
TEST_F(SavesTest, ASaveKeepsWhatTheDeviceDidNotChange) {
    transport::closeDevice(handle);
    std::ofstream(dir.file("device.json"))
        << R"({"format": 1, "settings": {"pauseScale": 0, "note": "mine"},)"
           R"( "identity": {"serial": "KEPT00001", "label": "lab 3"}, "partition": {"hiddenSectors": -5},)"
           R"( "counters": {"add": [1, 2, 3, 4, 5, 6]}, "volume": {"sectors": 5, "heads": 16}})";
    handle = transport::openDevice(("virtual:" + dir.path()).c_str());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    unsigned size = 0;
    ASSERT_EQ(partition::hiddenPartMaxLBA(handle, &size), 0);
    EXPECT_EQ(size, 65536u / 2);  // -5 counts as the default
    const emulator::volume::Geometry volume = emulator::volume::geometry(device());
    EXPECT_EQ(volume.sectors, 131072u);  // too small for a volume: the default
    EXPECT_EQ(volume.heads, 16u);
    ASSERT_EQ(hidden::setInitialAdd(handle, 0, 9), 0);
    std::ifstream in(dir.file("device.json"));
    const Json saved = Json::parse(in);
    EXPECT_EQ(saved["settings"]["note"], "mine");
    EXPECT_EQ(saved["identity"]["label"], "lab 3");
    EXPECT_EQ(saved["identity"]["serial"], "KEPT00001");
    EXPECT_EQ(saved["identity"]["vendor"], "UDiskApi");  // filled from the defaults
    EXPECT_EQ(saved["partition"]["hiddenSectors"], -5);
    EXPECT_EQ(saved["volume"]["sectors"], 5);
    EXPECT_EQ(saved["volume"]["heads"], 16);
    EXPECT_EQ(saved["counters"]["add"], Json::array({9, 2, 3, 4, 5, 6}));
}

// The password stores and the SM2 section as earlier versions and hand
// edits leave them: unknown keys, the values an exchange once kept in the
// state, hex in lower case, whole numbers outside 32 bits and a digest that
// is no digest. They open, mean what they always meant, and only what a
// request changes is written back.
TEST_F(SavesTest, PasswordAndSm2SectionsOfEarlierStatesRoundTrip) {
    transport::closeDevice(handle);
    const Json access = Json::parse(R"({"attempts": 3, "kept": "yes", "sm1Updates": 4294967295,
        "passwords": {"user": {"attemptsLeft": -3, "note": 1},
                      "hideR": {"attemptsLeft": 4294967297},
                      "admin": {"digest": "zz"},
                      "guest": {"digest": "00"}}})");
    const Json sm2Section = Json::parse(R"({"decrypted": "00", "signIdentity": "41", "signChallenge": "00",
        "challenge": "11", "verdict": 1, "other": {"x": 1}, "identity": "AB",
        "hostPublicKey": "zz", "publicKey": "", "privateKey": "0102"})");
    std::ofstream(dir.file("device.json"))
        << Json{{"format", 1}, {"settings", {{"pauseScale", 0}}}, {"access", access}, {"sm2", sm2Section}}.dump();
    handle = transport::openDevice(("virtual:" + dir.path()).c_str());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    // A request that changes nothing in these sections: both come back as they were.
    ASSERT_EQ(hidden::setInitialAdd(handle, 0, 9), 0);
    Json saved = Json::parse(std::ifstream(dir.file("device.json")));
    for (const char* key : {"attempts", "kept", "sm1Updates"}) EXPECT_EQ(saved["access"][key], access[key]) << key;
    EXPECT_EQ(saved["access"]["passwords"]["user"]["attemptsLeft"], -3);
    EXPECT_EQ(saved["access"]["passwords"]["user"]["note"], 1);
    EXPECT_EQ(saved["access"]["passwords"]["hideR"]["attemptsLeft"], 4294967297ull);
    EXPECT_EQ(saved["access"]["passwords"]["admin"]["digest"], "zz");
    EXPECT_EQ(saved["access"]["passwords"]["guest"], access["passwords"]["guest"]);
    for (auto it = sm2Section.begin(); it != sm2Section.end(); ++it)
        EXPECT_EQ(saved["sm2"][it.key()], it.value()) << it.key();

    // -3 counts as 4294967293 (the status shows 255) and takes one off;
    // 2^32 + 1 counts as 1; "zz" matches no password, the right one neither.
    EXPECT_EQ(access::login(handle, bytes("wrong"), 5), 255);
    EXPECT_EQ(access::presentPassword(Role::HideR, handle, bytes("wrong"), 5), UDISK_E_REFUSED);
    EXPECT_EQ(access::presentPassword(Role::Administrator, handle, bytes("admin123"), 8), 4);
    EXPECT_EQ(sm2::usbSignPcVerify(handle, "ALICE"), UDISK_E_TRANSFER);  // no device key
    ASSERT_EQ(access::updateSM1(handle), 0);
    saved = Json::parse(std::ifstream(dir.file("device.json")));
    EXPECT_EQ(saved["access"]["passwords"]["user"]["attemptsLeft"], 4294967292u);
    EXPECT_EQ(saved["access"]["passwords"]["hideR"]["locked"], true);
    EXPECT_EQ(saved["access"]["sm1Updates"], 0);  // counted modulo 2^32
    EXPECT_EQ(saved["access"]["kept"], "yes");
    EXPECT_EQ(saved["sm2"]["decrypted"], "00");
}

// An exchange started on one handle is completed on that handle only.
TEST_F(SavesTest, TheMiddleOfAnExchangeBelongsToItsHandle) {
    ASSERT_EQ(sm2::firmwareToGenerateKeyPair(handle), 0);
    const DeviceHandle other = transport::openDevice(("virtual:" + dir.path()).c_str());
    ASSERT_NE(other, UDISK_INVALID_HANDLE);
    uint8_t request[16 + 4] = {'A', 'L', 'I', 'C'};
    ASSERT_EQ(sm2::sendSignRequest(handle, request, 4), 0);
    uint8_t answer[96];
    EXPECT_EQ(sm2::receiveDeviceSignature(other, answer), UDISK_E_TRANSFER);
    EXPECT_EQ(sm2::receiveDeviceSignature(handle, answer), 0);
    EXPECT_EQ(sm2::receiveDeviceSignature(handle, answer), UDISK_E_TRANSFER);  // consumed
    transport::closeDevice(other);
}

// What reaches the storage: saves, whether they must be on disk, flushes.
struct Files {
    std::optional<std::string> state;
    uint64_t generation = 0;
    std::vector<bool> saves;  // durable or not, per save
    int flushes = 0;
};

class RecordingStorage : public emulator::Storage {
public:
    explicit RecordingStorage(Files& files) : files_(files) {}
    bool lock() override { return true; }
    void unlock() override {}
    void removeStaleTemporaries() override {}
    emulator::StateVersion stateVersion() override {
        emulator::StateVersion version;
        version.generation = files_.generation;
        version.file = {files_.state ? 1u : 0u, files_.saves.size()};
        return version;
    }
    Read loadState(std::string& text) override {
        if (!files_.state) return Read::Missing;
        text = *files_.state;
        return Read::Loaded;
    }
    bool saveState(std::string_view text, uint64_t generation, bool durable) override {
        files_.state = std::string(text);
        files_.generation = generation;
        files_.saves.push_back(durable);
        return true;
    }
    std::string stateName() const override { return "device.json"; }
    bool appendLine(const std::string&, std::string_view, uint64_t) override { return true; }
    bool readAt(const std::string&, uint64_t, uint8_t* out, size_t count) override {
        std::fill(out, out + count, uint8_t{0});
        return true;
    }
    bool writeAt(const std::string&, uint64_t, const uint8_t*, size_t) override { return true; }
    bool flushImages() override {
        ++files_.flushes;
        return true;
    }
    const emulator::StorageError& error() const override { return error_; }
    uint32_t invalidStateError() const override { return 22; }

private:
    Files& files_;
    emulator::StorageError error_;
};

TEST(Durability, FsyncSettingDecidesWhatReachesTheDisk) {
    struct Case {
        const char* state;
        bool durable;
        int flushes;  // after a flush request and the close
    } cases[] = {
        {R"({"format": 1})", true, 2},
        {R"({"format": 1, "settings": {"fsync": true}})", true, 2},
        {R"({"format": 1, "settings": {"fsync": false}})", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Files files;
        files.state = c.state;
        std::string error;
        auto device = emulator::Device::open(std::make_unique<RecordingStorage>(files), &error);
        ASSERT_TRUE(device) << error;
        uint8_t cdb[16] = {protocol::kVendorOpcode, static_cast<uint8_t>(protocol::Sub::SetDataAdd)};
        emulator::Command step;
        step.cdb = cdb;
        ASSERT_EQ(device->execute(step).status, protocol::kGood);
        EXPECT_EQ(files.saves, std::vector<bool>{c.durable});
        EXPECT_EQ(files.flushes, 0);
        EXPECT_EQ(device->diskRequest(emulator::HostRequest::Flush).kind, emulator::Outcome::Kind::Delivered);
        EXPECT_TRUE(device->close());
        EXPECT_EQ(files.flushes, c.flushes);
        EXPECT_EQ(files.saves.size(), 1u);  // neither a flush nor the close saves the state
    }
}

}  // namespace
}  // namespace udisk::test
