#!/usr/bin/env bash
# Fuzzes Sharewell's composition reader (LMRSharewellCache::readComposition over the keyed JSON
# decoder) with libFuzzer for a bounded time.
#
#   scripts/fuzz-composition.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Builds build-fuzz/composition/composition_fuzz with clang (-fsanitize=fuzzer,address,undefined),
# seeds a corpus with compositions of every entry kind, and runs until the time is up or a finding
# (exit status non-zero; the input is left in build-fuzz/composition/ as crash-*). The corpus is
# kept between runs. Needs clang, libclang-rt-dev and libplist (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/composition
mkdir -p "$out/corpus"

# RapidJSON (under the platform's JSON reader) offsets its stack's null buffer before the first
# allocation; the pointer-overflow check would stop every run there, in third-party code.
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -fno-sanitize=pointer-overflow -I. \
  platform/core/*.cpp platform/url/*.cpp platform/codable/*.cpp share/sharewell_cache_model.cpp \
  tests/share/composition_fuzz.cpp $(pkg-config --cflags --libs libplist-2.0 zlib) -lpthread \
  -o "$out/composition_fuzz"

if [ -z "$(ls -A "$out/corpus")" ]; then
  i=0
  for doc in '[]' '[{}]' '[{"text":"a \/ b"},{"url":"https:\/\/a.example\/p?q=1#f"}]' \
             '[{"imageData":"iVBORw0KGgo=","tiffModel":"Model X"}]' \
             '[{"videoUrl":"file:\/\/\/tmp\/Videos\/A.mov","extra":[1,{"x":null}]}]' \
             '[{"url":5}]' '[{"imageData":"AAE"}]' '{"text":"t"}' '[{"text":"\ud83d\ude00"}]'; do
    printf '%s' "$doc" > "$out/corpus/seed$i"
    i=$((i + 1))
  done
fi

"$out/composition_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus"
