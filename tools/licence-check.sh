#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that every source file names its licence in an SPDX line at its top
# (the first line, or the second after a #! line).
# Usage: licence-check.sh [TOP]
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
tag='SPDX-License-Identifier: Apache-2.0'
mapfile -t files < <(bash "$top/tools/source-files.sh" "$top" '*.c' '*.cpp' '*.h' '*.s' '*.inc' '*.py' '*.sh' \
  '*.cmake' '*.in' '*.zsh' '*.def' '*CMakeLists.txt' 'debian/rules' 'tools/rig/guest/init')
cd "$top"
missing=0
for f in "${files[@]}"; do
  if ! head -n 2 "$f" | grep -qF "$tag"; then
    echo "$f: no '$tag' line at its top" >&2
    missing=$((missing + 1))
  fi
done
if [ "$missing" -gt 0 ]; then
  echo "licence-check: $missing of ${#files[@]} files lack the line" >&2
  exit 1
fi
echo "licence-check: ${#files[@]} files name their licence"
