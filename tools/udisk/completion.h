// SPDX-License-Identifier: Apache-2.0
// The tool's command table as the completion scripts see it: every command
// that --help lists, at every depth, with its subcommands, its options (its
// own, then those of the commands above it that it passes unknown options
// to) and its positional arguments, each with how its value completes.
// `udisk completion SHELL` writes one script per shell from this table.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace udisk::cli::completion {

// How a value completes: one of a list of words, a file, a directory, a
// device (a path, or one of `choices` as a prefix followed by a directory),
// or nothing to offer (Kind::None).
struct Value {
    enum class Kind { None, Choices, File, Directory, Device };
    Kind kind = Kind::None;
    std::vector<std::string> choices;
};

struct Option {
    std::vector<std::string> names;  // "-y", "--yes": those no option before it in the command took
    std::string description;
    bool takesValue = false;
    std::string valueName;  // "FILE", "DEVICE", "TEXT"
    Value value;
};

struct Positional {
    std::string name;  // "ADDRESS"
    std::string description;
    Value value;  // a hidden one takes its place but offers nothing
};

struct Command {
    // The names of the commands from the top, with spaces between: "" for
    // the tool itself, "hidden read".
    std::string key;
    std::vector<std::string> words;  // the same names, one each
    std::string description;
    struct Subcommand {
        std::string name, description;
    };
    std::vector<Subcommand> subcommands;
    std::vector<Option> options;
    std::vector<Positional> positionals;
    bool repeat = false;  // the last positional argument takes any number of values
};

// The commands from the top, each before the commands below it.
std::vector<Command> table(CLI::App& root);

// A command's words joined with `separator` ("hidden-read").
std::string joinedKey(const Command& command, const std::string& separator);

// The scripts, each in its shell's own completion system.
std::string bashScript(const std::vector<Command>& commands);
std::string zshScript(const std::vector<Command>& commands);
std::string fishScript(const std::vector<Command>& commands);

// Text in single quotes for a POSIX shell or zsh ('it'\''s').
std::string shellQuoted(const std::string& text);
// One line of help text: line ends and tabs become spaces.
std::string oneLine(const std::string& text);

}  // namespace udisk::cli::completion
