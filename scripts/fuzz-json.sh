#!/usr/bin/env bash
# Builds the libFuzzer target of brindle's JSON reader with clang (address and undefined-behaviour
# sanitizers) and runs it for a bounded time:
#
#   scripts/fuzz-json.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# The target also prints every accepted document, reads the text back and requires the very same
# value. The corpus grows in build-fuzz/json/corpus; a crashing input is written to build-fuzz/json/
# and the script fails. At the end it prints the inputs per second.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/json
mkdir -p "$out/corpus"

sources=(support/brindle/json.cpp support/brindle/dynamic.cpp support/brindle/conv.cpp
         support/brindle/format.cpp support/brindle/exception.cpp support/brindle/check.cpp
         support/brindle/hash.cpp support/brindle/fatal_check.cpp platform/core/shared_library.cpp
         tests/support/brindle/json_fuzz.cpp)
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -DGLOG_CUSTOM_PREFIX_SUPPORT -I. "${sources[@]}" \
  -ldl -ldouble-conversion -o "$out/json_fuzz"

# A few seeds so the fuzzer starts from real documents (the first byte selects the options).
if [ -z "$(ls -A "$out/corpus")" ]; then
  i=0
  for doc in '{"a":[1,2.5,-0.0,"x\u00e9\ud83d\ude00"],"b":{"c":null,"d":true}}' \
             '[1,,]' '{1:2,"1":3}' '9223372036854775808' '[Infinity,-Infinity,NaN,1e400]' \
             '"\ud83d\u0041"' '[[[[[[[[[[[]]]]]]]]]]]'; do
    for flags in '\x00' '\x0b' '\x33' '\x5e'; do
      printf "${flags}%s" "$doc" > "$out/corpus/seed$i"
      i=$((i + 1))
    done
  done
fi

set +e  # report the rate and pass on the fuzzer's status even when it fails
"$out/json_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" 2>&1 | tee "$out/fuzz.log"
status=${PIPESTATUS[0]}
set -e
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -1)
took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$out/fuzz.log" | tail -1)
if [ -n "$runs" ] && [ -n "$took" ] && [ "$took" -gt 0 ]; then
  echo "fuzz-json: $runs inputs in $took s ($((runs / took)) inputs per second)"
fi
exit "$status"
