// SPDX-License-Identifier: Apache-2.0
// The fish completion script: a table of the commands, a walker that finds
// the command the words before the cursor name (skipping option values),
// and one `complete` line per subcommand, option and positional argument,
// each under the condition that the cursor is at that command.
#include <sstream>

#include "cli.h"
#include "completion.h"

namespace udisk::cli::completion {
namespace {

// Text in fish's single quotes ('it\'s').
std::string fishQuoted(const std::string& text) {
    // Backslash and the single quote are the two characters that fish still treats specially
    // between single quotes. An unescaped backslash at the end of the text would otherwise swallow
    // the closing quote.
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// A word for complete -a, which splits its argument as fish splits a command line.
std::string fishWord(const std::string& word) {
    for (char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string("_.:/+-").find(c) != std::string::npos;
        // One character outside the plain set quotes the whole word, so "a b" becomes 'a b' and
        // stays one candidate. An empty word never enters the loop and comes back empty, without
        // quotes.
        if (!plain) return fishQuoted(word);
    }
    return word;
}

// Joins the words with spaces, quoting each where needed. A caller that puts the result into a
// quoted argument quotes it a second time: the choices r and "a b" first become r 'a b', then 'r
// \'a b\'', and fish undoes one layer at each step.
std::string words(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& word : list) out += (out.empty() ? "" : " ") + fishWord(word);
    return out;
}

// The arguments of `complete` that say how a value completes.
std::string valueArguments(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Choices: return " -f -a " + fishQuoted(words(value.choices));
        // Asks for file names explicitly, because the script turns them off for the whole command
        // with "complete -c udisk -f".
        case Value::Kind::File: return " -F";
        // The single quotes keep the substitution unexpanded while the script loads; fish runs the
        // function each time it needs candidates.
        case Value::Kind::Directory: return " -f -a '(__udisk_directories)'";
        case Value::Kind::Device: return " -f -a '(__udisk_device)'";
        case Value::Kind::None: break;
    }
    return " -f";
}

// The part of the script that does not depend on the table. With "udisk hidden read --count 5 "
// and --count listed as valued, the walk sets the key to "hidden read", skips 5 and leaves
// __udisk_npos at 0. When --count is the last word before the cursor, it goes into __udisk_option
// instead, which turns __udisk_is and __udisk_at off but leaves __udisk_in on. With a repeating
// last argument the position is held at the last index: 2 positionals and 5 words give 1.
constexpr const char* kDriver = R"fish(
# __udisk_walk: from the words before the cursor, the command they name
# (__udisk_key), the positional arguments after it (__udisk_npos) and the
# option whose value is the current word (__udisk_option). Worked out once
# per command line.
function __udisk_walk
    set -l line (commandline -pc)
    test "$line" = "$__udisk_line"; and return
    set -g __udisk_line $line
    set -g __udisk_key ''
    set -g __udisk_npos 0
    set -g __udisk_option ''
    __udisk_table ''
    set -l words (commandline -opc)
    set -e words[1]
    set -l dashdash 0
    set -l skip 0
    set -l i 0
    for word in $words
        set i (math $i + 1)
        if test $skip -eq 1
            set skip 0
        else if test $dashdash -eq 1
            set __udisk_npos (math $__udisk_npos + 1)
        else if test "$word" = --
            set dashdash 1
        else if string match -q -- '-?*' $word
            # An option's value is the next word unless it came with =.
            if not string match -q -- '*=*' $word; and contains -- $word $__udisk_valued
                if test $i -eq (count $words)
                    set __udisk_option $word
                else
                    set skip 1
                end
            end
        else if contains -- $word $__udisk_subcommands
            set __udisk_key (string trim -- "$__udisk_key $word")
            set __udisk_npos 0
            __udisk_table $__udisk_key
        else
            set __udisk_npos (math $__udisk_npos + 1)
        end
    end
    if test $__udisk_repeat -eq 1 -a $__udisk_npos -ge $__udisk_positionals
        set __udisk_npos (math $__udisk_positionals - 1)
    end
end

# __udisk_in KEY: the cursor is in command KEY.
function __udisk_in
    __udisk_walk
    test "$__udisk_key" = "$argv[1]"
end

# __udisk_is KEY: the cursor is in command KEY, not at an option's value.
function __udisk_is
    __udisk_in $argv[1]; and test -z "$__udisk_option"
end

# __udisk_at KEY N: the cursor is at the positional argument #N of command KEY.
function __udisk_at
    __udisk_is $argv[1]; and test $__udisk_npos -eq $argv[2]
end

# The current word without the --option= before a value.
function __udisk_value_word
    commandline -ct | string replace -r -- '^-[^=]*=' ''
end

function __udisk_directories
    __fish_complete_directories (__udisk_value_word)
end
)fish";

}  // namespace

// Goes through the table once and fills two buffers, then joins them with the fixed text. The
// generated conditions call the functions of kDriver, which in turn call __udisk_table, so key
// spelling and argument numbering must agree in all three.
std::string fishScript(const std::vector<Command>& table) {
    // The case branches belong inside the switch of __udisk_table and the complete lines at the
    // end of the script, so each is gathered separately.
    std::ostringstream script, tableCases, lines;
    for (const Command& command : table) {
        std::vector<std::string> subcommands, valued;
        for (const auto& sub : command.subcommands) subcommands.push_back(sub.name);
        for (const Option& option : command.options) {
            if (!option.takesValue) continue;
            // Every spelling of the option goes in, since the walker compares the typed word
            // literally; a missing short name would make its value count as a positional argument.
            valued.insert(valued.end(), option.names.begin(), option.names.end());
        }
        // These plain set commands change the globals that __udisk_table has just reset, so a key
        // without a branch keeps empty lists and zeros. The top command has the empty key and gets
        // the branch ''.
        tableCases << "        case " << fishQuoted(command.key) << "\n"
                   << "            set __udisk_subcommands " << words(subcommands) << "\n"
                   << "            set __udisk_valued " << words(valued) << "\n"
                   << "            set __udisk_positionals " << command.positionals.size() << "\n"
                   << "            set __udisk_repeat " << (command.repeat ? 1 : 0) << "\n";

        // Quoted here and again as part of the condition: hidden read ends up as '__udisk_is
        // \'hidden read\''. Without the inner quotes the function would get two arguments and
        // compare only the first.
        const std::string key = fishQuoted(command.key);
        lines << "\n# udisk" << (command.key.empty() ? "" : " " + command.key) << "\n";
        for (const auto& sub : command.subcommands) {
            lines << "complete -c udisk -n " << fishQuoted("__udisk_is " + key) << " -f -a "
                  << fishQuoted(fishWord(sub.name)) << " -d " << fishQuoted(sub.description) << "\n";
        }
        for (const Option& option : command.options) {
            // Uses __udisk_in rather than __udisk_is, because this same line also offers the
            // option's values and must still hold when the cursor is at one.
            lines << "complete -c udisk -n " << fishQuoted("__udisk_in " + key);
            for (const auto& name : option.names) {
                // Fish takes names without their dashes: --count becomes -l count, and -c becomes
                // -s c.
                lines << (name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1));
            }
            if (option.takesValue) lines << " -r" << valueArguments(option.value);
            lines << " -d " << fishQuoted(option.description) << "\n";
        }
        for (size_t n = 0; n < command.positionals.size(); ++n) {
            const Positional& positional = command.positionals[n];
            // Nothing to offer here, and the command-wide -f already keeps file names away. The
            // index n still advances, so later arguments keep the number that __udisk_npos
            // reaches.
            if (positional.value.kind == Value::Kind::None) continue;
            lines << "complete -c udisk -n " << fishQuoted("__udisk_at " + key + " " + std::to_string(n))
                  << valueArguments(positional.value) << " -d " << fishQuoted(positional.description) << "\n";
        }
    }

    // The erase comes before any other complete line, so loading the script again replaces the old
    // rules instead of adding to them. In __udisk_device the prefix is cut off before directories
    // are completed and put back on each result; string sub counts from 1, hence the length plus
    // 1.
    script << "# fish completion for udisk, made by `udisk completion fish` from its command table.\n"
              "# Installed as udisk.fish in a vendor_completions.d directory, fish loads it on\n"
              "# demand; or load it with: udisk completion fish | source\n"
              "\n"
              "complete -c udisk -e\n"
              "# Nothing but what the table offers: no file names unless an argument takes them.\n"
              "complete -c udisk -f\n"
              "\n"
              "# __udisk_table KEY: what command KEY (the names of its subcommands from the\n"
              "# top, with spaces between) takes: its subcommands, its options that take a\n"
              "# value, how many positional arguments and whether the last one repeats.\n"
              "function __udisk_table\n"
              "    set -g __udisk_subcommands\n"
              "    set -g __udisk_valued\n"
              "    set -g __udisk_positionals 0\n"
              "    set -g __udisk_repeat 0\n"
              "    switch $argv[1]\n"
           << tableCases.str()
           << "    end\n"
              "end\n"
           << kDriver
           << "\n"
              "# A device: a path, or a prefix and then a directory.\n"
              "function __udisk_device\n"
              "    set -l word (__udisk_value_word)\n"
              "    set -l prefix "
           << fishQuoted(kVirtualPrefix)
           << "\n"
              "    if string match -q -- \"$prefix*\" $word\n"
              "        for directory in (__fish_complete_directories (string sub -s (math (string length -- $prefix) + "
              "1) -- $word))\n"
              "            echo $prefix$directory\n"
              "        end\n"
              "    else\n"
              "        printf '%s\\t%s\\n' $prefix 'a virtual device, a directory follows'\n"
              "        __fish_complete_path $word\n"
              "    end\n"
              "end\n"
           << lines.str();
    return script.str();
}

}  // namespace udisk::cli::completion
