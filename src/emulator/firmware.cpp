// SPDX-License-Identifier: Apache-2.0
#include "emulator/firmware.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace udisk::emulator {
namespace {

constexpr char kTranscriptFile[] = "transcript.jsonl";
// Bytes of a data phase the transcript shows as they are.
constexpr uint32_t kTranscriptDataBytes = 64;

std::string sha256Hex(const uint8_t* data, size_t count) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, count, digest, &size, EVP_sha256(), nullptr) != 1) return {};
    return toHex(digest, size);
}

uint64_t generationOf(const Json& state) {
    auto it = state.find("generation");
    return it != state.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// The sections every device has beside the families' own.
constexpr StateKey kSettingsKeys[] = {
    state::flag("fsync", true),
    state::number("pauseScale", 1.0),
    state::flag("transcript", false),
    state::whole("transcriptBytes", Settings::kDefaultTranscriptBytes),
};
// Volatile device state shared by the families: what a power cycle or reset would end.
constexpr StateKey kSessionKeys[] = {
    state::text("hiddenAccess", "closed"),
    state::flag("loggedIn", false),
    state::flag("tempReadOnly", false),
};
constexpr StateKey kBaseSections[] = {
    state::emptyList("faults"),  // the rules have their own schema
    state::whole("format", kStateFormat),
    // Counts the saves of the state; every save takes the next number.
    state::whole("generation", 0),
    state::object("session", kSessionKeys),
    state::object("settings", kSettingsKeys),
};
static_assert(state::inKeyOrder(kBaseSections));

}  // namespace

std::string toHex(const uint8_t* data, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(count * 2, '0');
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 15];
    }
    return text;
}

std::vector<uint8_t> fromHex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

Firmware::Firmware() {
    entries_.reserve(96);  // the families' handlers, without moving them about
    typed_.reserve(16);
    typed<Settings>("settings");
    typed<Faults>("faults");
    typed<Session>("session");
}

int Firmware::nextSlot() {
    static int next = 0;
    return next++;
}

void Firmware::add(Sub sub, Direction direction, Entry entry) {
    uint16_t& slot = slots_[slotOf(static_cast<uint8_t>(sub), direction)];
    if (slot) {
        entries_[slot - 1] = std::move(entry);  // installed again: the last one counts
        return;
    }
    entries_.push_back(std::move(entry));
    slot = static_cast<uint16_t>(entries_.size());
}

std::vector<std::pair<std::pair<uint8_t, Direction>, const Firmware::Entry*>> Firmware::handlers() const {
    std::vector<std::pair<std::pair<uint8_t, Direction>, const Entry*>> all;
    for (unsigned sub = 0; sub < 256; ++sub) {
        for (Direction direction : {Direction::ToDevice, Direction::ToHost}) {
            if (const Entry* entry = find(static_cast<uint8_t>(sub), direction)) {
                all.emplace_back(std::make_pair(static_cast<uint8_t>(sub), direction), entry);
            }
        }
    }
    return all;
}

void Firmware::on(Sub sub, Direction direction, Handler handler, bool secret) {
    add(sub, direction, Entry{direction, std::move(handler), secret, false});
}

void Firmware::onFilling(Sub sub, Direction direction, Handler handler) {
    add(sub, direction, Entry{direction, std::move(handler), false, true});
}

void Firmware::defaults(StateKey section) { sections_.push_back(section); }

void Firmware::completes(const std::string& section, std::function<void(Json&)> fill) {
    completions_[section] = std::move(fill);
}

void Firmware::finish() {
    sections_.insert(sections_.end(), std::begin(kBaseSections), std::end(kBaseSections));
    std::sort(sections_.begin(), sections_.end(),
              [](const StateKey& a, const StateKey& b) { return std::string_view(a.name) < std::string_view(b.name); });
    schema_ = StateKey{};
    schema_.keys = sections_.data();
    schema_.count = sections_.size();
}

const Firmware& deviceFirmware() {
    static const Firmware* const firmware = [] {
        auto* f = new Firmware;  // lives as long as the process
        installFamilies(*f);
        f->finish();
        return f;
    }();
    return *firmware;
}

// One request as one step on the shared state, under the storage's lock
// from the reload to the save. A step that ends early (an exception out of a
// handler) keeps nothing of what it did: the state is read again next time.
class Device::Step {
public:
    explicit Step(Device& device) : device_(device) {}
    ~Step() {
        if (!ended_) {
            device_.current_ = false;
            device_.dirty_ = false;
        }
        if (locked_) device_.storage_->unlock();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    // Takes the lock and reads the state again when another handle (or an
    // editor) changed it; false with `outcome` a system refusal otherwise.
    bool begin(Outcome& outcome) {
        Storage& storage = *device_.storage_;
        if (!storage.lock()) return refuse(outcome, storage.error().code, storage.error().text);
        locked_ = true;
        if (device_.current_ && storage.stateVersion() == device_.version_) return true;
        std::string reason;
        uint32_t code = 0;
        if (!device_.load(reason, code, nullptr)) return refuse(outcome, code, reason);
        return true;
    }

    // Saves a changed state. A change that cannot be saved is not kept: the
    // request becomes a system refusal with the system's error and the state
    // is read back from what is saved.
    void end(Outcome& outcome) {
        // A save that throws leaves the step unended: the state is read again.
        if (!device_.dirty_ || device_.save()) {
            ended_ = true;
            return;
        }
        refuse(outcome, device_.storage_->error().code, "the change was not saved: " + device_.storage_->error().text);
        device_.current_ = false;
        device_.dirty_ = false;
        std::string reason;
        uint32_t code = 0;
        device_.load(reason, code, nullptr);
    }

private:
    bool refuse(Outcome& outcome, uint32_t code, std::string detail) {
        ended_ = true;
        outcome.kind = Outcome::Kind::SystemRefused;
        outcome.error = code;
        outcome.detail = std::move(detail);
        return false;
    }

    Device& device_;
    bool locked_ = false;
    bool ended_ = false;
};

Device::Device(std::unique_ptr<Storage> storage) : storage_(std::move(storage)), firmware_(deviceFirmware()) {
    for (const Firmware::Typed& typed : firmware_.typedSections()) sections_.push_back(typed.make());
}

bool Device::load(std::string& reason, uint32_t& code, bool* missing) {
    const StateVersion version = storage_->stateVersion();
    std::string text;
    const Storage::Read read = storage_->loadState(text);
    if (missing) *missing = read == Storage::Read::Missing;
    if (read != Storage::Read::Loaded) {
        reason = storage_->error().text;
        code = storage_->error().code;
        return false;
    }
    Json state;
    try {
        state = Json::parse(text);
    } catch (const Json::exception& e) {
        // nlohmann's texts start with their own "[json.exception...] " tag.
        std::string detail = e.what();
        if (size_t end = detail.find("] "); end != std::string::npos) detail.erase(0, end + 2);
        reason = storage_->stateName() + " is not valid JSON: " + detail;
        code = storage_->invalidStateError();
        return false;
    }
    if (std::string problem = checkState(state); !problem.empty()) {
        reason = storage_->stateName() + " is invalid: " + problem;
        code = storage_->invalidStateError();
        return false;
    }
    firmware_.fillDefaults(state);
    adopt(std::move(state));
    version_ = version;
    return true;
}

void Device::adopt(Json state) {
    for (const auto& [name, fill] : firmware_.completions()) fill(state[name]);
    state_ = std::move(state);
    readSections();
    current_ = true;
    dirty_ = false;
}

void Device::readSections() {
    for (size_t i = 0; i < sections_.size(); ++i) {
        Json& value = state_[firmware_.typedSections()[i].section];
        if (value.is_null()) value = Json::object();
        sections_[i]->read(value);
    }
}

void Device::writeSections(Json& state) const {
    for (size_t i = 0; i < sections_.size(); ++i) sections_[i]->write(state[firmware_.typedSections()[i].section]);
}

Json Device::state() const {
    Json state = state_;
    writeSections(state);
    return state;
}

void Device::edit(const std::function<void(Json& state)>& change) {
    Json edited = state();
    change(edited);
    for (const Firmware::Typed& typed : firmware_.typedSections()) {
        const Json& value = edited[typed.section];
        // No loaded state has such a section; a save could not keep it.
        if (!value.is_null() && !value.is_object() && !value.is_array()) {
            throw std::invalid_argument("the state section " + typed.section + " was replaced");
        }
    }
    state_ = std::move(edited);
    readSections();
}

bool Device::editAndSave(const std::function<void(Json& state)>& change) {
    Outcome outcome;
    Step step(*this);
    if (!step.begin(outcome)) return false;
    edit(change);
    dirty_ = true;
    step.end(outcome);
    return outcome.kind == Outcome::Kind::Delivered;
}

bool Device::save() {
    writeSections(state_);
    const uint64_t generation = std::max(generationOf(state_), version_.generation) + 1;
    state_["generation"] = generation;
    if (!storage_->saveState(state_.dump(2) + "\n", generation, typed<Settings>().fsync)) return false;
    version_ = storage_->stateVersion();
    dirty_ = false;
    return true;
}

std::unique_ptr<Device> Device::open(std::unique_ptr<Storage> storage, std::string* error, uint32_t* code) {
    std::unique_ptr<Device> device(new Device(std::move(storage)));
    Storage& files = *device->storage_;
    std::string reason;
    uint32_t failure = 0;
    bool opened = files.lock();
    if (!opened) {
        reason = files.error().text;
        failure = files.error().code;
    } else {
        files.removeStaleTemporaries();
        bool missing = false;
        opened = device->load(reason, failure, &missing);
        if (!opened && missing) {
            // Only a state that is not there at all makes a new default device.
            device->adopt(device->firmware_.defaultState());
            device->version_ = files.stateVersion();
            opened = device->save();
            if (!opened) {
                reason = files.error().text;
                failure = files.error().code;
            }
        }
        files.unlock();
    }
    if (!opened) {
        if (error) *error = reason;
        if (code) *code = failure;
        return nullptr;
    }
    files.opened();
    return device;
}

uint32_t Device::sleepLength(uint32_t milliseconds) {
    double scale = typed<Settings>().pauseScale;
    if (!(scale >= 0.0)) scale = 1.0;
    if (scale > 1.0) scale = 1.0;
    return static_cast<uint32_t>(milliseconds * scale);
}

bool Device::addFault(const Json& rule) {
    Outcome outcome;
    Step step(*this);
    if (!step.begin(outcome)) return false;
    Faults& faults = typed<Faults>();
    faults.rules.push_back(Faults::parse(rule));
    faults.edited = true;
    dirty_ = true;
    step.end(outcome);
    return outcome.kind == Outcome::Kind::Delivered;
}

bool Device::matchFault(const Command* command, std::optional<HostRequest> disk, Outcome& outcome) {
    Faults& faults = typed<Faults>();
    for (size_t i = 0; i < faults.rules.size(); ++i) {
        FaultRule& rule = faults.rules[i];
        bool hit = false;
        bool once = false;
        if (command && rule.byRequest) {
            hit = rule.numberValid && rule.number == static_cast<int64_t>(requests_);
            once = true;
        } else if (command && rule.bySub) {
            hit = rule.numberValid && rule.number == command->sub();
        } else if (!command && rule.byDisk) {
            hit = rule.anyDisk || (rule.disk && rule.disk == disk);
        }
        if (!hit) continue;
        switch (rule.action) {
            case FaultRule::Action::Gone: outcome.kind = Outcome::Kind::Gone; break;
            case FaultRule::Action::System:
                outcome.kind = Outcome::Kind::SystemRefused;
                outcome.error = rule.error;
                break;
            case FaultRule::Action::Status:
                outcome.kind = Outcome::Kind::Delivered;
                outcome.status = rule.status;
                break;
        }
        const int64_t count = rule.hasCount ? rule.count : (once ? 1 : -1);
        if (count > 0) {
            if (count == 1) {
                faults.rules.erase(faults.rules.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                rule.hasCount = true;
                rule.count = count - 1;
            }
            faults.edited = true;
            dirty_ = true;
        }
        return true;
    }
    return false;
}

Outcome Device::execute(Command& command) {
    ++requests_;
    Outcome outcome;
    const Firmware::Entry* entry = firmware_.find(command.sub(), command.direction);
    bool transcribe = false;
    uint64_t transcriptBytes = 0;
    {
        Step step(*this);
        if (!step.begin(outcome)) return outcome;
        const bool answers = command.direction == Direction::ToHost && command.data && command.length;
        if (gone_) {
            outcome.kind = Outcome::Kind::Gone;
        } else if (!matchFault(&command, std::nullopt, outcome)) {
            if (!entry) {
                outcome.status = kCheckCondition;  // unknown sub-command or wrong direction
            } else {
                // A handler answers into a zeroed data phase, unless it fills the phase itself.
                if (answers && !entry->fills) std::memset(command.data, 0, command.length);
                const uint64_t failures = storage_->failures();
                outcome.status = entry->handler(*this, command);
                // A refusal for want of an image file: which file, and why.
                if (outcome.status != kGood && storage_->failures() != failures) {
                    outcome.detail = storage_->error().text;
                }
                // A refused request answers nothing.
                if (answers && entry->fills && outcome.status != kGood) std::memset(command.data, 0, command.length);
            }
        }
        if (outcome.kind == Outcome::Kind::Gone) gone_ = true;
        // Everything that reads the state happens before the save, so that a
        // failure leaves nothing of the step behind.
        const Settings& settings = typed<Settings>();
        transcribe = settings.transcript;
        transcriptBytes = settings.transcriptBytes;
        step.end(outcome);
    }
    // After the step: the line (with the digest of a long data phase) is made
    // outside the device's lock; the storage appends it under the lock.
    if (transcribe) record(command, outcome, entry && entry->secret, transcriptBytes);
    return outcome;
}

Outcome Device::diskRequest(HostRequest request) { return diskRequest(request, nullptr); }

Outcome Device::diskRequest(HostRequest request, const std::function<uint8_t(Device&)>& answer) {
    Outcome outcome;
    Step step(*this);
    if (!step.begin(outcome)) return outcome;
    if (gone_) {
        outcome.kind = Outcome::Kind::Gone;
    } else if (!matchFault(nullptr, request, outcome)) {
        if (answer) outcome.status = answer(*this);
    } else if (outcome.kind == Outcome::Kind::Gone) {
        gone_ = true;
    }
    // A flush that the device answers puts the image files on disk.
    if (request == HostRequest::Flush && outcome.kind == Outcome::Kind::Delivered && outcome.status == kGood &&
        typed<Settings>().fsync && !storage_->flushImages()) {
        outcome.kind = Outcome::Kind::SystemRefused;
        outcome.error = storage_->error().code;
        outcome.detail = storage_->error().text;
    }
    step.end(outcome);
    return outcome;
}

bool Device::close() { return storage_->closeImages(typed<Settings>().fsync); }

void Device::record(const Command& command, const Outcome& outcome, bool secret, uint64_t limit) {
    static const char* kinds[] = {"delivered", "refused", "gone"};
    const bool sent = command.direction == Direction::ToDevice;
    Json line{{"cdb", toHex(command.cdb, protocol::kCdbLength)},
              {"dir", sent ? "out" : "in"},
              {"length", command.length},
              {"outcome", kinds[static_cast<int>(outcome.kind)]},
              {"status", outcome.status}};
    const bool carried = outcome.kind == Outcome::Kind::Delivered && (sent || outcome.status == kGood);
    if (secret) {
        line["data"] = "redacted";
    } else if (command.data && command.length && (carried || sent)) {
        // The first bytes as they are; the rest as its length and digest.
        const uint32_t shown = std::min(command.length, kTranscriptDataBytes);
        line["data"] = toHex(command.data, shown);
        if (command.length > shown) {
            line["rest"] = Json{{"length", command.length - shown},
                                {"sha256", sha256Hex(command.data + shown, command.length - shown)}};
        }
    } else {
        line["data"] = "";
    }
    storage_->appendLine(kTranscriptFile, line.dump(), limit);
}

}  // namespace udisk::emulator
