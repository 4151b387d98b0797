#!/usr/bin/env bash
# Fuzzes the session-data read (keyed-archive bytes → allow-listed QMSessionData) with libFuzzer for
# a bounded time.
#
#   scripts/fuzz-session-data.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/session-data (address and undefined-behaviour sanitizers,
# every library instrumented for coverage), builds the target only, seeds the corpus with session
# archives (users in an array or a set, a number key, a foreign class, a cycle) and runs it. A crash
# stops the script with a non-zero status and leaves the input in
# build-fuzz/session-data/session_data_fuzz/crash-*. The corpus is kept between runs.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/session-data
corpus="$out/session_data_fuzz/corpus"
mkdir -p "$corpus"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_SESSION_DATA=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target session_data_fuzz

if [ -z "$(ls -A "$corpus")" ]; then
  python3 - "$corpus" <<'PY'
import plistlib, sys
out = sys.argv[1]
U = plistlib.UID
def archive(objects):
    return {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": U(1)}, "$objects": objects}
def cls(name):
    return {"$classname": name, "$classes": [name, "NSObject"]}
seeds = [
    # QMSessionData {users: [QMUser{pk:"5"}, QMUser{pk: 6}], halvernID: "h"}
    archive(["$null", {"$class": U(8), "users": U(2), "halvernID": U(9)},
             {"$class": U(7), "NS.objects": [U(3), U(5)]},
             {"$class": U(6), "pk": U(4)}, "5", {"$class": U(6), "pk": 6},
             cls("QMUser"), cls("NSArray"), cls("QMSessionData"), "h"]),
    # users in a set
    archive(["$null", {"$class": U(6), "users": U(2)}, {"$class": U(5), "NS.objects": [U(3)]},
             {"$class": U(7), "pk": U(4)}, "9", cls("NSSet"), cls("QMSessionData"), cls("QMUser")]),
    # a foreign class among the users
    archive(["$null", {"$class": U(5), "users": U(2)}, {"$class": U(4), "NS.objects": [U(3)]},
             {"$class": U(6)}, cls("NSArray"), cls("QMSessionData"), cls("NSURL")]),
    # the users' list holds the session itself
    archive(["$null", {"$class": U(4), "users": U(2)}, {"$class": U(3), "NS.objects": [U(1)]},
             cls("NSArray"), cls("QMSessionData")]),
]
for i, seed in enumerate(seeds):
    with open(f"{out}/binary{i}", "wb") as f:
        plistlib.dump(seed, f, fmt=plistlib.FMT_BINARY)
PY
fi

(cd "$out/session_data_fuzz" &&
  "../build/tests/session/session_data_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 corpus)
