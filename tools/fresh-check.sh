#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's test command as a new Debian 12 machine would meet it:
# no deb-src entries, no source indexes under /var/lib/apt/lists, no cache of
# prebuilt dependencies. The entries and indexes are moved aside first and put
# back afterwards (also on failure or Ctrl-C), followed by an apt-get update.
# The run gets an empty cache of its own (UDISK_CACHE_DIR), so the machine's
# cache stays where other builds on it use it.
#
#   bash tools/fresh-check.sh [REF]      (as root; REF defaults to main)
#
# The run uses a `git archive` of REF, with CI=true and no standard input,
# exactly as CI runs `.ci/run`. Its output goes to the terminal and to
# $UDISK_FRESH_LOG (default /tmp/udisk-fresh-check.log). Exits with the
# run's status.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ref="${1:-main}"
log="${UDISK_FRESH_LOG:-/tmp/udisk-fresh-check.log}"
[ "$(id -u)" -eq 0 ] || { echo "run as root: it moves apt's lists and the cache aside" >&2; exit 2; }
git -C "$root" rev-parse --verify -q "$ref^{commit}" >/dev/null || { echo "no commit $ref" >&2; exit 2; }

aside=$(mktemp -d /var/tmp/udisk-fresh-aside.XXXXXX)
work=$(mktemp -d /var/tmp/udisk-fresh-work.XXXXXX)
cache=$(mktemp -d /var/tmp/udisk-fresh-cache.XXXXXX)
# A clone is readable by every user, as the rig's unprivileged cases need.
chmod 755 "$work"
lists=/var/lib/apt/lists
mkdir -p "$aside/lists" "$aside/sources"

restore() {
  local status=$?
  trap - EXIT INT TERM
  echo "== restoring the machine" >&2
  # What the run added is not the machine's: its derived source lists and cache.
  rm -f /etc/apt/sources.list.d/udiskapi-src.sources /etc/apt/sources.list.d/udiskapi-src.list
  find "$aside/sources" -mindepth 1 -maxdepth 1 -exec mv -f {} /etc/apt/sources.list.d/ \;
  find "$aside/lists" -mindepth 1 -maxdepth 1 -exec mv -f {} "$lists/" \;
  rm -rf "$aside" "$work" "$cache"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq || echo "apt-get update failed while restoring" >&2
  exit "$status"
}
trap restore EXIT
trap 'exit 130' INT TERM

echo "== taking away what a new machine lacks" >&2
# Source entries: the ones the project's scripts derive. Others are the
# machine owner's, reported below and left in place.
for f in /etc/apt/sources.list.d/udiskapi-src.sources /etc/apt/sources.list.d/udiskapi-src.list; do
  [ -f "$f" ] && mv "$f" "$aside/sources/"
done
find "$lists" -maxdepth 1 -type f -name '*_Sources*' -exec mv {} "$aside/lists/" \;

if grep -rqsE '^[[:space:]]*deb-src|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "warning: deb-src entries remain in files this script does not own" >&2
fi
echo "== source indexes left: $(find "$lists" -maxdepth 1 -name '*_Sources*' | wc -l); cache: $cache, $(find "$cache" -mindepth 1 | wc -l) entries" >&2

echo "== running .ci/run on a git archive of $ref in $work" >&2
git -C "$root" archive --format=tar "$ref" | tar -x -C "$work"
set +e
(cd "$work" && CI=true UDISK_CACHE_DIR="$cache" bash .ci/run </dev/null) 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
echo "== .ci/run exited with $status (log: $log)" >&2
exit "$status"
