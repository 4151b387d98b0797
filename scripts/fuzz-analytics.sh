#!/usr/bin/env bash
# Fuzzes five analytics readers with libFuzzer for a bounded time each: the event rebuilt from
# stored event JSON (analytics_event_fuzz), the settings dictionary-to-record rule over property
# lists and JSON (experiment_values_fuzz), the reliability page-file reader
# (reliability_reader_fuzz), the unified store's payload decoder (unified_payload_fuzz) and the
# upload-response handling with the sampling configuration it keeps (upload_response_fuzz).
#
#   scripts/fuzz-analytics.sh [SECONDS]     per target; default: $FUZZ_SECONDS, else 60
#
# Configures a clang build in build-fuzz/analytics (address and undefined-behaviour sanitizers,
# every library instrumented for coverage), builds the four targets only, seeds each corpus and
# runs them one after the other. A crash stops the script with a non-zero status and leaves the
# input in build-fuzz/analytics/<target>/crash-*. Corpora are kept between runs.
# Needs clang and libclang-rt-dev (listed in scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/analytics
mkdir -p "$out"
jobs="${FUZZ_BUILD_JOBS:-4}"

cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=asan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DKV_BUILD_BENCH=OFF -DKV_FUZZ_ANALYTICS=ON > "$out/configure.log"
cmake --build "$out/build" -j "$jobs" --target analytics_event_fuzz experiment_values_fuzz reliability_reader_fuzz \
  unified_payload_fuzz upload_response_fuzz

seed() {  # seed <corpus dir> <documents...>
  local dir=$1 i=0
  shift
  mkdir -p "$dir"
  if [ -z "$(ls -A "$dir")" ]; then
    for doc in "$@"; do
      printf '%s' "$doc" > "$dir/seed$i"
      i=$((i + 1))
    done
  fi
}

seed "$out/analytics_event_fuzz/corpus" \
  '{"name":"ev","time":1700000000.5,"tags":3,"sampling_rate":10,"extra":"{\"a\":1}"}' \
  '{"name":"ev","privacy_context":{"ipf_product":7,"mcp_product_id":42,"experimental_privacy_context":"{\"pfhId\":\"x\"}"},"extra":{"a":[1,2]}}' \
  '{"latency":10,"tags":-1,"time":true,"name":5}' '[1,2]' '{"extra":"\ud83d\ude00"}'
seed "$out/experiment_values_fuzz/corpus" \
  '{"should_send_beacon":false,"throttle_event_rate":"12","deidentified_events":["a","a"],"throttling_config":{"x":null}}' \
  '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>event_store_options</key><integer>350</integer><key>velmar_experiment_tags</key><array><string>t</string></array></dict></plist>' \
  '{"peak_latency_multiplier":1e308,"max_event_byte_size":-1e30,"sampling_allow_list":"x"}'

# Page-file seeds: a header with one string page, and one with a number page cut after its double.
seed_pages() {  # seed_pages <corpus dir>
  local dir=$1
  mkdir -p "$dir"
  if [ -z "$(ls -A "$dir")" ]; then
    python3 - "$dir" <<'PY'
import struct, sys
header = b"rs01" + struct.pack("<I", 4096) + bytes(4088)
def page(key, kind, value):
    p = key.ljust(256, b"\0") + bytes([kind]) + value
    return p.ljust(4096, b"\0")
open(sys.argv[1] + "/seed0", "wb").write(header + page(b"k", 1, "v\u00e9".encode()) + page(b"K", 0, b""))
open(sys.argv[1] + "/seed1", "wb").write(header + page(b"n", 2, struct.pack("<d", 2.5))[:265])
PY
  fi
}
seed_pages "$out/reliability_reader_fuzz/corpus"

# Payload seeds: a plain value, a prefixed Base64 zlib stream, a raw zlib stream (type 1).
seed_payloads() {  # seed_payloads <corpus dir>
  local dir=$1
  mkdir -p "$dir"
  if [ -z "$(ls -A "$dir")" ]; then
    python3 - "$dir" <<'PY'
import base64, sys, zlib
d = sys.argv[1]
open(d + "/seed0", "wb").write(b"\x00" + b'{"a":1}')
open(d + "/seed1", "wb").write(b"\x00kva_zlib_b64:" + base64.b64encode(zlib.compress(b'{"k":"' + b"x" * 2000 + b'"}', 9)))
open(d + "/seed2", "wb").write(b"\x01" + zlib.compress(b"payload", 9))
open(d + "/seed3", "wb").write(b"\x30" + b"y" * 1500)
PY
  fi
}
seed_payloads "$out/unified_payload_fuzz/corpus"
seed "$out/upload_response_fuzz/corpus" \
  '{"checksum":"c1","config":"{\"blacklist\":[\"a\"],\"e\":10,\"f\":{\"*\":5,\"s\":2}}","config_owner_id":"u1"}' \
  '{"checksum":"c2","config":"","config_owner_id":"../x"}' \
  '{"checksum":"","config":"{}","client_debug_config":"{\"uid\":\"0\",\"debug_token\":\"\"}"}' \
  '{"checksum":"c3","config":"[1]","config_owner_id":null}' '[]'

for target in analytics_event_fuzz experiment_values_fuzz reliability_reader_fuzz unified_payload_fuzz upload_response_fuzz; do
  max_len=4096
  [ "$target" = reliability_reader_fuzz ] && max_len=16384  # room for a header and three pages
  binary="../build/tests/analytics/$target"
  [ "$target" = unified_payload_fuzz ] && binary="../build/tests/analytics/store/$target"
  [ "$target" = upload_response_fuzz ] && binary="../build/tests/analytics/store/$target"
  (cd "$out/$target" &&
    "$binary" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
      -timeout=10 -print_final_stats=1 corpus)
done
