#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the binding's wheel offline from a copy of python/, installs it into
# a fresh virtual environment and runs the pytest suite there against the
# built library.
# Usage: wheel_test.sh PYTHON_DIR LIBRARY DEF_FILE VERSION
set -euo pipefail
source_dir=$1 library=$2 def_file=$3 version=$4
python=/usr/bin/python3  # Debian's, whose build, setuptools, wheel, pytest and mypy the set-up installs

for module in build setuptools wheel pytest mypy venv; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    echo "python: $python lacks the module '$module': run tools/setup.sh" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, so that the build's output stays out of the source tree.
cp -rL "$source_dir" "$work/src"  # -L: LICENSE is a link to the root's
rm -rf "$work/src/build" "$work/src/dist" "$work/src"/src/*.egg-info

if ! "$python" -m build --wheel --no-isolation --outdir "$work/dist" "$work/src" >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "python: the wheel did not build" >&2
  exit 1
fi
wheel=$(ls "$work"/dist/udiskapi-*.whl)

# pytest comes from the system's packages; udiskapi only from the wheel.
"$python" -m venv --system-site-packages "$work/venv"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/python" -m pip install --quiet --no-index --no-deps "$wheel"

cd "$work"
# The installed package's types (py.typed) as a user's program sees them.
if ! "$python" -m mypy --strict --no-incremental --python-executable "$work/venv/bin/python" \
    "$work/src/tests/typed_use.py" >"$work/mypy.log" 2>&1; then
  cat "$work/mypy.log" >&2
  echo "python: the installed package's types do not check" >&2
  exit 1
fi
UDISKAPI_LIBRARY=$library UDISK_DEF_FILE=$def_file UDISK_EXPECTED_VERSION=$version \
  PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" "$work/src/tests" </dev/null
