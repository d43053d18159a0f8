#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that every C and C++ source of the tree is laid out as .clang-format
# says: clang-format --dry-run -Werror, which names each file and line that
# differs. `tools/format-check.sh --fix` rewrites them instead.
# Usage: format-check.sh [--fix] [TOP]
set -euo pipefail
mode=(--dry-run -Werror)
if [ "${1:-}" = --fix ]; then mode=(-i); shift; fi
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "format-check: $formatter is not installed: run tools/setup.sh" >&2
  exit 1
fi
mapfile -t files < <(bash "$top/tools/source-files.sh" "$top" '*.c' '*.cpp' '*.h')
cd "$top"
if ! "$formatter" "${mode[@]}" "${files[@]}"; then
  echo "format-check: run tools/format-check.sh --fix (or clang-format -i on the files above)" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files as .clang-format says"
