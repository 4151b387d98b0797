#!/usr/bin/env bash
# Fuzzes one set of libFuzzer targets for a bounded time each, in the shared fuzz build.
#
#   scripts/fuzz.sh SET [SECONDS]     seconds per target; default: $FUZZ_SECONDS, else the set's own
#
# Sets (seconds by default in brackets, else 60):
#   analytics         five analytics readers: the event rebuilt from stored event JSON
#                     (analytics_event_fuzz), the settings dictionary-to-record rule over property
#                     lists and JSON (experiment_values_fuzz), the reliability page-file reader
#                     (reliability_reader_fuzz), the unified store's payload decoder
#                     (unified_payload_fuzz) and the upload-response handling with the sampling
#                     configuration it keeps (upload_response_fuzz)
#   composition       Sharewell's composition reader (LMRSharewellCache::readComposition over the
#                     keyed JSON decoder)
#   crash-config      the crash client's report-configuration parser: each input becomes a
#                     configuration file, as one left by an earlier run would be, and is parsed
#                     (tests/platform/crashclient/crash_config_fuzz.cpp). Lengths beyond the file,
#                     missing line feeds, NUL bytes and huge lengths must give no result, bounded
#                     memory and no crash
#   image-url-params  the two image-URL parameter parsers (the maximum size "mx…" and the size and
#                     quality "p…_q…")
#   json              brindle's JSON reader. The target also prints every accepted document, reads
#                     the text back and requires the very same value
#   keyed-archive     the Cairn archiving layer's decode (keyed-archive bytes → allow-listed
#                     property-list value)
#   language-pack     language-pack loading: each input is loaded as a pack (verified) and every id
#                     looked up with variation chains of each kind
#                     (tests/localisation/languagepacks/language_pack_fuzz.cpp). The seeds are the
#                     test packs, made by flatc -b from tests/localisation/languagepacks/packs/*.json
#   live-activity     the live-activity payload decoder (the activity document
#                     {"attributes","contentState"} over the keyed JSON decoder, and the tap URL)
#   markers           the marker parsers of outside input: the logging policy's section parsers
#                     ("sampling", "sampling_method", "metadata", "event_blocklist",
#                     "crash_resiliency", "pivots"; mrk_logging_policy_config_fuzz), then the readers
#                     of an earlier run's crash-resilient marker files (record file, ring-buffer
#                     file, critical file, and the three read as one previous run;
#                     resilient_files_fuzz)
#   media             the readers of shared media: the EXIF/TIFF reader, the image-source property
#                     reader (the headers of every image format), the image decoders with the
#                     colour profiles they read, each format's decoder on its own and through the
#                     driver (<format>_decode_fuzz for each row of the formats' table,
#                     platform/formats/image_signature.h: png_decode_fuzz, jpeg_decode_fuzz, ...),
#                     and the movie-header (moov/mvhd) reader
#   overrides         "mc_overrides.json": each input is parsed, applied to a fixed parameter list,
#                     persisted and read back (tests/rezadivuzizu/params/overrides_fuzz.cpp)
#   params-map        RezadiVuzizu parameter maps: each input becomes a v4 map with its names file,
#                     or a text map, read through a unit's request data
#                     (tests/rezadivuzizu/params/params_map_fuzz.cpp)
#   session-data      the session-data read (keyed-archive bytes → allow-listed QMSessionData)
#   tessel [600]      the node-store reader (tessel/serialize), with a 2 GB memory limit. Add an
#                     input it fails on to tests/tessel/serialize/crashers/ (replayed by the tests)
#                     and to its seed corpus
#   user-archives     the unarchiving of the user model and of the status and profile models from
#                     keyed-archive bytes
#   value-archives    the unarchiving of value objects (media and user classes) from keyed-archive
#                     bytes
#   value-objects     the value-object JSON constructor (the media class, 530 fields)
#   value-store       RezadiVuzizu value-store files: each input becomes a file that is
#                     memory-mapped, put through the envelope rule and FlatBuffers verification, and
#                     read at every kind of slot (tests/rezadivuzizu/storage/value_store_fuzz.cpp)
#   webp              Glancewell's WebP wrapper (KVWebPImage and kv_imageWithWebPData over libwebp's
#                     demuxer, with its limits on input size, sides, frame count and pixels).
#                     libwebp itself is not instrumented: the coverage is the wrapper's
#   zstd [120]        the Zstandard decoder (support/zstd), comparing its output with libzstd's on
#                     every input both accept (an output that differs counts as a crash). Add an
#                     input it fails on to tests/support/zstd/crashers/ (replayed by the tests)
#
# Builds the set's targets in the shared fuzz build (scripts/fuzz-common.sh: clang, -DKV_FUZZ=ON,
# in build-fuzz/build) and runs them one after the other from the checked-in seed corpus
# (tests/.../corpus/<target>/) and the corpus kept between runs in build-fuzz/<target>/corpus; at
# the end of each it prints the inputs per second. A finding stops the script with a non-zero
# status and leaves the input in build-fuzz/<target>/.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_take_operands "$@"
set -- "${kv_operands[@]}"
[ $# -ge 1 ] || kv_usage_error "a set of fuzz targets is needed"
[ $# -le 2 ] || kv_usage_error "too many arguments (SET and SECONDS at most)"
seconds=60
case "$1" in
  analytics)
    targets=(analytics_event_fuzz experiment_values_fuzz reliability_reader_fuzz unified_payload_fuzz upload_response_fuzz) ;;
  composition) targets=(composition_fuzz) ;;
  crash-config) targets=(crash_config_fuzz) ;;
  image-url-params) targets=(image_url_params_fuzz) ;;
  json) targets=(json_fuzz) ;;
  keyed-archive) targets=(keyed_archive_fuzz) ;;
  language-pack) targets=(language_pack_fuzz) ;;
  live-activity) targets=(payload_fuzz) ;;
  markers) targets=(mrk_logging_policy_config_fuzz resilient_files_fuzz) ;;
  media) # One decoder target a row of the formats' table, as tests/platform/images/CMakeLists.txt makes them.
         targets=(exif_tiff_fuzz image_properties_fuzz image_decode_fuzz
                  $(sed -n 's/^ *{ImageSignature::\([a-z]*\), ".*/\1_decode_fuzz/p' \
                      "$(dirname "$0")/../platform/formats/image_signature.h")
                  mvhd_fuzz) ;;
  overrides) targets=(overrides_fuzz) ;;
  params-map) targets=(params_map_fuzz) ;;
  session-data) targets=(session_data_fuzz) ;;
  tessel) targets=(tessel_reader_fuzz) seconds=600 ;;
  user-archives) targets=(user_archive_fuzz) ;;
  value-archives) targets=(value_archive_fuzz) ;;
  value-objects) targets=(media_value_fuzz) ;;
  value-store) targets=(value_store_fuzz) ;;
  webp) targets=(webp_fuzz) ;;
  zstd) targets=(zstd_stream_fuzz) seconds=120 ;;
  *) kv_usage_error "unknown set '$1'" ;;
esac
seconds="${2:-${FUZZ_SECONDS:-$seconds}}"
kv_require_count SECONDS "$seconds"
kv_read_jobs  # JOBS refused here, in this script's words
exec "$(dirname "$0")/fuzz-common.sh" "$seconds" "${targets[@]}"
