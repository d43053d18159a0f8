# SPDX-License-Identifier: Apache-2.0
# Shared by the project's set-up scripts: logging and package installation
# (Debian 12; as root, or through sudo).
# shellcheck shell=bash

udisk_log() { printf '== %s\n' "$*" >&2; }

udisk_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt-get update at most once per script run, again after a source list or
# an architecture was added (they set _udisk_apt_updated=0).
_udisk_apt_updated=0
udisk_apt_update() {
  if [ "$_udisk_apt_updated" -eq 0 ]; then
    udisk_log "updating the package indexes"
    udisk_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    _udisk_apt_updated=1
  fi
}

# Installs the packages (name or name:arch) that are not installed yet.
udisk_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  udisk_log "installing ${missing[*]}"
  udisk_apt_update
  udisk_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
