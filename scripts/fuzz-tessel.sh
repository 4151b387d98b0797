#!/usr/bin/env bash
# Fuzzes the node-store reader (tessel/serialize) with libFuzzer for a bounded time, with a 2 GB
# memory limit. Add an input it fails on to tests/tessel/serialize/crashers/ (replayed by the
# tests) and to its seed corpus.
#
#   scripts/fuzz-tessel.sh [SECONDS]     default: $FUZZ_SECONDS, else 600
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
exec "$(dirname "$0")/fuzz-common.sh" "${1:-${FUZZ_SECONDS:-600}}" tessel_reader_fuzz
