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
