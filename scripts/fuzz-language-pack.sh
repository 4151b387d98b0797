#!/usr/bin/env bash
# Fuzzes language-pack loading with libFuzzer for a bounded time: each input is loaded as a pack
# (verified) and every id looked up with variation chains of each kind
# (tests/localisation/languagepacks/language_pack_fuzz.cpp). The seeds are the test packs, made by
# flatc -b from tests/localisation/languagepacks/packs/*.json.
#
#   scripts/fuzz-language-pack.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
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
exec "$(dirname "$0")/fuzz-common.sh" "${1:-${FUZZ_SECONDS:-60}}" language_pack_fuzz
