// udisk completion bash: a bash completion script made at run time from the
// tool's own command table, so it offers exactly the commands, options and
// values the parser accepts. Hidden commands and options are left out.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "terminal.h"

namespace udisk::cli {
namespace {

// How the value of an option or positional argument completes. Paths are
// marked in the table by their type name (FILE, DIR, DEVICE) or by CLI11's
// path validators; choices come from the value lists (oneOf) and the transformers.
struct ValueCompletion {
    std::string kind;  // "choices", "file", "directory", "device" or empty
    std::vector<std::string> choices;
};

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

std::string pathKind(const std::string& name) {
    if (name == "FILE" || name == "PATH" || name == "PATH(existing)" || name == "PATH(non-existing)") return "file";
    if (name == "DIR") return "directory";
    if (name == "DEVICE") return "device";
    return "";
}

ValueCompletion valueOf(CLI::Option& option) {
    ValueCompletion value;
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
        if (value.kind.empty()) value.kind = pathKind(description);
        if (value.choices.empty()) value.choices = choicesIn(description);
    }
    if (!value.choices.empty()) value.kind = "choices";
    // A device path is a path or a virtual device's directory after its prefix.
    if (value.kind == "device") value.choices = {kVirtualPrefix};
    return value;
}

bool hidden(const CLI::Option& option) { return option.get_group().empty(); }
bool hidden(const CLI::App& command) { return command.get_group().empty() || command.get_disabled(); }

// A shell word in single quotes.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// The case branches of _udisk_command and _udisk_value for `command` and the commands below it.
void describe(CLI::App& command, const std::string& key, std::ostream& commands, std::ostream& values) {
    std::vector<std::string> subcommands, flags, valued;
    std::vector<CLI::App*> children = command.get_subcommands([](CLI::App* sub) {
        return !sub->get_name().empty() && !hidden(*sub);
    });
    for (CLI::App* sub : children) subcommands.push_back(sub->get_name());

    // Options of the command, then those of the commands it passes unknown options to.
    std::vector<std::string> seen;
    auto addOptions = [&](CLI::App& owner) {
        for (CLI::Option* option : owner.get_options([](CLI::Option* o) { return !o->get_positional() && !hidden(*o); })) {
            std::vector<std::string> names;
            for (const auto& name : option->get_snames()) names.push_back("-" + name);
            for (const auto& name : option->get_lnames()) names.push_back("--" + name);
            const ValueCompletion value = valueOf(*option);
            for (const auto& name : names) {
                bool known = false;
                for (const auto& s : seen) known = known || s == name;
                if (known) continue;
                seen.push_back(name);
                if (option->get_items_expected_max() == 0) {
                    flags.push_back(name);
                    continue;
                }
                valued.push_back(name);
                if (value.kind.empty()) continue;
                values << "    " << quoted(key + "|" + name) << ") kind=" << value.kind
                       << " choices=" << quoted(joined(value.choices)) << " ;;\n";
            }
        }
    };
    addOptions(command);
    for (CLI::App* owner = &command; owner->get_fallthrough() && owner->get_parent() != nullptr;) {
        owner = owner->get_parent();
        addOptions(*owner);
    }

    // Positional arguments by their place; a hidden one still takes its place, but offers nothing.
    int positionals = 0;
    bool repeat = false;
    for (CLI::Option* option : command.get_options([](CLI::Option* o) { return o->get_positional(); })) {
        const ValueCompletion value = hidden(*option) ? ValueCompletion{} : valueOf(*option);
        if (!value.kind.empty()) {
            values << "    " << quoted(key + "|#" + std::to_string(positionals)) << ") kind=" << value.kind
                   << " choices=" << quoted(joined(value.choices)) << " ;;\n";
        }
        ++positionals;
        repeat = option->get_items_expected_max() > 1;
    }

    commands << "    " << quoted(key) << ") commands=" << quoted(joined(subcommands)) << " flags=" << quoted(joined(flags))
             << " valued=" << quoted(joined(valued)) << " positionals=" << positionals << " repeat=" << (repeat ? 1 : 0)
             << " ;;\n";
    for (CLI::App* sub : children) describe(*sub, key.empty() ? sub->get_name() : key + " " + sub->get_name(), commands, values);
}

// The parts of the script that do not depend on the table.
constexpr const char* kDriver = R"bash(
# _udisk_has WORD LIST...: whether WORD is one of LIST.
_udisk_has() {
    local word=$1 item
    shift
    for item; do
        [[ $item == "$word" ]] && return 0
    done
    return 1
}

# Without bash-completion: the words up to the cursor as the shell splits
# them, the pieces that readline splits off at = and : joined again (so an
# option's =value and virtual:<directory> stay one word). Sets words, cword, cur.
_udisk_words() {
    local line=$COMP_LINE word i
    words=() cword=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        if ((i == 0)) || [[ $line == [[:blank:]]* ]]; then
            words+=("$word")
        else
            words[${#words[@]} - 1]+=$word
        fi
        line=${line#"${line%%[![:blank:]]*}"}
        line=${line#"$word"}
        if ((i == COMP_CWORD)); then
            cword=$((${#words[@]} - 1))
        fi
    done
    cur=${words[cword]-}
}

# _udisk_reply TYPED CANDIDATES...: readline replaces only the part of the
# word after its last word-break character (= or :, where COMP_WORDBREAKS has
# them), so each candidate goes into COMPREPLY without what comes before it.
_udisk_reply() {
    local typed=$1 keep='' c part
    shift
    for c in = :; do
        [[ $COMP_WORDBREAKS == *"$c"* && $typed == *"$c"* ]] || continue
        part=${typed%"${typed##*"$c"}"}
        ((${#part} > ${#keep})) && keep=$part
    done
    COMPREPLY=("${@#"$keep"}")
    # A prefix (virtual:) is not a whole word yet, nor a file name to quote.
    if ((${#COMPREPLY[@]} == 1)) && [[ $1 == *[=:] ]]; then
        compopt -o nospace +o filenames 2>/dev/null
    fi
    return 0
}

# _udisk_complete KEY ARG HEAD VALUE [WORD...]: the completions of VALUE, the
# value of option ARG (or of positional #N) of command KEY, typed after HEAD
# in the same word; the WORDs are offered besides.
_udisk_complete() {
    local key=$1 arg=$2 head=$3 value=$4 kind choices prefix candidates=()
    shift 4
    _udisk_value "$key" "$arg"
    case $kind in
    file | directory | device) compopt -o filenames 2>/dev/null ;;
    esac
    case $kind in
    file) mapfile -t candidates < <(compgen -f -- "$value") ;;
    directory) mapfile -t candidates < <(compgen -d -- "$value") ;;
    device)
        # A directory after a prefix (virtual:), else a path or a prefix.
        for prefix in $choices; do
            if [[ $value == "$prefix"* ]]; then
                mapfile -t candidates < <(compgen -d -- "${value#"$prefix"}")
                candidates=("${candidates[@]/#/"$prefix"}")
                choices=''
                break
            fi
        done
        if [[ -n $choices ]]; then
            mapfile -t candidates < <(compgen -f -- "$value")
        fi
        ;;
    esac
    mapfile -t -O ${#candidates[@]} candidates < <(compgen -W "$choices $*" -- "$value")
    _udisk_reply "$head$value" "${candidates[@]/#/"$head"}"
}

_udisk() {
    local cur words cword
    if declare -F _init_completion >/dev/null; then
        local prev split
        _init_completion -n =: || return
    else
        _udisk_words
    fi
    COMPREPLY=()
    local key='' word option='' dashdash='' npos=0 i
    local commands flags valued positionals repeat
    _udisk_command ''
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -n $dashdash ]]; then
            npos=$((npos + 1))
        elif [[ $word == -- ]]; then
            dashdash=1
        elif [[ $word == -?* ]]; then
            # An option's value is the next word unless it came with =.
            if [[ $word != *=* ]] && _udisk_has "$word" $valued; then
                if ((i + 1 == cword)); then
                    option=$word
                    break
                fi
                i=$((i + 1))
            fi
        elif [[ -n $commands ]] && _udisk_has "$word" $commands; then
            key=${key:+$key }$word
            npos=0
            _udisk_command "$key"
        else
            npos=$((npos + 1))
        fi
    done
    if [[ -n $option ]]; then
        _udisk_complete "$key" "$option" '' "$cur"
    elif [[ -z $dashdash && $cur == --*=* ]]; then
        if _udisk_has "${cur%%=*}" $valued; then
            _udisk_complete "$key" "${cur%%=*}" "${cur%%=*}=" "${cur#*=}"
        fi
    elif [[ -z $dashdash && $cur == -* ]]; then
        _udisk_complete "$key" '' '' "$cur" $flags $valued
    else
        if ((repeat && npos >= positionals)); then
            npos=$((positionals - 1))
        fi
        _udisk_complete "$key" "#$npos" '' "$cur" $commands
    fi
    return 0
}

complete -F _udisk udisk
)bash";

std::string completion(CLI::App& root) {
    std::ostringstream commands, values, script;
    describe(root, "", commands, values);
    script << "# bash completion for udisk, made by `udisk completion bash` from its command table.\n"
                 "\n"
                 "# _udisk_command KEY: what the command KEY (the names of its subcommands\n"
                 "# from the top, with spaces between) takes: its subcommands, the options\n"
                 "# without and with a value, how many positional arguments and whether the\n"
                 "# last one takes any number of values.\n"
                 "_udisk_command() {\n"
                 "    commands='' flags='' valued='' positionals=0 repeat=0\n"
                 "    case $1 in\n"
              << commands.str()
              << "    esac\n"
                 "}\n"
                 "\n"
                 "# _udisk_value KEY ARG: how the value of option ARG, or of the positional\n"
                 "# argument #N, of command KEY completes: kind choices (the words in\n"
                 "# choices), file, directory or device (a path, or one of the prefixes in\n"
                 "# choices followed by a directory); nothing for another kind.\n"
                 "_udisk_value() {\n"
                 "    kind='' choices=''\n"
                 "    case \"$1|$2\" in\n"
              << values.str()
              << "    esac\n"
                 "}\n"
              << kDriver;
    return script.str();
}

struct CompletionOptions {
    std::string shell;
};

}  // namespace

void addCompletionCommand(CLI::App& app, Session& session) {
    auto [command, options] = addCommand<CompletionOptions>(
        app, session, "completion",
        "Print a completion script for SHELL (bash): source it, or install it as bash-completion's "
        "completions/udisk",
        [&app](Session& s, const CompletionOptions& o) {
            terminal::binaryStdout();  // the script has LF line ends, also on Windows
            const std::string script = completion(app);
            s.print(Json{{"shell", o.shell}, {"script", script}}, script);
        });
    command->add_option("SHELL", options.shell, "The shell: bash")->required()->check(oneOf({"bash"}));
}

}  // namespace udisk::cli
