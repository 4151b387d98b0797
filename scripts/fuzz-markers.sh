#!/usr/bin/env bash
# Fuzzes the marker logging policy's section parsers ("sampling", "sampling_method", "metadata",
# "event_blocklist", "crash_resiliency", "pivots") with libFuzzer for a bounded time.
#
#   scripts/fuzz-markers.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Builds build-fuzz/markers/policy_sections_fuzz with clang (-fsanitize=fuzzer,address,undefined),
# seeds a corpus with sections of every shape, and runs until the time is up or a finding (exit
# status non-zero; the input is left in build-fuzz/markers/ as crash-*). The corpus is kept between
# runs. Needs clang, libclang-rt-dev, libplist and zlib (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/markers
mkdir -p "$out/corpus"

# RapidJSON (under the platform's JSON reader) offsets its stack's null buffer before the first
# allocation; the pointer-overflow check would stop every run there, in third-party code.
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -fno-sanitize=pointer-overflow -I. \
  platform/core/*.cpp platform/url/*.cpp perfmarkers/mrk_logging_policy_config.cpp perfmarkers/mrk_sampling.cpp \
  tests/perfmarkers/mrk_logging_policy_config_fuzz.cpp $(pkg-config --cflags --libs libplist-2.0 zlib) -lpthread \
  -o "$out/policy_sections_fuzz"

if [ -z "$(ls -A "$out/corpus")" ]; then
  i=0
  for doc in '{"*": 100, "12": 10, "13": {"*": 5, "7": 1}}' '{"13": {"x": 4}, "14": {"7": "y"}}' \
             '{"13": {"7": {"type": 3}}, "abc": {"9": {"type": 2}}}' '{"*": "0", "5": true, "6": null}' \
             '["17", 18, "x", 0, 4294967296]' '{"65537": {"annotations": ["a"], "points": ["p"]}, "2": 1}' \
             '{"65537": {"n": 4, "s": "5"}, "65538": []}' '{"99999999999999999999": {"-1": 9223372036854775807}}' \
             'not json' '[]'; do
    printf '%s' "$doc" > "$out/corpus/seed$i"
    i=$((i + 1))
  done
fi

"$out/policy_sections_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus"
