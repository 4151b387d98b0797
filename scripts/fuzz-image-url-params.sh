#!/usr/bin/env bash
# Fuzzes the two image-URL parameter parsers (the maximum size "mx…" and the size and quality
# "p…_q…") with libFuzzer for a bounded time.
#
#   scripts/fuzz-image-url-params.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Builds build-fuzz/image-url-params/image_url_params_fuzz with clang
# (-fsanitize=fuzzer,address,undefined), seeds a corpus with accepted and refused texts, and runs
# until the time is up or a finding (exit status non-zero; the input is left in
# build-fuzz/image-url-params/ as crash-*). The corpus is kept between runs. Needs clang and
# libclang-rt-dev (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/image-url-params
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I. \
  platform/core/*.cpp liveactivity/dynamic_image_url.cpp tests/liveactivity/image_url_params_fuzz.cpp \
  $(pkg-config --cflags --libs libplist-2.0 zlib) -lpthread -o "$out/image_url_params_fuzz"

if [ -z "$(ls -A "$out/corpus")" ]; then
  i=0
  for seed in mx1080x1920 mx1.5e2x2 mx0x5 mx10xmx5 p1080x1920 s640x640_q75 q80 q75_p1x1 p1e-3x2E+2_q+7 \
              p1x1_s2x2 a_b_c q101 pinfxinf; do
    printf '%s' "$seed" > "$out/corpus/seed$i"
    i=$((i + 1))
  done
fi

"$out/image_url_params_fuzz" -max_total_time="$seconds" -max_len=64 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus"
