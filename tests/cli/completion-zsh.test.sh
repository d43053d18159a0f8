# SPDX-License-Identifier: Apache-2.0
# udisk completion zsh: the script, installed as _udisk in a directory of
# $fpath, completes in zsh's own completion system (compinit, an interactive
# zsh in a pseudo-terminal driven by complete.zsh) what the tool's own
# --help lists (completion_checks.sh).
if ! command -v zsh >/dev/null; then
  echo "zsh is not installed (tools/setup.sh installs it): skipped" >&2
  exit 77
fi
expect_ok completion zsh
FUNCTIONS=$STATE/zsh-functions
mkdir -p "$FUNCTIONS"
printf '%s\n' "$OUT" >"$FUNCTIONS/_udisk"
zsh -n "$FUNCTIONS/_udisk" || fail "the completion script is not valid zsh"
head -n 1 "$FUNCTIONS/_udisk" | grep -qx '#compdef udisk' || fail "the script does not start with #compdef udisk"

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The tool must be found as "udisk" for zsh to pick the completion.
mkdir -p "$STATE/bin"
ln -sf "$UDISK" "$STATE/bin/udisk"
# _arguments offers the options once the positional arguments are all there.
OPTIONS_AFTER_ARGUMENTS=1
complete_lines() { PATH=$STATE/bin:$PATH timeout 300 zsh -f "$HERE/complete.zsh" "$FUNCTIONS" <"$1"; }

# shellcheck source=tests/cli/completion_checks.sh
source "$HERE/completion_checks.sh"
run_completion_checks zsh

# Sourced after compinit instead, it registers itself.
registered=$(PATH=$STATE/bin:$PATH zsh -f -c 'autoload -Uz compinit && compinit -u -D && source "$1" && print -r -- $_comps[udisk]' _ "$FUNCTIONS/_udisk" 2>&1)
[ "$registered" = "_udisk" ] || fail "sourced, the script registers: $registered"
