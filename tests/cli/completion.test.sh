# SPDX-License-Identifier: Apache-2.0
# udisk completion bash: the script, sourced in a plain bash and, where it
# is installed, with bash-completion loaded, completes what the tool's own
# --help lists (completion_checks.sh).
expect_ok completion bash
SCRIPT=$STATE/udisk.bash
printf '%s\n' "$OUT" >"$SCRIPT"
bash -n "$SCRIPT" || fail "the completion script is not valid bash"

# driver.sh SCRIPT LOADER LINES: each line completed as readline would: its
# words split at blanks, and at = and : (each run of them a word of its
# own), the cursor at its end. Readline replaces only the part of the word
# after its last = or :, so the whole word is what comes before it and a reply.
DRIVER=$STATE/driver.sh
cat >"$DRIVER" <<'DRIVER'
[ -n "$2" ] && source "$2"
source "$1"
while IFS= read -r line; do
  rest=$line
  COMP_WORDS=()
  while [[ $rest =~ ^[[:blank:]]*([=:]+|[^[:blank:]=:]+) ]]; do
    COMP_WORDS+=("${BASH_REMATCH[1]}")
    rest=${rest:${#BASH_REMATCH[0]}}
  done
  [[ -z $line || $line == *[[:blank:]] ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  _udisk udisk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  word=${line##*[[:blank:]]}
  head=${word%"${word##*[=:]}"}
  for reply in "${COMPREPLY[@]}"; do
    printf '%s\n' "$head$reply"
  done
  echo '<<done>>'
done <"$3"
DRIVER

LOADER=
complete_lines() { bash --norc --noprofile "$DRIVER" "$SCRIPT" "$LOADER" "$1"; }

# shellcheck source=tests/cli/completion_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_checks.sh"
run_completion_checks "plain bash"
BASH_COMPLETION=/usr/share/bash-completion/bash_completion
if [ -f "$BASH_COMPLETION" ]; then
  LOADER=$BASH_COMPLETION
  run_completion_checks "bash with bash-completion"
else
  echo "note: $BASH_COMPLETION not found: checked without bash-completion only" >&2
fi

complete_line=$(bash --norc --noprofile -c 'source "$1" && complete -p udisk' _ "$SCRIPT" 2>&1)
[ "$complete_line" = "complete -F _udisk udisk" ] || fail "the script registers: $complete_line"
