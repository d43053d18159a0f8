// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "journal.h"
#include "os/os.h"
#include "terminal.h"
#include "text.h"

namespace udisk::cli {
namespace {

// What the library traces while it opens a device: warnings about the
// device (a virtual device readable by other users), or why it cannot be
// opened. Passed on to the sink that was set (--trace) as well.
struct OpenLines {
    static std::vector<std::string>& lines() {
        static std::vector<std::string> collected;
        return collected;
    }
    static TraceSink& forward() {
        static TraceSink sink = nullptr;
        return sink;
    }
    static void UDISK_CALL collect(const wchar_t* line) {
        std::string text = text::utf8(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines().push_back(text);
        if (forward()) forward()(line);
    }
};

bool g_showTrace = false;

void UDISK_CALL receiveTrace(const wchar_t* line) {
    std::string text = text::utf8(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::cerr << "trace: " << text << "\n";
}

}  // namespace

namespace {

bool g_showConsole = false;

int UDISK_CALL receiveConsole(int event, const char* exportName, const wchar_t* text, char*, int) {
    // A pause goes on at once; an identity is never asked for (the tool checks it first), and none is given.
    if (!g_showConsole) return 0;
    const std::string from = std::string("library: ") + (*exportName ? std::string(exportName) + ": " : "");
    if (event == UDISK_CONSOLE_PAUSE) {
        std::cerr << from << "(waits for a key; going on)\n";
        return 0;
    }
    std::istringstream lines(text::utf8(text));
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) std::cerr << from << line << (event == UDISK_CONSOLE_READ ? " (none given)" : "") << "\n";
    }
    return 0;
}

}  // namespace

namespace {

const char* statusName(int status) {
    switch (status) {
        case 0x00: return "Good";
        case 0x02: return "Check Condition";
        case 0x04: return "Condition Met";
        case 0x08: return "Busy";
        case 0x18: return "Reservation Conflict";
        case 0x28: return "Task Set Full";
        case 0x30: return "ACA Active";
        case 0x40: return "Task Aborted";
        default: return "Reserved";
    }
}

// Bytes as sg3_utils shows them: lower-case hex pairs, with a space between.
std::string spacedHex(const unsigned char* data, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

constexpr size_t kWireDataShown = 64;  // bytes of a data phase shown; an image chunk has 65536

// A request as sg3_utils' -v shows one: the command block, the data phase
// (its bytes unless they are a secret), the status or the system's
// refusal, the sense data and the time it took.
void UDISK_CALL receiveWire(const UdiskWireRecord* record) {
    std::ostringstream out;
    out << "    " << record->exportName << " cdb: [" << spacedHex(record->cdb, static_cast<size_t>(record->cdbLength))
        << "]\n";
    if (record->direction != UDISK_WIRE_NONE) {
        out << "    data " << (record->direction == UDISK_WIRE_IN ? "in" : "out") << ": " << record->length
            << (record->length == 1 ? " byte" : " bytes");
        if (record->dataShown == 0) {
            const bool answered = (record->delivered && record->scsiStatus == 0) || record->direction == UDISK_WIRE_OUT;
            out << (answered ? " (not shown: secret)" : "") << "\n";
        } else {
            out << "\n";
            const size_t shown = std::min<size_t>(record->dataShown, kWireDataShown);
            for (size_t at = 0; at < shown; at += 16) {
                const auto offset = static_cast<unsigned char>(at);
                out << "     " << spacedHex(&offset, 1) << "     "
                    << spacedHex(record->data + at, std::min<size_t>(16, shown - at)) << "\n";
            }
            if (record->dataShown > shown) out << "     ... " << record->dataShown - shown << " more bytes\n";
        }
    }
    if (record->delivered) {
        out << "    status: " << statusName(record->scsiStatus);
        if (record->scsiStatus != 0) {
            const auto status = static_cast<unsigned char>(record->scsiStatus);
            out << " (0x" << spacedHex(&status, 1) << ")";
        }
    } else {
        out << "    refused by the system: error " << record->systemError;
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", record->microseconds / 1000.0);
    out << ", duration=" << duration << " ms\n";
    if (record->senseLength > 0) {
        out << "    sense data: [" << spacedHex(record->sense, static_cast<size_t>(record->senseLength)) << "]\n";
    }
    std::cerr << out.str();
}

}  // namespace

void installWireReceiver(bool show) { UdiskSetWireReceiver(show ? receiveWire : nullptr); }

void installConsoleReceiver(bool show) {
    g_showConsole = show;
    UdiskSetConsoleReceiver(receiveConsole);
}

namespace {

// std::cout written through writeDocument, to the standard output kept
// when the library's was dropped. Unbuffered: each write goes out at once.
class KeptOutput : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char character = traits_type::to_char_type(c);
        return os::writeDocument(std::string_view(&character, 1)) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        return os::writeDocument(std::string_view(text, static_cast<size_t>(count))) ? count : 0;
    }
};

}  // namespace

void dropLibraryOutput() {
    std::cout.flush();
    os::reserveStandardOutput(true);
    // Never destroyed: std::cout is flushed after the program's own statics are gone.
    static KeptOutput* kept = new KeptOutput;
    std::cout.rdbuf(kept);
}

void installTraceSink(bool show) {
    g_showTrace = show;
    SetTraceSink(show ? receiveTrace : nullptr);
}

Session::~Session() {
    if (handle_ != UDISK_INVALID_HANDLE) CloseDevice(handle_);
}

bool isVirtualPath(const std::string& path) { return path.rfind(kVirtualPrefix, 0) == 0; }

std::string defaultDevicePath() { return kVirtualPrefix + terminal::defaultStateDirectory(); }

std::string virtualDirectory(const std::string& path) {
    return isVirtualPath(path) ? path.substr(sizeof kVirtualPrefix - 1) : std::string();
}

std::optional<Json> virtualState(const std::string& path) {
    if (!isVirtualPath(path)) return std::nullopt;
    std::ifstream in(std::filesystem::path(virtualDirectory(path)) / "device.json");
    if (!in) return std::nullopt;
    try {
        return Json::parse(in);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Session::devicePath() const { return options.device.empty() ? defaultDevicePath() : options.device; }

namespace {

// A virtual device other than the default one must be a directory that
// exists: a mistyped path is an error, not a new device. Returns whether the
// directory holds no device yet (the open creates one).
bool checkVirtualDirectory(const std::string& path) {
    if (path == defaultDevicePath()) return false;
    const std::filesystem::path directory = path.substr(sizeof kVirtualPrefix - 1);
    std::error_code ec;
    const auto status = std::filesystem::status(directory, ec);
    if (!std::filesystem::exists(status)) {
        throw Failure{"no virtual device at " + directory.string() + " (make the directory to create one)", kUsage};
    }
    if (!std::filesystem::is_directory(status)) {
        throw Failure{"no virtual device at " + directory.string() + ": not a directory", kUsage};
    }
    return !std::filesystem::exists(directory / "device.json", ec);
}

// Makes `directory` and its missing parents, each private to the user (0700).
void makePrivateDirectories(const std::filesystem::path& directory) {
    std::error_code ec;
    if (directory.empty() || std::filesystem::exists(directory, ec)) return;
    makePrivateDirectories(directory.parent_path());
    if (std::filesystem::create_directory(directory, ec)) {
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ec);
    }
}

// The tool's own state: the directory that holds the default device.
std::filesystem::path toolStateDirectory() {
    return std::filesystem::path(terminal::defaultStateDirectory()).parent_path();
}

// The warnings that others may read a virtual device's directory or files,
// each shown once: the tool keeps those it has shown in its state directory,
// and forgets a device's when an open no longer warns of them (so that a
// directory made readable again is warned of again). Every other line
// passes.
std::vector<std::string> unseenWarnings(const std::string& directory, const std::vector<std::string>& lines) {
    const std::string readable = " is readable by other users";
    const std::filesystem::path memory = toolStateDirectory() / "readable-warnings";
    std::vector<std::string> known, out, kept;
    {
        std::ifstream in(memory);
        for (std::string line; std::getline(in, line);) known.push_back(line);
    }
    const auto aboutThisDevice = [&](const std::string& line) {
        return line.rfind("virtual device " + directory + " ", 0) == 0 ||
               line.rfind("virtual device file " + (std::filesystem::path(directory) / "").string(), 0) == 0;
    };
    for (const std::string& line : known) {
        if (!aboutThisDevice(line)) kept.push_back(line);
    }
    bool changed = kept.size() != known.size();
    for (const std::string& line : lines) {
        if (line.find(readable) == std::string::npos) {
            out.push_back(line);
            continue;
        }
        kept.push_back(line);
        if (std::find(known.begin(), known.end(), line) == known.end()) {
            out.push_back(line);
            changed = true;
        }
    }
    if (changed) {
        makePrivateDirectories(memory.parent_path());
        const std::filesystem::path temporary = memory.string() + ".tmp";
        std::error_code ec;
        {
            std::ofstream file(temporary, std::ios::trunc);
            for (const std::string& line : kept) file << line << "\n";
        }
        std::filesystem::permissions(temporary,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
        std::filesystem::rename(temporary, memory, ec);
    }
    return out;
}

}  // namespace

namespace {

// Why `path` could not be opened, in words and with the fix where one is
// known, from the open's record.
std::string openFailure(const std::string& path, const UdiskCallInfo& info) {
    std::string message = "cannot open " + path;
    if (info.category == UDISK_WHY_VIRTUAL_STATE) {
        // "virtual device D: D/device.json is invalid: ...": the file and field.
        std::string detail = info.detail;
        const std::string prefix = "virtual device " + virtualDirectory(path) + ": ";
        if (detail.rfind(prefix, 0) == 0) detail.erase(0, prefix.size());
        return message + (detail.empty() ? "" : ": " + detail);
    }
    if (isVirtualPath(path)) return message;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        // A virtual device's directory given without its prefix.
        const bool device = std::filesystem::exists(std::filesystem::path(path) / "device.json", ec);
        return message +
               (device ? ": it is a virtual device's directory; give --device " + std::string(kVirtualPrefix) + path
                       : ": a directory, not a device node (a virtual device kept there is " +
                             std::string(kVirtualPrefix) + path + ")");
    }
    if (*info.systemText) message += std::string(": ") + info.systemText;
    if (*info.hint) message += std::string(" (") + info.hint + ")";
    return message;
}

// The open's lines less the one its failure message tells (the reason of a
// failed open, or that the node takes no SCSI commands).
std::vector<std::string> untoldInMessages(const UdiskCallInfo& info, const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (info.category == UDISK_WHY_SUCCESS || line != info.detail) out.push_back(line);
    }
    return out;
}

}  // namespace

DeviceHandle openDevice(const std::string& path, bool showTrace, bool quiet) {
    const bool virtualDevice = isVirtualPath(path);
    // The default device's parents are the tool's: private, as the device is.
    if (path == defaultDevicePath()) makePrivateDirectories(toolStateDirectory());
    const bool fresh = virtualDevice && checkVirtualDirectory(path);
    if (!virtualDevice) {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) throw Failure{openFailure(path, lastCallInfo()), kUsage};
    }
    OpenLines::lines().clear();
    OpenLines::forward() = SetTraceSink(OpenLines::collect);
    DeviceHandle handle = OpenDevice(path.c_str());
    const UdiskCallInfo info = lastCallInfo();
    SetTraceSink(OpenLines::forward());
    // The reason of a failure is the message's; the other notes (a virtual
    // device's warnings, each shown once, or a real device's) are shown as
    // they are. Under --quiet they count only as the reason of a failure.
    if (!showTrace && !(quiet && handle != UDISK_INVALID_HANDLE)) {
        const std::vector<std::string> untold = untoldInMessages(info, OpenLines::lines());
        const std::vector<std::string> shown =
            virtualDevice ? unseenWarnings(path.substr(sizeof kVirtualPrefix - 1), untold) : untold;
        for (const std::string& line : shown) std::cerr << "udisk: " << line << "\n";
    }
    // The document's "result" holds the open's record: category, system error, hint.
    auto failure = [&](const std::string& message) {
        Failure f = failureOf(info.result, "OpenDevice");
        f.message = message;
        f.exitStatus = kUsage;
        return f;
    };
    if (handle == UDISK_INVALID_HANDLE) throw failure(openFailure(path, info));
    // A node that takes no SCSI commands: every command on it would fail.
    if (info.category == UDISK_WHY_NOT_SCSI) {
        Failure f = failure("cannot use " + path + ": not a SCSI device, the system carries no SCSI commands to it" +
                            (*info.systemText ? std::string(": ") + info.systemText : std::string()) +
                            "; give the device's SCSI node (/dev/sgN or /dev/sdX; udisk list shows them)");
        CloseDevice(handle);
        throw f;
    }
    if (fresh && !quiet)
        std::cerr << "udisk: a new virtual device was made in " << path.substr(sizeof kVirtualPrefix - 1) << "\n";
    return handle;
}

DeviceHandle Session::device() {
    if (handle_ != UDISK_INVALID_HANDLE) return handle_;
    const std::string path = devicePath();
    // A volume command in progress holds the device until its flow ends: this
    // command waits for it, and says so first rather than seem to hang.
    const std::optional<journal::Found> running = journal::runningOn(path, path);
    if (running) warn(journal::describe(*running) + "; this command waits for it to end");
    handle_ = openDevice(path, options.trace, options.quiet);
    noteJournal(path, handle_, running.has_value());
    return handle_;
}

void Session::noteJournal(const std::string& path, DeviceHandle handle, bool toldRunning) {
    if (!isVirtualPath(path) && !journal::anyRealDeviceJournals()) return;
    std::string file;
    try {
        file = journal::locate(path, handle);
    } catch (const Failure&) {
        return;  // a device that does not tell its identity has no journal of its own
    }
    const journal::Found found = journal::inspect(file);
    if (found.state == journal::State::Running && toldRunning) return;
    if (found.state != journal::State::None) warn(journal::describe(found));
}

Json Session::document(bool ok, int code, const std::string& error) const {
    Json out = Json::object();
    out["command"] = command.empty() ? Json(nullptr) : Json(command);
    out["ok"] = ok;
    out["code"] = code;
    out["error"] = error.empty() ? Json(nullptr) : Json(error);
    out["device"] = usedDevice_.empty() ? devicePath() : usedDevice_;
    return out;
}

namespace {

// The common keys first, then the command's own fields.
void emit(Json out, const Json& fields, const std::vector<std::string>& warnings) {
    for (const auto& [key, value] : fields.items()) {
        if (!out.contains(key)) out[key] = value;
    }
    if (!warnings.empty()) out["warnings"] = warnings;
    os::writeDocument(out.dump(2) + "\n");
}

}  // namespace

void Session::warn(const std::string& warning) {
    warnings_.push_back(warning);
    if (!options.quiet) std::cerr << "udisk: warning: " << warning << "\n";
}

void Session::print(const Json& fields, const std::string& text) {
    if (options.json) {
        emit(document(true, kSuccess, ""), fields, warnings_);
    } else if (!text.empty() && !options.quiet) {
        std::cout << text << (text.back() == '\n' ? "" : "\n");
    }
}

void Session::fail(const Failure& failure) {
    exitStatus = failure.exitStatus;
    if (options.json) {
        emit(document(false, failure.exitStatus, failure.message), failure.detail, warnings_);
    } else {
        std::cerr << "udisk: " << (command.empty() ? "" : command + ": ") << failure.message << "\n";
    }
}

CLI::App* addGroup(CLI::App& parent, Session& session, const std::string& name, const std::string& description) {
    for (CLI::App* existing : parent.get_subcommands([](CLI::App*) { return true; })) {
        if (existing->get_name() == name) return existing;
    }
    CLI::App* group = parent.add_subcommand(name, description);
    group->require_subcommand(1);
    const auto parentPath = session.paths.find(&parent);
    session.paths[group] = parentPath == session.paths.end() ? name : parentPath->second + " " + name;
    return group;
}

void markAlias(Session& session, CLI::App* alias, const std::string& path) {
    alias->group("");
    session.paths[alias] = path;
}

std::string meaning(int code, const std::string& command) { return UdiskResultTextFor(code, command.c_str()); }

UdiskCallInfo lastCallInfo() {
    UdiskCallInfo info{};
    info.size = sizeof info;
    if (UdiskLastCallInfo(&info) != UDISK_OK) info = UdiskCallInfo{};
    return info;
}

std::string wrapped(const std::string& text, size_t width) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) {
            out += "\n";
            continue;
        }
        // "  --name VALUE   text": the text's column, if the name leaves room for it.
        const size_t gap = line.find("  ", indent);
        size_t column = gap == std::string::npos ? indent : line.find_first_not_of(' ', gap);
        if (column == std::string::npos) column = indent;
        column = std::max(indent, std::min(column, width / 2));  // a narrow terminal keeps half a line for the text
        while (line.size() > width) {
            size_t cut = line.rfind(' ', width);
            if (cut == std::string::npos || cut <= column) cut = width;  // a word longer than the room
            std::string head = line.substr(0, cut);
            while (!head.empty() && head.back() == ' ') head.pop_back();
            out += head + "\n";
            const size_t next = line.find_first_not_of(' ', cut);
            line = next == std::string::npos ? std::string() : std::string(column, ' ') + line.substr(next);
        }
        if (!line.empty()) out += line + "\n";
    }
    return out;
}

std::string hex(const unsigned char* data, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

namespace {

// What the record of a failed call says, in the user's words.
std::string describe(const UdiskCallInfo& info, int code, const std::string& call) {
    const std::string systemText = info.systemText;
    switch (info.category) {
        case UDISK_WHY_SYSTEM: {
            // A virtual device's own files refused: the file, and what was done with it.
            if (std::string(info.detail).rfind("virtual device ", 0) == 0) return info.detail;
            std::string message = "the system could not carry the command to the device" +
                                  (systemText.empty() ? std::string() : ": " + systemText);
            if (const std::string hint = os::refusalHint(info.systemError); !hint.empty()) message += " (" + hint + ")";
            return message;
        }
        case UDISK_WHY_DEVICE_STATUS: {
            std::string message = "the device refused the command";
            if (*info.detail) message += std::string(": ") + info.detail;
            return message;
        }
        case UDISK_WHY_BUSY:
            return "another program kept the device busy" +
                   (systemText.empty() ? std::string() : " (" + systemText + ")");
        case UDISK_WHY_IMAGE:
        case UDISK_WHY_VOLUME: return meaning(code, call) + (systemText.empty() ? std::string() : ": " + systemText);
        default: return meaning(code, call);
    }
}

// The device's status and sense data in numbers, for the document.
void addStatus(Json& result, const UdiskCallInfo& info) {
    if (*info.step) result["step"] = info.step;
    if (info.systemError != 0) {
        result["systemError"] = info.systemError;
        result["systemText"] = info.systemText;
    }
    if (info.scsiStatus >= 0) result["scsiStatus"] = info.scsiStatus;
    if (info.senseLength > 0) {
        result["sense"] = hex(info.sense, static_cast<size_t>(info.senseLength));
        if (info.senseKey >= 0) result["senseKey"] = info.senseKey;
        if (info.asc >= 0) result["asc"] = info.asc;
        if (info.ascq >= 0) result["ascq"] = info.ascq;
    }
    if (info.cdbLength > 0) result["cdb"] = hex(info.cdb, static_cast<size_t>(info.cdbLength));
    if (*info.detail) result["detail"] = info.detail;
    if (*info.hint) result["hint"] = info.hint;
}

}  // namespace

Failure failureOf(int code, const std::string& call, const std::string& advice) {
    return failureFrom(lastCallInfo(), code, call, advice);
}

Failure failureFrom(UdiskCallInfo info, int code, const std::string& call, const std::string& advice) {
    // The record must be the call's own: taken as soon as it returned.
    if (call != info.exportName || info.result != code) {
        info = UdiskCallInfo{};
        info.category = UDISK_WHY_INTERNAL;
    }
    std::string message = describe(info, code, call);
    if (!advice.empty()) message += "; " + advice;
    const std::string name = UdiskResultName(code, call.c_str());
    Json result{{"call", call}, {"code", code}, {"name", name}, {"category", categoryName(info.category)}};
    addStatus(result, info);
    if (g_showTrace) {
        std::cerr << "trace: " << call << " returned " << code << " (" << name << "), " << categoryName(info.category)
                  << "\n";
    }
    return Failure{message, exitStatusOf(info.category, code), Json{{"result", result}}};
}

int check(int code, const std::string& call) {
    if (code < 0) throw failureOf(code, call);
    return code;
}

void confirm(const Session& session, const std::string& loss) {
    if (session.options.yes) return;
    const std::string device = session.document(true, kSuccess, "")["device"].get<std::string>();
    if (!terminal::stdinIsTerminal()) {
        throw Failure{"not confirmed, nothing was changed: " + loss + " (on " + device +
                          "); give --yes to go ahead without a terminal to ask",
                      kUsage};
    }
    std::cerr << "udisk: " << session.command << " on " << device << ": " << loss << ".\n";
    if (!confirmed("Type 'yes' to go ahead: ")) throw Failure{"not confirmed; nothing was changed", kUsage};
}

bool confirmed(const std::string& prompt) {
    std::optional<std::string> answer = terminal::askLine(prompt, 16);
    if (!answer) return false;
    std::string word;
    for (char c : *answer) {
        if (c != ' ' && c != '\t') word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return word == "y" || word == "yes";
}

namespace {

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::string readSecret(const std::string& prompt, const std::string& passwordFile, size_t maximum) {
    const std::string limit =
        std::to_string(maximum) + " bytes: a password must have 1 to " + std::to_string(maximum) + " bytes";
    std::optional<std::string> line;
    if (!passwordFile.empty() && passwordFile != "-") {
        if (isDirectory(passwordFile)) {
            throw Failure{"cannot read password file " + passwordFile + ": a directory", kUsage};
        }
        std::ifstream in(passwordFile, std::ios::binary);
        if (in) line = terminal::readLine(in, maximum);
        if (!line || in.bad()) {
            if (line) terminal::wipe(*line);
            throw Failure{"cannot read password file " + passwordFile, kUsage};
        }
        if (line->size() > maximum) {
            terminal::wipe(*line);
            throw Failure{"password file " + passwordFile + " holds a line longer than " + limit, kUsage};
        }
    } else {
        line = terminal::readSecretLine(prompt, maximum);
        if (!line) throw Failure{"no password given (end of input)", kUsage};
        if (line->size() > maximum) {
            terminal::wipe(*line);
            throw Failure{"the password on standard input is longer than " + limit, kUsage};
        }
    }
    std::string secret = *line;
    terminal::wipe(*line);  // the one copy left behind
    return secret;
}

std::string readNewSecret(const std::string& prompt, const std::string& passwordFile, size_t maximum,
                          const std::string& what) {
    std::string secret = readSecret(prompt, passwordFile, maximum);
    const bool fromTerminal = (passwordFile.empty() || passwordFile == "-") && terminal::stdinIsTerminal();
    if (!fromTerminal) return secret;
    std::string again = readSecret("the same " + what + " again: ", "", maximum);
    const bool same = again == secret;
    terminal::wipe(again);
    if (!same) {
        terminal::wipe(secret);
        throw Failure{"the two new " + what + "s differ; nothing was changed", kUsage};
    }
    return secret;
}

std::vector<unsigned char> readDataFile(const std::string& path, size_t maximum, const std::string& limitNote) {
    const bool standardInput = path.empty() || path == "-";
    const std::string name = standardInput ? std::string("standard input") : path;
    if (!standardInput && isDirectory(path)) throw Failure{"cannot read " + path + ": a directory", kUsage};
    std::ifstream file;
    std::istream* in = &std::cin;
    if (standardInput) {
        terminal::binaryStdin();
    } else {
        file.open(path, std::ios::binary);
        if (!file) throw Failure{"cannot open " + path, 2};
        in = &file;
    }
    // One byte more than allowed tells a longer input without reading all of it.
    std::vector<unsigned char> data(maximum + 1);
    in->read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (in->bad()) throw Failure{"cannot read " + name, 2};
    data.resize(static_cast<size_t>(in->gcount()));
    if (data.size() > maximum) {
        throw Failure{name + " is longer than " + std::to_string(maximum) + " bytes: " + limitNote, 2};
    }
    return data;
}

unsigned long long parseNumber(const std::string& text, unsigned long long minimum, unsigned long long maximum,
                               const std::string& what) {
    size_t used = 0;
    unsigned long long value = 0;
    try {
        if (text.empty() || text[0] == '-' || text[0] == '+') throw std::invalid_argument(text);
        // Decimal, or hexadecimal with 0x; a leading zero is not octal.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        value = std::stoull(text, &used, hex ? 16 : 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < minimum || value > maximum) {
        throw Failure{
            what + " must be " + std::to_string(minimum) + " to " + std::to_string(maximum) + ", not '" + text + "'",
            kUsage};
    }
    return value;
}

CLI::Validator oneOf(const std::vector<std::string>& values) {
    std::string set, words;
    for (size_t i = 0; i < values.size(); ++i) {
        set += (i ? "," : "") + values[i];
        words += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
    }
    return CLI::Validator(
        [values, words](std::string& value) -> std::string {
            if (std::find(values.begin(), values.end(), value) != values.end()) return {};
            return "must be " + words + ", not '" + value + "'";
        },
        "{" + set + "}");
}

void checkText(const std::string& text, const std::string& what, bool mayBeEmpty) {
    if (text.empty() && !mayBeEmpty) throw Failure{what + " must not be empty", kUsage};
    if (!os::validArgumentText(text)) {
        throw Failure{what + " is not valid " + os::argumentEncoding() + " text", kUsage};
    }
}

}  // namespace udisk::cli
