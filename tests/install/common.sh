# SPDX-License-Identifier: Apache-2.0
# Shared by the install tests: a temporary directory removed on exit, checks
# that count failures, and an installation of the build tree.
# shellcheck shell=bash
set -u
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
# install_build BUILD PREFIX: cmake --install into PREFIX; stops the test on failure.
install_build() {
  cmake --install "$1" --prefix "$2" >"$WORK/install.log" 2>&1 || {
    cat "$WORK/install.log" >&2
    echo "cmake --install failed" >&2
    exit 1
  }
}
# dynamic_entry FILE TAG: the value of a dynamic-section entry (SONAME, RUNPATH, RPATH), empty if none.
dynamic_entry() {
  readelf -d "$1" | sed -n "s/.*(${2}).*\\[\\(.*\\)\\]\$/\\1/p"
}
# check_run_paths DIR: every ELF file below DIR searches only absolute
# directories and ones relative to itself ($ORIGIN): an empty entry (a
# separator at either end or two in a row) or a relative one makes the loader
# search the current folder.
check_run_paths() {
  local file tag value entry checked=0
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    checked=$((checked + 1))
    for tag in RPATH RUNPATH; do
      value=$(dynamic_entry "$file" "$tag")
      [ -n "$value" ] || continue
      case ":$value:" in *::*) fail "$file: $tag '$value' has an empty entry"; continue ;; esac
      IFS=: read -r -a entries <<<"$value"
      for entry in "${entries[@]}"; do
        case "$entry" in
          /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
          *) fail "$file: $tag '$value' has the relative entry '$entry'" ;;
        esac
      done
    done
  done < <(find "$1" -type f ! -path '*/CMakeFiles/*' -print0)
  [ "$checked" -gt 0 ] || fail "no program or library found below $1"
}
