#!/usr/bin/env bash
# Kills user-defaults writers with SIGKILL in the middle of their writes, KILLS times (default
# 100), then checks that every suite opens in python's plistlib, holds every acknowledged key and
# has at most one temporary file beside it. The test suite runs the same check with 10 kills.
#
#   scripts/defaults-kill-loop.sh [KILLS]     (or KILLS in the environment)
#
# JOBS sets the build's parallel jobs (default: three quarters of the cores, rounded up).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_take_operands "$@"
set -- "${kv_operands[@]}"
[ $# -le 1 ] || kv_usage_error "too many arguments (KILLS at most)"
cd "$(dirname "$0")/.."
KILLS="${1:-${KILLS:-100}}"
kv_require_count KILLS "$KILLS"
kv_read_jobs
kv_configure_build >/dev/null
kv_build build -j "$build_jobs" --target defaults_kill_writer
exec python3 tests/platform/app/defaults_kill_test.py build/tests/platform/app/defaults_kill_writer --kills "$KILLS"
