# SPDX-License-Identifier: Apache-2.0
# Shared by the Windows build and test scripts: package installation, the
# cache of prebuilt dependencies, and the build settings.
# shellcheck shell=bash

UDISK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
UDISK_WIN_BUILD="${UDISK_WIN_BUILD:-$UDISK_ROOT/build-win32}"
UDISK_TRIPLET=i686-w64-mingw32

# Prebuilt dependencies live outside the work tree so that every clone on
# the machine reuses them.
if [ -n "${UDISK_CACHE_DIR:-}" ]; then
  :
elif [ "$(id -u)" -eq 0 ]; then
  UDISK_CACHE_DIR=/var/cache/udiskapi
else
  UDISK_CACHE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/udiskapi"
fi
mkdir -p "$UDISK_CACHE_DIR"

# Parallel jobs: the machine's cores, at most 6 unless told otherwise.
if [ -z "${UDISK_JOBS:-}" ]; then
  UDISK_JOBS=$(nproc)
  [ "$UDISK_JOBS" -gt 6 ] && UDISK_JOBS=6
fi

# shellcheck source=tools/common.sh
source "$UDISK_ROOT/tools/common.sh"

# Installs a derived source list when it has entries; false when it is empty.
_udisk_install_src_list() {
  [ -s "$1" ] || return 1
  udisk_log "adding source entries derived from the machine's apt sources"
  udisk_as_root install -m 0644 "$1" "$2"
  rm -f "$1"
  _udisk_apt_updated=0
}

# 32-bit packages need the i386 architecture.
udisk_enable_i386() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    udisk_log "adding the i386 architecture"
    udisk_as_root dpkg --add-architecture i386
    _udisk_apt_updated=0
  fi
}

udisk_codename() {
  (. /etc/os-release && echo "${VERSION_CODENAME:-}")
}

# Source-package entries (deb-src) mirroring the machine's own Debian entries
# for this release, so that apt-get source works without naming any host.
UDISK_SRC_LIST_822=/etc/apt/sources.list.d/udiskapi-src.sources
UDISK_SRC_LIST_ONE=/etc/apt/sources.list.d/udiskapi-src.list
udisk_ensure_deb_src() {
  if [ ! -f "$UDISK_SRC_LIST_822" ] && [ ! -f "$UDISK_SRC_LIST_ONE" ]; then
    _udisk_add_deb_src || return 1
    udisk_apt_update
  elif ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then
    # The entries are there but their index was never fetched.
    udisk_apt_update
  fi
}

_udisk_add_deb_src() {
  local codename
  codename=$(udisk_codename)
  [ -n "$codename" ] || { echo "cannot tell the Debian release" >&2; return 1; }
  local tmp
  tmp=$(mktemp)
  local f
  # deb822 files: copy each "Types: deb" stanza whose suites belong to this release.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v codename="$codename" '
      function flush() {
        if (stanza != "" && isdeb && release) { printf "%s\n", stanza }
        stanza = ""; isdeb = 0; release = 0
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      {
        line = $0
        if (tolower($1) == "types:") {
          isdeb = 0
          for (i = 2; i <= NF; i++) if ($i == "deb") isdeb = 1
          line = "Types: deb-src"
        }
        if (tolower($1) == "suites:") {
          for (i = 2; i <= NF; i++) if ($i == codename || index($i, codename "-") == 1) release = 1
        }
        if (tolower($1) == "enabled:" && tolower($2) == "no") { isdeb = 0 }
        stanza = stanza line "\n"
      }
      END { flush() }
    ' "$f" >>"$tmp"
  done
  _udisk_install_src_list "$tmp" "$UDISK_SRC_LIST_822" && return 0
  # One-line format: every "deb" line of this release becomes a "deb-src" line.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v codename="$codename" '
      $1 == "deb" {
        release = 0
        for (i = 2; i <= NF; i++) if ($i == codename || index($i, codename "-") == 1) release = 1
        if (release) { sub(/^deb/, "deb-src"); print }
      }
    ' "$f" >>"$tmp"
  done
  _udisk_install_src_list "$tmp" "$UDISK_SRC_LIST_ONE" && return 0
  rm -f "$tmp"
  echo "no Debian apt source entry found to derive a deb-src entry from" >&2
  return 1
}

# Wine for 32-bit programs, headless, with a prefix of our own.
udisk_wine_env() {
  export WINEDEBUG=-all
  export WINEARCH=win32
  export WINEPREFIX="${UDISK_WINEPREFIX:-$UDISK_CACHE_DIR/wineprefix-win32}"
  # No Mono or Gecko installer dialogs, no display needed.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
}
