#!/usr/bin/env bash
# Fuzzes the unarchiving of value objects (media and user classes) from keyed-archive bytes with
# libFuzzer for a bounded time.
#
#   scripts/fuzz-value-archives.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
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
exec "$(dirname "$0")/fuzz-common.sh" "${1:-${FUZZ_SECONDS:-60}}" value_archive_fuzz
