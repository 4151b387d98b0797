#!/usr/bin/env bash
# Fuzzes RezadiVuzizu value-store files with libFuzzer for a bounded time: each input becomes a
# file that is memory-mapped, put through the envelope rule and FlatBuffers verification, and read
# at every kind of slot (tests/rezadivuzizu/storage/value_store_fuzz.cpp).
#
#   scripts/fuzz-value-store.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/value-store (address and undefined-behaviour sanitizers,
# every library instrumented for coverage), builds the target only, seeds the corpus with stores
# written by rvz-store's builder (bare and enveloped) and runs. A crash stops the script with a
# non-zero status and leaves the input in build-fuzz/value-store/crash-*. The corpus is kept.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/value-store
mkdir -p "$out/corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_VALUE_STORE=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target value_store_fuzz rvz-store

if [ -z "$(ls -A "$out/corpus")" ]; then
  tool="$out/build/tools/rvz-store/rvz-store"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  printf '%s' '{schemaHash: "h", magic: 123456, bools: [128, 0, 17], boolInfo: [0, 2, 17],
    int64s: [1, -2], int64Info: [258, 16], doubles: [0.5], doubleInfo: [8], strings: ["a", "bc"],
    stringInfo: [0, 1], loggingIds: ["x", "y_rt"], epInfo: [{version: 1, key: 2}],
    cacheTimestamp: 5, unused17: [{first: ["p"], second: ["q"]}], unitIds: ["u"],
    appVersion: "1", deviceId: "d", field22: 3, boolTiers: [1], int64Tiers: [127],
    doubleTiers: [2], stringTiers: [3, 4]}' > "$tmp/full.json"
  printf '%s' '{magic: 123456}' > "$tmp/least.json"
  for doc in full least; do
    "$tool" build "$tmp/$doc.json" "$out/corpus/$doc-bare"
    "$tool" build "$tmp/$doc.json" "$out/corpus/$doc-envelope" --envelope
  done
fi

cd "$out"
set +e  # pass on the fuzzer's status even when it fails
./build/tests/rezadivuzizu/storage/value_store_fuzz -max_total_time="$seconds" -max_len=8192 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus 2>&1 | tee fuzz.log
status=${PIPESTATUS[0]}
set -e
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' fuzz.log | tail -1)
echo "fuzz-value-store: ${runs:-0} inputs, status $status"
exit "$status"
