#!/usr/bin/env bash
# Fuzzes the crash client's report-configuration parser with libFuzzer for a bounded time: each
# input becomes a configuration file, as one left by an earlier run would be, and is parsed
# (tests/platform/crashclient/crash_config_fuzz.cpp). Lengths beyond the file, missing line
# feeds, NUL bytes and huge lengths must give no result, bounded memory and no crash.
#
#   scripts/fuzz-crash-config.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/crash-config (address and undefined-behaviour
# sanitizers), builds the target only, seeds the corpus and runs. A finding stops the script with
# a non-zero status and leaves the input in build-fuzz/crash-config/crash-*. The corpus is kept.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/crash-config
mkdir -p "$out/corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_CRASH_CONFIG=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target crash_config_fuzz

if [ -z "$(ls -A "$out/corpus")" ]; then
  printf 'MinidumpID\n36\n625B2807-D8A7-4DD8-86EE-72EAE8828A7C\nBreakpadServerParameterPrefix_a\n1\nb\n' > "$out/corpus/seed0"
  printf 'key\n3\na\nb\nempty\n30\nbreakpad_empty_parameter_value\n' > "$out/corpus/seed1"
  printf 'key\n99999999999999999999\nv\n' > "$out/corpus/seed2"
  printf 'k\0y\n1\nv\n' > "$out/corpus/seed3"
fi

cd "$out"
"./build/tests/platform/crashclient/crash_config_fuzz" -max_total_time="$seconds" -max_len=4096 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus
