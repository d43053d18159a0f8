// SPDX-License-Identifier: Apache-2.0
// emulator/: the virtual device's firmware. The model (this header), one
// file of handlers per command family, the state's schema and the storage it
// is kept in (storage.h, given by platform/virtual). Uses protocol/, common/,
// OpenSSL and nlohmann-json; never the library's code (so its SM2 side checks
// the library's) and never the operating system.
//
// The virtual device's firmware model: sub-command handlers over a
// persistent state (device.json, its sections held typed in memory), with
// fault injection and a wire transcript.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <typeindex>
#include <vector>

#include "emulator/host_request.h"
#include "emulator/sections.h"
#include "emulator/state_keys.h"
#include "emulator/storage.h"
#include "protocol/protocol.h"

namespace udisk::emulator {

using Json = nlohmann::json;

// Sub-commands and the SCSI status bytes the firmware answers with.
using protocol::Direction;
using protocol::kCheckCondition;
using protocol::kGood;
using protocol::Sub;

// Layout version of the saved state ("format").
constexpr int kStateFormat = 1;

// One vendor command as the device receives it.
struct Command {
    const uint8_t* cdb = nullptr;             // protocol::kCdbLength bytes
    Direction direction = Direction::ToHost;  // of the data phase
    uint8_t* data = nullptr;
    uint32_t length = 0;

    // The fields of the command block, where protocol.h places them.
    uint8_t sub() const { return cdb[protocol::kSubByte]; }
    uint8_t byte(int index) const { return cdb[index]; }
    uint16_t value16() const { return protocol::readLe<uint16_t>(cdb + protocol::kValue16Offset); }
    uint32_t value32() const { return protocol::readLe<uint32_t>(cdb + protocol::kValue32Offset); }
    uint8_t selector() const { return cdb[protocol::kSelectorByte]; }
    uint8_t flag() const { return cdb[protocol::kFlagByte]; }
};

// How a request ended, as the host's link sees it.
struct Outcome {
    enum class Kind { Delivered, SystemRefused, Gone };
    Kind kind = Kind::Delivered;
    uint8_t status = kGood;
    uint32_t error = 0;  // system error code of a refusal
    // Why the device's own files refused it ("the change was not saved:
    // cannot write /d/device.json: ...", or for a status "cannot write
    // /d/hidden.img: ..."); empty for other refusals.
    std::string detail;
};

class Device;

// A sub-command handler returns the SCSI status of its answer.
using Handler = std::function<uint8_t(Device&, Command&)>;

// The index of a typed section type among those the families registered.
template <typename T>
struct TypedSlot {
    static inline int index = -1;
};

// What each family contributes: its handlers, the default of its state
// section and its typed form.
class Firmware {
public:
    struct Entry {
        Direction direction;
        Handler handler;
        bool secret = false;  // data phase shown as redacted in the transcript
        bool fills = false;   // the handler writes its whole answer: the data phase is not cleared first
    };
    struct Typed {
        std::string section;
        std::function<std::unique_ptr<TypedSection>()> make;
    };

    Firmware();
    // Handed out by reference for the life of the process; never copied.
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    // A sub-command may have one handler per data direction. A handler
    // answers into a zeroed data phase.
    void on(Sub sub, Direction direction, Handler handler, bool secret = false);
    // A handler that writes every byte of the data phase it answers (reads
    // of stored data): the phase is not cleared before it runs.
    void onFilling(Sub sub, Direction direction, Handler handler);
    // The default of a family's section and its schema, as a constant
    // table (state_keys.h): each key's default value also gives the type the
    // key must have in a loaded state; keys the section holds only at times
    // are marked optional. The table must outlive the firmware.
    template <size_t N>
    void defaults(const char* section, const StateKey (&keys)[N]) {
        defaults(state::object(section, keys));
    }
    void defaults(StateKey section);
    // Values of a section that take work to make (digests): `fill` adds the
    // ones a loaded section lacks, after the defaults are filled in.
    void completes(const std::string& section, std::function<void(Json&)> fill);
    // Holds section `section` in memory as a T (a TypedSection), read once
    // per load and written back when the state is saved; Device::typed<T>()
    // reaches it.
    template <typename T>
    void typed(const std::string& section) {
        if (TypedSlot<T>::index < 0) TypedSlot<T>::index = nextSlot();
        const auto slot = static_cast<size_t>(TypedSlot<T>::index);
        if (typed_.size() <= slot) typed_.resize(slot + 1);
        typed_[slot] = Typed{section, [] { return std::make_unique<T>(); }};
    }

    const Entry* find(uint8_t sub, Direction direction) const {
        const uint16_t slot = slots_[slotOf(sub, direction)];
        return slot ? &entries_[slot - 1] : nullptr;
    }
    // Every sub-command and direction that has a handler, in that order.
    std::vector<std::pair<std::pair<uint8_t, Direction>, const Entry*>> handlers() const;
    const std::vector<Typed>& typedSections() const { return typed_; }
    const std::map<std::string, std::function<void(Json&)>>& completions() const { return completions_; }

    // After the families are installed: the sections in key order.
    void finish();
    // The default device's state, made from the tables.
    Json defaultState() const;
    // Adds to `state` what the defaults have and it lacks, object by object
    // (a loaded state; optional keys are not added).
    void fillDefaults(Json& state) const;
    // The whole state's table: the schema a loaded state must fit.
    const StateKey& schema() const { return schema_; }

private:
    static int nextSlot();
    static size_t slotOf(uint8_t sub, Direction direction) {
        return static_cast<size_t>(sub) * 2 + (direction == Direction::ToHost ? 0 : 1);
    }
    void add(Sub sub, Direction direction, Entry entry);

    std::vector<Entry> entries_;         // in the order installed
    std::array<uint16_t, 512> slots_{};  // by sub-command and direction: 1 + the index in entries_, or 0
    std::vector<StateKey> sections_;     // in key order after finish()
    std::map<std::string, std::function<void(Json&)>> completions_;
    std::vector<Typed> typed_;
    StateKey schema_;
};

// The firmware of every virtual device: the families, installed once per process.
const Firmware& deviceFirmware();

// Each family installs its handlers here (families.cpp lists them).
void installFamilies(Firmware& firmware);

// One handle's view of a device whose state lives in a Storage shared by
// every handle. Each request is one step under the storage's lock: the state
// is reloaded when another handle saved since this one last looked, the
// request is answered, and a changed state is saved before the lock is let go.
class Device {
public:
    // Opens the state kept in `storage`, creating the default device when
    // there is none. Null (with `error` set) when the state cannot be read,
    // is not JSON, or does not fit the state's schema; such a state is left
    // as it is; `code` gets the system's error code for it.
    static std::unique_ptr<Device> open(std::unique_ptr<Storage> storage, std::string* error, uint32_t* code = nullptr);

    // Runs one command: faults, the handler, the saved state, the transcript.
    Outcome execute(Command& command);
    // A disk request of the host's system (a flush puts the image files on
    // disk).
    Outcome diskRequest(HostRequest request);
    // The same, answered by `answer` within the step when no fault rule
    // decides it: its status is the answer's (the volume's requests, whose
    // image reads and writes belong in the step).
    Outcome diskRequest(HostRequest request, const std::function<uint8_t(Device&)>& answer);
    // Flushes the image files to disk (the handle is being closed); false
    // when the system refused.
    bool close();

    // A family's section of the state (registered with Firmware::typed<T>).
    // Call changed() after changing it.
    template <typename T>
    T& typed() {
        return static_cast<T&>(*sections_[static_cast<size_t>(TypedSlot<T>::index)]);
    }
    void changed() { dirty_ = true; }

    // For tests that build and inspect states: the state document as a save
    // would write it now.
    Json state() const;
    // Changes the state document in memory, as an edit of device.json
    // between two requests would, and reads the sections from it again
    // (values are taken as leniently as from a loaded state, but not checked
    // against the schema). The next request that changes something saves
    // it; changed() makes the next request save it in any case. A section
    // replaced by something other than an object or list is refused
    // (std::invalid_argument).
    void edit(const std::function<void(Json& state)>& change);
    // The same as one step under the device's lock (the saved state is read
    // first when another handle changed it), saved at once; false when the
    // step failed or the state could not be saved.
    bool editAndSave(const std::function<void(Json& state)>& change);
    // A family's working memory (a T of its own, made when first asked for):
    // what the device holds between the commands of one exchange. It belongs
    // to this handle and is never saved.
    template <typename T>
    T& memory() {
        std::shared_ptr<void>& held = memory_[std::type_index(typeid(T))];
        if (!held) held = std::make_shared<T>();
        return *static_cast<T*>(held.get());
    }
    Storage& storage() { return *storage_; }

    // Settings of the virtual device.
    // How long the host sleeps when asked for `milliseconds` (settings.pauseScale).
    uint32_t sleepLength(uint32_t milliseconds);
    bool gone() const { return gone_; }

    // Adds a fault rule (same form as an entry of the state's "faults" list)
    // and saves it; false when the state could not be saved.
    bool addFault(const Json& rule);

private:
    class Step;

    // Checks a parsed state against the schema (the types of the defaults
    // and the families' optional keys, the fault rules): empty when it
    // fits, else what is wrong ("settings.pauseScale must be a number").
    std::string checkState(const Json& state) const;  // schema.cpp

    explicit Device(std::unique_ptr<Storage> storage);
    // Reads the saved state into state_; false with `reason` (and the
    // system's error code) when it cannot be used.
    bool load(std::string& reason, uint32_t& code, bool* missing);
    // Takes `state` (complete, checked) as the state in memory.
    void adopt(Json state);
    bool save();
    // Reads every section from state_ / writes every section into `state`.
    void readSections();
    void writeSections(Json& state) const;
    // The fault rule that decides a command, or (command null) the disk request `disk`.
    bool matchFault(const Command* command, std::optional<HostRequest> disk, Outcome& outcome);
    void record(const Command& command, const Outcome& outcome, bool secret, uint64_t limit);

    std::unique_ptr<Storage> storage_;
    const Firmware& firmware_;
    Json state_;  // the document: what a save writes, keys the device does not know included
    std::vector<std::unique_ptr<TypedSection>> sections_;  // by TypedSlot index
    std::map<std::type_index, std::shared_ptr<void>> memory_;
    StateVersion version_;  // the saved version state_ was read from or saved as
    bool current_ = false;  // state_ holds the saved version `version_`
    bool dirty_ = false;
    bool gone_ = false;
    uint64_t requests_ = 0;  // counted from open, for "request" faults
};

// Hex helpers for state values.
std::string toHex(const uint8_t* data, size_t count);
std::vector<uint8_t> fromHex(const std::string& text);

}  // namespace udisk::emulator
