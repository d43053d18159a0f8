#include "cli.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "common/result_codes.h"
#include "common/unicode.h"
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

std::string Session::devicePath() const { return options.device.empty() ? defaultDevicePath() : options.device; }

DeviceHandle Session::device() {
    if (handle_ != UDISK_INVALID_HANDLE) return handle_;
    const std::string path = devicePath();
    OpenLines::lines().clear();
    OpenLines::forward() = SetTraceSink(OpenLines::collect);
    handle_ = OpenDevice(path.c_str());
    SetTraceSink(OpenLines::forward());
    if (!options.trace) {
        for (const std::string& line : OpenLines::lines()) std::cerr << "udisk: " << line << "\n";
    }
    if (handle_ == UDISK_INVALID_HANDLE) {
        std::string message = "cannot open device " + path;
        if (!isVirtualPath(path)) {
            // The system's reason; missing rights are what the udev rule grants.
            bool denied = false;
            if (std::string problem = os::nodeAccessProblem(path, &denied); !problem.empty()) {
                message += ": " + problem;
                if (denied) message += " (" + os::accessHint() + ")";
            }
        }
        throw Failure{message, 2, Json{{"device", path}}};
    }
    return handle_;
}

void Session::print(const Json& json, const std::string& text) const {
    if (options.json) {
        Json out = json;
        out["ok"] = true;
        std::cout << out.dump(2) << "\n";
    } else if (!text.empty()) {
        std::cout << text << (text.back() == '\n' ? "" : "\n");
    }
}

std::string meaning(int code, const std::string& command) {
    // A code that means different things in different families: the meaning in the command's own.
    if (const char* own = results::familyText(code, results::familyOf(command))) return own;
    return UdiskResultText(code);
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

int check(int code, const std::string& what) {
    if (code < 0) {
        const std::string text = meaning(code, what);
        throw Failure{what + " failed: " + std::to_string(code) + " (" + text + ")", 1,
                      Json{{"command", what}, {"result", code}, {"meaning", text}}};
    }
    return code;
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
    if (!passwordFile.empty()) {
        if (isDirectory(passwordFile)) throw Failure{"cannot read password file " + passwordFile + ": a directory", 2};
        std::ifstream in(passwordFile, std::ios::binary);
        if (in) line = terminal::readLine(in, maximum);
        if (!line || in.bad()) {
            if (line) terminal::wipe(*line);
            throw Failure{"cannot read password file " + passwordFile, 2};
        }
        if (line->size() > maximum) {
            terminal::wipe(*line);
            throw Failure{"password file " + passwordFile + " holds a line longer than " + limit, 2};
        }
    } else {
        line = terminal::readSecretLine(prompt, maximum);
        if (!line) throw Failure{"no password given (end of input)", 2};
        if (line->size() > maximum) {
            terminal::wipe(*line);
            throw Failure{"the password on standard input is longer than " + limit, 2};
        }
    }
    std::string secret = *line;
    terminal::wipe(*line);  // the one copy left behind
    return secret;
}

std::vector<unsigned char> readDataFile(const std::string& path, size_t maximum, const std::string& limitNote) {
    const bool standardInput = path.empty() || path == "-";
    const std::string name = standardInput ? std::string("standard input") : path;
    if (!standardInput && isDirectory(path)) throw Failure{"cannot read " + path + ": a directory", 2};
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

unsigned long long parseNumber(const std::string& text, unsigned long long maximum, const std::string& what) {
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
    if (used == 0 || used != text.size() || value > maximum) {
        throw Failure{what + " must be a number from 0 to " + std::to_string(maximum) + ", not '" + text + "'", 2};
    }
    return value;
}

}  // namespace udisk::cli
