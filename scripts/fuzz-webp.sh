#!/usr/bin/env bash
# Fuzzes Glancewell's WebP wrapper (KVWebPImage and kv_imageWithWebPData over libwebp's demuxer,
# with its limits on input size, sides, frame count and pixels) with libFuzzer for a bounded time.
#
#   scripts/fuzz-webp.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Builds build-fuzz/webp/webp_fuzz with clang (-fsanitize=fuzzer,address,undefined), seeds a
# corpus with the files of scripts/make-webp-fixtures.py (still, alpha, animated), and runs until
# the time is up or a finding (exit status non-zero; the input is left in build-fuzz/webp/ as
# crash-*). libwebp itself is opened at run time and not instrumented: the coverage is the
# wrapper's. The corpus is kept between runs. Needs clang, libclang-rt-dev, libwebp-dev and cairo
# (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/webp
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I. \
  platform/core/*.cpp platform/graphics/bitmap.cpp platform/images/codec_libraries.cpp \
  platform/images/webp_container.cpp liveactivity/webp_image.cpp tests/liveactivity/webp_fuzz.cpp \
  $(pkg-config --cflags --libs libplist-2.0 zlib cairo libwebp) -ldl -lpthread -o "$out/webp_fuzz"

if [ -z "$(ls -A "$out/corpus")" ]; then
  python3 scripts/make-webp-fixtures.py "$out/seeds" >/dev/null
  for seed in animated three-100ms still still-alpha; do cp "$out/seeds/$seed.webp" "$out/corpus/$seed"; done
fi

# Each input may decode up to the wrapper's pixel limit (256 MB), so the memory limit sits above it.
"$out/webp_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=3072 \
  -artifact_prefix="$out/" "$out/corpus"
