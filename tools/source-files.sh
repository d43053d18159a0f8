#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lists the project's source files (one per line, relative to the top of the
# tree): the tracked files when the tree is a git checkout, else those a
# search finds outside build output.
# Usage: source-files.sh TOP PATTERN...   (shell patterns on the file name)
set -euo pipefail
top=$1; shift
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files --cached --others --exclude-standard -- "$@"
else
  args=()
  for p in "$@"; do args+=(-o -name "$p"); done
  find . \( -path ./.git -o -path './build*' -o -name '*.egg-info' \) -prune -o -type f \( -false "${args[@]}" \) -print |
    sed 's|^\./||' | sort
fi
