#!/usr/bin/env bash
# Checks that each guard bites: plants, one at a time, the fault a guard exists to catch in a
# scratch copy of the tree, rebuilds only what the guard's tests need and expects them to fail.
#
#   scripts/mutate-check.sh
#
# Faults (file; the tests that must fail):
#   sequences-consumed  Zstandard sequences need not be consumed exactly (zstd_decoder_tests)
#   prefetch-consumed   the same in the prefetching decoder
#   huffman-single      Huffman streams need not end exactly, single-symbol table
#   huffman-double      the same, double-symbol table
#   fsync-swallowed     TemporaryFile::keep ignores a failed fsync (platform_core_tests' file tests)
#   folder-sync-skipped a kept file's folder is never synced (the same)
#   rename-unsynced     the keychain renames its file into place before its bytes are synced (platform_keychain_tests)
#   isolate-rule        paragraph direction counts letters inside isolates (platform_text_tests)
#   cluster-cut         a range widened to composed characters ends mid-cluster (the same)
#   jpeg-scan-limit     kJPEGMaxScans no longer stops a JPEG (platform_images_tests)
#   decode-bound        a caller's bound over DecodedImage::kMaxPixels is taken as it is (the same)
#   direct-remove       a store (file_blob.cpp) calls std::filesystem::remove (the direct-file-call
#                       check on its library)
#   readfile-seconds    fs::readFile compares modification times in whole seconds (platform_core_tests'
#                       file tests)
#   readfile-tick       fs::readFile takes a file modified within the clock's tick as unchanged (the same)
#   profile-intent      an embedded colour profile is drawn with the perceptual intent whatever its
#                       header says (platform_images_tests' colour-profile tests)
#   option-word         isOptionWord takes a word of two dashes ("--x") for a value or an operand
#                       (platform_core_tests' tool-argument tests)
#
# A fault is one `mutate` line at the end: its name, its guard, the file and the code replaced. A
# guard is a named one (zstd, file-layer, keychain, text, images, direct-calls) or, for any test
# executable, test:TARGET[:GTEST_FILTER] (builds TARGET and runs it from its folder) or
# ctest:TARGET[,TARGET...]:REGEX (builds the targets and runs the ctest entries REGEX matches).
#
# The unmodified copy's guards pass first, so a failure is the fault's doing. One line per fault,
# "killed" or "SURVIVED"; exits 0 when every fault was killed, 1 when one survived, 2 when the
# tree cannot be built, a guard fails unmodified, a mutant does not build, or a fault's code is
# no longer found (the message names the file). JOBS sets the build's jobs (default: all cores).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_refuse_options "$@"
[ $# -eq 0 ] || kv_usage_error "takes no arguments"
kv_read_jobs
kv_python_direct
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Tracked and new (not ignored) files of the working tree, as they are now.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$scratch"

# The copy's own scripts/lib/build.sh configures its build/ (and points ccache at the copy).
build="$scratch/build"
source "$scratch/scripts/lib/build.sh"
kv_configure build Debug >"$scratch/configure.log" 2>&1 || {
  cat "$scratch/configure.log" >&2
  echo "mutate-check: cannot configure the scratch copy" >&2
  exit 2
}

# The targets each guard's tests need.
declare -A guard_targets=(
  [zstd]=zstd_decoder_tests
  [file-layer]=platform_core_tests
  [keychain]=platform_keychain_tests
  [text]=platform_text_tests
  [images]=platform_images_tests
  [direct-calls]=rezadivuzizu_storage
)

# gtest BINARY [FILTER]: a test executable of the scratch build, run from its own folder.
gtest() {
  (cd "$(dirname "$build/$1")" && "./$(basename "$1")" --gtest_brief=1 ${2:+--gtest_filter="$2"})
}

# The targets a guard needs.
targets_of() {
  local spec
  case $1 in
    test:*) spec=${1#test:}; echo "${spec%%:*}" ;;
    ctest:*) spec=${1#ctest:}; echo "${spec%%:*}" | tr ',' ' ' ;;
    *) echo "${guard_targets[$1]}" ;;
  esac
}

# Runs a guard's tests; their status.
run_tests() {
  local spec binary
  case $1 in
    test:*)
      spec=${1#test:}
      binary=$(cd "$build" && find tests -type f -name "${spec%%:*}" -perm -u+x | head -1)
      [ -n "$binary" ] || { echo "mutate-check: no test executable ${spec%%:*}"; return 2; }
      if [[ $spec == *:* ]]; then gtest "$binary" "${spec#*:}"; else gtest "$binary"; fi ;;
    ctest:*)
      spec=${1#ctest:}
      ctest --test-dir "$build" --output-on-failure -R "${spec#*:}" ;;
    zstd) gtest tests/support/zstd/zstd_decoder_tests ;;
    file-layer) gtest tests/platform/core/platform_core_tests 'FileSystem.*:FileFaultsTest.*' ;;
    keychain) gtest tests/platform/keychain/platform_keychain_tests ;;
    text) gtest tests/platform/text/platform_text_tests ;;
    images) gtest tests/platform/images/platform_images_tests 'DecodedImage.*' ;;
    direct-calls)
      python3 "$scratch/tests/layering/check_direct_file_calls.py" --objects "$build/target_objects.tsv" \
        --allow "$scratch/platform/core/direct_file_calls.txt" --root "$scratch" --targets rezadivuzizu_storage ;;
  esac
}

# Builds what a guard needs and runs its tests; their status (2 when the build fails).
run_guard() {
  # shellcheck disable=SC2046  # a guard's targets are words
  if ! kv_build "$build" -j "$jobs" --target $(targets_of "$1") >"$scratch/build.log" 2>&1; then
    tail -20 "$scratch/build.log" >&2
    return 2
  fi
  run_tests "$1" >"$scratch/test.log" 2>&1
}

# plant FILE OLD NEW [OLD NEW]...: replaces the one occurrence of each OLD (a literal, may span
# lines) in FILE; fails naming the file when an OLD is not found exactly once.
plant() {
  python3 - "$scratch/$1" "${@:2}" <<'EOF'
import sys
path, edits = sys.argv[1], sys.argv[2:]
text = open(path).read()
for old, new in zip(edits[::2], edits[1::2]):
    if text.count(old) != 1:
        sys.exit(f"mutate-check: expected the code to mutate exactly once in {path}, found {text.count(old)}:\n{old}")
    text = text.replace(old, new)
open(path, "w").write(text)
EOF
}

# The first failure a guard's log names: a failed test (of gtest, else of ctest), else the check's
# first line.
first_failure() {
  local failed
  failed=$(grep -m1 -o 'FAILED  \] [A-Za-z0-9_./]*' "$scratch/test.log" | cut -c11- || true)
  [ -n "$failed" ] || failed=$(grep -m1 -oP '^\s*\d+ - \K\S+(?= \(Failed\))' "$scratch/test.log" || true)
  if [ -n "$failed" ]; then echo "$failed fails"; else head -1 "$scratch/test.log" | cut -c1-160; fi
}

# The scratch build first makes every guard's targets at once, and each guard passes unmodified.
# shellcheck disable=SC2046,SC2086
if ! kv_build "$build" -j "$jobs" --target $(printf '%s ' "${guard_targets[@]}") >"$scratch/build.log" 2>&1; then
  tail -20 "$scratch/build.log" >&2
  echo "mutate-check: the unmodified tree does not build" >&2
  exit 2
fi
# check_unmodified GUARD: the guard passes on the unmodified copy (once per guard), else exit 2.
declare -A passed=()
check_unmodified() {
  [ -z "${passed[$1]:-}" ] || return 0
  if ! run_guard "$1"; then
    tail -30 "$scratch/test.log" >&2
    echo "mutate-check: the unmodified tree fails its $1 guard" >&2
    exit 2
  fi
  passed[$1]=1
}
for guard in zstd file-layer keychain text images direct-calls; do
  check_unmodified "$guard"
done
echo "unmodified: every guard passes"

survivors=0
# mutate NAME GUARD FILE OLD NEW [OLD NEW]...
mutate() {
  local name=$1 guard=$2 file=$3
  check_unmodified "$guard"
  cp "$scratch/$file" "$scratch/$file.orig"
  plant "$file" "${@:4}" || exit 2
  local status=0
  run_guard "$guard" || status=$?
  mv "$scratch/$file.orig" "$scratch/$file"
  case $status in
    0) echo "$name: SURVIVED (the $guard guard still passes with the fault planted)"
       survivors=$((survivors + 1)) ;;
    2) echo "mutate-check: $name: the mutant does not build" >&2; exit 2 ;;
    *) echo "$name: killed ($(first_failure))" ;;
  esac
}

mutate sequences-consumed zstd support/zstd/zstd_sequences.cpp \
  $'    if (!zstdBitStreamFinished(&s.reader)) return zstdErrorResult(zstdErrorCorruption);\n    storeRepeatOffsets(ctx, s);' \
  $'    storeRepeatOffsets(ctx, s);'
mutate prefetch-consumed zstd support/zstd/zstd_sequences.cpp \
  $'    if (!zstdBitStreamFinished(&s.reader)) return zstdErrorResult(zstdErrorCorruption);\n    storeRepeatOffsets(context, s);' \
  $'    storeRepeatOffsets(context, s);'
mutate huffman-single zstd support/zstd/zstd_huffman.cpp \
  $'decodeStreamSingle(s.op[i], s.oend[i], &s.readers[i], cells, log);\n  if (!allFinished(&s)) return kHuffmanFailure;' \
  $'decodeStreamSingle(s.op[i], s.oend[i], &s.readers[i], cells, log);'
mutate huffman-double zstd support/zstd/zstd_huffman.cpp \
  $'decodeStreamDouble(s.op[i], s.oend[i], &s.readers[i], cells, log);\n  if (!allFinished(&s)) return kHuffmanFailure;' \
  $'decodeStreamDouble(s.op[i], s.oend[i], &s.readers[i], cells, log);'
mutate fsync-swallowed file-layer platform/core/temporary_file.cpp \
  '  if ((durable || replacing) && ops.fsync(fd_) != 0) return failed(errno, "fsync");' \
  '  if (durable || replacing) (void)ops.fsync(fd_);'
mutate folder-sync-skipped file-layer platform/core/temporary_file.cpp \
  '    const int err = internal::syncFolder(ops, directoryFd_, directory_);' \
  '    const int err = 0;'
mutate rename-unsynced keychain platform/keychain/keychain_storage.cpp \
  '    if (!fs::writeFile(path, file, true, &error, 0600)) {' \
  '    if (!(fs::writeFile(path + ".unsynced", file, false, &error, 0600) && fileOps().renameat2(AT_FDCWD, (path + ".unsynced").c_str(), AT_FDCWD, path.c_str(), 0) == 0 && fs::writeFile(path, file, true, &error, 0600))) {'
mutate isolate-rule text platform/text/text.cpp \
  $'      case U_FIRST_STRONG_ISOLATE:\n        ++openIsolates;\n' \
  $'      case U_FIRST_STRONG_ISOLATE:\n'
mutate cluster-cut text platform/text/text.cpp \
  '  const size_t to = breaks.atOrAfter(end);' \
  '  const size_t to = end;'
mutate jpeg-scan-limit images platform/images/jpeg_coding.cpp \
  'if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kJPEGMaxScans) {' \
  'if (false && info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kJPEGMaxScans) {'
mutate decode-bound images platform/images/image.cpp \
  '  bounds.maxPixels = std::min(bounds.maxPixels, DecodedImage::kMaxPixels);' \
  ''
mutate direct-remove direct-calls rezadivuzizu/storage/file_blob.cpp \
  '  if (platform::fs::removeItem(path, &error)) return true;' \
  '  if (std::filesystem::remove(path)) return true;' \
  '#include <chrono>' \
  $'#include <chrono>\n#include <filesystem>'
mutate readfile-seconds file-layer platform/core/file_read.cpp \
  $'after.st_mtim.tv_sec != before.st_mtim.tv_sec ||\n         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;' \
  'after.st_mtim.tv_sec != before.st_mtim.tv_sec;'
mutate readfile-tick file-layer platform/core/file_read.cpp \
  '  return modified.tv_sec + 1 >= openedAt.tv_sec;' \
  '  return false && modified.tv_sec + 1 >= openedAt.tv_sec;'
mutate profile-intent test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '  uint32_t intent = profile.size() >= 68 ? bigEndian32(profile.data() + 64) : INTENT_PERCEPTUAL;' \
  '  uint32_t intent = INTENT_PERCEPTUAL;'
mutate option-word test:platform_core_tests:ToolArguments.* platform/core/command_line.h \
  "  if (word[1] == '-') return true;" \
  "  if (word[1] == '-') return false;"

if [ "$survivors" -ne 0 ]; then
  echo "mutate-check: $survivors planted fault(s) survived"
  exit 1
fi
echo "mutate-check: every planted fault makes its guard fail"
