// SPDX-License-Identifier: Apache-2.0
// Typed sections of the device state: the values a family reads on every
// request, held as plain fields. device.json is parsed into them once per
// load and they are written back into the document only when it is saved
// (or when someone asks for the section as JSON).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "emulator/host_request.h"

namespace udisk::emulator {

using Json = nlohmann::json;

// One section in typed form. read() takes whatever the section holds: a
// value that is missing, of another type or out of range counts as its
// default, so a section edited by hand never makes a request throw.
// write() puts back only the values that differ from what read() would take
// from `section`, so keys the device does not know, and damaged values that
// merely count as a default, stay as they are until the device changes them.
class TypedSection {
public:
    virtual ~TypedSection() = default;
    virtual void read(const Json& section) = 0;
    virtual void write(Json& section) const = 0;
};

// Lenient readers of one key of an object; `fallback` for anything else.
bool readBool(const Json& object, const char* key, bool fallback);
uint32_t readU32(const Json& object, const char* key, uint32_t fallback);
uint64_t readU64(const Json& object, const char* key, uint64_t fallback);
double readNumber(const Json& object, const char* key, double fallback);
std::string readString(const Json& object, const char* key, const std::string& fallback);
// A hex string as `size` bytes (cut or filled up with zeros).
std::vector<uint8_t> readHex(const Json& object, const char* key, size_t size);

// Writers that leave a key alone when it already reads as `value` (with the
// same fallback the reader used).
void putBool(Json& object, const char* key, bool value, bool fallback);
void putU32(Json& object, const char* key, uint32_t value, uint32_t fallback);
void putU64(Json& object, const char* key, uint64_t value, uint64_t fallback);
void putNumber(Json& object, const char* key, double value, double fallback);
void putString(Json& object, const char* key, const std::string& value, const std::string& fallback);
void putHex(Json& object, const char* key, const std::vector<uint8_t>& value);

// settings: the virtual device's own switches.
struct Settings : TypedSection {
    static constexpr uint64_t kDefaultTranscriptBytes = 16ull << 20;
    bool transcript = false;
    double pauseScale = 1.0;
    bool fsync = true;                                   // saves and flushes reach the disk before they count as done
    uint64_t transcriptBytes = kDefaultTranscriptBytes;  // transcript.jsonl is rotated at this size
    void read(const Json& section) override;
    void write(Json& section) const override;
};

// session: what the device keeps while it is powered.
struct Session : TypedSection {
    enum class Hidden { Closed, Read, ReadWrite };
    bool loggedIn = false;
    Hidden hiddenAccess = Hidden::Closed;
    bool tempReadOnly = false;
    void read(const Json& section) override;
    void write(Json& section) const override;
};

// partition: the table block, the flags and the sizes of the hidden storage.
struct PartitionState : TypedSection {
    static constexpr uint32_t kDefaultHiddenSectors = 65536;
    static constexpr uint32_t kDefaultHiddenSplit = 49152;
    std::vector<uint8_t> table;  // 26 bytes
    uint32_t flags = 0;
    Json info = Json::array({0, 0});
    uint32_t hiddenSectors = kDefaultHiddenSectors;
    uint32_t hiddenSplit = kDefaultHiddenSplit;  // as stored; may exceed hiddenSectors
    void read(const Json& section) override;
    void write(Json& section) const override;
};

// identity: what the identity queries answer (provisioning writes it).
struct IdentityState : TypedSection {
    static constexpr uint32_t kDefaultSectors = 7864320;
    static constexpr uint32_t kDefaultLunIndex = 1;
    std::string vendor, product, serial, tag;
    uint16_t vid = 0, pid = 0;
    std::vector<uint8_t> chipId, firmwareVersion;  // 8 bytes each
    uint32_t sectors = kDefaultSectors;
    uint32_t lunIndex = kDefaultLunIndex;
    void read(const Json& section) override;
    void write(Json& section) const override;
};

// hidden: the update brackets of the hidden data.
struct HiddenState : TypedSection {
    bool updating = false;
    uint64_t updates = 0;
    void read(const Json& section) override;
    void write(Json& section) const override;
};

// faults: the fault rules, tried in order.
struct FaultRule {
    enum class Action { Status, System, Gone };
    Json source;  // the rule as the state holds it (keys the device does not know included)
    // What it matches: "request" before "sub" for commands, "disk" for disk requests.
    bool byRequest = false, bySub = false, byDisk = false;
    bool numberValid = false;  // "request" / "sub" is a whole number
    int64_t number = 0;
    bool anyDisk = false;             // "disk": true
    std::optional<HostRequest> disk;  // "disk": a name (none when no request has it)
    Action action = Action::Status;
    uint8_t status = 0;
    uint32_t error = 0;
    bool hasCount = false;
    int64_t count = 0;
};

struct Faults : TypedSection {
    std::vector<FaultRule> rules;
    bool edited = false;  // a rule fired with a count, or was added or removed
    void read(const Json& section) override;
    void write(Json& section) const override;
    static FaultRule parse(const Json& rule);
};

}  // namespace udisk::emulator
