#!/usr/bin/env bash
# Fuzzes the Zstandard decoder (support/zstd) with libFuzzer for a bounded time, comparing its
# output with libzstd's on every input both accept.
#
#   scripts/fuzz-zstd.sh [SECONDS]     default: $FUZZ_SECONDS, else 120
#
# Builds build-fuzz/zstd/zstd_stream_fuzz with clang (-fsanitize=fuzzer,address,undefined), seeds a
# corpus with frames made by the zstd command, and runs until the time is up or a crash is found
# (exit status non-zero; the crashing input is left in build-fuzz/zstd/ as crash-*; add it to
# tests/support/zstd/crashers/). An output that differs from libzstd's counts as a crash. At the
# end it prints the inputs per second and how many inputs were compared against libzstd. The
# corpus is kept in build-fuzz/zstd/corpus between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-120}}"
out=build-fuzz/zstd
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I. \
  support/zstd/*.cpp tests/support/zstd/zstd_stream_fuzz.cpp -lzstd -o "$out/zstd_stream_fuzz"

# Seeds: small frames of several kinds, each prefixed with the mode byte the target reads first.
if [ -z "$(ls -A "$out/corpus")" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  head -c 20000 /dev/urandom | base64 > "$tmp/text"
  head -c 3000 /dev/urandom > "$tmp/random"
  printf 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' > "$tmp/runs"
  : > "$tmp/empty"
  n=0
  for f in text random runs empty; do
    for opts in "-1" "-19" "--no-check" "--no-content-size" "--zstd=wlog=10"; do
      zstd -q -f $opts "$tmp/$f" -o "$tmp/out.zst"
      for mode in 0 9 22 31; do
        { printf "\\$(printf '%03o' "$mode")"; cat "$tmp/out.zst"; } > "$out/corpus/seed$n"
        n=$((n + 1))
      done
    done
  done
fi

cd "$out"
set +e  # report the rate and pass on the fuzzer's status even when it fails
./zstd_stream_fuzz -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 corpus 2>&1 | tee fuzz.log
status=${PIPESTATUS[0]}
set -e
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' fuzz.log | tail -1)
took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' fuzz.log | tail -1)
if [ -n "$runs" ] && [ -n "$took" ] && [ "$took" -gt 0 ]; then
  echo "fuzz-zstd: $runs inputs in $took s ($((runs / took)) inputs per second)"
fi
exit "$status"
