#!/usr/bin/env bash
# Fuzzes language-pack loading with libFuzzer for a bounded time: each input is loaded as a pack
# (verified) and every id looked up with variation chains of each kind
# (tests/localisation/languagepacks/language_pack_fuzz.cpp).
#
#   scripts/fuzz-language-pack.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/language-pack (address and undefined-behaviour
# sanitizers, every library instrumented for coverage), builds the target and the test packs
# (made by flatc -b from tests/localisation/languagepacks/packs/*.json), seeds the corpus with
# them and runs. A crash stops the script with a non-zero status and leaves the input in
# build-fuzz/language-pack/crash-*. The corpus is kept.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/language-pack
mkdir -p "$out/corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_LANGUAGE_PACK=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target language_pack_fuzz localisation_test_packs

if [ -z "$(ls -A "$out/corpus")" ]; then
  cp "$out"/build/tests/localisation/languagepacks/packs/*.bin "$out/corpus/"
fi

cd "$out"
set +e  # pass on the fuzzer's status even when it fails
./build/tests/localisation/languagepacks/language_pack_fuzz -max_total_time="$seconds" -max_len=8192 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus 2>&1 | tee fuzz.log
status=${PIPESTATUS[0]}
set -e
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' fuzz.log | tail -1)
echo "fuzz-language-pack: ${runs:-0} inputs, status $status"
exit "$status"
