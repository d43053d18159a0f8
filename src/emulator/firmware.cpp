#include "emulator/firmware.h"

#include <cstring>

namespace udisk::emulator {
namespace {

constexpr int kStateFormat = 1;
constexpr char kStateFile[] = "device.json";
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

Json baseDefaults() {
    return Json{{"format", kStateFormat},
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

void Firmware::on(Sub sub, Flow flow, Handler handler, bool secret) {
    handlers_[{static_cast<uint8_t>(sub), flow}] = Entry{flow, std::move(handler), secret};
}

void Firmware::defaults(const std::string& section, Json value) { sections_[section] = std::move(value); }

const Firmware::Entry* Firmware::find(uint8_t sub, Flow flow) const {
    auto it = handlers_.find({sub, flow});
    return it == handlers_.end() ? nullptr : &it->second;
}

Device::Device(std::unique_ptr<Storage> storage, Json state) : storage_(std::move(storage)), state_(std::move(state)) {
    installFamilies(firmware_);
    Json defaults = baseDefaults();
    for (const auto& [name, value] : firmware_.sections()) defaults[name] = value;
    fillDefaults(state_, defaults);
}

std::unique_ptr<Device> Device::open(std::unique_ptr<Storage> storage, std::string* error) {
    Json state = Json::object();
    bool fresh = true;
    if (std::optional<std::string> text = storage->readFile(kStateFile)) {
        state = Json::parse(*text, nullptr, false);
        if (state.is_discarded() || !state.is_object()) {
            if (error) *error = std::string(kStateFile) + " is not a JSON object";
            return nullptr;
        }
        if (state.value("format", kStateFormat) != kStateFormat) {
            if (error) *error = std::string(kStateFile) + " has an unknown format";
            return nullptr;
        }
        fresh = false;
    }
    std::unique_ptr<Device> device(new Device(std::move(storage), std::move(state)));
    if (fresh) {
        device->dirty_ = true;
        device->save();
        if (device->dirty_) {
            if (error) *error = std::string("cannot write ") + kStateFile;
            return nullptr;
        }
    }
    return device;
}

Json& Device::section(const std::string& name) {
    Json& value = state_[name];
    if (value.is_null()) value = Json::object();
    return value;
}

uint32_t Device::pauseFor(uint32_t milliseconds) const {
    double scale = state_["settings"].value("pauseScale", 1.0);
    if (!(scale >= 0.0)) scale = 1.0;
    if (scale > 1.0) scale = 1.0;
    return static_cast<uint32_t>(milliseconds * scale);
}

void Device::addFault(const Json& rule) {
    state_["faults"].push_back(rule);
    dirty_ = true;
    save();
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
    const Firmware::Entry* entry = firmware_.find(command.sub(), command.toHost ? Flow::ToHost : Flow::ToDevice);
    if (gone_) {
        outcome.kind = Outcome::Kind::Gone;
    } else if (!matchFault(&command, {}, outcome)) {
        if (!entry) {
            outcome.status = kCheckCondition;  // unknown sub-command or wrong direction
        } else {
            // A handler answers into a zeroed data phase.
            if (command.toHost && command.data && command.length) std::memset(command.data, 0, command.length);
            outcome.status = entry->handler(*this, command);
        }
    }
    if (outcome.kind == Outcome::Kind::Gone) gone_ = true;
    record(command, outcome, entry && entry->secret);
    save();
    return outcome;
}

Outcome Device::diskRequest(const std::string& name) {
    Outcome outcome;
    if (gone_) {
        outcome.kind = Outcome::Kind::Gone;
    } else {
        matchFault(nullptr, name, outcome);
        if (outcome.kind == Outcome::Kind::Gone) gone_ = true;
    }
    save();
    return outcome;
}

void Device::record(const Command& command, const Outcome& outcome, bool secret) {
    if (!state_["settings"].value("transcript", false)) return;
    static const char* kinds[] = {"delivered", "refused", "gone"};
    Json line{{"cdb", toHex(command.cdb, 16)},
              {"dir", command.toHost ? "in" : "out"},
              {"length", command.length},
              {"outcome", kinds[static_cast<int>(outcome.kind)]},
              {"status", outcome.status}};
    const bool carried = outcome.kind == Outcome::Kind::Delivered && (!command.toHost || outcome.status == kGood);
    if (secret) {
        line["data"] = "redacted";
    } else if (command.data && command.length && (carried || !command.toHost)) {
        line["data"] = toHex(command.data, command.length);
    } else {
        line["data"] = "";
    }
    storage_->appendLine(kTranscriptFile, line.dump());
}

void Device::save() {
    if (!dirty_) return;
    if (storage_->replaceFile(kStateFile, state_.dump(2) + "\n")) dirty_ = false;
}

}  // namespace udisk::emulator
