#!/usr/bin/env bash
# Checks that the Zstandard decoder's tests bite on its strictness checks: plants one fault at a
# time in a scratch copy of the tree, rebuilds the decoder's tests there and expects them to fail.
#
#   scripts/mutate-check.sh
#
# Faults planted (each alone):
#   sequences-consumed   the sequences bitstream need not be consumed exactly (zstd_sequences.cpp)
#   prefetch-consumed    the same in the decoder that prefetches distant matches
#   huffman-single       the four Huffman streams need not all end exactly, single-symbol table
#   huffman-double       the same for the double-symbol table (zstd_huffman.cpp)
#
# The unmodified copy is built and tested first, so a failure is the fault's doing. Prints one line
# per fault ("killed" when the suite failed, "SURVIVED" when it passed) and exits 0 only when every
# fault was killed; 2 when the tree cannot be copied, built or a fault's code is no longer found.
# JOBS sets the build's parallel jobs (default: the number of cores).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_refuse_options "$@"
[ $# -eq 0 ] || kv_usage_error "takes no arguments"
kv_read_jobs
cd "$(dirname "$0")/.."
root=$(pwd)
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

# Builds and runs the decoder's tests; returns the suite's status (2 when the build fails).
run_suite() {
  if ! cmake --build "$build" -j "$jobs" --target zstd_decoder_tests >"$scratch/build.log" 2>&1; then
    tail -20 "$scratch/build.log" >&2
    return 2
  fi
  (cd "$build/tests/support/zstd" && ./zstd_decoder_tests --gtest_brief=1) >"$scratch/test.log" 2>&1
}

# plant NAME FILE OLD NEW: replaces the one occurrence of OLD (a literal, may span lines) in FILE.
plant() {
  python3 - "$scratch/$2" "$3" "$4" <<'EOF'
import sys
path, old, new = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(path).read()
if text.count(old) != 1:
    sys.exit(f"expected the code to mutate exactly once in {path}, found {text.count(old)}")
open(path, "w").write(text.replace(old, new))
EOF
}

if ! run_suite; then
  cat "$scratch/test.log" >&2
  echo "mutate-check: the unmodified tree does not build or pass its decoder tests" >&2
  exit 2
fi
echo "unmodified: decoder tests pass"

survivors=0
mutate() {
  local name=$1 file=$2 old=$3 new=$4
  cp "$scratch/$file" "$scratch/$file.orig"
  plant "$name" "$file" "$old" "$new" || exit 2
  local status=0
  run_suite || status=$?
  mv "$scratch/$file.orig" "$scratch/$file"
  case $status in
    0) echo "$name: SURVIVED (the decoder tests still pass with the fault planted)"
       survivors=$((survivors + 1)) ;;
    2) echo "mutate-check: $name: the mutant does not build" >&2; exit 2 ;;
    *) echo "$name: killed ($(grep -m1 -o 'FAILED  \] [A-Za-z0-9_.]*' "$scratch/test.log" | cut -c11-) fails)" ;;
  esac
}

mutate sequences-consumed support/zstd/zstd_sequences.cpp \
  $'    if (!zstdBitStreamFinished(&s.reader)) return zstdErrorResult(zstdErrorCorruption);\n    storeRepeatOffsets(ctx, s);' \
  $'    storeRepeatOffsets(ctx, s);'
mutate prefetch-consumed support/zstd/zstd_sequences.cpp \
  $'    if (!zstdBitStreamFinished(&s.reader)) return zstdErrorResult(zstdErrorCorruption);\n    storeRepeatOffsets(context, s);' \
  $'    storeRepeatOffsets(context, s);'
mutate huffman-single support/zstd/zstd_huffman.cpp \
  $'decodeStreamSingle(s.op[i], s.oend[i], &s.readers[i], cells, log);\n  if (!allFinished(&s)) return kHuffmanFailure;' \
  $'decodeStreamSingle(s.op[i], s.oend[i], &s.readers[i], cells, log);'
mutate huffman-double support/zstd/zstd_huffman.cpp \
  $'decodeStreamDouble(s.op[i], s.oend[i], &s.readers[i], cells, log);\n  if (!allFinished(&s)) return kHuffmanFailure;' \
  $'decodeStreamDouble(s.op[i], s.oend[i], &s.readers[i], cells, log);'

if [ "$survivors" -ne 0 ]; then
  echo "mutate-check: $survivors planted fault(s) survived"
  exit 1
fi
echo "mutate-check: every planted fault makes the suite fail"
