// SPDX-License-Identifier: Apache-2.0
// The bash completion script: a table of the commands (two case functions)
// and a driver that walks the words before the cursor through it, with or
// without bash-completion loaded.
#include <sstream>

#include "completion.h"

namespace udisk::cli::completion {
namespace {

// The returned words are a contract with the driver text: _udisk_complete matches file, directory
// and device literally in its case statements, so a spelling changed here must change there too.
// The word choices has no branch of its own in the driver; those words reach compgen -W whatever
// the kind is.
const char* kindName(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::Choices: return "choices";
        case Value::Kind::File: return "file";
        case Value::Kind::Directory: return "directory";
        case Value::Kind::Device: return "device";
        // bashScript skips values of this kind before it calls here, so the empty text below never
        // gets into a table row.
        case Value::Kind::None: break;
    }
    return "";
}

// Puts one space between words and none at the ends; an empty list gives an empty string. The
// driver expands these lists unquoted and lets the shell split them, so a word that holds a blank
// would come apart into two candidates.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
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

}  // namespace

// Walks the command table once and fills two streams, because each command adds rows to two
// different shell functions: one row for _udisk_command, and one for _udisk_value per option name
// or positional that has something to offer. The fixed function heads and the driver are put
// around them at the end.
std::string bashScript(const std::vector<Command>& table) {
    std::ostringstream commands, values, script;
    for (const Command& command : table) {
        // Which of the two option lists a name lands in decides how the driver counts words. After
        // a valued name it skips the next word; after a flag it does not. With --opt in valued,
        // the X of "--opt X" is passed over; in flags, X would count as positional #0 and the word
        // at the cursor would be completed as #1.
        std::vector<std::string> subcommands, flags, valued;
        for (const auto& sub : command.subcommands) subcommands.push_back(sub.name);
        for (const Option& option : command.options) {
            // Each spelling gets a row of its own, since the driver looks a value up by the name
            // the user typed: -f and --file of one option give two rows with the same kind and
            // choices.
            for (const auto& name : option.names) {
                (option.takesValue ? valued : flags).push_back(name);
                // The name is already in its list at this point, so an option with nothing to
                // offer still has its value skipped by the driver.
                if (!option.takesValue || option.value.kind == Value::Kind::None) continue;
                // The quotes make the bar a literal part of the case pattern; bare, it would
                // separate two alternatives. For the tool itself the key is empty and the pattern
                // starts with the bar, as in '|--yes'.
                values << "    " << shellQuoted(command.key + "|" + name) << ") kind=" << kindName(option.value.kind)
                       << " choices=" << shellQuoted(joined(option.value.choices)) << " ;;\n";
            }
        }
        // The numbers start at 0 like the driver's npos, which goes back to 0 whenever a
        // subcommand word is entered.
        for (size_t n = 0; n < command.positionals.size(); ++n) {
            const Value& value = command.positionals[n].value;
            // No row is written, but n still moves on: with a plain first argument and a file as
            // the second, the only row is for #1.
            if (value.kind == Value::Kind::None) continue;
            // The # keeps positionals apart from options, whose names start with a dash. A file as
            // first argument of "hidden read" gives 'hidden read|#0') kind=file choices=''.
            values << "    " << shellQuoted(command.key + "|#" + std::to_string(n)) << ") kind=" << kindName(value.kind)
                   << " choices=" << shellQuoted(joined(value.choices)) << " ;;\n";
        }
        // Every command gets this row, even one without options or arguments. The count includes
        // positionals that have no value row, because the driver uses it to hold back npos when
        // repeat is 1: with positionals=2 and four arguments already typed, npos goes from 4 to 1
        // and the last argument's completion is used again.
        commands << "    " << shellQuoted(command.key) << ") commands=" << shellQuoted(joined(subcommands))
                 << " flags=" << shellQuoted(joined(flags)) << " valued=" << shellQuoted(joined(valued))
                 << " positionals=" << command.positionals.size() << " repeat=" << (command.repeat ? 1 : 0) << " ;;\n";
    }
    // Both generated functions clear their variables before the case, so a key without a row
    // leaves them empty instead of keeping the previous command's answer. They set variables that
    // _udisk and _udisk_complete declare local, which works through bash's dynamic scoping; the
    // names must therefore stay the same in the rows, these heads and the driver.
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

}  // namespace udisk::cli::completion
