// The virtual device's firmware model: sub-command handlers over a
// persistent JSON state, with fault injection and a wire transcript.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/storage.h"
#include "protocol/protocol.h"

namespace udisk::emulator {

using Json = nlohmann::json;

// Sub-commands and the SCSI status bytes the firmware answers with.
using protocol::kCheckCondition;
using protocol::kGood;
using protocol::Sub;

// One vendor command as the device receives it.
struct Command {
    const uint8_t* cdb = nullptr;  // 16 bytes
    bool toHost = true;            // data phase from device to host
    uint8_t* data = nullptr;
    uint32_t length = 0;

    uint8_t sub() const { return cdb[1]; }
    uint8_t byte(int index) const { return cdb[index]; }
    uint16_t value16() const { return static_cast<uint16_t>(cdb[2] | cdb[3] << 8); }
    uint32_t value32() const {
        return static_cast<uint32_t>(cdb[4]) | static_cast<uint32_t>(cdb[5]) << 8 |
               static_cast<uint32_t>(cdb[6]) << 16 | static_cast<uint32_t>(cdb[7]) << 24;
    }
};

// How a request ended, as the host's link sees it.
struct Outcome {
    enum class Kind { Delivered, SystemRefused, Gone };
    Kind kind = Kind::Delivered;
    uint8_t status = kGood;
    uint32_t error = 0;  // system error code of a refusal
};

class Device;

enum class Flow { ToHost, ToDevice };

// A sub-command handler returns the SCSI status of its answer.
using Handler = std::function<uint8_t(Device&, Command&)>;

// What each family contributes: its handlers and the default of its state section.
class Firmware {
public:
    struct Entry {
        Flow flow;
        Handler handler;
        bool secret;  // data phase shown as redacted in the transcript
    };

    // A sub-command may have one handler per data direction.
    void on(Sub sub, Flow flow, Handler handler, bool secret = false);
    void defaults(const std::string& section, Json value);

    const Entry* find(uint8_t sub, Flow flow) const;
    const std::map<std::string, Json>& sections() const { return sections_; }

private:
    std::map<std::pair<uint8_t, Flow>, Entry> handlers_;
    std::map<std::string, Json> sections_;
};

// Each family installs its handlers here (families.cpp lists them).
void installFamilies(Firmware& firmware);

class Device {
public:
    // Opens the state kept in `storage`, creating the default device when
    // there is none. Null (with `error` set) when the state is unreadable.
    static std::unique_ptr<Device> open(std::unique_ptr<Storage> storage, std::string* error);

    // Runs one command: faults, the handler, the transcript, the saved state.
    Outcome execute(Command& command);
    // A disk request of the host's system (for example "update-properties").
    Outcome diskRequest(const std::string& name);

    // The family's section of the state; call changed() after modifying it.
    Json& section(const std::string& name);
    void changed() { dirty_ = true; }
    Storage& storage() { return *storage_; }

    // Settings of the virtual device.
    uint32_t pauseFor(uint32_t milliseconds) const;
    bool gone() const { return gone_; }

    // Adds a fault rule (same form as an entry of the state's "faults" list).
    void addFault(const Json& rule);

private:
    Device(std::unique_ptr<Storage> storage, Json state);
    bool matchFault(const Command* command, const std::string& disk, Outcome& outcome);
    void record(const Command& command, const Outcome& outcome, bool secret);
    void save();

    std::unique_ptr<Storage> storage_;
    Json state_;
    Firmware firmware_;
    bool dirty_ = false;
    bool gone_ = false;
    uint64_t requests_ = 0;  // counted from open, for "request" faults
};

// Hex helpers for state values.
std::string toHex(const uint8_t* data, size_t count);
std::vector<uint8_t> fromHex(const std::string& text);

}  // namespace udisk::emulator
