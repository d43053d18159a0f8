# SPDX-License-Identifier: Apache-2.0
# The checks every shell's completion script must pass, sourced by the
# completion*.test.sh scripts after harness.sh. Each shell script defines
#   complete_lines FILE   the completions of each line of FILE (cursor at its
#                         end): every word offered, one a line, as the whole
#                         word it makes, then a line "<<done>>"
#   OPTIONS_AFTER_ARGUMENTS=1  when the shell offers the options once every
#                         positional argument is there (zsh's way), instead
#                         of nothing
# and calls run_completion_checks NAME; the checks are collected first and
# then run in one session of the shell, as a user's shell runs many.
#
# What is checked: what the tool's own --help lists (commands at every level,
# options with those of the commands above, the value lists of positional
# arguments), --opt=value and --opt value, file paths, and device paths
# (a path, or virtual: and a directory). A directory offered may end in "/".

# File names complete in an empty directory unless a check names another one.
EMPTY=$STATE/empty
FILES=$STATE/files
mkdir -p "$EMPTY" "$FILES/alpha-dir"
: >"$FILES/alpha.iso"
: >"$FILES/beta.key"

check_lines=() check_words=() check_modes=()
# expect_completions LINE WORD...: exactly these completions (none without WORDs).
expect_completions() {
  check_lines+=("$1")
  shift
  check_words+=("$(printf '%s\n' "$@" | sed '/^$/d' | sort -u)")
  check_modes+=(exact)
}
# expect_among LINE WORD...: the completions include these.
expect_among() {
  expect_completions "$@"
  check_modes[${#check_modes[@]} - 1]=among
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
  # others to nothing, and so does the word after the last one (or to the
  # options, where the shell offers them there).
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
  if [ ${#subs[@]} -eq 0 ] && [ -n "${OPTIONS_AFTER_ARGUMENTS-}" ]; then
    offered=("${options[@]}")
  fi
  expect_completions "udisk ${*:+$* }$before" "${offered[@]}"
  for sub in "${subs[@]}"; do
    check_command "$@" "$sub"
  done
}

collect_checks() {
  check_command
  expect_among "udisk " info list completion
  expect_completions "udisk inf" info
  expect_completions "udisk hidd" hidden # not its old names hidden-size, hidden-split
  expect_completions "udisk completion " bash fish zsh
  expect_completions "udisk --de" --device
  expect_completions "udisk list --no" --no-probe
  expect_completions "udisk volume format --fs=f" --fs=fat --fs=fat32
  expect_completions "udisk volume format --fs f" fat fat32
  # Named as well, so that a walk that missed them would still be caught.
  expect_completions "udisk volume rec" recover
  expect_completions "udisk volume recover vi" virtual:
  expect_completions "udisk --verb" --verbose
  expect_completions "udisk --qu" --quiet
  expect_completions "udisk --for" --force
  expect_completions "udisk key generate host --disc" --discard-private-key
  # Option values: an option's value is skipped, a flag takes none, = joins a value.
  expect_completions "udisk --device virtual:/x inf" info
  expect_completions "udisk --device=virtual:/x inf" info
  expect_completions "udisk --json inf" info
  expect_completions "udisk counter g" get
  expect_completions "udisk counter get a" add
  expect_completions "udisk counter get add 1 " ""
  expect_completions "udisk hidden read --count 16 0 $FILES/b" "$FILES/beta.key"

  # Paths: files for file arguments and options, also after --opt=; a device
  # is a path or virtual: and a directory.
  expect_completions "udisk iso write $FILES/al" "$FILES/alpha-dir" "$FILES/alpha.iso"
  expect_completions "udisk login --password-file $FILES/b" "$FILES/beta.key"
  expect_completions "udisk login --password-file=$FILES/b" "--password-file=$FILES/beta.key"
  expect_completions "udisk key generate host --save=$FILES/al" "--save=$FILES/alpha-dir" "--save=$FILES/alpha.iso"
  expect_completions "udisk --device $FILES/b" "$FILES/beta.key"
  expect_completions "udisk --device virtual:$FILES/al" "virtual:$FILES/alpha-dir"
  expect_completions "udisk info --device=virtual:$FILES/" "--device=virtual:$FILES/alpha-dir"
  expect_completions "udisk --device vi" virtual:
  expect_completions "udisk --device=" --device=virtual:
  expect_completions "udisk --device=vir" --device=virtual:
}

# run_completion_checks NAME: runs the collected checks through complete_lines.
run_completion_checks() {
  local name=$1 lines=$STATE/lines results=$STATE/results i=0 got
  [ ${#check_lines[@]} -gt 0 ] || collect_checks
  printf '%s\n' "${check_lines[@]}" >"$lines"
  (cd "$EMPTY" && complete_lines "$lines") >"$results" 2>"$STATE/.drive" </dev/null
  [ -s "$STATE/.drive" ] && fail "$name: completing printed: $(head -c 2000 "$STATE/.drive")"
  local -a answers=()
  local current=''
  while IFS= read -r got; do
    if [ "$got" = "<<done>>" ]; then
      answers+=("$(printf '%s' "$current" | sed -e '/^$/d' -e 's|/$||' | sort -u)")
      current=''
    else
      current+="$got"$'\n'
    fi
  done <"$results"
  [ ${#answers[@]} -eq ${#check_lines[@]} ] ||
    fail "$name: ${#answers[@]} answers for ${#check_lines[@]} lines: $(tail -n 20 "$results")"
  for ((i = 0; i < ${#check_lines[@]}; i++)); do
    got=${answers[i]-}
    if [ "${check_modes[i]}" = among ]; then
      [ -z "$(comm -13 <(printf '%s\n' "$got") <(printf '%s\n' "${check_words[i]}"))" ] ||
        fail "$name: completing '${check_lines[i]}' gave [$(echo $got)], which lacks some of [$(echo ${check_words[i]})]"
    elif [ "$got" != "${check_words[i]}" ]; then
      fail "$name: completing '${check_lines[i]}' gave [$(echo $got)], expected [$(echo ${check_words[i]})]"
    fi
  done
}
