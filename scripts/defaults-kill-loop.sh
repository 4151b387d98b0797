#!/usr/bin/env bash
# Kills user-defaults writers with SIGKILL in the middle of their writes, KILLS times (default
# 100), then checks that every suite opens in python's plistlib, holds every acknowledged key and
# has at most one temporary file beside it. The test suite runs the same check with 10 kills.
set -euo pipefail
cd "$(dirname "$0")/.."
KILLS="${1:-${KILLS:-100}}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" >/dev/null
cmake --build build -j 4 --target defaults_kill_writer
exec python3 tests/platform/core/defaults_kill_test.py build/tests/platform/core/defaults_kill_writer --kills "$KILLS"
