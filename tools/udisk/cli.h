// Shared plumbing of the udisk tool: the device session, result texts and
// output in words or JSON. Families add their commands in their own files.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "udiskapi.h"

namespace udisk::cli {

using Json = nlohmann::json;

struct Options {
    std::string device;  // empty: the default virtual device
    bool json = false;
    bool trace = false;
};

// A failure that ends the command with a message and an exit status.
struct Failure {
    std::string message;
    int exitStatus = 1;
    Json detail = Json::object();
};

class Session {
public:
    Options options;
    int exitStatus = 0;

    ~Session();
    // The opened device; throws Failure when the path cannot be opened.
    DeviceHandle device();
    std::string devicePath() const;

    // Prints a result: JSON when --json was given, else the text.
    void print(const Json& json, const std::string& text) const;

private:
    DeviceHandle handle_ = UDISK_INVALID_HANDLE;
};

// Installs the library's trace receiver for the whole run: it keeps the
// lines and, with `show`, prints them on standard error.
void installTraceSink(bool show);
// How many trace lines the library has produced so far in this run.
size_t traceLinesSeen();
// The first line since the first `mark` lines that contains `text`; empty if none.
std::string tracedSince(size_t mark, const std::string& text);

// A "virtual:<directory>" path names the virtual device kept in the directory.
constexpr char kVirtualPrefix[] = "virtual:";
bool isVirtualPath(const std::string& path);
// The device without --device: the virtual device in the tool's state directory.
std::string defaultDevicePath();

// The meaning of a result code in words, as the command (an export's name) means it.
std::string meaning(int code, const std::string& command);

// Throws Failure "<what> failed: <code> (<meaning>)" for a negative code; returns the code otherwise.
int check(int code, const std::string& what);

// Upper-case hexadecimal text of bytes.
std::string hex(const unsigned char* data, size_t count);

// Secrets: the first line of --password-file, else the terminal without echo,
// else a line of standard input. Throws Failure (status 2) for one longer than
// `maximum` bytes, naming where it came from, without reading further.
std::string readSecret(const std::string& prompt, const std::string& passwordFile, size_t maximum);

// The content of a data file, or of standard input for an empty path or "-".
// Reads at most `maximum` + 1 bytes and throws Failure (status 2) for a longer
// input, a directory or a read error, naming the file and the limit;
// `limitNote` follows the limit in the message (e.g. "send-encrypted takes 1 to 132 bytes").
std::vector<unsigned char> readDataFile(const std::string& path, size_t maximum, const std::string& limitNote);

// Parses a number given in decimal or with a 0x prefix; throws Failure when it is not one.
unsigned long long parseNumber(const std::string& text, unsigned long long maximum, const std::string& what);

// Family commands.
void addIdentityCommands(CLI::App& app, Session& session);
void addProvisioningCommands(CLI::App& app, Session& session);
void addPartitionCommands(CLI::App& app, Session& session);
void addAccessCommands(CLI::App& app, Session& session);
void addHiddenCommands(CLI::App& app, Session& session);
void addSm2Commands(CLI::App& app, Session& session);
void addIsoCommands(CLI::App& app, Session& session);
void addListCommands(CLI::App& app, Session& session);
void addVolumeCommands(CLI::App& app, Session& session);
// `completion`: a completion script made from the commands registered on `app`.
void addCompletionCommand(CLI::App& app, Session& session);

// Wraps a command body: Failure becomes the message and exit status.
template <typename F>
std::function<void()> run(Session& session, F body) {
    return [&session, body]() mutable {
        try {
            body();
        } catch (const Failure& failure) {
            if (session.options.json) {
                Json out = failure.detail;
                out["ok"] = false;
                out["error"] = failure.message;
                std::cout << out.dump(2) << "\n";
            } else {
                std::cerr << "udisk: " << failure.message << "\n";
            }
            session.exitStatus = failure.exitStatus;
        }
    };
}

// The options struct of a command that takes none.
struct NoOptions {};

// A registered command and the options struct it owns.
template <typename Options>
struct Command {
    CLI::App* app;
    Options& options;
};

// Registers the command `name` under `parent`. Its options and arguments are
// the fields of its own `Options` struct, owned by the command (its callback
// holds it, so it lives as long as the parser); the caller binds the fields
// through the returned `app`. The command runs `body(session, options)`, or
// `body(session)` for NoOptions. Every command is registered this way, so no
// option lives in a static: a new command brings its own struct and run
// function.
template <typename Options = NoOptions, typename Body>
Command<Options> addCommand(CLI::App& parent, Session& session, const std::string& name,
                            const std::string& description, Body body) {
    auto options = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand(name, description);
    app->callback(run(session, [&session, options, body] {
        if constexpr (std::is_same_v<Options, NoOptions>) {
            body(session);
        } else {
            body(session, std::as_const(*options));
        }
    }));
    return {app, *options};
}

}  // namespace udisk::cli
