#include "emulator/firmware.h"

#include <algorithm>
#include <cstring>

namespace udisk::emulator {
namespace {

constexpr char kTranscriptFile[] = "transcript.jsonl";
constexpr uint32_t kDefaultSystemError = 5;

// Adds what `defaults` has and `value` lacks, recursively through objects.
void fillDefaults(Json& value, const Json& defaults) {
    if (!value.is_object() || !defaults.is_object()) return;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        if (!value.contains(it.key())) {
            value[it.key()] = it.value();
        } else {
            fillDefaults(value[it.key()], it.value());
        }
    }
}

uint64_t generationOf(const Json& state) {
    auto it = state.find("generation");
    return it != state.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

Json baseDefaults() {
    return Json{{"format", kStateFormat},
                // Counts the saves of the state; every save takes the next number.
                {"generation", 0},
                {"settings", {{"transcript", false}, {"pauseScale", 1.0}}},
                {"faults", Json::array()},
                // Volatile device state shared by the families: what a power
                // cycle or reset would end.
                {"session", {{"loggedIn", false}, {"hiddenAccess", "closed"}, {"tempReadOnly", false}}}};
}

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

void Firmware::on(Sub sub, Direction direction, Handler handler, bool secret) {
    handlers_[{static_cast<uint8_t>(sub), direction}] = Entry{direction, std::move(handler), secret};
}

void Firmware::defaults(const std::string& section, Json value) { sections_[section] = std::move(value); }

void Firmware::optional(const std::string& section, Json keys) { optional_[section] = std::move(keys); }

const Firmware::Entry* Firmware::find(uint8_t sub, Direction direction) const {
    auto it = handlers_.find({sub, direction});
    return it == handlers_.end() ? nullptr : &it->second;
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
        if (!storage.lock()) return refuse(outcome, storage.error().code);
        locked_ = true;
        if (device_.current_ && storage.stateVersion() == device_.version_) return true;
        std::string reason;
        uint32_t code = 0;
        if (!device_.load(reason, code, nullptr)) return refuse(outcome, code);
        return true;
    }

    // Saves a changed state. A change that cannot be saved is not kept: the
    // request becomes a system refusal with the system's error and the state
    // is read back from what is saved.
    void end(Outcome& outcome) {
        ended_ = true;
        if (!device_.dirty_ || device_.save()) return;
        refuse(outcome, device_.storage_->error().code);
        device_.current_ = false;
        device_.dirty_ = false;
        std::string reason;
        uint32_t code = 0;
        device_.load(reason, code, nullptr);
    }

private:
    bool refuse(Outcome& outcome, uint32_t code) {
        ended_ = true;
        outcome.kind = Outcome::Kind::SystemRefused;
        outcome.error = code;
        return false;
    }

    Device& device_;
    bool locked_ = false;
    bool ended_ = false;
};

Device::Device(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {
    installFamilies(firmware_);
    defaults_ = baseDefaults();
    for (const auto& [name, value] : firmware_.sections()) defaults_[name] = value;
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
    fillDefaults(state, defaults_);
    state_ = std::move(state);
    version_ = version;
    current_ = true;
    dirty_ = false;
    return true;
}

bool Device::save() {
    const uint64_t generation = std::max(generationOf(state_), version_.generation) + 1;
    state_["generation"] = generation;
    if (!storage_->saveState(state_.dump(2) + "\n", generation)) return false;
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
            device->state_ = device->defaults_;
            device->version_ = files.stateVersion();
            device->current_ = true;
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
    return device;
}

Json& Device::section(const std::string& name) {
    Json& value = state_[name];
    if (value.is_null()) value = Json::object();
    return value;
}

uint32_t Device::sleepLength(uint32_t milliseconds) const {
    double scale = state_["settings"].value("pauseScale", 1.0);
    if (!(scale >= 0.0)) scale = 1.0;
    if (scale > 1.0) scale = 1.0;
    return static_cast<uint32_t>(milliseconds * scale);
}

bool Device::addFault(const Json& rule) {
    Outcome outcome;
    Step step(*this);
    if (!step.begin(outcome)) return false;
    state_["faults"].push_back(rule);
    dirty_ = true;
    step.end(outcome);
    return outcome.kind == Outcome::Kind::Delivered;
}

bool Device::matchFault(const Command* command, const std::string& disk, Outcome& outcome) {
    Json& faults = state_["faults"];
    if (!faults.is_array()) return false;
    for (size_t i = 0; i < faults.size(); ++i) {
        Json& rule = faults[i];
        if (!rule.is_object()) continue;
        bool hit = false;
        bool once = false;
        if (command && rule.contains("request")) {
            hit = rule["request"].is_number_integer() && rule["request"].get<int64_t>() == static_cast<int64_t>(requests_);
            once = true;
        } else if (command && rule.contains("sub")) {
            hit = rule["sub"].is_number_integer() && rule["sub"].get<int64_t>() == command->sub();
        } else if (!command && rule.contains("disk")) {
            hit = rule["disk"] == true || rule["disk"] == disk;
        }
        if (!hit) continue;
        std::string action = rule.value("action", "status");
        if (action == "gone") {
            outcome.kind = Outcome::Kind::Gone;
        } else if (action == "system") {
            outcome.kind = Outcome::Kind::SystemRefused;
            outcome.error = rule.value("error", kDefaultSystemError);
        } else {
            outcome.kind = Outcome::Kind::Delivered;
            outcome.status = static_cast<uint8_t>(rule.value("status", static_cast<unsigned>(kCheckCondition)));
        }
        int count = rule.value("count", once ? 1 : -1);
        if (count > 0) {
            if (--count == 0) {
                faults.erase(i);
            } else {
                rule["count"] = count;
            }
            dirty_ = true;
        }
        return true;
    }
    return false;
}

Outcome Device::execute(Command& command) {
    ++requests_;
    Outcome outcome;
    Step step(*this);
    if (!step.begin(outcome)) return outcome;
    const Firmware::Entry* entry = firmware_.find(command.sub(), command.direction);
    if (gone_) {
        outcome.kind = Outcome::Kind::Gone;
    } else if (!matchFault(&command, {}, outcome)) {
        if (!entry) {
            outcome.status = kCheckCondition;  // unknown sub-command or wrong direction
        } else {
            // A handler answers into a zeroed data phase.
            if (command.direction == Direction::ToHost && command.data && command.length) {
                std::memset(command.data, 0, command.length);
            }
            outcome.status = entry->handler(*this, command);
        }
    }
    if (outcome.kind == Outcome::Kind::Gone) gone_ = true;
    // Everything that reads the state happens before the save, so that a
    // failure leaves nothing of the step behind.
    const bool transcribe = state_["settings"].value("transcript", false);
    step.end(outcome);
    if (transcribe) record(command, outcome, entry && entry->secret);
    return outcome;
}

Outcome Device::diskRequest(const std::string& name) {
    Outcome outcome;
    Step step(*this);
    if (!step.begin(outcome)) return outcome;
    if (gone_) {
        outcome.kind = Outcome::Kind::Gone;
    } else {
        matchFault(nullptr, name, outcome);
        if (outcome.kind == Outcome::Kind::Gone) gone_ = true;
    }
    step.end(outcome);
    return outcome;
}

void Device::record(const Command& command, const Outcome& outcome, bool secret) {
    static const char* kinds[] = {"delivered", "refused", "gone"};
    const bool sent = command.direction == Direction::ToDevice;
    Json line{{"cdb", toHex(command.cdb, 16)},
              {"dir", sent ? "out" : "in"},
              {"length", command.length},
              {"outcome", kinds[static_cast<int>(outcome.kind)]},
              {"status", outcome.status}};
    const bool carried = outcome.kind == Outcome::Kind::Delivered && (sent || outcome.status == kGood);
    if (secret) {
        line["data"] = "redacted";
    } else if (command.data && command.length && (carried || sent)) {
        line["data"] = toHex(command.data, command.length);
    } else {
        line["data"] = "";
    }
    storage_->appendLine(kTranscriptFile, line.dump());
}

}  // namespace udisk::emulator
