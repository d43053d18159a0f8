#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one Windows program under Wine, headless, in the project's prefix
# (the test driver's emulator for the cross build).
set -euo pipefail
# shellcheck source=tools/windows/common.sh
source "$(dirname "$0")/common.sh"
udisk_wine_env
# Wine's background services start with the first program of a session and
# inherit its standard streams; started by the test driver's child they would
# hold its output pipes open after it ends. Start them detached first.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
exec wine "$@"
