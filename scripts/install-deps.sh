#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is already installed.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_take_operands "$@"
set -- "${kv_operands[@]}"
[ $# -eq 0 ] || kv_usage_error "takes no arguments"

packages=(
  build-essential cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost-regex-dev libcereal-dev libdouble-conversion-dev libgoogle-glog-dev
  rapidjson-dev libyajl-dev libflatbuffers-dev flatbuffers-compiler libwebp-dev
  libsqlite3-dev zlib1g-dev libpng-dev libjpeg-dev
  liblcms2-dev  # littlecms of platform/images: embedded colour profiles converted to sRGB when drawn
  libheif-dev libde265-0  # HEIF photos of platform/images: libheif (Debian 12 links its HEVC decoder, libde265, into it, and x265 for the tests' fixtures)
  libgif-dev libtiff-dev  # GIF and TIFF of platform/images
  libdeflate-dev  # platform/images/png_coding: a PNG's picture deflated whole (Sharewell's image entries)
  pngcheck  # tests of platform/images: the PNGs written are checked by an independent reader
  webp libvips-tools linux-perf  # dwebp and vipsthumbnail, the peers of bench/picture-writers.sh; perf stat, its CPU times
  libheif-examples python3-pil  # heif-enc and Debian's Pillow: the HEIF, GIF, TIFF and BMP fixtures and reference decodes of scripts/lib/format_images.py
  libjpeg-turbo-progs  # cjpeg: scripts/make-share-fixtures.py encodes the share tests' photos; djpeg: the JPEG tests' reference decodes
  python3-pil  # Debian's Pillow: scripts/make-profile-photos.py writes the CMYK photos of the budget scripts
  python3-numpy  # bench/make-photos.py: the benchmarks' photo-like pictures (1/f noise made by FFT)
  mate-backgrounds  # bench/picture-writers.sh: a photograph the project did not write (nature/Wood.jpg)
  libplist-dev libcurl4-openssl-dev libcairo2-dev libsodium-dev
  libpango1.0-dev fonts-dejavu-core  # text of platform/ui: Pango (HarfBuzz, fontconfig, FriBidi) over cairo, DejaVu Sans first
  fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji  # fallback fonts: other scripts, Chinese and Japanese, colour emoji
  fontconfig  # fc-cache: the system font cache is brought up to date below
  zstd libzstd-dev xxhash libxxhash-dev sqlite3 python3
  liblzma-dev  # XZ decompression of platform/formats (xz.cpp)
  clang libclang-rt-dev
  lld  # the linker of the builds that are not shipped (cmake/Project.cmake)
  llvm  # llvm-ar: the static libraries as thin archives (cmake/Project.cmake)
  locales  # locale sources: the conversion tests generate a comma-decimal locale with localedef
  libicu-dev  # locale services of platform/locale; regular expressions, composed characters and folding of platform/text
  libssl-dev  # MD5 and SHA-256 of platform/digest (EVP); OpenSSL's initialisation options of platform/urlsession
  unicode-data  # Emoji 15.0 emoji-data.txt: the build generates the emoji alternation from it; test oracles: GraphemeBreakTest.txt, BidiCharacterTest.txt
  unicode-cldr-core  # test oracle: CLDR plural rules for the plural-family tests
  openssl  # tests/tools/kvnet_test.py: the test CA and server certificate of its TLS server
  time  # scripts/lib/process_figures.py (peak memory of the budget and benchmark scripts); hostile-images.sh's JPEG fixture uses cjpeg as above
  strace  # bench/pushmend-startup.sh: system calls, threads started and files opened of one run; tests/tools/picture_refusals_test.py: the files Sharewell opens; tests/tools/kvsession_deviceid_test.py: the lock waits a command makes
  valgrind  # scripts/pushmend-hot-functions.sh: the functions a push runs (callgrind)
  lldb-14 file  # test oracles: crash-client minidumps must open in lldb and be recognised by file(1)
)

# One dpkg-query call for every package (one call each took some 20 s): a package it does not
# know, or knows but not as installed, is missing.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The system font cache, brought up to date (a no-op when it is): without it the first text drawn
# on a clean machine would scan every font (the CJK ones are large) and write a per-user cache.
$SUDO fc-cache
