#!/usr/bin/env bash
# Checks that each guard bites: plants the fault a guard exists to catch in a scratch copy of the
# tree, rebuilds only what the guard's tests need (the planted file compiled on its own) and expects
# them to fail (they stop at the first that fails). The faults run side by side, one at a time in
# each slot: a scratch copy with a build folder of its own (as many slots as cores, one build job
# each; the first slot builds every guard's
# targets with a build's jobs before the others start, and all share the compiler cache); a slot puts
# each file back before its next fault. Slot 1 takes the faults whose guard's targets few faults
# share, the others those of many faults, first those whose targets they have built already.
#
#   scripts/mutate-check.sh [--guards-passed] [--faults NAME[,NAME...]]
#
#   --guards-passed   the guards' tests have just passed on this very tree, built as its Debug build
#                     is (scripts/test.sh runs every one of them in its tests stage before this):
#                     no guard is run unmodified first
#   --faults NAMES    only these faults (named as in the list below, commas between) and their
#                     guards
#
# Faults (file; the tests that must fail):
#   sequences-consumed  Zstandard sequences need not be consumed exactly (zstd_decoder_tests)
#   prefetch-consumed   the same in the prefetching decoder
#   huffman-single      Huffman streams need not end exactly, single-symbol table
#   huffman-double      the same, double-symbol table
#   fsync-swallowed     TemporaryFile::keep ignores a failed fsync (platform_files_tests' file tests)
#   folder-sync-skipped a kept file's folder is never synced (the same)
#   rename-unsynced     the keychain renames its file into place before its bytes are synced (platform_keychain_tests)
#   isolate-rule        paragraph direction counts letters inside isolates (platform_text_tests)
#   cluster-cut         a range widened to composed characters ends mid-cluster (the same)
#   jpeg-scan-limit     kJPEGMaxScans no longer stops a JPEG (platform_images_tests)
#   decode-bound        a caller's bound over DecodedImage::kMaxPixels is taken as it is (the same)
#   direct-remove       a store (file_blob.cpp) calls std::filesystem::remove (the direct-file-call
#                       check on its library)
#   readfile-seconds    fs::readFile compares modification times in whole seconds (platform_files_tests'
#                       file tests)
#   readfile-tick       fs::readFile takes a file modified within the clock's tick as unchanged (the same)
#   profile-intent      an embedded colour profile is drawn with the perceptual intent whatever its
#                       header says (platform_images_tests' colour-profile tests)
#   profile-unread      every tag of a colour profile is counted, not only those its conversion reads
#                       (platform_images_tests' colour-profile tests: the press profile)
#   profile-offset      every tag counted, and an entry taken for a tag counted when only its offset
#                       is the same (the same: the entry at D2B0's offset)
#   profile-black-point the tags read for a perceptual drawing's black point are not counted (the same)
#   profile-matrix      a profile's matrix element weighs nothing (the same)
#   profile-curve       a 'curv' or 'para' curve (a LUT's or a matrix profile's) weighs nothing
#   profile-curve-set   a curve of a float curve set weighs nothing
#   profile-lut         an 'mft1' or 'mft2' table's stages weigh nothing
#   profile-ab-grid     the grid of an 'mAB ' table weighs nothing
#   profile-float-grid  a float grid element weighs nothing
#   profile-grid-inputs a grid weighs the same whatever its inputs
#   profile-samples     a sampled segment's samples are not counted as table entries
#   profile-relative    a profile naming the relative colorimetric intent has its perceptual tables
#                       counted, not its D2B1 or A2B1 (the same, its header's-intent test)
#   realloc-uncapped    memory littlecms grows by realloc is not counted against the cap (the same,
#                       its grown-in-place test)
#   saturation-intent   a profile whose header names the saturation intent is drawn with its
#                       perceptual table (the same, its drawing-intent test)
#   transform-locked    a colour transform is built holding the cache's lock (the same, its slow-build test)
#   transform-twice     a thread meeting a profile whose transform is under way builds it again (the same)
#   transform-uncapped  littlecms's allocations pass the transform's memory cap (the same, its memory-cap test)
#   option-word         isOptionWord takes a word of two dashes ("--x") for a value or an operand
#                       (platform_cli_tests' tool-argument tests)
#   end-unwaited        a second caller of the end for lack of resources does not wait for the
#                       first's hand-over (platform_process_tests' LackOfResources tests)
#   end-allocates       the end makes its state with new when first entered
#                       (platform_process_memory_refused_tests)
#   refusal-clock       the pool's time since a refused thread start never restarts while a thread
#                       is free (platform_dispatch_tests' ThreadPool test of a refusal long past)
#   hand-over-late      Pushmend names its hand-over only after its start-up has started threads
#                       (the end-to-end test without threads)
#   unnamed-unsynced    a new unnamed file is linked under its name before its fsync (platform_files_tests'
#                       file tests)
#   pieces-unchecked    fs::readInputInPieces does not check that the file stayed unchanged (the same)
#   errno-late          a failed file call's errno is read after its message is built
#                       (platform_process_memory_refused_tests)
#   pool-thread-tls     a pool thread arms a thread_local exit guard at its start
#                       (platform_dispatch_thread_start_tests)
#   overrides-stale     an override change is merged into the process's load-time overrides, not into
#                       those stored under the suite's lock (the tools' concurrent-writers tests of
#                       a long-lived rvz)
#   keychain-lock-taken the keychain goes on when another process held its lock past the wait
#                       (platform_keychain_tests' held-lock test)
#   defaults-lock-taken user defaults write when another process held the suite's lock past the
#                       wait (platform_app_tests' held-lock test of user defaults)
#   lock-wait-blocking  the lock wait blocks until the holder lets go (platform_files_tests' LockWait)
#   lock-wait-endless   the lock wait ignores its deadline and retries until the lock is had, pausing
#                       between tries as before it (the same)
#   thumbnail-pixels    an interlaced thumbnail PNG of exactly kQMThumbnailMaxDecodedPixels is left out
#                       (glancewell_images)
#   frames-leftovers    webp-info --frames-dir leaves what killed runs left (glancewell_killed_runs)
#   fifo-refused        fs::readInputInPieces refuses a FIFO (unzst's tests)
#   late-entry-kept     a share's text that ends after its time ran out is kept though its item
#                       was named left out (share_tests' flow tests)
#   auth-copy-decided   an auth header's change found already made in the process's copy is not
#                       written (networking_tests' auth-header tests: two stores over one item)
#   tarnel-flag-copied  the debug-session file's flag a write does not change is the process's, not
#                       the file's (session_tests' Tarnel tests: two instances over one file)
#   scaler-rows-dropped the row scaler's boxes are each one row high, the other rows of a box
#                       dropped (platform_images_tests' references tests: a scaled decode against
#                       Pillow's pixels)
#   heif-size-unchecked a HEIF picture coded at another size than its 'ispe' gives is taken at the
#                       size given (platform_images_tests' test of a HEIF's size from its stream)
#   heif-tile-size-unchecked a HEIF grid's tile whose 'ispe' is neither its first tile's size nor
#                       that turned a quarter is taken (platform_images_tests' test of a quarter-turned
#                       'ispe' in every layout)
#   tiff-copy-uncounted libtiff's copy of a TIFF's profile is left out of the decode's account
#                       (platform_images_tests' test of profiles that do not fit)
#   turn-uncounted      the driver's turn of a picture whose sides swap is left out of the decode's
#                       account (platform_images_tests' format-table test at the tightest bound)
#   webp-alpha-plane    a lossy WebP's alpha is reckoned at its plane alone, not the ARGB it is decoded
#                       from (platform_images_heif_memory_tests' decode-memory table)
#   bmp-row-short       a BMP's rows are taken as present when all but the last are, and a row read
#                       short is shown as the row before it (platform_images_tests' references
#                       tests: a BMP a byte short)
#   tiff-alpha-twice    a TIFF's associated alpha is multiplied into its colours again instead of
#                       divided out (platform_images_tests' references tests: Pillow's picture of
#                       an associated-alpha TIFF)
#   gif-frame-unbounded a GIF's frame of more than four times its screen's pixels is decoded
#                       (platform_images_tests' test of a frame over four screens)
#   read-before-lock    fs::changeFile reads the file before it takes the file's lock
#                       (platform_files_tests' LockedChange tests: a second process holds the lock)
#   region-first        kvlocale takes the first of a repeated --region (the repeated-values sweep of
#                       kvlocale)
#   context-first       kvsession's access commands take the first of a repeated --context (the
#                       repeated-values sweep of kvsession: the events' "location")
#   coffer-read-early   a keychain item's update reads the item before it takes the item's update
#                       lock (session_keychain_tests' KeyCoffer test of an update waiting for it)
#   trns-opaque         a PNG with a transparent colour (tRNS) and no alpha channel is taken as
#                       opaque, so it is written as PNG without its alpha (platform_images_tests'
#                       references test of a palette PNG with tRNS written row by row)
#   short-read-whole    SourceReader takes a short read of a file for a whole one (platform_images_tests'
#                       test of a file cut short between reads)
#   threads-uncapped    the decode-thread cap dropped: DecodeBounds::kMostDecodeThreads lets a decode
#                       have as many worker threads as it asks (platform_images_tests' test of a
#                       HEIC asked for 64 threads)
#   flattening-skipped  Sharewell's JPEG step is given the picture straight, not premultiplied
#                       (share_tests' test of transparency flattened onto black)
#   png-paeth-tie       the PNG writer's Paeth filter breaks a tie between the row above and the
#                       corner the other way from its readers (platform_images_tests' PNG writing
#                       tests: the PNGs read back by libpng)
#   png-whole-spare     the PNG writer deflates whole with a byte less to spare than that needs (the
#                       same: an encoder pushed rows with just less than the need)
#   png-kept-level      a picture kept (PNGEffort::Small: a share's stored entry) is deflated at the
#                       level of one sent on once (the same: a kept photo's PNG against a sent one's)
#   jpeg-profile-held   a JPEG's profile written as its rows are is held whole, in the decode's room
#                       (the same: a profile larger than that room, written into the PNG)
#   jpeg-feed-widened   libjpeg is fed 1,024 bytes at a time, so libjpeg-turbo decodes a grey picture's
#                       bad Huffman code on its fast path, as zero without a word (platform_images_tests'
#                       JPEG reading tests: a grey picture's bad code at 16 places)
#   attachment-kept-level Pushmend's attachment is deflated at a kept picture's level, not for time
#                       (notificationservice_product_tests: the FLEVEL of its PNG's zlib header)
#
# A fault is one `mutate` line at the end: its name, its guard, the file and the code replaced. A
# guard is a named one (zstd, file-layer, keychain, text, images, direct-calls) or, for any test
# executable, test:TARGET[:GTEST_FILTER] (builds TARGET and runs it from its folder) or
# ctest:TARGET[,TARGET...]:REGEX (builds the targets and runs the ctest entries REGEX matches).
#
# Every guard passes on an unmodified copy first (unless --guards-passed), so a failure is the
# fault's doing. One line per fault, in the order of the lines, "killed" or "SURVIVED", then the
# ten pieces of work (a guard unmodified, a fault) that took the most CPU time and the CPU time of
# all pieces and of the slots' set-up (each slot's copy, configure and first build); exits 0 when
# every fault was killed, 1 when one survived, 2 when the tree cannot be built, a guard fails
# unmodified, a mutant does not build, or a fault's code is no longer found (the message names the
# file). JOBS sets the slots (default: all cores) and the first slot's build jobs
# (default: three quarters of the cores, rounded up).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_check_options "--guards-passed --faults=text" "$@"
guards_passed=false
! kv_option --guards-passed || guards_passed=true
# faults_named LIST: every name of a --faults value is a fault's (each value given is checked,
# wherever it stands; the last is taken).
faults_named() {
  local name names
  IFS=, read -r -a names <<<"$1"
  [ ${#names[@]} -gt 0 ] || kv_usage_error "--faults names no fault"
  for name in "${names[@]}"; do
    [[ "$name" =~ ^[a-z0-9-]+$ ]] && grep -q "^mutate $name " "$0" ||
      kv_usage_error "no fault named '$name' (see the list in --help)"
  done
}
for ((at = 0; at < ${#kv_options[@]}; at++)); do
  case ${kv_options[at]} in
    --faults) faults_named "${kv_options[at + 1]}" ;;
    --faults=*) faults_named "${kv_options[at]#--faults=}" ;;
  esac
done
chosen=""
! kv_option --faults || chosen=",$kv_value,"
kv_read_jobs
kv_python_direct
cd "$(dirname "$0")/.."
# Slots side by side, each a scratch copy of the tree with a build folder of its own, sharing the
# compiler cache: one a build job. A rebuild for one fault is mostly one compile and a link, and
# many guards' tests spend their time waiting (for a lock's deadline, a slow build they stage), so
# a slot a job keeps the cores busy: 47 faults on 8 jobs took 126 s of wall time for 500 CPU-s
# (machine speed 12.6), against 187 s for 457 with half as many slots of two jobs each.
slots=$jobs
scratch=$(mktemp -d)
workers=()
stop_workers() {
  local pid
  for pid in "${workers[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop_workers EXIT

# Tracked and new (not ignored) files of the working tree, as they are now: what each slot copies.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf "$scratch/tree.tar"

# The targets each guard's tests need.
declare -A guard_targets=(
  [zstd]=zstd_decoder_tests
  [file-layer]=platform_files_tests
  [keychain]=platform_keychain_tests
  [text]=platform_text_tests
  [images]=platform_images_tests
  [direct-calls]=rezadivuzizu_storage
)

# A worker's slot: its copy of the tree ($root) and that copy's build folder ($build).
root="" build=""

# gtest BINARY [FILTER]: a test executable of the slot's build, run from its own folder. It stops
# at the first test that fails: one failure kills the fault, and the tests after it would only cost
# time (a guard unmodified still runs every test). A fault named in stops_at_first_check stops at
# its first failed check, where its guard's test goes over many cases, each a costly run, after the
# first fails (googletest records the failure and prints it, then throws an exception it lets no
# test catch: the process ends by abort, so only for tests that leave no file behind).
at_first_check=""
declare -A stops_at_first_check=([webp-alpha-plane]=1)
gtest() {
  (ulimit -c 0 && cd "$(dirname "$build/$1")" &&
    "./$(basename "$1")" --gtest_fail_fast ${at_first_check:+--gtest_throw_on_failure} ${2:+--gtest_filter="$2"})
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
      ctest --test-dir "$build" --output-on-failure --stop-on-failure -R "${spec#*:}" ;;
    zstd) gtest tests/support/zstd/zstd_decoder_tests ;;
    file-layer) gtest tests/platform/files/platform_files_tests 'FileSystem.*:FileFaultsTest.*' ;;
    keychain) gtest tests/platform/keychain/platform_keychain_tests ;;
    text) gtest tests/platform/text/platform_text_tests ;;
    images) gtest tests/platform/images/platform_images_tests 'DecodedImage.*' ;;
    direct-calls)
      python3 "$root/tests/layering/check_direct_file_calls.py" --objects "$build/target_objects.tsv" \
        --allow "$root/platform/files/direct_file_calls.txt" --root "$root" --targets rezadivuzizu_storage ;;
  esac
}

# Builds what a guard needs and runs its tests; their status (2 when the build fails, its log's
# end on standard error).
run_guard() {
  rm -f "$root/test.log"
  # shellcheck disable=SC2046  # a guard's targets are words
  if ! kv_build "$build" -j 1 --target $(targets_of "$1") >"$root/build.log" 2>&1; then
    tail -20 "$root/build.log" >&2
    return 2
  fi
  run_tests "$1" >"$root/test.log" 2>&1
}

# plant FILE OLD NEW [OLD NEW]...: replaces the one occurrence of each OLD (a literal, may span
# lines) in FILE; fails naming the file when an OLD is not found exactly once.
plant() {
  python3 - "$root/$1" "${@:2}" <<'EOF'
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

# The first failure a guard's log names: the test googletest was running at its first failed check
# and that check's place (also when the process ended at that check, gtest above), else the test
# googletest names failed (one that threw, say), else ctest's, else the check's first line.
first_failure() {
  local failed place
  place=$(grep -m1 -oP '[^/ ]+:\d+(?=: Failure$)' "$root/test.log" || true)
  if [ -n "$place" ]; then
    failed="$(sed -n "1,/: Failure$/s/^\[ RUN      \] //p" "$root/test.log" | tail -1) ($place)"
  else
    failed=$(grep -m1 -o 'FAILED  \] [A-Za-z0-9_./]*' "$root/test.log" | cut -c11- || true)
    [ -n "$failed" ] || failed=$(grep -m1 -oP '^\s*\d+ - \K\S+(?= \(Failed\))' "$root/test.log" || true)
  fi
  if [ -n "$failed" ]; then echo "$failed fails"; else head -1 "$root/test.log" | cut -c1-160; fi
}

# unmodified GUARD: the guard passes on the slot's unmodified copy; else its log's end and why on
# standard error, status 2.
unmodified() {
  local status=0
  at_first_check=""
  run_guard "$1" || status=$?
  [ "$status" -ne 0 ] || return 0
  if [ -s "$root/test.log" ]; then tail -30 "$root/test.log" >&2; fi
  if [ "$status" -eq 2 ] && ! [ -s "$root/test.log" ]; then
    echo "mutate-check: the unmodified tree does not build the $1 guard's targets" >&2
  else
    echo "mutate-check: the unmodified tree fails its $1 guard" >&2
  fi
  return 2
}

# fault NAME GUARD FILE OLD NEW [OLD NEW]...: plants the fault in the slot's copy, runs the guard
# and puts the file back; prints its line: status 0 killed, 1 survived, 2 the mutant does not build
# or its code is not found (why on standard error).
fault() {
  local name=$1 guard=$2 file=$3 status=0
  at_first_check=${stops_at_first_check[$name]:-}
  cp "$root/$file" "$root/$file.orig"
  if plant "$file" "${@:4}"; then
    run_guard "$guard" || status=$?
  else
    status=3
  fi
  mv "$root/$file.orig" "$root/$file"
  # The copy's time is older than the mutant's objects: without a newer one the build would keep
  # them, and a later guard of the same targets in this slot would run the mutant.
  touch "$root/$file"
  case $status in
    0) echo "$name: SURVIVED (the $guard guard still passes with the fault planted)"; return 1 ;;
    2) echo "mutate-check: $name: the mutant does not build" >&2; return 2 ;;
    3) return 2 ;;
    *) echo "$name: killed ($(first_failure))" ;;
  esac
}

# The work, in order: each guard unmodified (the named ones first, then the others as the faults
# first name them), then each fault, one a `mutate` line, kept as its words quoted.
guards=(zstd file-layer keychain text images direct-calls)
[ -z "$chosen" ] || guards=()
faults=()
# mutate NAME GUARD FILE OLD NEW [OLD NEW]...: with --faults, only the faults named there.
mutate() {
  local known=""
  [ -z "$chosen" ] || [[ "$chosen" == *",$1,"* ]] || return 0
  for known in "${guards[@]}"; do [ "$known" != "$2" ] || break; done
  [ "$known" = "$2" ] || guards+=("$2")
  faults+=("$(printf '%q ' "$@")")
}

# The user plus system time of the worker's finished children, in clock ticks: a piece of work's
# CPU time is the difference around it (its builds and tests are children the worker waited for).
child_ticks() {
  local stat
  read -r stat </proc/$worker_pid/stat
  stat=${stat##*) }
  read -r -a stat <<<"$stat"
  echo $((stat[13] + stat[14]))
}

# setup_failed MESSAGE: tells the slots and the script that a slot could not be set up.
setup_failed() {
  echo "mutate-check: $1" >&2
  touch "$scratch/setup-failed"
}

# worker SLOT: makes the slot's copy and build folder, then takes the next piece of work until
# none is left; each piece's output goes to results/N.out and .err, its status to results/N.
worker() {
  root="$scratch/slot-$1"
  build="$root/build"
  worker_pid=$BASHPID
  mkdir "$root"
  tar -xf "$scratch/tree.tar" -C "$root" || { setup_failed "cannot copy the tree"; return; }
  # The copy's own scripts/lib/build.sh configures its build/ (and points ccache at the copy).
  source "$root/scripts/lib/build.sh"
  # Every build compiles the files faults are planted in on their own (KV_UNITY_APART,
  # cmake/Project.cmake, reads them from the `mutate` lines below), so a fault's rebuild compiles
  # that one file, and the slot finds every other object the gcc build made in the compiler cache.
  if ! kv_configure_folder build Debug >"$root/configure.log" 2>&1; then
    cat "$root/configure.log" >&2
    setup_failed "cannot configure the scratch copy"
    return
  fi
  # The first slot builds every guard's targets at once, with all the jobs, before any slot takes
  # work: the others then find each object in the compiler cache instead of compiling it again.
  if [ "$1" -eq 1 ]; then
    local guard targets=()
    for guard in "${guards[@]}"; do
      # shellcheck disable=SC2207  # a guard's targets are words
      targets+=($(targets_of "$guard"))
    done
    if ! kv_build "$build" -j "$build_jobs" --target "${targets[@]}" >"$root/build.log" 2>&1; then
      tail -20 "$root/build.log" >&2
      setup_failed "the unmodified tree does not build"
      return
    fi
    touch "$scratch/built"
  fi
  until [ -e "$scratch/built" ]; do
    [ ! -e "$scratch/setup-failed" ] || return 0
    sleep 0.2
  done
  echo "$(child_ticks)" >"$scratch/setup-$1.ticks"
  local lock next status ticks n target pick
  # Which piece a free slot takes: slot 1, which has built every guard's targets, the first piece
  # left whose targets few pieces need; any other slot the first piece left that many pieces' targets
  # share, one whose targets it has built already before any other. Else the first piece left.
  local -A built=()
  exec {lock}>>"$scratch/queue.lock"
  while :; do
    flock "$lock"
    next="" pick=""
    for ((n = first; n < work; n++)); do
      [ ! -e "$scratch/claimed/$n" ] || continue
      [ -n "$next" ] || next=$n
      if [ "$1" -eq 1 ]; then
        [ -z "${rare[$n]}" ] || { pick=$n; break; }
      elif [ -z "${rare[$n]}" ]; then
        [ -n "$pick" ] || pick=$n
        for target in ${piece_targets[$n]}; do [ -n "${built[$target]:-}" ] || continue 2; done
        pick=$n
        break
      fi
    done
    [ -z "$pick" ] || next=$pick
    [ -z "$next" ] || touch "$scratch/claimed/$next"
    flock -u "$lock"
    [ -n "$next" ] || return 0
    for target in ${piece_targets[$next]}; do built[$target]=1; done
    status=0
    ticks=$(child_ticks)
    if [ "$next" -lt "${#guards[@]}" ]; then
      unmodified "${guards[$next]}" >"$scratch/results/$next.out" 2>"$scratch/results/$next.err" || status=$?
    else
      local -a fault_words
      eval "fault_words=(${faults[$((next - ${#guards[@]}))]})"
      fault "${fault_words[@]}" >"$scratch/results/$next.out" 2>"$scratch/results/$next.err" || status=$?
    fi
    echo "$(($(child_ticks) - ticks))" >"$scratch/results/$next.ticks"
    echo "$status" >"$scratch/results/$next.tmp"
    mv "$scratch/results/$next.tmp" "$scratch/results/$next"
  done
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
mutate fsync-swallowed file-layer platform/files/temporary_file.cpp \
  '  if ((durable || replacing) && ops.fsync(fd_) != 0) return failed(errno, "fsync");' \
  '  if (durable || replacing) (void)ops.fsync(fd_);'
mutate folder-sync-skipped file-layer platform/files/temporary_file.cpp \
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
  '  if (decompress->input_scan_number > kJPEGMaxScans) stopDecoding(info, Stop::scans);' \
  '  if (false && decompress->input_scan_number > kJPEGMaxScans) stopDecoding(info, Stop::scans);'
mutate decode-bound images platform/images/image.cpp \
  '  bounds.maxPixels = std::min(bounds.maxPixels, DecodedImage::kMaxPixels);' \
  ''
mutate direct-remove direct-calls rezadivuzizu/storage/file_blob.cpp \
  '  if (platform::fs::removeItem(path, &error)) return true;' \
  '  if (std::filesystem::remove(path)) return true;' \
  '#include <chrono>' \
  $'#include <chrono>\n#include <filesystem>'
mutate readfile-seconds file-layer platform/files/file_read.cpp \
  $'after.st_mtim.tv_sec != before.st_mtim.tv_sec ||\n         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;' \
  'after.st_mtim.tv_sec != before.st_mtim.tv_sec;'
mutate readfile-tick file-layer platform/files/file_read.cpp \
  '  return modified.tv_sec + 1 >= openedAt.tv_sec;' \
  '  return false && modified.tv_sec + 1 >= openedAt.tv_sec;'
mutate profile-intent test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '  uint32_t intent = size >= 68 ? bigEndian32(bytes + 64) : INTENT_PERCEPTUAL;' \
  '  uint32_t intent = INTENT_PERCEPTUAL;'
mutate saturation-intent test:platform_images_tests:ColorProfile.* \
  platform/images/color_profile.cpp \
  '  if (intent == INTENT_ABSOLUTE_COLORIMETRIC) intent = INTENT_RELATIVE_COLORIMETRIC;' \
  $'  if (intent == INTENT_ABSOLUTE_COLORIMETRIC) intent = INTENT_RELATIVE_COLORIMETRIC;\n  if (intent == INTENT_SATURATION) intent = INTENT_PERCEPTUAL;'
mutate transform-locked test:platform_images_tests:ColorProfile.* \
  platform/images/color_profile.cpp \
  $'    lock.unlock();\n    try {' '    try {' $'    } catch (...) {\n      lock.lock();' '    } catch (...) {' \
  $'    lock.lock();\n    if (made.keptTooMuch != 0) remember(' '    if (made.keptTooMuch != 0) remember('
mutate transform-twice test:platform_images_tests:ColorProfile.* \
  platform/images/color_profile.cpp \
  '      if (underWay == building_.end()) break;' \
  '      if (underWay == building_.end() || true) break;'
mutate transform-uncapped test:platform_images_tests:ColorProfile.* \
  platform/images/color_profile.cpp \
  '      if (bytes > cap - now) {' \
  '      if (false) {'
mutate option-word test:platform_cli_tests:ToolArguments.* platform/cli/command_line.h \
  "  if (word[1] == '-') return true;" \
  "  if (word[1] == '-') return false;"
mutate end-unwaited test:platform_process_tests:LackOfResources.* platform/process/resource_exhaustion.cpp \
  '  } else if (!tRunningHandOver) {' \
  '  } else if (false) {'
mutate end-allocates test:platform_process_memory_refused_tests platform/process/resource_exhaustion.cpp \
  '  HandOverRun& run = *gRun;' \
  $'  static auto* made = new HandOverRun();\n  HandOverRun& run = *made;'
mutate refusal-clock test:platform_dispatch_tests:ThreadPool.ARefusalLongPast* platform/dispatch/queue.cpp \
  '    refusedSince_ = 0;  // a thread is free again: a refusal before counts no more' '' \
  '    if (!noneFree || mainTakes) refusedSince_ = 0;' ''
mutate hand-over-late 'ctest:pushmend,pushmend_thread_limit:^pushmend_delivers_without_threads$' programs/pushmend/main.cpp \
  $'  platform::setLackOfResourcesHandOver(\n      [state, request, handler] { handOverForLackOfResources(*state, request, handler); });\n' '' \
  $'    state->service = service;\n  }\n' \
  $'    state->service = service;\n  }\n  platform::setLackOfResourcesHandOver(\n      [state, request, handler] { handOverForLackOfResources(*state, request, handler); });\n'
mutate unnamed-unsynced file-layer platform/files/temporary_file.cpp \
  '  if ((durable || replacing) && ops.fsync(fd_) != 0) return failed(errno, "fsync");' \
  '  if (((durable && (replace || !path_.empty())) || replacing) && ops.fsync(fd_) != 0) return failed(errno, "fsync");' \
  $'    } else if (linkUnnamed(name, err)) {\n' \
  $'    } else if (linkUnnamed(name, err)) {\n      if (durable && ops.fsync(fd_) != 0) return failed(errno, "fsync");\n'
mutate pieces-unchecked test:platform_files_tests:FileSystem.AFileChangedWhileItIsReadIsAnErrorNamingIt platform/files/file_read.cpp \
  '  const bool changed = err == 0 && changedSince(info, after);' \
  '  const bool changed = false && changedSince(info, after);'
mutate keychain-lock-taken test:platform_keychain_tests:KeychainTest.ALockHeldElsewhere* platform/keychain/keychain_storage.cpp \
  '  const int lockError = lockFd_ < 0 ? errno : fs::waitForLock(lockFd_, LOCK_EX, lockPath);' \
  '  const int lockError = lockFd_ < 0 ? errno : (fs::waitForLock(lockFd_, LOCK_EX, lockPath) == EWOULDBLOCK ? 0 : EIO);'
mutate defaults-lock-taken test:platform_app_tests:Defaults.ALockHeldElsewhere* platform/files/locked_change.cpp \
  '  if (!lock) return false;' \
  '  if (!lock && !(error && *error && (*error)->code() == EWOULDBLOCK)) return false;'
mutate lock-wait-blocking test:platform_files_tests:LockWait.* platform/files/lock_wait.cpp \
  '    if (ops.flock(fd, operation | LOCK_NB) == 0) {' \
  '    if (ops.flock(fd, operation) == 0) {'
mutate lock-wait-endless test:platform_files_tests:LockWait.* platform/files/lock_wait.cpp \
  '    if (now >= end) {' \
  '    if (false) {' \
  '    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));' \
  '    std::this_thread::sleep_for(pause);'
mutate thumbnail-pixels ctest:glancewell:'^glancewell_images$' platform/images/image_decoders.cpp \
  '    if (pixels > bounds_.maxPixels &&' \
  '    if (pixels >= bounds_.maxPixels &&'
mutate frames-leftovers ctest:glancewell:'^glancewell_killed_runs$' programs/glancewell/main.cpp \
  '    clearAbandonedWrites(*info.framesDirectory, names);' \
  '    (void)names;'
mutate fifo-refused test:zstd_decoder_tests:UnzstTool.* platform/files/file_read.cpp \
  '  if (S_ISFIFO(info.st_mode)) {' \
  '  if (false && S_ISFIFO(info.st_mode)) {'
mutate late-entry-kept test:share_tests:SharewellFlowTest.* share/sharewell_attachments.cpp \
  $'  if (endClaimed_) return false;\n  Ref<platform::Error> error;\n  return kept(entries_.appendText' \
  $'  Ref<platform::Error> error;\n  return kept(entries_.appendText'

mutate profile-unread test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  $'  for (const uint32_t tag : read) {\n    const uint8_t* entry = tagEntry(bytes, size, tag);' \
  $'  for (size_t i = 0; i < tags; ++i) {\n    const uint8_t* entry = bytes + 132 + 12 * i;'
mutate profile-offset test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  $'  for (const uint32_t tag : read) {\n    const uint8_t* entry = tagEntry(bytes, size, tag);' \
  $'  for (size_t i = 0; i < tags; ++i) {\n    const uint8_t* entry = bytes + 132 + 12 * i;' \
  '    const std::pair<uint32_t, uint32_t> place(bigEndian32(entry + 4), bigEndian32(entry + 8));' \
  '    const std::pair<uint32_t, uint32_t> place(bigEndian32(entry + 4), 0);' \
  '    if (!counter.countTag(bytes + place.first, place.second)) {' \
  '    if (!counter.countTag(bytes + place.first, bigEndian32(entry + 8))) {'
mutate profile-black-point test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '  if (blackPoint && perceptual && bytes[8] >= 4 && matrixShaper(bytes, size, model)) {' \
  '  if (false && blackPoint && perceptual && bytes[8] >= 4 && matrixShaper(bytes, size, model)) {'
mutate profile-matrix test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '          if (!addStage(matrixWeight(inputs, outputs))) return false;' \
  '          if (!addStage(0 * matrixWeight(inputs, outputs))) return false;'
mutate profile-curve test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  $'      if (!addEntries(1) || !addStage(1)) return false;\n      if (!has(size, offset, 12)) return malformed();\n      const uint8_t* curve' \
  $'      if (!addEntries(1)) return false;\n      if (!has(size, offset, 12)) return malformed();\n      const uint8_t* curve'
mutate profile-curve-set test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  $'      if (!addEntries(1) || !addStage(1)) return false;\n      const uint64_t offset = bigEndian32(element' \
  $'      if (!addEntries(1)) return false;\n      const uint64_t offset = bigEndian32(element'
mutate profile-lut test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '    return addStage((inputs == 3 ? 1 : 0) + inputs + gridWeight(inputs) + outputs);' \
  '    return inputs + outputs > 0;'
mutate profile-ab-grid test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  $'      if (!addStage(gridWeight(inputs))) return false;\n      if (!has(size, grid, 20))' \
  $'      if (!has(size, grid, 20))'
mutate profile-float-grid test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  $'          if (!addStage(gridWeight(inputs))) return false;\n          const uint64_t entries' \
  $'          const uint64_t entries'
mutate profile-grid-inputs test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '    return inputs <= 2 ? 1 : uint64_t{1} << std::min<uint64_t>(inputs - 2, 32);' \
  '    return inputs <= 2 ? 1 : 2;'
mutate profile-samples test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '        if (!addEntries(samples)) return false;' \
  '        if (!addEntries(0 * samples)) return false;'
mutate profile-relative test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '  for (const uint32_t tag : {kFloat[intent], kTable[intent], kTable[0]}) {' \
  '  for (const uint32_t tag : {kFloat[intent == 1 ? 0 : intent], kTable[intent == 1 ? 0 : intent], kTable[0]}) {'
mutate realloc-uncapped test:platform_images_tests:ColorProfile.* platform/images/color_profile.cpp \
  '  if (after > before && !memory.reserve(after - before)) return nullptr;' \
  '  if (false && after > before && !memory.reserve(after - before)) return nullptr;'
mutate errno-late test:platform_process_memory_refused_tests platform/files/file_write.cpp \
  $'  const int code = errno;\n  std::string text;\n  for (const std::string_view part : what) text += part;\n  return fail(error, code, text);' \
  $'  std::string text;\n  for (const std::string_view part : what) text += part;\n  return fail(error, errno, text);'
mutate pool-thread-tls test:platform_dispatch_thread_start_tests platform/dispatch/queue.cpp \
  $'    tPoolThread = true;\n' \
  $'    tPoolThread = true;\n    armExitGuard();\n'
mutate overrides-stale 'ctest:rvz:^concurrent_writers_beside_a_long_lived_rvz$' \
  rezadivuzizu/startup_configs.cpp \
  '    auto current = platform::cast<Dictionary>(suite.objectForKey(overridesKey()));' \
  '    auto current = overrides_;'
mutate auth-copy-decided test:networking_tests:AuthHeaderManagerTest.* networking/auth_header_manager.cpp \
  $'    platform::MutexLock lock(mutex_);\n    auto copy = std::make_shared<Headers>(*authHeaders_);' \
  $'    platform::MutexLock lock(mutex_);\n    if (const auto found = authHeaders_->find(pk); value ? (found != authHeaders_->end() && found->second == *value) : found == authHeaders_->end()) return;\n    auto copy = std::make_shared<Headers>(*authHeaders_);'
mutate tarnel-flag-copied test:session_tests:TarnelTest.* session/tarnel.cpp \
  '        if (auto stored = configOf(current)) {' \
  '        if (auto stored = false ? configOf(current) : nullptr) {'
mutate scaler-rows-dropped test:platform_images_tests:ImageReferences.AScaledDecode* platform/images/row_scaler.cpp \
  '  return std::max(firstRow(y) + 1, edge(y + 1, height_, window_.top, window_.height, sourceHeight_));' \
  '  return firstRow(y) + 1;'
mutate heif-size-unchecked test:platform_images_tests:HEIFHostileFiles.TheSizeIs* platform/images/heif_boxes.cpp \
  '      if (!sizeClaimHolds(layout.tileWidth, layout.tileHeight, sequence.width, sequence.height)) {' \
  '      if (false) {'
mutate heif-tile-size-unchecked test:platform_images_tests:HEIFHostileFiles.AQuarterTurnedIspe* platform/images/heif_boxes.cpp \
  '        !sizeClaimHolds(claimedWidth, claimedHeight, layout.tileWidth, layout.tileHeight)) {' \
  '        false) {'
mutate tiff-copy-uncounted test:platform_images_tests:ImageFormats.AProfileThatDoesNotFit* platform/images/tiff_coding.cpp \
  'profileSize, model_, room, profileSize);' \
  'profileSize, model_, room, 0);'
mutate turn-uncounted test:platform_images_tests:FormatTable.TheDriversTurnIsCounted* platform/images/image.cpp \
  '  return orientationSwapsSides(orientation) ? besides(bounds, (uint64_t{bounds.maxPixels} + 7) / 8) : bounds;' \
  '  return orientationSwapsSides(orientation) ? bounds : bounds;'
mutate webp-alpha-plane test:platform_images_heif_memory_tests:DecodeMemory.* platform/images/webp_container.cpp \
  '  return 64 * w + (features.hasAlpha ? 4 * w * h : 0) + scaler;' \
  '  return 64 * w + (features.hasAlpha ? w * h : 0) + scaler;'
mutate bmp-row-short test:platform_images_tests:ImageReferences.BMPFields* platform/images/bmp_coding.cpp \
  '  } else if (header.rowBytes * height > size - header.pixelsAt) {' \
  '  } else if (header.rowBytes * (height - 1) > size - header.pixelsAt) {' \
  '    if (!reader.readAt(header.pixelsAt + header.rowBytes * storedRow, stored.size(), stored.data())) {' \
  '    if (!reader.readAt(header.pixelsAt + header.rowBytes * storedRow, stored.size(), stored.data()) && false) {'
mutate tiff-alpha-twice test:platform_images_tests:ImageReferences.Variants* platform/images/tiff_coding.cpp \
  '(out[c] * 255u + out[3] / 2) / out[3]' \
  '(out[c] * out[3] + 127u) / 255u'
mutate gif-frame-unbounded test:platform_images_tests:ImageFormats.AGIFFrameOverFourScreens* platform/images/gif_coding.cpp \
  '    if (decodedPixels > uint64_t{width_} * height_ * 4 + 65536) {' \
  '    if (false) {'
mutate region-first 'ctest:kvlocale:^repeated_values_last_wins_bad_refused_kvlocale$' tools/kvlocale/main.cpp \
  '  for (const GivenOption* given : line.each("--region")) out.region = *given->value;' \
  '  for (const GivenOption* given : line.each("--region")) if (!out.region) out.region = *given->value;'
mutate read-before-lock test:platform_files_tests:LockedChange.* platform/files/locked_change.cpp \
  '  return changeStored(path, [&] { return changeLocked(path, options, change, error); }, error);' \
  $'  FileChangeOptions early = options;\n  const std::optional<std::string> before = readFile(path, {.maxBytes = options.maxBytes, .finalLink = FinalLink::refuse});\n  if (before) early.knownBytes = [&] { return before; };\n  return changeStored(path, [&] { return changeLocked(path, early, change, error); }, error);'
mutate context-first 'ctest:kvsession:^repeated_values_last_wins_bad_refused_kvsession$' tools/kvsession/kvsession.cpp \
  '      o.context = value;' \
  '      if (!o.context) o.context = value;'
mutate coffer-read-early test:session_keychain_tests:KeyCofferTest.AnUpdateWaitingForTheItemsLock* session/keychain/key_coffer.cpp \
  $'  const bool changed = kc::changeItem((server_ ? server_->absoluteString() : service_) + "/" + *key, [&] {\n    // Not found reads as null without an error; a read that failed must not become a write.\n    auto current = dataForKey(key, &failure);' \
  $'  auto early = dataForKey(key, &failure);\n  const bool changed = kc::changeItem((server_ ? server_->absoluteString() : service_) + "/" + *key, [&] {\n    auto current = early;'
mutate trns-opaque test:platform_images_tests:ImageReferences.APaletteWithTRNS* platform/images/png_decoder.cpp \
  '    opaque_ = (colourType & PNG_COLOR_MASK_ALPHA) == 0 && lib->getValid(png, info, PNG_INFO_tRNS) == 0;' \
  '    opaque_ = (colourType & PNG_COLOR_MASK_ALPHA) == 0;'
mutate short-read-whole test:platform_images_tests:ImageFormats.AFileCutShortBetweenReads* platform/images/source_reader.h \
  $'    at_ = read == count ? offset + count : kNowhere;\n    return read == count;' \
  $'    at_ = read == count ? offset + count : kNowhere;\n    return true;'
mutate threads-uncapped test:platform_images_tests:ImageSourceTest.ADecodeAskedForMoreThreads* platform/images/decoded_image.h \
  '  static constexpr unsigned kMostDecodeThreads = 4;' \
  '  static constexpr unsigned kMostDecodeThreads = 64;'
mutate flattening-skipped test:share_tests:SharewellMediaTest.RecompressingFlattens* share/sharewell_media.cpp \
  '  Ref<platform::Data> jpeg = platform::imageJPEGRepresentation(*LMRSharewellPremultiplied(image), kLMRSharewellJPEGQuality);' \
  '  Ref<platform::Data> jpeg = platform::imageJPEGRepresentation(*image, kLMRSharewellJPEGQuality);'
mutate png-paeth-tie test:platform_images_tests:PNGWriting.* platform/images/png_coding.cpp \
  '  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));' \
  '  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : (pb < pc ? b : c));'
mutate png-whole-spare test:platform_images_tests:PNGWriting.* platform/images/png_coding.cpp \
  '  if (s.effort != PNGEffort::Fast && s.spareBytes >= pngWholeDeflateBytes(width, height, opaque)) {' \
  '  if (s.effort != PNGEffort::Fast && s.spareBytes + 1 >= pngWholeDeflateBytes(width, height, opaque)) {'
mutate png-kept-level test:platform_images_tests:PNGWriting.* platform/images/png_coding.cpp \
  'constexpr int kWholeLevel = 2; ' \
  'constexpr int kWholeLevel = 1; '
mutate jpeg-profile-held test:platform_images_tests:PNGWriting.* platform/images/jpeg_coding.cpp \
  '  ProfileToWrite readProfileToWrite(const ProfileRoom& room) override;' \
  $'  ProfileToWrite readProfileToWrite(const ProfileRoom& room) override {\n    ProfileToWrite held;\n    held.held = readProfile(room);\n    return held;\n  }\n  ProfileToWrite readProfileWhereItLies(const ProfileRoom& room);' \
  'ProfileToWrite JPEGRows::readProfileToWrite(const ProfileRoom& room) {' \
  'ProfileToWrite JPEGRows::readProfileWhereItLies(const ProfileRoom& room) {'
mutate jpeg-feed-widened test:platform_images_tests:JPEGReading.* platform/images/jpeg_coding.cpp \
  'constexpr size_t kHandedBytes = 511;' \
  'constexpr size_t kHandedBytes = 1024;'
mutate attachment-kept-level test:notificationservice_product_tests:ProductMutatorTest.ImageIsAttachedAsAPNGFileOfItsOwn \
  notificationservice/communication_notifications.cpp \
  '                  &refusal, platform::PNGEffort::Quick)) {' \
  '                  &refusal)) {'

# The faults are all known: the slots start, and each result is told in the order of the work.
work=$((${#guards[@]} + ${#faults[@]}))
# The first piece of work: with --guards-passed, the first fault.
first=0
! $guards_passed || first=${#guards[@]}
[ "$slots" -le $((work - first)) ] || slots=$((work - first))
mkdir "$scratch/results" "$scratch/claimed"
# Each piece's targets: a slot that has built them rebuilds only what the piece's fault touches. A
# slot's first build of a program or test executable from the compiler cache takes 10 to 30 CPU-s
# (its generators, fixtures and links), so the pieces whose targets at most two pieces need are
# slot 1's, which built every one at its set-up.
piece_targets=() rare=() words=()
declare -A pieces_of=()
for ((n = first; n < work; n++)); do
  if [ "$n" -lt "${#guards[@]}" ]; then
    piece_targets[n]=$(targets_of "${guards[$n]}")
  else
    eval "words=(${faults[$((n - ${#guards[@]}))]})"
    piece_targets[n]=$(targets_of "${words[1]}")
  fi
  pieces_of[${piece_targets[n]}]=$((${pieces_of[${piece_targets[n]}]:-0} + 1))
done
for ((n = first; n < work; n++)); do
  rare[n]=""
  [ "${pieces_of[${piece_targets[n]}]}" -gt 2 ] || rare[n]=1
done
set -m  # each worker in a process group of its own, so that an early exit stops its builds
for ((slot = 1; slot <= slots; slot++)); do
  worker "$slot" &
  workers+=($!)
done
set +m
# result N: waits for the Nth piece of work; prints its output, sets `status`.
result() {
  local pid
  until [ -e "$scratch/results/$1" ]; do
    [ ! -e "$scratch/setup-failed" ] || exit 2
    for pid in "${workers[@]}"; do kill -0 "$pid" 2>/dev/null && break; done
    if ! kill -0 "$pid" 2>/dev/null && ! [ -e "$scratch/results/$1" ]; then
      echo "mutate-check: the slots ended before the work did" >&2
      exit 2
    fi
    sleep 0.2
  done
  status=$(<"$scratch/results/$1")
  cat "$scratch/results/$1.out"
  cat "$scratch/results/$1.err" >&2
}
for ((next = first; next < ${#guards[@]}; next++)); do
  result "$next"
  [ "$status" -eq 0 ] || exit 2
done
if $guards_passed; then
  echo "unmodified: not run again (--guards-passed)"
else
  echo "unmodified: every guard passes"
fi
survivors=0
for ((; next < work; next++)); do
  result "$next"
  case $status in
    1) survivors=$((survivors + 1)) ;;
    2) exit 2 ;;
  esac
done
# Each piece's CPU time (user plus system, s: its builds and tests), the ten costliest, and each
# slot's set-up (its copy, configure and, for the first, every guard's targets).
cpu_of() { awk -v t="$(<"$1")" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%8.2f", t / hz }'; }
{
  for ((n = first; n < work; n++)); do
    if [ "$n" -lt "${#guards[@]}" ]; then name=(unmodified "${guards[$n]}"); else
      eval "name=(${faults[$((n - ${#guards[@]}))]})"
    fi
    printf '%s\t%s\n' "$(cpu_of "$scratch/results/$n.ticks")" "${name[*]:0:2}"
  done
} >"$scratch/cpu.tsv"
echo "mutate-check: the ten costliest pieces of work (CPU-s: builds and tests)"
# awk, not head, takes the first ten: sort's output is written in pieces, and a reader that ends
# early would end sort on a broken pipe, which ends this script (pipefail) with every fault killed.
LC_ALL=C sort -g -r "$scratch/cpu.tsv" | awk -F '\t' 'NR <= 10 { printf "  %s  %s\n", $1, $2 }'
setup=0
for ((slot = 1; slot <= slots; slot++)); do setup=$((setup + $(<"$scratch/setup-$slot.ticks"))); done
awk -F '\t' -v s="$setup" -v hz="$(getconf CLK_TCK)" '{ t += $1 } END {
  printf "mutate-check: %.0f CPU-s in the pieces, %.0f in the slots'"'"' set-up\n", t, s / hz }' "$scratch/cpu.tsv"
if [ "$survivors" -ne 0 ]; then
  echo "mutate-check: $survivors planted fault(s) survived"
  exit 1
fi
echo "mutate-check: every planted fault makes its guard fail (${#faults[@]} faults)"
