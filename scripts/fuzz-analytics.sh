#!/usr/bin/env bash
# Fuzzes five analytics readers with libFuzzer for a bounded time each: the event rebuilt from
# stored event JSON (analytics_event_fuzz), the settings dictionary-to-record rule over property
# lists and JSON (experiment_values_fuzz), the reliability page-file reader
# (reliability_reader_fuzz), the unified store's payload decoder (unified_payload_fuzz) and the
# upload-response handling with the sampling configuration it keeps (upload_response_fuzz).
#
#   scripts/fuzz-analytics.sh [SECONDS]     seconds per target; default: $FUZZ_SECONDS, else 60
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
exec "$(dirname "$0")/fuzz-common.sh" "${1:-${FUZZ_SECONDS:-60}}" analytics_event_fuzz experiment_values_fuzz reliability_reader_fuzz unified_payload_fuzz upload_response_fuzz
