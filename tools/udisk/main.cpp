// SPDX-License-Identifier: Apache-2.0
// udisk: command-line tool over the UDiskApi library.
#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "os/os.h"
#include "terminal.h"
#include "udisk_version.h"

namespace {

using udisk::cli::Json;
using udisk::cli::Session;

// Anything a command did not turn into a Failure (a read error of a stream,
// memory, a text JSON cannot hold): a message and exit status 2, never an abort.
int unexpected(const Session& session, const std::string& what) {
    const std::string message = "unexpected error: " + what;
    if (session.options.json) {
        try {
            udisk::cli::os::writeDocument(session.document(false, udisk::cli::kUsage, message)
                                              .dump(2, ' ', false, Json::error_handler_t::replace) +
                                          "\n");
            return udisk::cli::kUsage;
        } catch (...) {
        }
    }
    std::cerr << "udisk: " << message << "\n";
    return udisk::cli::kUsage;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

const CLI::App* findCommand(const CLI::App* level, const std::string& name) {
    for (const CLI::App* command : level->get_subcommands([](const CLI::App*) { return true; })) {
        if (command->check_name(name)) return command;
    }
    return nullptr;
}

// Where the words of the command line stop naming commands: the deepest
// command named, and the word that names none where a command was expected.
struct CommandWords {
    const CLI::App* deepest = nullptr;
    std::optional<std::string> unknown;
};

CommandWords commandWords(const CLI::App& app, int argc, char** argv) {
    CommandWords words;
    const CLI::App* level = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (!word.empty() && word[0] == '-') {
            if (word == "--device") ++i;  // the global option that takes a value
            continue;
        }
        const CLI::App* command = findCommand(level, word);
        if (!command) {
            if (level->get_require_subcommand_min() > 0) words.unknown = word;
            break;
        }
        words.deepest = level = command;
    }
    return words;
}

// "unknown command 'parttions'; did you mean 'partitions'?", or nothing when
// every word names a command.
std::optional<std::string> unknownCommandMessage(const Session& session, const CLI::App& app, int argc, char** argv) {
    const CommandWords words = commandWords(app, argc, argv);
    if (!words.unknown) return std::nullopt;
    const CLI::App* level = words.deepest ? words.deepest : &app;
    const std::string prefix = words.deepest ? session.paths.at(words.deepest) + " " : "";
    std::string best;
    size_t bestDistance = std::max<size_t>(2, words.unknown->size() / 3) + 1;
    for (const CLI::App* command : level->get_subcommands([](const CLI::App*) { return true; })) {
        const size_t d = distance(*words.unknown, command->get_name());
        // An old name that is nearest suggests the command's own name.
        if (d < bestDistance) bestDistance = d, best = session.paths.at(command);
    }
    std::string message = "unknown command '" + prefix + *words.unknown + "'";
    if (!best.empty()) return message + "; did you mean '" + best + "'?";
    return message + "; see udisk " + prefix + "--help";
}

// The option names a command takes: its own and those of the commands it
// passes unknown options to.
std::vector<std::string> optionNames(const CLI::App* command) {
    std::vector<std::string> names;
    for (const CLI::App* owner = command; owner != nullptr; owner = owner->get_parent()) {
        for (const CLI::Option* option : owner->get_options()) {
            if (option->get_positional()) continue;
            for (const std::string& n : option->get_lnames()) names.push_back("--" + n);
            for (const std::string& n : option->get_snames()) names.push_back("-" + n);
        }
        if (!owner->get_fallthrough()) break;
    }
    return names;
}

// Words CLI11 did not take ("The following argument was not expected: --foo"):
// an unknown option with the nearest real one, or an argument too many.
std::string unexpectedMessage(const Session& session, const CLI::App& app, const CLI::ParseError& e, int argc,
                              char** argv) {
    const CommandWords words = commandWords(app, argc, argv);
    const CLI::App* command = words.deepest ? words.deepest : &app;
    const std::string help = "see udisk " + (words.deepest ? session.paths.at(words.deepest) + " " : "") + "--help";
    std::string text = e.what();
    const size_t colon = text.find(": ");
    const std::string first =
        colon == std::string::npos ? text : text.substr(colon + 2, text.find(' ', colon + 2) - colon - 2);
    if (first.empty() || first[0] != '-') return "unexpected argument '" + first + "'; " + help;
    const std::string name = first.substr(0, first.find('='));
    std::string best;
    size_t bestDistance = std::max<size_t>(2, name.size() / 3) + 1;
    for (const std::string& option : optionNames(command)) {
        if (option.size() < 3) continue;  // single-letter names are no suggestion for a mistyped long one
        const size_t d = distance(name, option);
        if (d < bestDistance) bestDistance = d, best = option;
    }
    return "unknown option '" + name + "'; " + (best.empty() ? help : "did you mean '" + best + "'? (" + help + ")");
}

// A group named without one of its commands: the commands it has.
std::string missingCommandMessage(const Session& session, const CLI::App& app, int argc, char** argv) {
    const CommandWords words = commandWords(app, argc, argv);
    if (!words.deepest) return "a command is required; see udisk --help";
    std::string list;
    const auto commands = words.deepest->get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
    for (size_t i = 0; i < commands.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i]->get_name();
    }
    const std::string path = session.paths.at(words.deepest);
    return path + " needs one of its commands: " + list + " (see udisk " + path + " --help)";
}

bool jsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// What --version prints: the tool's own version and that of the library it
// loaded (they differ when another library build is found first).
std::string versionText() {
    return std::string("udisk ") + UDISK_VERSION_TEXT + "\nUDiskApi library " + UdiskVersion();
}

// The command families in the order their commands appear in the help, each
// with the top-level words it registers: its commands, their old names, and
// the groups it adds commands to.
struct Family {
    void (*add)(CLI::App&, udisk::cli::Session&);
    std::vector<std::string> words;
};

const std::vector<Family>& families() {
    using namespace udisk::cli;
    static const std::vector<Family> all = {
        {addIdentityCommands, {"info"}},
        {addProvisioningCommands, {"provision", "reset"}},
        {addPartitionCommands, {"partitions", "readonly", "hidden", "hidden-size", "hidden-split"}},
        {addAccessCommands, {"login", "logout", "passwd", "role", "config", "config-over", "init"}},
        {addHiddenCommands, {"hidden", "close-hidden", "update", "counter"}},
        {addSm2Commands,
         {"random", "key", "keygen", "device", "send-encrypted", "device-sign", "device-encrypt", "host", "host-sign"}},
        {addIsoCommands, {"iso"}},
        {addListCommands, {"list"}},
        {addVolumeCommands, {"volume"}},
        {addCompletionCommand, {"completion"}},
    };
    return all;
}

// The first word of a command line that asks for one command's help and
// nothing else ("udisk hidden write --help": command words, then -h or
// --help as the last word); nothing for any other command line.
std::optional<std::string> helpTopic(int argc, char** argv) {
    if (argc < 3) return std::nullopt;
    const std::string last = argv[argc - 1];
    if (last != "--help" && last != "-h") return std::nullopt;
    for (int i = 1; i < argc - 1; ++i) {
        if (argv[i][0] == '\0' || argv[i][0] == '-') return std::nullopt;
    }
    return std::string(argv[1]);
}

// Registers the commands: for a command's help only the families that
// register its first word (building every command's options costs more
// than the rest of such a run), else all of them: the top-level help, the
// suggestions for an unknown word and the completion scripts need every one.
void addCommands(CLI::App& app, udisk::cli::Session& session, int argc, char** argv) {
    const std::optional<std::string> topic = helpTopic(argc, argv);
    const auto registers = [&](const Family& f) {
        return std::find(f.words.begin(), f.words.end(), *topic) != f.words.end();
    };
    const bool known = topic && std::any_of(families().begin(), families().end(), registers);
    for (const Family& family : families()) {
        if (!known || registers(family)) family.add(app, session);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace udisk::cli;
    // Only the versions: nothing else to parse, no command to register.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << versionText() << std::endl;
        return 0;
    }
    Session session;
    CLI::App app{"udisk: manage a secure USB flash disk through UDiskApi"};
    app.require_subcommand(1);
    app.add_option("--device", session.options.device,
                   "Device path: a drive or SCSI node (/dev/sg2, \\\\.\\E:) or virtual:<directory>; "
                   "default: $UDISK_DEVICE, else the virtual device in the tool's state directory")
        ->envname("UDISK_DEVICE")
        ->type_name("DEVICE");
    app.add_flag("--json", session.options.json, "Print one JSON document on standard output and nothing else there");
    app.add_flag("--trace", session.options.trace,
                 "Show the library's trace lines, and the result code of a failed call, on standard error");
    app.add_flag("-v,--verbose", session.options.verbose,
                 "Show what the library does besides the result, on standard error: its console lines "
                 "(\"library: EXPORT: TEXT\") and each command block it sends with its status, sense data and "
                 "duration, as sg3_utils' -v does (never the data of passwords, keys or the hidden areas); "
                 "not with --quiet");
    app.add_flag("-y,--yes,-f,--force", session.options.yes,
                 "Go ahead with commands that destroy keys, data or settings without asking");
    app.add_flag("-q,--quiet", session.options.quiet,
                 "Print nothing but errors: no results, notes, warnings or progress (--json still prints its "
                 "document, list --watch its events); not with --verbose");
    app.fallthrough();
    app.set_version_flag("--version", versionText,
                         "Show the versions of the tool and of the library it loaded, and exit");
    addCommands(app, session, argc, argv);
    // After the commands, which would inherit it.
    app.footer("Exit status:\n" + exitStatusText());

    app.parse_complete_callback([&] {
        // Each undoes the other: rather than let one win unseen, say so.
        if (session.options.quiet && session.options.verbose) {
            throw CLI::ValidationError(
                "--quiet and --verbose cannot go together: --quiet shows nothing but errors, "
                "--verbose adds the library's lines; give one of them");
        }
        if (session.options.quiet) {
            dropLibraryOutput();
        } else if (session.options.json) {
            os::reserveStandardOutput();
        }
        installTraceSink(session.options.trace);
        installConsoleReceiver(session.options.verbose);
        installWireReceiver(session.options.verbose);
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (dynamic_cast<const CLI::CallForHelp*>(&e)) {
            // Wrapped to the terminal's width, words kept whole.
            std::cout << wrapped(app.help(), udisk::terminal::terminalColumns());
            return 0;
        }
        if (e.get_exit_code() == 0) return app.exit(e);  // --version
        // Usage errors exit with 2, like a device that cannot be opened.
        const CommandWords words = commandWords(app, argc, argv);
        if (words.deepest) session.command = session.paths.at(words.deepest);
        std::string message = unknownCommandMessage(session, app, argc, argv).value_or(e.what());
        if (message == "A subcommand is required") message = missingCommandMessage(session, app, argc, argv);
        if (dynamic_cast<const CLI::ExtrasError*>(&e)) message = unexpectedMessage(session, app, e, argc, argv);
        // A value list's refusal: "MODE: must be on or off, not 'maybe'" as one sentence.
        if (const size_t at = message.find(": must be ");
            dynamic_cast<const CLI::ValidationError*>(&e) && at != std::string::npos) {
            message.erase(at, 1);
        }
        if (jsonAsked(argc, argv)) {
            session.options.json = true;
            os::reserveStandardOutput();
            session.fail(Failure{message, kUsage});
        } else {
            const bool unknown = message.rfind("unknown command", 0) == 0 ||
                                 message.find(" needs one of its commands") != std::string::npos;
            std::cerr << "udisk: " << (session.command.empty() || unknown ? "" : session.command + ": ") << message
                      << "\n";
            if (message.find("see udisk") == std::string::npos && message.find(" must be ") == std::string::npos) {
                std::cerr << "Run with --help for more information.\n";
            }
        }
        return kUsage;
    } catch (const std::exception& e) {
        return unexpected(session, e.what());
    } catch (...) {
        return unexpected(session, "an exception of unknown type");
    }
    return session.exitStatus;
}
