#!/usr/bin/env bash
# Fuzzes the unarchiving of value objects (media and user classes) from keyed-archive bytes with
# libFuzzer for a bounded time.
#
#   scripts/fuzz-value-archives.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/valuearchives (address and undefined-behaviour
# sanitizers, every library instrumented for coverage), builds value_archive_fuzz and the apimodel
# tool, seeds the corpus with archives the tool writes and runs the target. A crash stops the
# script with a non-zero status and leaves the input in build-fuzz/valuearchives/crash-*. The
# corpus is kept between runs.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/valuearchives
mkdir -p "$out/corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_VALUE_ARCHIVES=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target value_archive_fuzz apimodel

if [ -z "$(ls -A "$out/corpus")" ]; then
  i=0
  for entry in \
    'QMAPIMediaDict|{"id":"1","caption_is_edited":true,"like_count":5,"user":{"id":"9","username":"u"},"caption":null}' \
    'QMAPIMediaDict|{"strong_id__":"m","image_versions2":{"candidates":[{"url":"u","width":1,"height":2}]}}' \
    'QMAPIUserDict|{"id":"9","bio_links":[{"url":"a"}],"friendship_status":{"following":true},"latitude":1.5}'; do
    printf '%s' "${entry#*|}" > "$out/seed.json"
    "$out/build/tools/apimodel/apimodel" archive "${entry%%|*}" "$out/seed.json" -o "$out/corpus/seed$i"
    i=$((i + 1))
  done
  rm -f "$out/seed.json"
fi

"$out/build/tests/apimodels/runtime/value_archive_fuzz" -max_total_time="$seconds" -max_len=8192 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
