# SPDX-License-Identifier: Apache-2.0
# udisk completion fish: the script, loaded into fish, completes (complete -C,
# as fish completes a command line) what the tool's own --help lists
# (completion_checks.sh).
if ! command -v fish >/dev/null; then
  echo "fish is not installed (tools/setup.sh installs it): skipped" >&2
  exit 77
fi
expect_ok completion fish
SCRIPT=$STATE/udisk.fish
printf '%s\n' "$OUT" >"$SCRIPT"
fish --no-config -n "$SCRIPT" || fail "the completion script is not valid fish"

DRIVER=$STATE/driver.fish
cat >"$DRIVER" <<'DRIVER'
source $argv[1]
while read -l line
    complete -C"$line" | string replace -r '\t.*' ''
    echo '<<done>>'
end
DRIVER
mkdir -p "$STATE/bin"
ln -sf "$UDISK" "$STATE/bin/udisk"
complete_lines() { PATH=$STATE/bin:$PATH fish --no-config "$DRIVER" "$SCRIPT" <"$1"; }

# shellcheck source=tests/cli/completion_checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/completion_checks.sh"
run_completion_checks fish
