#!/usr/bin/env bash
# Fuzzes the crash client's report-configuration parser with libFuzzer for a bounded time: each
# input becomes a configuration file, as one left by an earlier run would be, and is parsed
# (tests/platform/crashclient/crash_config_fuzz.cpp). Lengths beyond the file, missing line
# feeds, NUL bytes and huge lengths must give no result, bounded memory and no crash.
#
#   scripts/fuzz-crash-config.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Builds the target in the shared fuzz build (scripts/fuzz-common.sh: clang, -DKV_FUZZ=ON, in
# build-fuzz/build) and runs it from the checked-in seed corpus (tests/.../corpus/<target>/)
# and the corpus kept between runs in build-fuzz/<target>/corpus. A finding stops the script
# with a non-zero status and leaves the input in build-fuzz/<target>/.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_refuse_options "$@"
[ $# -le 1 ] || kv_usage_error "too many arguments (SECONDS at most)"
[ $# -eq 0 ] || kv_require_count SECONDS "$1"
exec "$(dirname "$0")/fuzz-common.sh" "${1:-${FUZZ_SECONDS:-60}}" crash_config_fuzz
