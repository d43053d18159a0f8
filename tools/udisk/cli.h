// SPDX-License-Identifier: Apache-2.0
// Shared plumbing of the udisk tool: the device session, confirmations,
// secrets, result texts and output in words or JSON. Families add their
// commands in their own files.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "status.h"
#include "udiskapi.h"

namespace udisk::cli {

// Keys keep the order they were added in: the common keys come first.
using Json = nlohmann::ordered_json;

struct Options {
    std::string device;  // empty: the default virtual device
    bool json = false;
    bool trace = false;
    bool yes = false;      // destructive commands go ahead without asking
    bool verbose = false;  // the views of what the library does: its console lines
    // Nothing but errors: no results in words, notes, warnings, progress or
    // phases, and nothing the library prints on standard output. Questions
    // are still asked; the --json document, the data asked for on standard
    // output ("-") and --trace's lines still come.
    bool quiet = false;
};

// A failure that ends the command with a message and an exit status.
// `detail` holds the command's fields for the JSON document.
struct Failure {
    std::string message;
    int exitStatus = kRefused;
    Json detail = Json::object();
};

class Session {
public:
    Options options;
    int exitStatus = kSuccess;
    // The full path of the running command ("role change"), whatever name it was called by.
    std::string command;

    ~Session();
    // The opened device; throws Failure when the path cannot be opened.
    DeviceHandle device();
    std::string devicePath() const;
    // Names the device a command works on when it is not --device's (a path
    // argument): the document's "device".
    void useDevice(const std::string& path) { usedDevice_ = path; }

    // Prints a command's result: with --json one document (the common keys,
    // then `fields`), else the text. Warnings given before go with it.
    void print(const Json& fields, const std::string& text);
    // A warning about a command that still succeeded: on standard error, and
    // under "warnings" in the document.
    void warn(const std::string& warning);
    // Prints a failure (as a document with --json) and keeps its exit status.
    void fail(const Failure& failure);
    // The document's common keys: "command", "ok", "code", "error", "device".
    Json document(bool ok, int code, const std::string& error) const;

    // The full command path of each registered command, aliases under their command's.
    std::map<const CLI::App*, std::string> paths;

private:
    // Warns when a volume command runs on the device (unless `toldRunning`:
    // told before the open already) or an interrupted one left its journal.
    void noteJournal(const std::string& path, DeviceHandle handle, bool toldRunning);
    DeviceHandle handle_ = UDISK_INVALID_HANDLE;
    std::string usedDevice_;
    std::vector<std::string> warnings_;
};

// Opens the device at `path` for a command; throws Failure (status 2) with
// the reason in words when it cannot, or when the node takes no SCSI
// commands. The library's notes about the device go to standard error
// unless `showTrace` shows them as trace lines already, or `quiet` keeps
// them back (they are then told only as the reason of a failure).
DeviceHandle openDevice(const std::string& path, bool showTrace, bool quiet);

// For --quiet: what the library prints on standard output from here on is
// dropped; the tool's own standard output (std::cout, writeDocument) still
// reaches it.
void dropLibraryOutput();

// With `show`, installs the library's trace receiver for the whole run: it
// prints the lines on standard error.
void installTraceSink(bool show);
// Installs the library's console receiver for the whole run, so that no
// library text reaches the tool's standard output and the library never
// waits for a key or reads standard input; with `show` its lines appear on
// standard error as "library: <export>: <text>".
void installConsoleReceiver(bool show);
// With `show`, installs the library's wire receiver for the whole run: each
// command block it sends, with its data phase (never the bytes of a secret),
// status, sense data and duration, on standard error as sg3_utils' -v
// shows them.
void installWireReceiver(bool show);

// A "virtual:<directory>" path names the virtual device kept in the directory.
constexpr char kVirtualPrefix[] = "virtual:";
bool isVirtualPath(const std::string& path);
// The device without --device: the virtual device in the tool's state directory.
std::string defaultDevicePath();
// The directory of a virtual device's path; empty for any other path.
std::string virtualDirectory(const std::string& path);
// The saved state of the virtual device at `path` (its device.json), as far
// as it can be read; nothing for another path or an unreadable state.
std::optional<Json> virtualState(const std::string& path);

// The meaning of a result code in words, as the command (an export's name) means it.
std::string meaning(int code, const std::string& command);

// The library's record of this thread's last call (UdiskLastCallInfo).
UdiskCallInfo lastCallInfo();

// Throws Failure for a negative result of the export `call`, checked right
// after it returned: from the library's record of the call, the meaning in
// the user's words (for a failed transfer, who refused it and why: the
// system's reason, the device's status), the exit status of its category,
// and under "result" the code, its name, the category and the status and
// sense data (and on standard error with --trace). Returns the code otherwise.
int check(int code, const std::string& call);
// The Failure check throws for `code`, with `advice` after its message.
Failure failureOf(int code, const std::string& call, const std::string& advice = "");
// failureOf for a call whose record `info` was taken when it returned
// (other calls came between).
Failure failureFrom(UdiskCallInfo info, int code, const std::string& call, const std::string& advice = "");

// Help text wrapped to `width` columns at spaces, words kept whole: a long
// line goes on below the column where its text began (the description
// column of an option or command).
std::string wrapped(const std::string& text, size_t width);

// Upper-case hexadecimal text of bytes.
std::string hex(const unsigned char* data, size_t count);

// Before a command destroys keys, data or settings: says on standard error
// what will be lost and asks for "yes" (or "y") on the terminal. --yes answers for
// scripts. Throws Failure (exit status 2) when not confirmed, or when there
// is no terminal to ask and no --yes: nothing was changed then.
void confirm(const Session& session, const std::string& loss);
// Prints `prompt` and reads an answer from the terminal: true for "y" or
// "yes" in any case (spaces around it ignored).
bool confirmed(const std::string& prompt);

// Secrets: the first line of --password-file (standard input for "-"), else
// the terminal without echo, else a line of standard input. Throws Failure
// (status 2) for one longer than `maximum` bytes, naming where it came from,
// without reading further.
std::string readSecret(const std::string& prompt, const std::string& passwordFile, size_t maximum);
// A new secret, as readSecret; when it comes from the terminal it is asked
// twice, and two different answers throw Failure (status 2) before anything
// is sent. `what` names it in messages ("password").
std::string readNewSecret(const std::string& prompt, const std::string& passwordFile, size_t maximum,
                          const std::string& what);

// The content of a data file, or of standard input for an empty path or "-".
// Reads at most `maximum` + 1 bytes and throws Failure (status 2) for a longer
// input, a directory or a read error, naming the file and the limit;
// `limitNote` follows the limit in the message (e.g. "device decrypt takes 1 to 132 bytes").
std::vector<unsigned char> readDataFile(const std::string& path, size_t maximum, const std::string& limitNote);

// Parses a number given in decimal or with a 0x prefix; throws Failure
// "WHAT must be MINIMUM to MAXIMUM, not 'TEXT'" when it is not one in range.
unsigned long long parseNumber(const std::string& text, unsigned long long minimum, unsigned long long maximum,
                               const std::string& what);

// The values an option or argument takes: help and completion show them as
// "{a,b}", and another value is refused in words ("must be on or off, not
// 'maybe'").
CLI::Validator oneOf(const std::vector<std::string>& values);

// Text arguments: throws Failure naming `what` when `text` is empty (unless
// `mayBeEmpty`) or not valid text of the system's encoding.
void checkText(const std::string& text, const std::string& what, bool mayBeEmpty = false);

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

// The options struct of a command that takes none.
struct NoOptions {};

// A registered command and the options struct it owns.
template <typename Options>
struct Command {
    CLI::App* app;
    Options& options;
};

// Registers a group of commands (`hidden`, `role`) under `parent`, or
// returns the one registered already (families share `hidden`).
CLI::App* addGroup(CLI::App& parent, Session& session, const std::string& name, const std::string& description);

// The group of the hidden partitions' commands.
inline constexpr char kHiddenGroupText[] =
    "The hidden partitions: read, write, sizes, split, close (open them with role login hide-r or hide-rw)";

// Marks `alias` as an old name of the command at `path`: hidden from help
// (and from completion), reported under the command's own path.
void markAlias(Session& session, CLI::App* alias, const std::string& path);

// Registers the command `name` under `parent`. Its options and arguments are
// the fields of its own `Options` struct, owned by the command (its callback
// holds it, so it lives as long as the parser); the caller binds the fields
// through the returned `app`. The command runs `body(session, options)`, or
// `body(session)` for NoOptions; a Failure it throws is printed and gives the
// exit status. Every command is registered this way, so no option lives in
// a static: a new command brings its own struct and run function.
template <typename Options = NoOptions, typename Body>
Command<Options> addCommand(CLI::App& parent, Session& session, const std::string& name, const std::string& description,
                            Body body) {
    auto options = std::make_shared<Options>();
    CLI::App* app = parent.add_subcommand(name, description);
    const auto parentPath = session.paths.find(&parent);
    session.paths[app] = parentPath == session.paths.end() ? name : parentPath->second + " " + name;
    app->callback([&session, app, options, body] {
        session.command = session.paths.at(app);
        try {
            if constexpr (std::is_same_v<Options, NoOptions>) {
                body(session);
            } else {
                body(session, std::as_const(*options));
            }
        } catch (const Failure& failure) {
            session.fail(failure);
        }
    });
    return {app, *options};
}

// Registers a command under its name and under old names kept as hidden
// aliases: `bind(app, options)` binds the options of each.
template <typename Options = NoOptions, typename Bind, typename Body>
CLI::App* addCommandWithAliases(CLI::App& parent, Session& session, const std::string& name,
                                const std::string& description, Bind bind, Body body,
                                const std::vector<std::pair<CLI::App*, std::string>>& aliases) {
    auto command = addCommand<Options>(parent, session, name, description, body);
    bind(command.app, command.options);
    for (const auto& [aliasParent, aliasName] : aliases) {
        auto alias = addCommand<Options>(*aliasParent, session, aliasName, description, body);
        bind(alias.app, alias.options);
        markAlias(session, alias.app, session.paths.at(command.app));
    }
    return command.app;
}

}  // namespace udisk::cli
