#!/usr/bin/env bash
# The shared body of scripts/fuzz-params-map.sh and scripts/fuzz-overrides.sh:
#   scripts/fuzz-params-common.sh TARGET NAME SECONDS
# builds TARGET in build-fuzz/params (one clang build for both targets), seeds build-fuzz/NAME/corpus
# once and runs libFuzzer there for SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
target="$1" name="$2" seconds="$3"
build=build-fuzz/params
out="build-fuzz/$name"
mkdir -p "$build" "$out/corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_PARAMS=ON > "$out/configure.log"
cmake --build "$build" -j "$jobs" --target "$target"

if [ -z "$(ls -A "$out/corpus")" ]; then
  python3 - "$target" "$out/corpus" <<'PY'
import json, struct, sys
target, corpus = sys.argv[1], sys.argv[2]
def seed(name, data):
    with open(f"{corpus}/{name}", "wb") as f:
        f.write(data)
if target == "params_map_fuzz":
    def entry(cid, idx, slot, vt, named=False):
        return cid << 44 | idx << 32 | slot << 16 | (1 << 14 if named else 0) | vt << 11
    entries = [entry(7, 1, 0, 1, True), entry(7, 2, 0, 2), entry(9, 5, 1, 1, True), entry(7, 3, 0, 4)]
    body = struct.pack("<HHHHHHHHH10sH", 0, 12, 0x7FFF, 3, len(entries), 2, 1, 1, 0, b"\0" * 10, 3) + b"map"
    body += b"".join(struct.pack("<Q", e) for e in entries)
    names = json.dumps(["7:feed:1:alpha:2:beta", "9:ads:5:gamma", "7:feed:3:delta"]).encode()
    seed("v4", bytes([0, len(body) & 0xFF, len(body) >> 8]) + body + names)
    seed("text", b"\x01v2,m,2\n*feed,10,2F\na,2,9\nb,1\nc,1,24\n?True\nd,1,2C,1A\n?hi\n*ads,0,3,6\ne,1,10\nEND\n")
else:
    seed("full", json.dumps({"12:feed": ["1: on: true", "2: n: -5 (int)", '3: label: "x"__MC_END_MARK__',
                                         "4: ratio: 0.5", "5: x: __NULL_VALUE__", "6: y: 1... (truncated)"],
                             "ads": ["4: ratio: 1e300"],
                             "_qe_overrides_": [{"universe_name": "u", "override_experiment": "e",
                                                 "override_group": "g"}]}).encode())
    seed("error", b'{"12:feed": ["1: on: true", 5]}')
PY
fi

cd "$out"
set +e  # pass on the fuzzer's status even when it fails
"../params/tests/rezadivuzizu/params/$target" -max_total_time="$seconds" -max_len=8192 \
  -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 corpus 2>&1 | tee fuzz.log
status=${PIPESTATUS[0]}
set -e
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' fuzz.log | tail -1)
echo "fuzz-$name: ${runs:-0} inputs, status $status"
exit "$status"
