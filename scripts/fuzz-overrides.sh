#!/usr/bin/env bash
# Fuzzes "mc_overrides.json" with libFuzzer for a bounded time: each input is parsed, applied to a
# fixed parameter list, persisted and read back (tests/rezadivuzizu/params/overrides_fuzz.cpp).
#
#   scripts/fuzz-overrides.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Builds as scripts/fuzz-params-map.sh does (build-fuzz/params); a crash leaves the input in
# build-fuzz/overrides/crash-*. The corpus is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fuzz-params-common.sh overrides_fuzz overrides "${1:-${FUZZ_SECONDS:-60}}"
