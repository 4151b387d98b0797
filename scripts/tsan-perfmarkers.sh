#!/usr/bin/env bash
# Runs the marker tests (concurrent starts, ends, points and drops on one engine; the event queue;
# the misuse detector) under ThreadSanitizer.
#
#   scripts/tsan-perfmarkers.sh [REPEAT]     runs of the whole test program (a process each); default 3
#
# Configures a gcc build with -fsanitize=thread in build-tsan/ (kept between runs), builds the
# marker tests only and runs them; any data race report fails the script.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_refuse_options "$@"
[ $# -le 1 ] || kv_usage_error "too many arguments (REPEAT at most)"
cd "$(dirname "$0")/.."
repeat="${1:-3}"
kv_require_count REPEAT "$repeat"
source "$(dirname "$0")/lib/tsan.sh"
kv_tsan_configure
cmake --build "$kv_tsan_build" -j "${TSAN_BUILD_JOBS:-4}" --target perfmarkers_tests
kv_tsan_runs "$repeat" "$kv_tsan_build/tests/perfmarkers/perfmarkers_tests"
