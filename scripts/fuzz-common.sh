#!/usr/bin/env bash
# Builds libFuzzer targets in the fuzz build and runs them: the body of scripts/fuzz.sh, which
# names the targets of each set, and the fuzz stage of scripts/test.sh.
#
#   scripts/fuzz-common.sh SECONDS TARGET...   fuzz each target for SECONDS, one after the other
#   scripts/fuzz-common.sh --check [RUNS]      every target, briefly and reproducibly (CI)
#   scripts/fuzz-common.sh --list              the targets, one a line (read from the sources:
#                                              nothing is configured or built)
#
# The fuzz build is build-fuzz/build: clang, -DKV_FUZZ=ON (cmake/Project.cmake: the whole tree
# instrumented, address and undefined-behaviour sanitizers, the first report stops the run) and
# the asan build type. The targets and their limits come from its fuzz_targets.tsv, written by
# kv_fuzz_target(); each target's seed corpus is checked in as tests/<folder>/corpus/<target>/.
#
# With SECONDS, each target runs from build-fuzz/<target>/corpus (kept between runs; new inputs go
# there, the checked-in seeds are read too). A finding stops the script with a non-zero status and
# leaves the input in build-fuzz/<target>/ as crash-*, leak-*, oom-* or timeout-*.
#
# --check builds every target and runs each for RUNS inputs (default: $FUZZ_CHECK_RUNS,
# else 2000; at most $FUZZ_CHECK_SECONDS, else 60 seconds, each) with a fixed seed from its seed
# corpus alone, so a run meets the same inputs every time, as many targets side by side as there
# are jobs, each told in the list's order. It fails when a target has no seeds, or on any crash or
# sanitizer report (the input is left in build-fuzz/check/<target>/).
#
# An input that runs longer than 10 seconds is a finding (libFuzzer's -timeout), in the timed runs
# and in --check alike; every seed of the corpora runs within a tenth of that under the sanitizers,
# so only an input that does outlast it stops a run.
#
# Environment: JOBS (targets checked at once, default: the number of cores;
# the build's jobs: JOBS, else three quarters of the cores, rounded up). Needs clang and
# libclang-rt-dev (scripts/install-deps.sh).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
cd "$(dirname "$0")/.."

fail() { kv_usage_error "$*"; }

build=build-fuzz/build
timeout=10  # seconds an input may run before it is a finding: the one timeout of every run
kv_read_jobs
list="$build/fuzz_targets.tsv"

configure() {
  mkdir -p "$build"
  if [ ! -f "$build/CMakeCache.txt" ] || [ ! -f "$list" ]; then
    kv_configure_folder "$build" asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON \
      > build-fuzz/configure.log ||
      { cat build-fuzz/configure.log >&2; exit 1; }
  fi
}

row() {  # row TARGET: the target's line of fuzz_targets.tsv
  awk -F'\t' -v t="$1" '$1 == t' "$list"
}

# The targets the sources declare, sorted: each kv_fuzz_target(NAME ...) of a CMakeLists.txt
# outside the build folders, and <format>_decode_fuzz for each row of the formats' table
# (platform/formats/image_signature.h), which tests/platform/images/CMakeLists.txt declares from
# it. --check holds them to the fuzz build's own list.
declared() {
  {
    grep -rhoE --include=CMakeLists.txt --exclude-dir='build*' --exclude-dir=.git \
      '^[[:space:]]*kv_fuzz_target\([[:space:]]*[A-Za-z0-9_]+' . | sed 's/.*([[:space:]]*//'
    sed -n 's/^ *{ImageSignature::\([a-z0-9]*\), ".*/\1_decode_fuzz/p' platform/formats/image_signature.h
  } | sort
}

kv_parse_arguments "--list --check" "$@"
set -- "${kv_operands[@]}"
mode="${kv_options[*]:-}"
case "$mode" in
  --list)
    [ $# -eq 0 ] || fail "--list takes no argument"
    declared
    exit 0 ;;
  --check)
    runs="${1:-${FUZZ_CHECK_RUNS:-2000}}"
    [[ "$runs" =~ ^[1-9][0-9]*$ ]] || fail "RUNS must be a positive whole number, not '$runs'"
    [ $# -le 1 ] || fail "--check takes at most one argument (RUNS)"
    limit="${FUZZ_CHECK_SECONDS:-60}"
    kv_require_count FUZZ_CHECK_SECONDS "$limit"
    configure
    if [ "$(cut -f1 "$list" | sort)" != "$(declared)" ]; then
      echo "fuzz-check: the targets of $list are not those the sources declare (--list)" >&2
      exit 1
    fi
    kv_build "$build" -j "$build_jobs" --target fuzz_targets
    # check_target TARGET BINARY SEEDS MAX_LEN RSS: one target's run; its line and status are left
    # in build-fuzz/check/TARGET/ (result, status), so the targets run side by side within the jobs
    # and are told in the list's order.
    check_target() {
      local target=$1 binary=$2 seeds=$3 max_len=$4 rss=$5 out="build-fuzz/check/$1" start=$SECONDS done_runs
      rm -rf "$out"
      mkdir -p "$out/new"
      if [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
        echo "fuzz-check: $target has no seed corpus in $seeds" >"$out/result"
        echo 1 >"$out/status"
      elif "$binary" -seed=1 -runs="$runs" -max_total_time="$limit" -max_len="$max_len" -rss_limit_mb="$rss" \
           -timeout="$timeout" -print_final_stats=1 -artifact_prefix="$out/" "$out/new" "$seeds" > "$out/fuzz.log" 2>&1; then
        done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -1)
        echo "fuzz-check: $target: ${done_runs:-?} inputs in $((SECONDS - start)) s, no finding" >"$out/result"
        echo 0 >"$out/status"
      else
        { echo "fuzz-check: $target FAILED (log and input in $out/):"
          grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$out/fuzz.log" | head -8 || true
        } >"$out/result"
        echo 1 >"$out/status"
      fi
    }
    targets=()
    while IFS=$'\t' read -r target binary seeds max_len rss; do
      while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n || true; done
      check_target "$target" "$binary" "$seeds" "$max_len" "$rss" &
      targets+=("$target")
    done < "$list"
    wait
    failed=()
    for target in "${targets[@]}"; do
      if [ "$(cat "build-fuzz/check/$target/status" 2>/dev/null)" = 0 ]; then
        cat "build-fuzz/check/$target/result"
      else
        cat "build-fuzz/check/$target/result" >&2 2>/dev/null || echo "fuzz-check: $target ended without a result" >&2
        failed+=("$target")
      fi
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzz-check: failed: ${failed[*]}" >&2
      exit 1
    fi
    exit 0 ;;
  "") ;;
  *) fail "one of --list and --check at most" ;;
esac

[ $# -ge 2 ] || kv_usage_error "SECONDS and at least one TARGET are needed"
seconds="$1"
shift
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || fail "SECONDS must be a positive whole number, not '$seconds'"
targets=$(declared)
for target in "$@"; do
  grep -qxF -- "$target" <<< "$targets" || fail "no fuzz target named '$target' (see --list)"
done
configure
kv_build "$build" -j "$build_jobs" --target "$@"

for target in "$@"; do
  IFS=$'\t' read -r _ binary seeds max_len rss < <(row "$target")
  out="build-fuzz/$target"
  mkdir -p "$out/corpus"
  echo "fuzz: $target for $seconds s (seeds: $seeds)"
  set +e  # report the rate and pass on the fuzzer's status even when it fails
  "$binary" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb="$rss" -timeout="$timeout" \
    -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$seeds" 2>&1 | tee "$out/fuzz.log"
  status=${PIPESTATUS[0]}
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$out/fuzz.log" | tail -1)
  if [ -n "$runs" ] && [ -n "$took" ] && [ "$took" -gt 0 ]; then
    echo "fuzz: $target: $runs inputs in $took s ($((runs / took)) inputs per second)"
  fi
  [ "$status" -eq 0 ] || { echo "fuzz: $target found a fault; the input is in $out/" >&2; exit "$status"; }
done
