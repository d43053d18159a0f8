# udisk completion bash: the script, sourced in a plain bash, completes what
# the tool's own --help lists (commands at every level, options, value lists),
# --opt=value and --opt value, paths and device paths; without bash-completion
# and, where it is installed, with it loaded.
expect_ok completion bash
SCRIPT=$STATE/udisk.bash
printf '%s\n' "$OUT" >"$SCRIPT"
bash -n "$SCRIPT" || fail "the completion script is not valid bash"

# complete.sh SCRIPT LOADER LINE: the completions of LINE with the cursor at
# its end, one a line. COMP_WORDS is split as readline splits it: at blanks,
# and at = and : (each run of them a word of its own).
DRIVER=$STATE/complete.sh
cat >"$DRIVER" <<'EOF'
[ -n "$2" ] && source "$2"
source "$1"
line=$3 rest=$3
COMP_WORDS=()
while [[ $rest =~ ^[[:blank:]]*([=:]+|[^[:blank:]=:]+) ]]; do
  COMP_WORDS+=("${BASH_REMATCH[1]}")
  rest=${rest:${#BASH_REMATCH[0]}}
done
[[ -z $line || $line == *[[:blank:]] ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
_udisk udisk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
EOF
# File names complete in an empty directory unless a check names another one.
EMPTY=$STATE/empty
mkdir -p "$EMPTY"

LOADER=
# completions LINE: the sorted completions, in GOT.
completions() {
  GOT=$(cd "$EMPTY" && bash --norc --noprofile "$DRIVER" "$SCRIPT" "$LOADER" "$1" 2>"$STATE/.drive" </dev/null | sed '/^$/d' | sort)
  [ -s "$STATE/.drive" ] && fail "completing '$1' printed: $(cat "$STATE/.drive")"
}
# expect_completions LINE WORD...: exactly these completions (none without WORDs).
expect_completions() {
  local line=$1 want
  shift
  completions "$line"
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort)
  [ "$GOT" = "$want" ] || fail "${LOADER:-plain bash}: completing '$line' gave [$(echo $GOT)], expected [$(echo $want)]"
}

# help_entries SECTION COMMAND...: the first column of a section of `udisk COMMAND... --help`.
help_entries() {
  local section=$1
  shift
  "$UDISK" "$@" --help 2>/dev/null </dev/null |
    awk -v s="$section:" '/^[A-Za-z]+:$/ { on = ($0 == s); next } /^[^ ]/ { on = 0 } on && /^  [^ ]/ { print $1 }'
}
# help_options COMMAND...: the options of the command and of the commands above
# it (the tool passes options it does not know on to the command above).
help_options() {
  local n
  for ((n = 0; n <= $#; n++)); do
    help_entries Options "${@:1:n}" | tr ',' '\n'
  done | sort -u
}

# Every command, from the top: its subcommands, its options and the value
# lists of its positional arguments, as its --help shows them.
check_command() {
  local subs options positionals offered choices word sub type before=""
  mapfile -t subs < <(help_entries Subcommands "$@")
  [ $# -gt 0 ] || [ ${#subs[@]} -ge 2 ] || fail "cannot read the commands from udisk --help"
  mapfile -t options < <(help_options "$@")
  expect_completions "udisk ${*:+$* }-" "${options[@]}"
  # The words after the command: a subcommand or the first positional
  # argument, then each further one. An argument with a value list completes
  # to it, a DEVICE to virtual: (and the files of the empty directory), the
  # others to nothing, and so does the word after the last one.
  mapfile -t positionals < <("$UDISK" "$@" --help 2>/dev/null </dev/null |
    awk '/^[A-Za-z]+:$/ { on = ($0 == "Positionals:"); next } on && /^  [^ ]/ { print $2 }')
  offered=("${subs[@]}")
  for type in "${positionals[@]}"; do
    choices=() word=0
    if [[ $type =~ \{([^}]*)\} ]]; then
      IFS=, read -ra choices <<<"${BASH_REMATCH[1]}"
      word=${choices[0]}
    elif [[ $type == DEVICE* ]]; then
      choices=(virtual:)
    fi
    expect_completions "udisk ${*:+$* }$before" "${offered[@]}" "${choices[@]}"
    before+="$word "
    offered=()
  done
  expect_completions "udisk ${*:+$* }$before" "${offered[@]}"
  for sub in "${subs[@]}"; do
    check_command "$@" "$sub"
  done
}

FILES=$STATE/files
mkdir -p "$FILES/alpha-dir"
: >"$FILES/alpha.iso"
: >"$FILES/beta.key"

modes=("")
BASH_COMPLETION=/usr/share/bash-completion/bash_completion
if [ -f "$BASH_COMPLETION" ]; then
  modes+=("$BASH_COMPLETION")
else
  echo "note: $BASH_COMPLETION not found: checked without bash-completion only" >&2
fi
for LOADER in "${modes[@]}"; do
  check_command

  completions "udisk "
  for command in info list completion; do
    grep -qx "$command" <<<"$GOT" || fail "'$command' is not among the commands: $GOT"
  done
  expect_completions "udisk inf" info
  expect_completions "udisk completion " bash
  expect_completions "udisk --de" --device
  expect_completions "udisk list --no" --no-probe
  expect_completions "udisk volume format --fs=f" fat fat32
  # Option values: an option's value is skipped, a flag takes none, = joins a value.
  expect_completions "udisk --device virtual:/x inf" info
  expect_completions "udisk --device=virtual:/x inf" info
  expect_completions "udisk --json inf" info
  expect_completions "udisk counter g" get
  expect_completions "udisk counter get a" add
  expect_completions "udisk counter get add 1 " ""

  # Paths: files for file arguments and options, also after --opt=; a device
  # is a path or virtual: and a directory. Readline keeps what comes before
  # the last = or : of the word, so the completions start after it.
  expect_completions "udisk iso write $FILES/al" "$FILES/alpha-dir" "$FILES/alpha.iso"
  expect_completions "udisk login --password-file $FILES/b" "$FILES/beta.key"
  expect_completions "udisk login --password-file=$FILES/b" "$FILES/beta.key"
  expect_completions "udisk key generate host --save=$FILES/al" "$FILES/alpha-dir" "$FILES/alpha.iso"
  expect_completions "udisk --device $FILES/b" "$FILES/beta.key"
  expect_completions "udisk --device virtual:$FILES/al" "$FILES/alpha-dir"
  expect_completions "udisk info --device=virtual:$FILES/" "$FILES/alpha-dir"
  expect_completions "udisk --device vi" virtual:
  expect_completions "udisk --device=" virtual:
  expect_completions "udisk --device=vir" virtual:
done

complete_line=$(bash --norc --noprofile -c 'source "$1" && complete -p udisk' _ "$SCRIPT" 2>&1)
[ "$complete_line" = "complete -F _udisk udisk" ] || fail "the script registers: $complete_line"
