#!/usr/bin/env bash
# Fuzzes the readers of shared media with libFuzzer, each for a bounded time: the EXIF/TIFF
# reader, the image-source property reader (JPEG, PNG and WebP headers) and the movie-header
# (moov/mvhd) reader.
#
#   scripts/fuzz-media.sh [SECONDS]     seconds per target; default: $FUZZ_SECONDS, else 60
#
# Builds build-fuzz/media/{exif_tiff,image_properties,mvhd}_fuzz with clang
# (-fsanitize=fuzzer,address,undefined), seeds each corpus with fixtures made by
# scripts/make-share-fixtures.py, and runs each target until its time is up or a finding (exit
# status non-zero; the input is left in build-fuzz/media/ as crash-*). Corpora are kept between
# runs. Needs clang, libclang-rt-dev, libplist, libpng, libjpeg, libwebp and cjpeg
# (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-60}}"
out=build-fuzz/media
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -fno-sanitize=pointer-overflow -I.)

clang++ "${flags[@]}" platform/core/utf8.cpp platform/images/image_metadata.cpp tests/platform/images/exif_tiff_fuzz.cpp \
  -o "$out/exif_tiff_fuzz"
clang++ "${flags[@]}" platform/core/*.cpp platform/images/*.cpp tests/platform/images/image_properties_fuzz.cpp \
  $(pkg-config --cflags --libs libplist-2.0 libpng libjpeg libwebp zlib) -lpthread -o "$out/image_properties_fuzz"
clang++ "${flags[@]}" platform/media/media_time.cpp platform/media/movie_header.cpp tests/platform/media/mvhd_fuzz.cpp \
  -o "$out/mvhd_fuzz"

seed() {  # seed CORPUS: fixtures of every kind the reader meets
  local corpus="$1"
  mkdir -p "$corpus"
  [ -n "$(ls -A "$corpus")" ] && return 0
  scripts/make-share-fixtures.py jpeg "$corpus/photo.jpg" --size 64x48 --orientation 6 --model "Lumix DC-S5"
  scripts/make-share-fixtures.py jpeg "$corpus/plain.jpg" --size 16x16
  scripts/make-share-fixtures.py movie "$corpus/v0.mp4" --seconds 299.99
  scripts/make-share-fixtures.py movie "$corpus/v1.mp4" --seconds 300 --version 1 --timescale 90000
}

seed "$out/corpus-image_properties"
seed "$out/corpus-mvhd"
mkdir -p "$out/corpus-exif_tiff"
if [ -z "$(ls -A "$out/corpus-exif_tiff")" ]; then
  # The TIFF block of the photo fixture: everything after "Exif\0\0" in its APP1 segment.
  python3 - "$out/corpus-image_properties/photo.jpg" "$out/corpus-exif_tiff/photo.tiff" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.index(b"Exif\0\0")
length = struct.unpack(">H", data[at - 2:at])[0]
open(sys.argv[2], "wb").write(data[at + 6:at - 2 + length])
PY
fi

for target in exif_tiff image_properties mvhd; do
  echo "fuzz-media: $target for $seconds s"
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$out/" "$out/corpus-$target"
done
