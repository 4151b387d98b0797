#!/usr/bin/env bash
# Fuzzes the node-store reader (tessel/serialize) with libFuzzer for a bounded time.
#
#   scripts/fuzz-tessel.sh [SECONDS]     default: $FUZZ_SECONDS, else 600
#
# Builds build-fuzz/tessel/tessel_reader_fuzz with clang (-fsanitize=fuzzer,address,undefined),
# seeds a corpus with blobs written by the tessel tool's encoder from small documents, and runs
# with a 2 GB memory limit until the time is up or a finding (exit status non-zero; the input is
# left in build-fuzz/tessel/ as crash-*, oom-* or timeout-*: add it to
# tests/tessel/serialize/crashers/). The corpus is kept in build-fuzz/tessel/corpus between runs.
# Needs clang, libclang-rt-dev and python3 (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-600}}"
out=build-fuzz/tessel
mkdir -p "$out/corpus"

sources=(tessel/*.cpp tessel/serialize/archive.cpp tessel/serialize/node_serializer.cpp
         support/brindle/*.cpp tests/tessel/serialize/tessel_reader_fuzz.cpp)
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -DGLOG_CUSTOM_PREFIX_SUPPORT -I. "${sources[@]}" \
  -lglog -ldouble-conversion -lpthread -o "$out/tessel_reader_fuzz"

# Seeds: blobs of every field kind in both versions, a persistence file and the replayed crashers.
if [ -z "$(ls -A "$out/corpus")" ]; then
  python3 tests/tools/tessel/blob_oracle.py seeds "$out/corpus"
  cp tests/tessel/serialize/crashers/* "$out/corpus/" 2>/dev/null || true
  rm -f "$out/corpus/README.md"
fi

"$out/tessel_reader_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
