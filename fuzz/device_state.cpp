// SPDX-License-Identifier: Apache-2.0
// Feeds an arbitrary saved state (device.json) and arbitrary requests to the
// virtual device's firmware model, through a storage kept in memory.
// Invariants: a state that fails to open is left as it was; a state that
// opened and was saved again opens again (whatever the requests did to it);
// nothing crashes, leaks or overflows.
//
// Input: byte 0 chooses how the state is made.
//   even: the text up to the first zero byte is device.json as it stands.
//   odd:  the default device's state, with edits: a count byte, then per
//         edit a key (one of the state's own keys, in document order) and a
//         value from a list of awkward values; then a fault rule or none.
// The rest are requests: a handler (one of the firmware's, or a disk
// request), a length choice, command bytes 2 to 9, and for data sent to
// the device its bytes. Exhausted input reads as zeros.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/firmware.h"

namespace {

using udisk::emulator::Command;
using udisk::emulator::Device;
using udisk::emulator::Firmware;
using udisk::emulator::Json;
using udisk::emulator::StateVersion;
using udisk::emulator::Storage;
using udisk::emulator::StorageError;
using udisk::protocol::Direction;

struct Input {
    const uint8_t* data;
    size_t size;
    bool empty() const { return size == 0; }
    uint8_t take() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

// What the device's directory would hold, kept in memory.
struct Files {
    std::optional<std::string> state;
    uint64_t generation = 0;
    uint64_t saves = 0;
    std::map<std::string, std::map<uint64_t, std::array<uint8_t, 512>>> images;  // sparse 512-byte pages
};

class MemoryStorage : public Storage {
public:
    explicit MemoryStorage(Files& files) : files_(files) {}
    bool lock() override { return true; }
    void unlock() override {}
    void removeStaleTemporaries() override {}
    StateVersion stateVersion() override {
        StateVersion version;
        version.generation = files_.generation;
        if (files_.state) version.file = {1, files_.saves};
        return version;
    }
    Read loadState(std::string& text) override {
        if (!files_.state) {
            error_ = {2, "no state"};
            return Read::Missing;
        }
        text = *files_.state;
        return Read::Loaded;
    }
    bool saveState(std::string_view text, uint64_t generation, bool) override {
        files_.state = std::string(text);
        files_.generation = generation;
        ++files_.saves;
        return true;
    }
    std::string stateName() const override { return "device.json"; }
    bool appendLine(const std::string&, std::string_view, uint64_t) override { return true; }
    bool readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) override {
        const auto& pages = files_.images[name];
        for (size_t i = 0; i < count; ++i) {
            auto page = pages.find((offset + i) / 512);
            out[i] = page == pages.end() ? 0 : page->second[(offset + i) % 512];
        }
        return true;
    }
    bool writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) override {
        auto& pages = files_.images[name];
        for (size_t i = 0; i < count; ++i) {
            auto [page, added] = pages.try_emplace((offset + i) / 512);
            if (added) page->second.fill(0);
            page->second[(offset + i) % 512] = data[i];
        }
        return true;
    }
    bool flushImages() override { return true; }
    const StorageError& error() const override { return error_; }
    uint32_t invalidStateError() const override { return 22; }

private:
    Files& files_;
    StorageError error_;
};

[[noreturn]] void broken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "device_state: %s\n%s\n", what, detail.c_str());
    std::abort();
}

std::unique_ptr<Device> open(Files& files, std::string& error) {
    return Device::open(std::make_unique<MemoryStorage>(files), &error);
}

// The default device's state and the paths of its keys, in document order.
struct Defaults {
    Json state;
    std::vector<Json::json_pointer> keys;
    std::vector<std::pair<uint8_t, Direction>> handlers;

    Defaults() {
        Files files;
        std::string error;
        if (!open(files, error) || !files.state) broken("the default device does not open", error);
        state = Json::parse(*files.state);
        collect(state, Json::json_pointer());
        Firmware firmware;
        udisk::emulator::installFamilies(firmware);
        for (const auto& [key, entry] : firmware.handlers()) handlers.push_back(key);
    }
    void collect(const Json& value, const Json::json_pointer& at) {
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                keys.push_back(at / it.key());
                collect(it.value(), at / it.key());
            }
        } else if (value.is_array()) {
            for (size_t i = 0; i < value.size(); ++i) keys.push_back(at / i);
        }
    }
};

const Defaults& defaults() {
    static const Defaults instance;
    return instance;
}

// Values that have broken state handling before: wrong types, huge and
// negative numbers, fractions where whole numbers belong.
Json awkward(uint8_t choice, Input& in) {
    switch (choice % 20) {
        case 0: return nullptr;
        case 1: return true;
        case 2: return false;
        case 3: return 0;
        case 4: return -1;
        case 5: return 4294967295u;
        case 6: return 4294967296ull;
        case 7: return 18446744073709551615ull;
        case 8: return 1e96;
        case 9: return -1e96;
        case 10: return 0.5;
        case 11: return "";
        case 12: return "x";
        case 13: return "readwrite";
        case 14: return Json::array();
        case 15: return Json::object();
        case 16: return Json::array({0, 0, 0, 0, 0, 0});
        case 17: return in.take();
        case 18: return std::string(in.take() % 80, static_cast<char>('0' + in.take() % 16));
        default: return static_cast<int>(in.take()) - 128;
    }
}

std::string editedState(Input& in) {
    const Defaults& d = defaults();
    Json state = d.state;
    const int edits = in.take() % 8;
    for (int i = 0; i < edits; ++i) {
        const Json::json_pointer& key = d.keys[in.take() % d.keys.size()];
        Json value = awkward(in.take(), in);
        try {
            state[key] = std::move(value);
        } catch (const Json::exception&) {
            // an earlier edit replaced the key's parent by a value without keys
        }
    }
    if (const uint8_t fault = in.take(); fault % 4 != 0) {
        static const char* actions[] = {"status", "system", "gone"};
        Json rule{{fault % 4 == 1   ? "sub"
                   : fault % 4 == 2 ? "request"
                                    : "disk",
                   awkward(in.take(), in)},
                  {"action", actions[in.take() % 3]},
                  {"status", awkward(in.take(), in)},
                  {"count", awkward(in.take(), in)}};
        if (state["faults"].is_array()) state["faults"].push_back(std::move(rule));
    }
    return state.dump();
}

constexpr uint32_t kLengths[] = {0, 1, 4, 5, 8, 16, 21, 26, 32, 48, 64, 96, 97, 128, 160, 228, 512, 1024};

void request(Device& device, Input& in) {
    const Defaults& d = defaults();
    const uint8_t pick = in.take();
    if (pick >= 250) {
        device.diskRequest(pick & 1 ? udisk::emulator::HostRequest::UpdateProperties
                                    : udisk::emulator::HostRequest::Flush);
        return;
    }
    const auto [sub, direction] = d.handlers[pick % d.handlers.size()];
    const uint8_t lengthChoice = in.take();
    uint8_t cdb[16] = {udisk::protocol::kVendorOpcode, sub};
    for (int i = 2; i < 10; ++i) cdb[i] = in.take();
    // Mostly a length of the table; sometimes one the input gives.
    uint32_t length =
        lengthChoice < 224 ? kLengths[lengthChoice % (sizeof kLengths / sizeof kLengths[0])] : uint32_t{in.take()} * 4;
    std::vector<uint8_t> data(length ? length : 1, 0);
    Command command;
    command.cdb = cdb;
    command.direction = direction;
    command.data = data.data();
    command.length = length;
    if (direction == Direction::ToDevice) {
        for (uint32_t i = 0; i < length && !in.empty(); ++i) data[i] = in.take();
    }
    device.execute(command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    Files files;
    if (in.take() % 2 == 0) {
        const uint8_t* end = static_cast<const uint8_t*>(std::memchr(in.data, 0, in.size));
        const size_t length = end ? static_cast<size_t>(end - in.data) : in.size;
        files.state = std::string(reinterpret_cast<const char*>(in.data), length);
        in.data += length;
        in.size -= length;
        in.take();  // the zero byte
    } else {
        files.state = editedState(in);
    }
    const std::string given = *files.state;
    std::string error;
    std::unique_ptr<Device> device = open(files, error);
    if (!device) {
        if (files.saves != 0 || *files.state != given) broken("a state that failed to open was rewritten", given);
        return 0;
    }
    for (int requests = 0; !in.empty() && requests < 64; ++requests) {
        const uint64_t saves = files.saves;
        try {
            request(*device, in);
        } catch (const std::exception& e) {
            // The library would turn it into -1: a state that opened must never get there.
            broken("a request threw", std::string(e.what()) + "\n" + *files.state);
        }
        if (files.saves != saves) {
            Files saved;
            saved.state = files.state;
            saved.generation = files.generation;
            if (!open(saved, error)) broken("a saved state does not open again", error + "\n" + *files.state);
        }
    }
    return 0;
}
