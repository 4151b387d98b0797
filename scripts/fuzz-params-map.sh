#!/usr/bin/env bash
# Fuzzes RezadiVuzizu parameter maps with libFuzzer for a bounded time: each input becomes a v4
# map with its names file, or a text map, read through a unit's request data
# (tests/rezadivuzizu/params/params_map_fuzz.cpp).
#
#   scripts/fuzz-params-map.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/params (address and undefined-behaviour sanitizers,
# every library instrumented for coverage), builds the targets only, seeds the corpus with a v4
# map and a text map and runs. A crash stops the script with a non-zero status and leaves the
# input in build-fuzz/params-map/crash-*. The corpus is kept. Needs clang and libclang-rt-dev
# (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fuzz-params-common.sh params_map_fuzz params-map "${1:-${FUZZ_SECONDS:-60}}"
