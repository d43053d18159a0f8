// SPDX-License-Identifier: Apache-2.0
#include "emulator/sections.h"

#include "emulator/firmware.h"

namespace udisk::emulator {
namespace {

// Null stands for both a missing key and a parent that is no object, so callers need one check.
// The pointer leads into `object` and must not be kept across a change to it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The key's value in `object`, made an object first when it is none.
Json& slot(Json& object, const char* key) {
    // Whatever else was stored there is dropped. The index below then adds a missing key as null
    // for the caller to assign.
    if (!object.is_object()) object = Json::object();
    return object[key];
}

}  // namespace

// No conversion takes place: a stored 1 or "true" yields the fallback.
bool readBool(const Json& object, const char* key, bool fallback) {
    const Json* value = member(object, key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

uint32_t readU32(const Json& object, const char* key, uint32_t fallback) {
    const uint64_t value = readU64(object, key, fallback);
    // A number too large for 32 bits is not cut but replaced: 4294967296 gives the fallback, not
    // 0.
    return value <= UINT32_MAX ? static_cast<uint32_t>(value) : fallback;
}

uint64_t readU64(const Json& object, const char* key, uint64_t fallback) {
    const Json* value = member(object, key);
    if (!value || !value->is_number_integer()) return fallback;
    // Unsigned numbers are taken first, since one above INT64_MAX would not survive the signed
    // read below. A negative one, such as -1, ends in the fallback.
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    const int64_t signedValue = value->get<int64_t>();
    return signedValue >= 0 ? static_cast<uint64_t>(signedValue) : fallback;
}

double readNumber(const Json& object, const char* key, double fallback) {
    const Json* value = member(object, key);
    // Whole numbers count too, so a stored 2 reads as 2.0.
    return value && value->is_number() ? value->get<double>() : fallback;
}

std::string readString(const Json& object, const char* key, const std::string& fallback) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

std::vector<uint8_t> readHex(const Json& object, const char* key, size_t size) {
    std::vector<uint8_t> bytes = fromHex(readString(object, key, ""));
    // Makes the length exact: missing bytes become zero and extra ones are cut. A missing key
    // therefore gives `size` zero bytes.
    bytes.resize(size);
    return bytes;
}

void putBool(Json& object, const char* key, bool value, bool fallback) {
    // Assigns only when reading the key back would give something else, or when the key is
    // missing. A value of the wrong type that already reads as `value` through the fallback stays
    // as it is; the other put functions work the same way.
    if (readBool(object, key, fallback) != value || !member(object, key)) slot(object, key) = value;
}

void putU32(Json& object, const char* key, uint32_t value, uint32_t fallback) {
    if (readU32(object, key, fallback) != value || !member(object, key)) slot(object, key) = value;
}

void putU64(Json& object, const char* key, uint64_t value, uint64_t fallback) {
    if (readU64(object, key, fallback) != value || !member(object, key)) slot(object, key) = value;
}

void putNumber(Json& object, const char* key, double value, double fallback) {
    const double stored = readNumber(object, key, fallback);
    // NaN never equals itself: a NaN read stays as it was.
    if ((stored != value && !(stored != stored && value != value)) || !member(object, key)) slot(object, key) = value;
}

void putString(Json& object, const char* key, const std::string& value, const std::string& fallback) {
    if (readString(object, key, fallback) != value || !member(object, key)) slot(object, key) = value;
}

void putHex(Json& object, const char* key, const std::vector<uint8_t>& value) {
    // Compares bytes, not text. The stored text is first brought to the length of `value`, so one
    // with extra bytes at its end counts as equal and is left alone.
    if (readHex(object, key, value.size()) != value || !member(object, key)) {
        slot(object, key) = toHex(value.data(), value.size());
    }
}

// Each fallback is repeated in write and has to be changed in both places.
void Settings::read(const Json& section) {
    transcript = readBool(section, "transcript", false);
    pauseScale = readNumber(section, "pauseScale", 1.0);
    fsync = readBool(section, "fsync", true);
    transcriptBytes = readU64(section, "transcriptBytes", kDefaultTranscriptBytes);
}

void Settings::write(Json& section) const {
    putBool(section, "transcript", transcript, false);
    putNumber(section, "pauseScale", pauseScale, 1.0);
    putBool(section, "fsync", fsync, true);
    putU64(section, "transcriptBytes", transcriptBytes, kDefaultTranscriptBytes);
}

namespace {

// The opened states' names must match those hiddenOf recognises, or an opened area would read back
// as closed.
const char* hiddenName(Session::Hidden access) {
    switch (access) {
        case Session::Hidden::Read: return "read";
        case Session::Hidden::ReadWrite: return "readwrite";
        default: return "closed";
    }
}

// Anything but the two opened states counts as closed.
Session::Hidden hiddenOf(const Json& section) {
    const std::string text = readString(section, "hiddenAccess", "closed");
    if (text == "read") return Session::Hidden::Read;
    if (text == "readwrite") return Session::Hidden::ReadWrite;
    return Session::Hidden::Closed;
}

}  // namespace

void Session::read(const Json& section) {
    loggedIn = readBool(section, "loggedIn", false);
    hiddenAccess = hiddenOf(section);
    tempReadOnly = readBool(section, "tempReadOnly", false);
}

void Session::write(Json& section) const {
    putBool(section, "loggedIn", loggedIn, false);
    // Compares the parsed state rather than the text, so an unknown word is kept while the access
    // is closed and replaced once it is opened.
    if (hiddenOf(section) != hiddenAccess || !member(section, "hiddenAccess")) {
        slot(section, "hiddenAccess") = hiddenName(hiddenAccess);
    }
    putBool(section, "tempReadOnly", tempReadOnly, false);
}

FaultRule Faults::parse(const Json& rule) {
    FaultRule r;
    // Keeps the rule as it was given, so that write can return it with keys this parser does not
    // know.
    r.source = rule;
    if (!rule.is_object()) return r;  // matches nothing
    // These three record only that a key is present. A "request" holding text still sets
    // byRequest, but numberValid is then not set.
    r.byRequest = rule.contains("request");
    r.bySub = rule.contains("sub");
    r.byDisk = rule.contains("disk");
    // For commands "request" comes before "sub".
    if (const Json* number = member(rule, r.byRequest ? "request" : "sub"); number && number->is_number_integer()) {
        r.numberValid = true;
        r.number = number->get<int64_t>();
    }
    if (const Json* disk = member(rule, "disk")) {
        r.anyDisk = *disk == true;
        // A name that no request has leaves `disk` empty while byDisk stays set, which tells it
        // apart from a rule without "disk".
        if (disk->is_string()) r.disk = hostRequestNamed(disk->get<std::string>());
    }
    // A missing or unknown action becomes Status.
    const std::string action = readString(rule, "action", "status");
    r.action = action == "gone"     ? FaultRule::Action::Gone
               : action == "system" ? FaultRule::Action::System
                                    : FaultRule::Action::Status;
    // Whole numbers of any size, cut to the field as a cast would.
    const auto whole = [&](const char* key, int64_t fallback) {
        // Read directly rather than through readU32, which would turn negative and large numbers
        // into the fallback. Here a status of 300 becomes 44 and -1 becomes 255.
        const Json* value = member(rule, key);
        return value && value->is_number_integer() ? value->get<int64_t>() : fallback;
    };
    r.status = static_cast<uint8_t>(whole("status", kCheckCondition));
    r.error = static_cast<uint32_t>(whole("error", 5));
    if (const Json* count = member(rule, "count"); count && count->is_number_integer()) {
        // Tells a rule without a count from one whose count is 0, and lets write add "count" only
        // where the rule had it.
        r.hasCount = true;
        r.count = count->get<int64_t>();
    }
    return r;
}

void Faults::read(const Json& section) {
    rules.clear();
    edited = false;
    if (!section.is_array()) return;
    // Malformed items get a rule too, so the rules keep the number and order of the list's items.
    for (const Json& rule : section) rules.push_back(parse(rule));
}

void Faults::write(Json& section) const {
    // Without an edit the section is not touched, even when it is no list.
    if (!edited) return;
    Json list = Json::array();
    for (const FaultRule& rule : rules) {
        // Starts from a copy of the source and renews only the count, so all other keys go back
        // unchanged.
        Json value = rule.source;
        if (rule.hasCount && value.is_object()) value["count"] = rule.count;
        list.push_back(std::move(value));
    }
    section = std::move(list);
}

}  // namespace udisk::emulator
