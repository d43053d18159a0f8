// SPDX-License-Identifier: Apache-2.0
// The default device and the schema of a loaded state: a new device's
// device.json byte for byte, a partial state filled in from the defaults,
// and every key of the default device checked against the type of its
// default value.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/firmware.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using emulator::Json;
using ::testing::Contains;
using ::testing::HasSubstr;

// device.json of a new device, as its first save writes it.
const std::string kDefaultDevice = R"({
  "access": {
    "attempts": 5,
    "configured": false,
    "passwords": {
      "admin": {
        "accepted": false,
        "attemptsLeft": 5,
        "digest": "667C756CF9334E328A56E44E906245C8E214C655A160F18FDB84D79C209C49CF",
        "locked": false
      },
      "config": {
        "accepted": false,
        "attemptsLeft": 5,
        "digest": "88A0FA5FD972F6EE0572BC2061B0016894044D9E5FE88E801A5717D5E2DB030C",
        "locked": false
      },
      "hideR": {
        "accepted": false,
        "attemptsLeft": 5,
        "digest": "8D06DAFDD224B36822044D19DBC652F4A72600640A41C0E7C7FB955AFEF08620",
        "locked": false
      },
      "hideRW": {
        "accepted": false,
        "attemptsLeft": 5,
        "digest": "EDC4AB75FB98CB5433F59B230D5B5E40DC9E0FFAC4FA2279E065B4F9344B6D95",
        "locked": false
      },
      "user": {
        "accepted": false,
        "attemptsLeft": 5,
        "digest": "681E33E2576A1E0B567F9F28F7A24BC76EE8CD20EA42E7D11A600854AD5779F3",
        "locked": false
      }
    },
    "sm1Updates": 0
  },
  "cdrom": {
    "restoreSectors": 1048576,
    "sectors": 2097152
  },
  "counters": {
    "add": [
      0,
      0,
      0,
      0,
      0,
      0
    ],
    "cut": [
      0,
      0,
      0,
      0,
      0,
      0
    ]
  },
  "faults": [],
  "format": 1,
  "generation": 1,
  "hidden": {
    "updates": 0,
    "updating": false
  },
  "identity": {
    "chipId": "5544534B56303031",
    "firmwareVersion": "56312E302E302E31",
    "lunIndex": 1,
    "pid": 22136,
    "product": "Virtual UDisk",
    "sectors": 7864320,
    "serial": "VUD000001",
    "tag": ")" UDISK_DEVICE_TAG R"(",
    "vendor": "UDiskApi",
    "vid": 4660
  },
  "partition": {
    "flags": 3,
    "hiddenSectors": 65536,
    "hiddenSplit": 49152,
    "info": [
      0,
      0
    ],
    "table": "A55A010000000000000300000102020300000000000000000000"
  },
  "session": {
    "hiddenAccess": "closed",
    "loggedIn": false,
    "tempReadOnly": false
  },
  "settings": {
    "fsync": true,
    "pauseScale": 1.0,
    "transcript": false,
    "transcriptBytes": 16777216
  },
  "sm2": {
    "badCheckValue": false,
    "badSignature": false,
    "hostMessage": "Encrypted by the virtual device for the host. ",
    "hostPrivateKey": "",
    "hostPublicKey": "",
    "identity": "VDEV1",
    "offCurvePublicKey": false,
    "privateKey": "",
    "publicKey": ""
  },
  "volume": {
    "heads": 255,
    "refuseDismount": false,
    "refuseLock": false,
    "sectors": 131072,
    "sectorsPerTrack": 63
  }
}
)";

class DefaultStateTest : public VirtualDeviceTest {
protected:
    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void writeText(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
};

TEST_F(DefaultStateTest, ANewDeviceSavesTheDefaultStateByteForByte) {
    EXPECT_EQ(readText(dir.file("device.json")), kDefaultDevice);
    // The state in memory is the one saved, and opening it again changes nothing.
    EXPECT_EQ(device().state(), Json::parse(kDefaultDevice));
    reopen();
    EXPECT_EQ(device().state(), Json::parse(kDefaultDevice));
    EXPECT_EQ(readText(dir.file("device.json")), kDefaultDevice);
}

// Missing sections and keys come from the defaults, objects key by key;
// what the state holds, keys the device does not know included, stays; a
// password store that lacks its digest gets its factory digest.
TEST_F(DefaultStateTest, APartialStateIsFilledInFromTheDefaults) {
    transport::closeDevice(handle);
    const std::string partial = R"({
        "generation": 7,
        "identity": {"serial": "PART00001", "nickname": [1, "two"]},
        "access": {"passwords": {"user": {"locked": true, "digest": "00"}, "admin": {}}},
        "settings": {"pauseScale": 0},
        "notes": {"kept": true}
    })";
    writeText(dir.file("device.json"), partial);
    handle = transport::openDevice(("virtual:" + dir.path()).c_str());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);

    Json expected = Json::parse(kDefaultDevice);
    expected["generation"] = 7;
    expected["identity"]["serial"] = "PART00001";
    expected["identity"]["nickname"] = Json::array({1, "two"});
    expected["access"]["passwords"]["user"]["locked"] = true;
    expected["access"]["passwords"]["user"]["digest"] = "00";
    expected["settings"]["pauseScale"] = 0;
    expected["notes"] = Json{{"kept", true}};
    EXPECT_EQ(device().state(), expected);
    // Filling in is no change: the file stays as it was until a request changes something.
    EXPECT_EQ(readText(dir.file("device.json")), partial);
}

// One case per key: the value replaced by one of another type.
struct BadValue {
    std::string path;  // as the message names it
    Json state;        // a state holding only the bad value
    std::string problem;
};

// A value of another type than `model`, and what the message says it must be.
void wrongFor(const Json& model, Json& wrong, std::string& kind) {
    switch (model.type()) {
        case Json::value_t::boolean:
            wrong = 0;
            kind = "true or false";
            break;
        case Json::value_t::string:
            wrong = 0;
            kind = "a string";
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            wrong = 1.5;
            kind = "a whole number";
            break;
        case Json::value_t::number_float:
            wrong = "x";
            kind = "a number";
            break;
        case Json::value_t::array:
            wrong = Json::object();
            kind = "a list";
            break;
        default:
            wrong = Json::array();
            kind = "an object";
            break;
    }
}

// Every key below `model` (a value of the default device at `pointer`), and
// for a list its first item.
void collect(const Json& model, const Json::json_pointer& pointer, const std::string& path,
             std::vector<BadValue>& cases) {
    Json wrong;
    std::string kind;
    wrongFor(model, wrong, kind);
    Json state = Json::object();
    state[pointer] = wrong;
    cases.push_back({path, state, path + " must be " + kind});
    if (model.is_array() && !model.empty()) {
        Json item;
        wrongFor(model[0], item, kind);
        Json list = model;
        list[0] = item;
        Json holder = Json::object();
        holder[pointer] = list;
        cases.push_back({path + "[0]", holder, path + "[0] must be " + kind});
    } else if (model.is_object()) {
        for (auto it = model.begin(); it != model.end(); ++it) {
            collect(it.value(), pointer / it.key(), path.empty() ? it.key() : path + "." + it.key(), cases);
        }
    }
}

TEST_F(DefaultStateTest, EveryKeyMustHaveTheTypeOfItsDefault) {
    std::vector<BadValue> cases;
    Json defaults = Json::parse(kDefaultDevice);
    defaults.erase("format");  // checked for its value first: "format must be 1"
    // Keys a state of an earlier version may hold beside the defaults.
    for (const char* key : {"decrypted", "signIdentity", "signChallenge", "challenge"}) defaults["sm2"][key] = "";
    defaults["sm2"]["verdict"] = 0;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        collect(it.value(), Json::json_pointer("/" + it.key()), it.key(), cases);
    }

    TempDir other;
    const std::string device = "virtual:" + other.path();
    for (const BadValue& c : cases) {
        SCOPED_TRACE(c.path);
        writeText(other.file("device.json"), c.state.dump());
        traces.clear();
        EXPECT_EQ(transport::openDevice(device.c_str()), UDISK_INVALID_HANDLE);
        EXPECT_THAT(lines(), Contains(HasSubstr("device.json is invalid: " + c.problem + "\r\n")));
    }
}

// Of several problems the first key in byte order is named, whatever the
// section or the family that owns it.
TEST_F(DefaultStateTest, TheFirstProblemInKeyOrderIsNamed) {
    TempDir other;
    const std::string device = "virtual:" + other.path();
    const std::pair<const char*, const char*> cases[] = {
        {R"({"volume": {"heads": "x"}, "access": {"attempts": "x"}})", "access.attempts must be a whole number"},
        {R"({"settings": {"transcript": 1, "pauseScale": "x"}})", "settings.pauseScale must be a number"},
        {R"({"sm2": {"verdict": "x", "badSignature": 1}})", "sm2.badSignature must be true or false"},
        {R"({"access": {"passwords": {"user": {"digest": 1}, "hideRW": {"locked": 1}, "hideR": {"digest": 2}}}})",
         "access.passwords.hideR.digest must be a string"},
        {R"({"session": {"tempReadOnly": 1}, "identity": {"vid": true}, "sm2": 1})",
         "identity.vid must be a whole number"},
    };
    for (const auto& [text, problem] : cases) {
        SCOPED_TRACE(text);
        writeText(other.file("device.json"), text);
        traces.clear();
        EXPECT_EQ(transport::openDevice(device.c_str()), UDISK_INVALID_HANDLE);
        EXPECT_THAT(lines(), Contains(HasSubstr(std::string("device.json is invalid: ") + problem + "\r\n")));
    }
}

}  // namespace
}  // namespace udisk::test
