// SPDX-License-Identifier: Apache-2.0
#include "journal.h"

#include <ctime>
#include <filesystem>
#include <fstream>

#include "terminal.h"

namespace udisk::cli::journal {
namespace fs = std::filesystem;
namespace {

constexpr char kVirtualFile[] = "volume-journal.json";
constexpr char kRealFolder[] = "volume-journals";
// Written by toJson and demanded by fromJson. After a change of this number, journals already on
// disk read as no record, and describe can only ask the user to look at them.
constexpr int kFormat = 1;

fs::path realFolder() { return fs::path(terminal::stateDirectory()) / kRealFolder; }

// A serial number as part of a file name: letters, digits, '-' and '_' as
// they are, anything else as %XX.
std::string fileNamePart(const std::string& text) {
    // The loop below takes unsigned chars, so c >> 4 and c & 15 stay within 0 to 15 for bytes from
    // 0x80 on too.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            // A slash (0x2F) becomes %2F, so a serial number cannot reach into another folder. The
            // percent sign itself becomes %25, which keeps two different serial numbers from
            // sharing a name.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string localTime() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    // The two platforms' calls take their arguments in opposite order: the result comes first
    // here, the time first in localtime_r.
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The command that mends what the run left, for the device it was given:
// without --device only the default device is meant.
std::string recoverCommand(const Record& r) {
    return "udisk volume recover" + (r.device.empty() || r.device == defaultDevicePath() ? "" : " " + r.device);
}

std::string who(const Record& r) {
    return "process " + std::to_string(r.process) + (r.host.empty() ? "" : " on " + r.host) + ", started " + r.started;
}

}  // namespace

// The table goes out as hex text, four digits an entry, which fromJson turns back into bytes. A
// field added here needs its counterpart there.
Json Record::toJson() const {
    return Json{{"format", kFormat},
                {"operation", operation},
                {"device", device},
                {"process", process},
                {"host", host},
                {"started", started},
                {"switchesTable", switchesTable},
                {"table", hex(entries.data(), entries.size())},
                {"fileSystem", fileSystem},
                {"label", label}};
}

// Fields read with at() are required: a missing one, or one of the wrong type, throws and ends as
// no record. Host, start time, file system and label may be missing and are then empty.
std::optional<Record> Record::fromJson(const Json& d) {
    if (!d.is_object() || d.value("format", 0) != kFormat) return std::nullopt;
    Record r;
    try {
        r.operation = d.at("operation").get<std::string>();
        r.device = d.at("device").get<std::string>();
        r.process = d.at("process").get<long long>();
        r.host = d.value("host", "");
        r.started = d.value("started", "");
        r.switchesTable = d.at("switchesTable").get<bool>();
        const std::string table = d.at("table").get<std::string>();
        // Two digits make a byte and two bytes an entry, so 32 digits are 16 bytes or 8 entries.
        // An empty table passes here and is judged after the try block.
        if (table.size() % 4 != 0 || table.size() > 32) return std::nullopt;  // whole entries, at most 8
        for (size_t i = 0; i < table.size(); i += 2) {
            // The text "0a1f" gives the bytes 10 and 31.
            r.entries.push_back(static_cast<unsigned char>(std::stoul(table.substr(i, 2), nullptr, 16)));
        }
        r.fileSystem = d.value("fileSystem", "");
        r.label = d.value("label", "");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A record that says the table was switched but holds no entries has nothing to put back, so
    // it does not count as readable.
    if (r.switchesTable && r.entries.empty()) return std::nullopt;
    return r;
}

// A file that cannot be opened, is no JSON or is no journal all give the same empty result.
// Callers that must tell a missing file from a bad one use the state from inspect.
std::optional<Record> read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    try {
        return Record::fromJson(Json::parse(in));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// For a real device this sends a query to it. Vendor 0x1a2b, product 0x3c and serial number "A 1"
// give 1a2b-003c-A%201.json.
std::string locate(const std::string& path, DeviceHandle handle) {
    if (isVirtualPath(path)) return (fs::path(virtualDirectory(path)) / kVirtualFile).string();
    unsigned short vid = 0, pid = 0;
    unsigned char sn[9] = {};
    check(cmdGetDevVidPidSn(handle, &vid, &pid, sn), "cmdGetDevVidPidSn");
    size_t n = 0;
    while (n < sizeof sn && sn[n] != 0) ++n;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x-%04x-", vid, pid);
    return (realFolder() / (ids + fileNamePart(std::string(reinterpret_cast<char*>(sn), n)) + ".json")).string();
}

// Any entry in the folder counts, whatever its name. A folder that exists but cannot be listed
// counts as having journals too, since is_empty reports false on an error.
bool anyRealDeviceJournals() {
    std::error_code ec;
    return fs::is_directory(realFolder(), ec) && !fs::is_empty(realFolder(), ec);
}

// The state comes from trying to take the file, not from its content: a file held elsewhere
// belongs to a live run, and one that is there but not held was left behind. The record is read
// afterwards and may be empty in either state.
Found inspect(const std::string& file) {
    Found found;
    found.file = file;
    os::HeldFile probe;
    std::string problem;
    switch (probe.take(file, problem)) {
        case os::HeldFile::Result::Missing: return found;
        case os::HeldFile::Result::Busy: found.state = State::Running; break;
        default:
            found.state = State::Interrupted;
            break;  // nobody holds it (or it cannot be held: say so all the same)
    }
    found.record = read(file);
    return found;
}

std::optional<Found> runningOn(const std::string& path, const std::string& given) {
    if (isVirtualPath(path)) {
        Found found = inspect((fs::path(virtualDirectory(path)) / kVirtualFile).string());
        if (found.state == State::Running) return found;
        return std::nullopt;
    }
    std::error_code ec;
    // When the folder is missing or cannot be opened, the iterator starts at its end and the
    // result is nothing.
    for (const fs::directory_entry& entry : fs::directory_iterator(realFolder(), ec)) {
        if (entry.path().extension() != ".json") continue;
        Found found = inspect(entry.path().string());
        // The file name holds a USB identity, not a path, so only the path in the record can
        // match. A running journal whose record cannot be read yet is passed over.
        if (found.state == State::Running && found.record &&
            (found.record->device == given || found.record->device == path)) {
            return found;
        }
    }
    return std::nullopt;
}

// The order of the tests matters: the record is used only after the check that there is one, and a
// running command is reported before any advice to recover, which is meant for interrupted runs
// alone.
std::string describe(const Found& found) {
    if (found.state == State::None) return {};
    if (!found.record) {
        return found.state == State::Running
                   ? "a volume command is starting on this device (" + found.file + ")"
                   : "the volume journal " + found.file + " cannot be read; look at it, then remove it";
    }
    const Record& r = *found.record;
    if (found.state == State::Running) {
        return r.operation + " is running on this device (" + who(r) + "); it puts the partition table back itself";
    }
    if (r.switchesTable) {
        return "an interrupted " + r.operation + " (" + who(r) +
               ") left the partition table of this device switched: " + recoverCommand(r) + " puts it back";
    }
    return "an interrupted " + r.operation + " (" + who(r) +
           ") may have left the volume without a file system: format it again (" + recoverCommand(r) +
           " clears this note)";
}

Claim::Claim(const std::string& file, const Record& record) : file_(file), record_(record) {
    std::error_code ec;
    const fs::path folder = fs::path(file).parent_path();
    // Errors in this block are not reported here; if the folder could not be made, creating the
    // file below fails and throws. An existing folder keeps its permissions.
    if (!fs::exists(folder, ec)) {
        // The journals' folder is private to its owner, as the journals are.
        fs::create_directories(folder, ec);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    const std::string content = record.toJson().dump(2) + "\n";
    std::string problem;
    // The second attempt is for a file that went away or was cleared during the first. A leftover
    // format note, for example, is removed in round one and the new journal is created in round
    // two.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (held_.create(file, content, problem)) {
            case os::HeldFile::Result::Done: return;
            case os::HeldFile::Result::Exists: break;
            default:
                throw Failure{"cannot write the volume journal " + file + ": " + problem + "; nothing was changed", 1};
        }
        const Found found = inspect(file);
        if (found.state == State::None) continue;  // it went meanwhile: try again
        // A note of an interrupted format only: nothing to put back, this run takes over.
        if (found.state == State::Interrupted && found.record && !found.record->switchesTable) {
            os::HeldFile old;
            // The old file must be held before it is removed. If another run took it after inspect
            // looked, take does not return Done and the failure below is thrown instead of
            // deleting that run's journal.
            if (old.take(file, problem) == os::HeldFile::Result::Done && old.remove(problem)) continue;
        }
        Failure failure{describe(found) + "; nothing was changed", 1};
        failure.detail["journal"] = file;
        if (found.record) failure.detail["journalRecord"] = found.record->toJson();
        throw failure;
    }
    // Reached only when both attempts found a file that was then gone or removed.
    throw Failure{"the volume journal " + file + " keeps coming back; nothing was changed", 1};
}

// A journal that cannot be removed gives a warning and no failure, because the command's own work
// is already done. The next inspect will then find the file.
void Claim::finish() {
    std::string problem;
    if (held_.held() && !held_.remove(problem)) {
        std::cerr << "udisk: warning: cannot remove the volume journal " << file_ << ": " << problem << "\n";
    }
}

// Letting go without removing the file is what makes inspect report it as Interrupted and no
// longer as Running.
void Claim::keep() { held_.release(); }

// The table, switchesTable, file system and label keep their defaults. The caller must set them
// before constructing a Claim, which writes the record out at once.
Record newRecord(const std::string& operation, const std::string& device) {
    Record r;
    r.operation = operation;
    r.device = device;
    r.process = terminal::processId();
    r.host = terminal::hostName();
    r.started = localTime();
    return r;
}

}  // namespace udisk::cli::journal
