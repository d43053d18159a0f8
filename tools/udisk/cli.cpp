#include "cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "common/result_codes.h"
#include "common/unicode.h"
#include "journal.h"
#include "os/os.h"
#include "terminal.h"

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
        std::string text = unicode::wideToUtf8(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines().push_back(text);
        if (forward()) forward()(line);
    }
};

bool g_showTrace = false;
std::vector<std::string> g_traceLines;  // every line of this run (a run makes a few)

void UDISK_CALL receiveTrace(const wchar_t* line) {
    std::string text = unicode::wideToUtf8(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    g_traceLines.push_back(text);
    if (g_showTrace) std::cerr << "trace: " << text << "\n";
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
    std::istringstream lines(unicode::wideToUtf8(text));
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) std::cerr << from << line << (event == UDISK_CONSOLE_READ ? " (none given)" : "") << "\n";
    }
    return 0;
}

}  // namespace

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
    SetTraceSink(receiveTrace);
}

size_t traceLinesSeen() { return g_traceLines.size(); }

std::string tracedSince(size_t mark, const std::string& text) {
    for (size_t i = mark; i < g_traceLines.size(); ++i) {
        if (g_traceLines[i].find(text) != std::string::npos) return g_traceLines[i];
    }
    return {};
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
        std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ec);
        std::filesystem::rename(temporary, memory, ec);
    }
    return out;
}

}  // namespace

namespace {

// What the library said while it opened a device, less the prefix that
// tells it is a warning: warnings first, the reason of a failure last.
std::optional<std::string> noteWith(const std::string& text) {
    for (const std::string& line : OpenLines::lines()) {
        if (line.find(text) != std::string::npos) return line;
    }
    return std::nullopt;
}

// Why `path` could not be opened, in words and with the fix where one is known.
std::string openFailure(const std::string& path) {
    std::string message = "cannot open " + path;
    if (isVirtualPath(path)) return message;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        // A virtual device's directory given without its prefix.
        const bool device = std::filesystem::exists(std::filesystem::path(path) / "device.json", ec);
        return message + (device ? ": it is a virtual device's directory; give --device " + std::string(kVirtualPrefix) + path
                                 : ": a directory, not a device node (a virtual device kept there is " +
                                       std::string(kVirtualPrefix) + path + ")");
    }
    bool denied = false;
    std::string problem = os::nodeAccessProblem(path, &denied);
    // The system's reason as the library met it (access() may allow what the open is refused).
    if (const std::optional<std::string> note = noteWith("cannot open " + path + ": ")) {
        problem = note->substr(std::string("cannot open " + path + ": ").size());
        denied = denied || problem == std::strerror(EACCES);
    }
    if (!problem.empty()) {
        message += ": " + problem;
        if (denied) message += " (" + os::accessHint() + ")";
    }
    return message;
}

// A real device's open lines, less those the messages tell: why it could
// not be opened, and that it takes no SCSI commands.
std::vector<std::string> untoldInMessages(const std::string& path, const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.rfind("cannot open " + path + ": ", 0) == 0 || line.rfind(path + " is not a SCSI device", 0) == 0) {
            continue;
        }
        out.push_back(line);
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
        if (std::filesystem::is_directory(path, ec)) throw Failure{openFailure(path), kUsage};
    }
    OpenLines::lines().clear();
    OpenLines::forward() = SetTraceSink(OpenLines::collect);
    DeviceHandle handle = OpenDevice(path.c_str());
    SetTraceSink(OpenLines::forward());
    // A real device's reason is part of the message, and so is a node that
    // takes no SCSI commands; the other notes (a virtual device's warnings,
    // each shown once, or why its state cannot be read) are shown as they
    // are. Under --quiet they count only as the reason of a failure.
    if (!showTrace && !(quiet && handle != UDISK_INVALID_HANDLE)) {
        const std::vector<std::string> shown =
            virtualDevice ? unseenWarnings(path.substr(sizeof kVirtualPrefix - 1), OpenLines::lines())
                          : untoldInMessages(path, OpenLines::lines());
        for (const std::string& line : shown) std::cerr << "udisk: " << line << "\n";
    }
    if (handle == UDISK_INVALID_HANDLE) throw Failure{openFailure(path), kUsage};
    // A node that takes no SCSI commands: every command on it would fail.
    if (const std::optional<std::string> note = noteWith(path + " is not a SCSI device")) {
        CloseDevice(handle);
        const size_t open = note->rfind('('), close = note->rfind(')');
        const std::string reason =
            open != std::string::npos && close > open ? ": " + note->substr(open + 1, close - open - 1) : "";
        throw Failure{"cannot use " + path + ": not a SCSI device, the system carries no SCSI commands to it" + reason +
                          "; give the device's SCSI node (/dev/sgN or /dev/sdX; udisk list shows them)",
                      kUsage};
    }
    if (fresh && !quiet) std::cerr << "udisk: a new virtual device was made in " << path.substr(sizeof kVirtualPrefix - 1) << "\n";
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

std::string meaning(int code, const std::string& command) {
    // A code that means different things in different families: the meaning in the command's own.
    if (const char* own = results::familyText(code, results::familyOf(command))) return own;
    return UdiskResultText(code);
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

size_t g_checkedUpTo = 0;  // trace lines before this one belong to results already checked
constexpr char kVirtualDeviceNote[] = "virtual device ";

// Who refused a failed transfer, from the transport's lines since the last
// check: the system ("... DeviceIoControl failed failed with error N:
// reason"), or the device (a "ScsiStatus" line). The system's reason, if it
// refused (and its error number in `error`); when a virtual device's own
// files refused, the line that names the file and what was done with it
// ("virtual device D: the change was not saved: cannot write D/device.json: ...").
std::optional<std::string> systemRefusal(std::string* deviceNote = nullptr, int* error = nullptr) {
    std::optional<std::string> reason;
    bool refusedByDevice = false;
    for (size_t i = g_checkedUpTo; i < g_traceLines.size(); ++i) {
        const std::string& line = g_traceLines[i];
        if (line.find("ScsiStatus") != std::string::npos) {
            reason.reset();
            refusedByDevice = true;
        } else if (refusedByDevice && deviceNote && line.rfind(kVirtualDeviceNote, 0) == 0) {
            *deviceNote = line;  // a virtual device refused for want of one of its files
        } else if (line.find("DeviceIoControl failed") != std::string::npos) {
            refusedByDevice = false;
            const size_t with = line.find(" with error ");
            const size_t colon = with == std::string::npos ? with : line.find(": ", with);
            reason = colon == std::string::npos ? std::string() : line.substr(colon + 2);
            if (error && with != std::string::npos) *error = std::atoi(line.c_str() + with + 12);
        } else if (reason && line.rfind(kVirtualDeviceNote, 0) == 0) {
            reason = line;
        } else if (line.rfind("device claim failed", 0) == 0) {
            // Another program's operation held the device past the library's time-out.
            const size_t colon = line.find(": ");
            reason = "another program kept the device busy" +
                     (colon == std::string::npos ? std::string() : " (" + line.substr(colon + 2) + ")");
        }
    }
    return reason;
}

}  // namespace

Failure failureOf(int code, const std::string& call, const std::string& advice) {
    std::string deviceNote;
    int error = 0;
    const std::optional<std::string> refusal =
        code == UDISK_E_TRANSFER ? systemRefusal(&deviceNote, &error) : std::nullopt;
    g_checkedUpTo = g_traceLines.size();
    std::string message;
    if (code == UDISK_E_TRANSFER) {
        if (!refusal) {
            message = "the device refused the command" + (deviceNote.empty() ? std::string() : ": " + deviceNote);
        } else if (refusal->rfind(kVirtualDeviceNote, 0) == 0) {
            message = *refusal;
        } else {
            message = "the system could not carry the command to the device" +
                      (refusal->empty() ? std::string() : ": " + *refusal);
            if (const std::string hint = os::refusalHint(error); !hint.empty()) message += " (" + hint + ")";
        }
    } else {
        message = meaning(code, call);
    }
    if (!advice.empty()) message += "; " + advice;
    const std::string name = resultName(code, call);
    if (g_showTrace) std::cerr << "trace: " << call << " returned " << code << " (" << name << ")\n";
    return Failure{message, exitStatusOf(code, call, refusal.has_value()),
                   Json{{"result", Json{{"call", call}, {"code", code}, {"name", name}}}}};
}

int check(int code, const std::string& call) {
    if (code < 0) throw failureOf(code, call);
    g_checkedUpTo = g_traceLines.size();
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
        throw Failure{what + " must be " + std::to_string(minimum) + " to " + std::to_string(maximum) + ", not '" +
                          text + "'",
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
