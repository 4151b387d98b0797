#!/usr/bin/env bash
# Fuzzes the marker parsers of outside input with libFuzzer for a bounded time each: the logging
# policy's section parsers ("sampling", "sampling_method", "metadata", "event_blocklist",
# "crash_resiliency", "pivots"; mrk_logging_policy_config_fuzz), then the readers of an earlier
# run's crash-resilient marker files (record file, ring-buffer file, critical file, and the three
# read as one previous run; resilient_files_fuzz).
#
#   scripts/fuzz-markers.sh [SECONDS]     seconds per target; default: $FUZZ_SECONDS, else 60
#
# Builds the targets in the shared fuzz build (scripts/fuzz-common.sh: clang, -DKV_FUZZ=ON, in
# build-fuzz/build) and runs them one after the other from the checked-in seed corpus (tests/.../corpus/<target>/)
# and the corpus kept between runs in build-fuzz/<target>/corpus. A finding stops the script
# with a non-zero status and leaves the input in build-fuzz/<target>/.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_refuse_options "$@"
[ $# -le 1 ] || kv_usage_error "too many arguments (SECONDS at most)"
[ $# -eq 0 ] || kv_require_count SECONDS "$1"
exec "$(dirname "$0")/fuzz-common.sh" "${1:-${FUZZ_SECONDS:-60}}" mrk_logging_policy_config_fuzz resilient_files_fuzz
