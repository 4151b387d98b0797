#!/usr/bin/env bash
# Fuzzes the value-object JSON constructor (the media class, 530 fields) with libFuzzer for a
# bounded time.
#
#   scripts/fuzz-value-objects.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/valueobjects (address and undefined-behaviour sanitizers,
# every library instrumented for coverage), builds media_value_fuzz only, seeds the corpus and
# runs it. A crash stops the script with a non-zero status and leaves the input in
# build-fuzz/valueobjects/crash-*. The corpus is kept between runs.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/valueobjects
mkdir -p "$out/corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_VALUE_OBJECTS=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target media_value_fuzz

if [ -z "$(ls -A "$out/corpus")" ]; then
  i=0
  for doc in \
    '{"id":"1","caption_is_edited":true,"like_count":2147483648,"user":{"id":"9","username":"u"},"usertags":null}' \
    '{"strong_id__":"m","image_versions2":{"candidates":[]},"carousel_media":[{"id":"c"}],"iTunesItem":{"x":1}}' \
    '{"pk":7,"coauthor_producers":[{"id":"2"},{"pk":"3"}],"taken_at":1.5,"product_type":5}' \
    '{}' '[1]' '{"strong_id__":5}'; do
    printf '%s' "$doc" > "$out/corpus/seed$i"
    i=$((i + 1))
  done
fi

"$out/build/tests/apimodels/generated/media_value_fuzz" -max_total_time="$seconds" -max_len=8192 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
