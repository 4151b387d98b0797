#!/usr/bin/env bash
# Fuzzes the Cairn archiving layer's decode (keyed-archive bytes → allow-listed property-list
# value) with libFuzzer for a bounded time.
#
#   scripts/fuzz-keyed-archive.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/cairn (address and undefined-behaviour sanitizers, every
# library instrumented for coverage), builds the target only, seeds the corpus with XML and binary
# archives and runs it. A crash stops the script with a non-zero status and leaves the input in
# build-fuzz/cairn/keyed_archive_fuzz/crash-*. The corpus is kept between runs.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/cairn
corpus="$out/keyed_archive_fuzz/corpus"
mkdir -p "$corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_CAIRN=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target keyed_archive_fuzz

if [ -z "$(ls -A "$corpus")" ]; then
  python3 - "$corpus" <<'PY'
import plistlib, sys
out = sys.argv[1]
U = plistlib.UID
def archive(objects, root=1):
    return {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": U(root)}, "$objects": objects}
arr = {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]}
dic = {"$classname": "NSDictionary", "$classes": ["NSDictionary", "NSObject"]}
date = {"$classname": "NSDate", "$classes": ["NSDate", "NSObject"]}
seeds = [
    archive(["$null", "text"]),
    archive(["$null", 42]),
    archive(["$null", {"NS.objects": [U(2), U(3), U(4)], "$class": U(5)}, 1.5, True, b"\x00\x01", arr]),
    archive(["$null", {"NS.keys": [U(2)], "NS.objects": [U(3)], "$class": U(4)}, "k",
             {"NS.time": 10.0, "$class": U(5)}, dic, date]),
    archive(["$null", {"NS.objects": [U(1)], "$class": U(2)}, arr]),  # a cycle
    archive(["$null", {"$class": U(2)}, {"$classname": "QMCairnAttribution", "$classes": ["QMCairnAttribution", "NSObject"]}]),
]
for i, seed in enumerate(seeds):
    with open(f"{out}/binary{i}", "wb") as f:
        plistlib.dump(seed, f, fmt=plistlib.FMT_BINARY)
with open(f"{out}/xml0", "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
            '<key>$archiver</key><string>NSKeyedArchiver</string><key>$version</key><integer>100000</integer>'
            '<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>'
            '<key>$objects</key><array><string>$null</string><string>value</string></array></dict></plist>')
PY
fi

(cd "$out/keyed_archive_fuzz" &&
  "../build/tests/session/cairn/keyed_archive_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 corpus)
