#!/usr/bin/env bash
# Fuzzes the readers of shared media with libFuzzer, each for a bounded time: the EXIF/TIFF
# reader, the image-source property reader (JPEG, PNG and WebP headers) and the movie-header
# (moov/mvhd) reader.
#
#   scripts/fuzz-media.sh [SECONDS]     seconds per target; default: $FUZZ_SECONDS, else 60
#
# Builds the targets in the shared fuzz build (scripts/fuzz-common.sh: clang, -DKV_FUZZ=ON, in
# build-fuzz/build) and runs them one after the other from the checked-in seed corpus (tests/.../corpus/<target>/)
# and the corpus kept between runs in build-fuzz/<target>/corpus. A finding stops the script
# with a non-zero status and leaves the input in build-fuzz/<target>/.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_refuse_options "$@"
[ $# -le 1 ] || kv_usage_error "too many arguments (SECONDS at most)"
[ $# -eq 0 ] || kv_require_count SECONDS "$1"
exec "$(dirname "$0")/fuzz-common.sh" "${1:-${FUZZ_SECONDS:-60}}" exif_tiff_fuzz image_properties_fuzz mvhd_fuzz
