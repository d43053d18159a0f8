// SPDX-License-Identifier: Apache-2.0
// The zsh completion script: one function per command, each an _arguments
// call with the command's options, positional arguments and subcommands,
// handing the words after a subcommand to that subcommand's function.
#include <sstream>

#include "cli.h"
#include "completion.h"

namespace udisk::cli::completion {
namespace {

// Text inside an _arguments description ([...]) or message: backslashes and
// the characters that end its parts are escaped.
std::string escaped(const std::string& text, const std::string& special) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string functionName(const Command& command) {
    return command.words.empty() ? "_udisk" : "_udisk-" + joinedKey(command, "-");
}

// The action part of an _arguments definition: how the value completes.
std::string action(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Choices: {
            std::string words;
            for (const auto& choice : value.choices) words += (words.empty() ? "" : " ") + escaped(choice, " ():'\"");
            return "(" + words + ")";
        }
        case Value::Kind::File: return "_files";
        case Value::Kind::Directory: return "_files -/";
        case Value::Kind::Device: return "_udisk_device";
        case Value::Kind::None: break;
    }
    return " ";  // a value is expected, but there is nothing to offer
}

void optionDefinitions(const Option& option, std::vector<std::string>& definitions) {
    std::string exclusions;
    if (option.names.size() > 1) {
        for (const auto& name : option.names) exclusions += (exclusions.empty() ? "(" : " ") + name;
        exclusions += ")";
    }
    const std::string description = "[" + escaped(option.description, "[]:") + "]";
    for (const auto& name : option.names) {
        std::string definition = exclusions + name;
        if (option.takesValue) {
            // A long option's value follows in the same word after = or in the next one; a short one's either way.
            definition += name.rfind("--", 0) == 0 ? "=" : "+";
            definition += description + ":" + escaped(option.valueName, ":") + ":" + action(option.value);
        } else {
            definition += description;
        }
        definitions.push_back(definition);
    }
}

void writeFunction(const Command& command, std::ostream& out) {
    std::vector<std::string> definitions;
    for (const Option& option : command.options) optionDefinitions(option, definitions);
    const bool hasSubcommands = !command.subcommands.empty();
    // A command with subcommands takes no positional arguments of its own
    // (none in the table does): its first word names the subcommand.
    if (hasSubcommands) {
        definitions.push_back("1: :->command");
        definitions.push_back("*:: :->argument");
    } else {
        for (size_t n = 0; n < command.positionals.size(); ++n) {
            const Positional& positional = command.positionals[n];
            const bool last = n + 1 == command.positionals.size();
            const std::string place = last && command.repeat ? "*" : std::to_string(n + 1);
            definitions.push_back(place + ":" + escaped(positional.name, ":") + ":" + action(positional.value));
        }
    }

    out << "\n" << functionName(command) << "() {\n";
    if (hasSubcommands) {
        out << "    local curcontext=$curcontext state state_descr line ret=1\n"
               "    typeset -A opt_args\n";
    }
    out << "    _arguments -S" << (hasSubcommands ? " -C" : "") << " :";
    for (const auto& definition : definitions) out << " \\\n        " << shellQuoted(definition);
    if (!hasSubcommands) {
        out << "\n}\n";
        return;
    }
    out << " && ret=0\n"
           "    case $state in\n"
           "    command)\n"
           "        local -a commands=(";
    for (const auto& sub : command.subcommands) {
        out << "\n            " << shellQuoted(escaped(sub.name, ":") + ":" + sub.description);
    }
    out << "\n        )\n"
           "        _describe -t commands "
        << shellQuoted(command.key.empty() ? "udisk command" : "udisk " + command.key + " command")
        << " commands && ret=0\n"
           "        ;;\n"
           "    argument)\n"
           "        curcontext=${curcontext%:*:*}:"
        << functionName(command).substr(1) << "-$words[1]:\n"
        << "        case $words[1] in\n";
    for (const auto& sub : command.subcommands) {
        Command child;
        child.words = command.words;
        child.words.push_back(sub.name);
        out << "        " << shellQuoted(sub.name) << ") " << functionName(child) << " && ret=0 ;;\n";
    }
    out << "        esac\n"
           "        ;;\n"
           "    esac\n"
           "    return ret\n"
           "}\n";
}

}  // namespace

std::string zshScript(const std::vector<Command>& table) {
    std::ostringstream script;
    script << "#compdef udisk\n"
              "# zsh completion for udisk, made by `udisk completion zsh` from its command table.\n"
              "# Installed as _udisk in a directory of $fpath it loads on demand; sourced\n"
              "# (source <(udisk completion zsh)) after compinit, it registers itself.\n"
              "\n"
              "# _udisk_device: a device path, or a prefix and then a directory.\n"
              "_udisk_device() {\n"
              "    local ret=1\n"
              "    if compset -P "
           << shellQuoted(kVirtualPrefix)
           << "; then\n"
              "        _files -/ && ret=0\n"
              "    else\n"
              "        local -a prefixes=("
           << shellQuoted(escaped(kVirtualPrefix, ":") + ":a virtual device, a directory follows")
           << ")\n"
              "        _describe -t prefixes 'virtual device' prefixes -S '' && ret=0\n"
              "        _files && ret=0\n"
              "    fi\n"
              "    return ret\n"
              "}\n";
    for (const Command& command : table) writeFunction(command, script);
    script << "\n"
              "if [[ $funcstack[1] == _udisk ]]; then\n"
              "    _udisk \"$@\"\n"
              "else\n"
              "    compdef _udisk udisk\n"
              "fi\n";
    return script.str();
}

}  // namespace udisk::cli::completion
