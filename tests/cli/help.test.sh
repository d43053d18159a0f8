# SPDX-License-Identifier: Apache-2.0
# A command's help alone ("udisk hidden write --help") is answered with only
# the commands of its families registered; any other command line registers
# them all. Both must give the same help, byte for byte: for every command
# and group the help lists, each old name, and words that name no command,
# the help asked for alone is compared with the same help asked for after a
# global flag (which makes the tool register every command).

help_of() { "$UDISK" "$@" 2>&1 </dev/null; echo "exit $?"; }

# The commands a group's help lists under "Subcommands:".
subcommands() {
  "$UDISK" "$@" --help </dev/null | awk '/^Subcommands:/ { on = 1; next } on && /^$/ { exit } on && /^  [^ ]/ { print $1 }'
}

paths=()
queue=("")
while [ ${#queue[@]} -gt 0 ]; do
  path=${queue[0]}
  queue=("${queue[@]:1}")
  # shellcheck disable=SC2086 # a path is words
  for sub in $(subcommands $path); do
    paths+=("${path:+$path }$sub")
    queue+=("${path:+$path }$sub")
  done
done
[ ${#paths[@]} -ge 30 ] || fail "udisk --help and its groups list ${#paths[@]} commands: $(printf '%s, ' "${paths[@]}")"

old_names=(hidden-size hidden-split close-hidden "role present" config-over keygen send-encrypted device-sign
  device-encrypt host-sign)
unknown=(parttions "hidden nosuch" "key generate extra")
for path in "${paths[@]}" "${old_names[@]}" "${unknown[@]}"; do
  for flag in --help -h; do
    # shellcheck disable=SC2086
    alone=$(help_of $path $flag)
    # shellcheck disable=SC2086
    full=$(help_of --trace $path $flag)
    [ "$alone" = "$full" ] || fail "udisk $path $flag differs from udisk --trace $path $flag:
$(diff <(printf '%s\n' "$full") <(printf '%s\n' "$alone"))"
  done
done

# --version alone is answered before any command is registered: the same
# two lines as with the commands registered.
alone=$(help_of --version)
full=$(help_of --trace --version)
[ "$alone" = "$full" ] || fail "udisk --version differs from udisk --trace --version: $alone / $full"
case "$alone" in
  "udisk "*$'\n'"UDiskApi library "*$'\n'"exit 0") ;;
  *) fail "udisk --version printed: $alone" ;;
esac
