#!/usr/bin/env bash
# What CI runs (.ci/run): installs what the build needs, then, stage by stage,
#   1. gcc:   builds everything (tests and benchmarks included) in build/ (BUILD_TYPE, default Debug);
#   2. clang: builds everything again in the fuzz build, build-fuzz/build (clang, -DKV_FUZZ=ON: the
#             whole tree instrumented for libFuzzer with the address and undefined-behaviour
#             sanitizers, and every fuzz target), so a compile error of either compiler fails, and
#             so does a finding of clang's thread-safety analysis (an error in every clang build);
#   3. tests: runs all tests of the gcc build with ctest: each test in a process of its own, and
#             each test executable once whole (its <name>.whole entry);
#   4. fuzz:  runs every fuzz target briefly and reproducibly over its checked-in seed corpus
#             (scripts/fuzz-common.sh --check), failing on any crash or sanitizer report;
#   5. release: builds Pushmend in Release (build-rel/) and checks that every function its
#             hot-function list names is still in the program (scripts/pushmend-hot-functions.sh).
# Prints the time each stage took. ccache is used when present (scripts/install-deps.sh installs it).
#
#   scripts/test.sh
#
# Environment: BUILD_TYPE (gcc build type), JOBS (build and test jobs, default: the number of
# cores), FUZZ_CHECK_RUNS (inputs per fuzz target, default 2000).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_refuse_options "$@"
[ $# -eq 0 ] || kv_usage_error "takes no arguments"
cd "$(dirname "$0")/.."
kv_read_jobs

stages=()
stage() {  # stage NAME COMMAND...: runs the command, records how long it took
  local name=$1 start=$SECONDS
  shift
  echo "=== test.sh: stage $name"
  if ! "$@"; then
    stages+=("$name: FAILED after $((SECONDS - start)) s")
    report
    exit 1
  fi
  stages+=("$name: $((SECONDS - start)) s")
  echo "=== test.sh: stage $name took $((SECONDS - start)) s"
}
report() {
  echo "=== test.sh: stage times"
  printf '  %s\n' "${stages[@]}"
}

gcc_build() {
  kv_configure_build
  cmake --build build -j "$jobs"
}
clang_build() {
  kv_configure_folder build-fuzz/build asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON
  cmake --build build-fuzz/build -j "$jobs"
}
tests() {
  ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
}
fuzz() {
  JOBS="$jobs" scripts/fuzz-common.sh --check
}
release() {  # Pushmend as shipped: its hot-function list must still name functions of the program
  kv_configure_release
  cmake --build build-rel -j "$jobs" --target pushmend
  scripts/pushmend-hot-functions.sh --check build-rel/programs/pushmend/pushmend
}

stage deps bash scripts/install-deps.sh
stage gcc gcc_build
stage clang clang_build
stage tests tests
stage fuzz fuzz
stage release release
report
