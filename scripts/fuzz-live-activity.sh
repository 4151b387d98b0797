#!/usr/bin/env bash
# Fuzzes the live-activity payload decoder (the activity document {"attributes","contentState"}
# over the keyed JSON decoder, and the tap URL) with libFuzzer for a bounded time.
#
#   scripts/fuzz-live-activity.sh [SECONDS]     default: $FUZZ_SECONDS, else 60
#
# Builds build-fuzz/live-activity/payload_fuzz with clang (-fsanitize=fuzzer,address,undefined),
# seeds a corpus with activities of every status and gradient, and runs until the time is up or a
# finding (exit status non-zero; the input is left in build-fuzz/live-activity/ as crash-*). The
# corpus is kept between runs. Needs clang, libclang-rt-dev and libplist (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/live-activity
mkdir -p "$out/corpus"

# RapidJSON (under the platform's JSON reader) offsets its stack's null buffer before the first
# allocation; the pointer-overflow check would stop every run there, in third-party code.
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -fno-sanitize=pointer-overflow -I. \
  platform/core/*.cpp platform/url/*.cpp platform/codable/*.cpp liveactivity/upload_status_attributes.cpp \
  liveactivity/tap_url.cpp platform/graphics/color_space.cpp \
  tests/liveactivity/payload_fuzz.cpp $(pkg-config --cflags --libs libplist-2.0 zlib) -lpthread \
  -o "$out/payload_fuzz"

if [ -z "$(ls -A "$out/corpus")" ]; then
  color='{"components":{"red":1,"green":0.5,"blue":0,"alpha":1,"darkRed":0.25,"darkGreen":0,"darkBlue":1,"darkAlpha":0.75},"colorSpaceString":"kCGColorSpaceDisplayP3"}'
  i=0
  for gradient in '{"corvane":{}}' '{"tamsin":{}}' "{\"mainColor\":{\"_0\":$color}}" '{}'; do
    for state in '{"status":{"uploading":{"progress":0.42}},"thumbnailURL":"file:\/\/\/tmp\/t.jpg","customText":"x"}' \
                 '{"status":{"completedWithMediaId":{"_0":"123_456&source=x#f"}}}' '{"status":{"completed":{},"later":1}}' \
                 '{"status":{"failed":null}}' '{"status":{"pausedOnBackground":{}},"thumbnailURL":null}'; do
      printf '{"attributes":{"postType":%d,"postId":"p","creationDate":786000000.5,"gradientStyle":%s,"backgroundStyle":%d,"backgroundOpacity":0.5},"contentState":%s}' \
        $((i % 6)) "$gradient" $((i % 4)) "$state" > "$out/corpus/seed$i"
      i=$((i + 1))
    done
  done
fi

"$out/payload_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/" "$out/corpus"
