#!/usr/bin/env bash
# Fuzzes the marker parsers of outside input with libFuzzer for a bounded time each: the logging
# policy's section parsers ("sampling", "sampling_method", "metadata", "event_blocklist",
# "crash_resiliency", "pivots"; policy_sections_fuzz), then the readers of an earlier run's
# crash-resilient marker files (record file, ring-buffer file, critical file, and the three read
# as one previous run; resilient_files_fuzz).
#
#   scripts/fuzz-markers.sh [SECONDS]     per target; default: $FUZZ_SECONDS, else 60
#
# The policy target is compiled straight with clang++ (-fsanitize=fuzzer,address,undefined) into
# build-fuzz/markers/policy_sections_fuzz; the files target is built by a clang configuration in
# build-fuzz/markers/build (address and undefined-behaviour sanitizers, every library instrumented
# for coverage). Each corpus is seeded and kept between runs. A finding stops the script with a
# non-zero status and leaves the input as crash-* in build-fuzz/markers/ (policy) or
# build-fuzz/markers/resilient_files_fuzz/ (files). Needs clang, libclang-rt-dev, libplist and zlib
# (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/markers
mkdir -p "$out/corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

# --- Logging policy sections ---------------------------------------------------------------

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

# --- Crash-resilient marker files --------------------------------------------------------------

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_MARKERS=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target resilient_files_fuzz

# Seeds (the first byte chooses the reader): a record file of 4 slots per table with two records,
# a ring buffer with two attachment entries, one wrapping; a critical file of the built-in schema
# with one slot in use; and a whole previous run cut in three.
corpus="$out/resilient_files_fuzz/corpus"
mkdir -p "$corpus"
if [ -z "$(ls -A "$corpus")" ]; then
  python3 - "$corpus" "$PWD/tools" <<'PY'
import struct, sys
sys.path.insert(0, sys.argv[2])
import mmapfiles
d = sys.argv[1]

def record(key, marker, inst, seq, att):
    return struct.pack("<qiIiBbxx", key, marker, inst, seq, 0, att)

slots = [bytes(24)] * 8
slots[1] = record(7 << 32 | 100, 100, 7, 1, 2)
slots[6] = record(9 << 32 | 200, 200, 9, 2, 0)
cuckoo = b"DL" + struct.pack("<H", 1) + b"".join(slots)

def attachment(seq, pairs):
    body = bytes(8) + struct.pack("<iB", seq, len(pairs))
    for k, v in pairs:
        body += bytes([len(k), len(v)]) + k + v
    return body

area = bytearray(40)
e1 = attachment(1, [(b"k", b"v")])                    # 17 bytes at 0, next at 24
area[0:4] = struct.pack("<I", len(e1)); area[4:4 + len(e1)] = e1
ring = b"MRINGB" + struct.pack("<HIIII", 3, 0, 24, 1, 21) + bytes(area)

critical = bytearray(864)
critical[0:8] = struct.pack("<Q", mmapfiles.schema_hash())
critical[8:12] = struct.pack("<hh", 1, 1)
critical[12] = 0x80 | 0x40
critical[13:17] = struct.pack("<I", 5)
critical[17:20] = b"abc"

open(d + "/seed0", "wb").write(b"\x00" + cuckoo)
open(d + "/seed1", "wb").write(b"\x01" + ring)
open(d + "/seed2", "wb").write(b"\x02" + bytes(critical))
third = max(len(cuckoo), len(ring))
open(d + "/seed3", "wb").write(b"\x03" + cuckoo.ljust(third, b"\0")[:third] + ring.ljust(third, b"\0") + struct.pack("<I", 2).ljust(third, b"\0"))
PY
fi

(cd "$out/resilient_files_fuzz" &&
  ../build/tests/perfmarkers/resilient_files_fuzz -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 corpus)
