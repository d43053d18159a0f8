// SPDX-License-Identifier: Apache-2.0
// udisk completion SHELL: a completion script for bash, zsh or fish, made at
// run time from the tool's own command table, so it offers exactly the
// commands, options and values the parser accepts. Hidden commands and
// options (the old names) are left out.
#include "completion.h"

#include <functional>
#include <map>
#include <sstream>

#include "cli.h"
#include "terminal.h"

namespace udisk::cli {
namespace completion {
namespace {

// A value list as CLI11 describes it: "{a,b}", "{a->1,b->2}" or
// "value in {a->1,b->2} OR {1,2}"; the words a user types are the first set's keys.
std::vector<std::string> choicesIn(const std::string& description) {
    const size_t open = description.find('{');
    const size_t close = description.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return {};
    std::vector<std::string> words;
    std::istringstream items(description.substr(open + 1, close - open - 1));
    for (std::string item; std::getline(items, item, ',');) {
        item = item.substr(0, item.find("->"));
        if (!item.empty()) words.push_back(item);
    }
    return words;
}

// Paths are marked in the table by their type name (FILE, DIR, DEVICE) or by CLI11's path validators.
Value::Kind pathKind(const std::string& name) {
    if (name == "FILE" || name == "PATH" || name == "PATH(existing)" || name == "PATH(non-existing)") {
        return Value::Kind::File;
    }
    if (name == "DIR") return Value::Kind::Directory;
    if (name == "DEVICE") return Value::Kind::Device;
    return Value::Kind::None;
}

Value valueOf(CLI::Option& option) {
    Value value;
    const std::string type = option.get_type_name();
    value.kind = pathKind(type.substr(0, type.find(':')));
    // CLI11 has no count of an option's validators: ask by index until it says there is none.
    for (int index = 0;; ++index) {
        const CLI::Validator* validator = nullptr;
        try {
            validator = option.get_validator(index);
        } catch (const CLI::OptionNotFound&) {
            break;
        }
        const std::string description = validator->get_description();
        if (value.kind == Value::Kind::None) value.kind = pathKind(description);
        if (value.choices.empty()) value.choices = choicesIn(description);
    }
    if (!value.choices.empty()) value.kind = Value::Kind::Choices;
    // A device path is a path or a virtual device's directory after its prefix.
    if (value.kind == Value::Kind::Device) value.choices = {kVirtualPrefix};
    return value;
}

bool hidden(const CLI::Option& option) { return option.get_group().empty(); }
bool hidden(const CLI::App& command) { return command.get_group().empty() || command.get_disabled(); }

// The name a value is shown under: the type name without CLI11's additions.
std::string valueName(CLI::Option& option) {
    std::string name = option.get_type_name();
    name = name.substr(0, name.find(':'));
    return name.empty() ? "VALUE" : name;
}

void describe(CLI::App& app, const std::vector<std::string>& words, std::vector<Command>& out) {
    Command command;
    command.words = words;
    for (const auto& word : words) command.key += (command.key.empty() ? "" : " ") + word;
    command.description = oneLine(app.get_description());
    std::vector<CLI::App*> children =
        app.get_subcommands([](CLI::App* sub) { return !sub->get_name().empty() && !hidden(*sub); });
    for (CLI::App* sub : children) command.subcommands.push_back({sub->get_name(), oneLine(sub->get_description())});

    // Options of the command, then those of the commands it passes unknown options to.
    std::vector<std::string> seen;
    auto addOptions = [&](CLI::App& owner) {
        for (CLI::Option* option :
             owner.get_options([](CLI::Option* o) { return !o->get_positional() && !hidden(*o); })) {
            Option entry;
            std::vector<std::string> names;
            for (const auto& name : option->get_snames()) names.push_back("-" + name);
            for (const auto& name : option->get_lnames()) names.push_back("--" + name);
            for (const auto& name : names) {
                bool known = false;
                for (const auto& s : seen) known = known || s == name;
                if (known) continue;
                seen.push_back(name);
                entry.names.push_back(name);
            }
            if (entry.names.empty()) continue;
            entry.description = oneLine(option->get_description());
            entry.takesValue = option->get_items_expected_max() != 0;
            if (entry.takesValue) {
                entry.valueName = valueName(*option);
                entry.value = valueOf(*option);
            }
            command.options.push_back(entry);
        }
    };
    addOptions(app);
    for (CLI::App* owner = &app; owner->get_fallthrough() && owner->get_parent() != nullptr;) {
        owner = owner->get_parent();
        addOptions(*owner);
    }

    // Positional arguments by their place.
    for (CLI::Option* option : app.get_options([](CLI::Option* o) { return o->get_positional(); })) {
        Positional positional;
        positional.name = option->get_name();
        positional.description = oneLine(option->get_description());
        if (!hidden(*option)) positional.value = valueOf(*option);
        command.positionals.push_back(positional);
        command.repeat = option->get_items_expected_max() > 1;
    }
    out.push_back(command);
    for (CLI::App* sub : children) {
        std::vector<std::string> below = words;
        below.push_back(sub->get_name());
        describe(*sub, below, out);
    }
}

struct CompletionOptions {
    std::string shell;
};

}  // namespace

std::vector<Command> table(CLI::App& root) {
    std::vector<Command> commands;
    describe(root, {}, commands);
    return commands;
}

std::string joinedKey(const Command& command, const std::string& separator) {
    std::string out;
    for (const auto& word : command.words) out += (out.empty() ? "" : separator) + word;
    return out;
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string oneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return out;
}

}  // namespace completion

void addCompletionCommand(CLI::App& app, Session& session) {
    using Writer = std::function<std::string(const std::vector<completion::Command>&)>;
    static const std::map<std::string, Writer> writers = {
        {"bash", completion::bashScript}, {"zsh", completion::zshScript}, {"fish", completion::fishScript}};
    auto [command, options] = addCommand<completion::CompletionOptions>(
        app, session, "completion",
        "Print a completion script for SHELL (bash, zsh or fish) made from the tool's commands: see udisk(1) for "
        "where each shell loads it",
        [&app](Session& s, const completion::CompletionOptions& o) {
            terminal::binaryStdout();  // the script has LF line ends, also on Windows
            const std::string script = writers.at(o.shell)(completion::table(app));
            s.print(Json{{"shell", o.shell}, {"script", script}}, script);
        });
    std::vector<std::string> shells;
    for (const auto& [shell, writer] : writers) shells.push_back(shell);
    command->add_option("SHELL", options.shell, "The shell: bash, zsh or fish")->required()->check(oneOf(shells));
}

}  // namespace udisk::cli
