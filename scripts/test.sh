#!/usr/bin/env bash
# What CI runs (.ci/run): installs what the build needs, then, stage by stage,
#   1. gcc:   builds everything but the benchmarks in build/ (BUILD_TYPE, default Debug): no stage
#             runs a benchmark, and the clang stage checks each of their sources;
#   2. clang: checks the whole tree with clang in the fuzz build, build-fuzz/build (-DKV_FUZZ=ON
#             -DKV_SYNTAX_ONLY=ON, cmake/Project.cmake): the fuzz targets, the sanitizer stage's
#             two test executables and the libraries they link are compiled with the address and
#             undefined-behaviour sanitizers and libFuzzer's coverage, everything else (tests,
#             benchmarks, tools and programs) with -fsyntax-only, one unity source a target as in
#             the gcc build, so a compile error of either compiler fails, and so does a finding of
#             clang's thread-safety analysis (an error in every clang build); a file of the
#             libraries and programs that does not include what it uses fails the release stage's
#             build, which compiles them file by file; a check that passed is not made again for
#             the same compiler, arguments and files read, as ccache's direct mode finds an object
#             (cmake/syntax_only_launcher.sh);
#   3. tests: runs all tests of the gcc build with ctest (half as many side by side as there are
#             cores: kv_read_jobs; the longest first, cmake/Project.cmake's KV_LONG_TESTS), each
#             test executable once whole (its <name>.whole entry: every test once, in the one
#             process that also finds state a test leaves behind), not test by test (the entries of
#             single tests, label "alone", are for running one by name: `ctest -L alone`), and
#             every other test; then prints each test entry's CPU time (cmake/test_cpu_launcher.sh)
#             and the ten costliest;
#   4. mutate: scripts/mutate-check.sh: plants each fault a guard exists to catch, side by side in
#             scratch copies (one fault at a time in each), rebuilds only that guard's test
#             executable (from the compiler cache but the planted file), runs its tests up to the
#             first that fails, and fails when a fault survives (no guard run unmodified first: the
#             tests stage just ran them all);
#   5. fuzz:  runs every fuzz target briefly and reproducibly over its checked-in seed corpus
#             (scripts/fuzz-common.sh --check), failing on any crash or sanitizer report;
#   6. sanitizers: runs the file-call layer's tests and the URL session's (whose downloads drive
#             threads through that layer) under AddressSanitizer with undefined-behaviour checks
#             (the fuzz build's, which the clang stage compiled and linked them in: its objects
#             carry those sanitizers already, -DKV_SYNTAX_ONLY_BUILT) and under ThreadSanitizer
#             (build-sanitizers/tsan, -DCMAKE_BUILD_TYPE=tsan, those test programs and what they
#             link only: the thread sanitizer goes with no other), failing on any report; the
#             URL session's two sweeps over a download's file calls start the gcc build's
#             url-transfer, every other test its own build's; the runs of each build side by side,
#             AddressSanitizer's while ThreadSanitizer's build compiles;
#   7. release: builds Pushmend, Sharewell, Glancewell and kvanalytics in Release (build-rel/, one
#             build: the others' compiles fill the cores Pushmend's last ones leave idle) and
#             checks that every function Pushmend's hot-function list names is still in the
#             program (scripts/pushmend-hot-functions.sh);
#   8. budgets: runs the three budget scripts (scripts/hostile-images.sh, scripts/sharewell-budget.sh,
#             scripts/glancewell-budget.py): every goal of the first two (their time goals leave
#             a wide margin), Glancewell's memory goals and renders but not its render times
#             (--no-time-goals: a few tens of milliseconds under goal, they hold on an idle core);
#             and scripts/memory-limit-sweep.py: each program's ends under address-space limits and,
#             as root, under thread limits (ulimit -u, as a user id that runs nothing else),
#             two runs at a time (--jobs 2); the four two at a time (Pushmend's, then
#             Glancewell's, beside Sharewell's, then the sweep).
# Prints the wall time and the CPU time (user plus system, of every process the stage ran) of each
# stage and of all of them. ccache is used when present (scripts/install-deps.sh installs it);
# docs/performance.md says what a run costs from a cold cache (a fresh clone, an empty CCACHE_DIR).
#
#   scripts/test.sh
#
# Environment: BUILD_TYPE (gcc build type), JOBS (work side by side: mutate's slots and the fuzz
# targets checked at once, default: the number of cores; tests run half as many, at least two; a
# build's compiles JOBS, else three quarters of the cores, rounded up), FUZZ_CHECK_RUNS (inputs per
# fuzz target, default 2000).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_take_operands "$@"
set -- "${kv_operands[@]}"
[ $# -eq 0 ] || kv_usage_error "takes no arguments"
cd "$(dirname "$0")/.."
kv_read_jobs
kv_python_direct

stages=()
cpu_ticks() {  # the user plus system time of this shell's finished children, in clock ticks
  local stat
  read -r stat < /proc/$$/stat
  stat=${stat##*) }  # the fields after the command name; cutime and cstime are the 14th and 15th
  read -r -a stat <<< "$stat"
  echo $((stat[13] + stat[14]))
}
ticks_per_second=$(getconf CLK_TCK)
cpu_start=$(cpu_ticks) wall_start=$SECONDS
stage() {  # stage NAME COMMAND...: runs the command, records its wall and CPU time
  local name=$1 start=$SECONDS ticks
  ticks=$(cpu_ticks)
  shift
  echo "=== test.sh: stage $name"
  local status=0
  "$@" || status=$?
  local took="$((SECONDS - start)) s wall, $((($(cpu_ticks) - ticks) / ticks_per_second)) s CPU"
  if [ "$status" -ne 0 ]; then
    stages+=("$name: FAILED after $took")
    report
    exit 1
  fi
  stages+=("$name: $took")
  echo "=== test.sh: stage $name took $took"
}
report() {
  echo "=== test.sh: stage times (CPU: user plus system)"
  printf '  %s\n' "${stages[@]}"
  echo "  total: $((SECONDS - wall_start)) s wall, $((($(cpu_ticks) - cpu_start) / ticks_per_second)) s CPU"
}

gcc_build() {  # every folder of the tree but bench/
  kv_configure_build
  local folders
  folders=$(ninja -C build -t targets all | sed -n 's|^\([^/]*\)/all: phony$|\1/all|p' | grep -v '^bench/all$') ||
    return
  # shellcheck disable=SC2086  # one target a folder
  kv_build build -j "$build_jobs" --target $folders
}
# The sanitizer stage's test executables, and its runs of them: an executable, the tests it runs,
# and for the URL session's two sweeps (a download again with each of its file calls failed or the
# power cut at each: 356 downloads, each a start of url-transfer that loads libcurl and its
# libraries) the gcc build's url-transfer as the transfer process instead of the sanitized build's
# own (-plain: the library takes the program beside the test executable), since the sweeps are
# about the file calls of the test's own process, which stays sanitized, and the sanitized transfer
# program moves the same body in every other test of the session: 80 CPU-s and 190 s against 33 and
# 54 under AddressSanitizer.
sanitizer_tests=(platform_files_tests platform_urlsession_tests)
url_sweeps=URLSession.PowerLossDuringADownloadLeavesNoPartOfTheBody
url_sweeps+=:URLSession.NthCallFailedInADownloadGivesTheWholeBodyOrAnError
sanitizer_runs=("platform_files_tests FileFaultsTest.*:FileSystem.*"
  "platform_urlsession_tests *-$url_sweeps"
  "platform_urlsession_tests $url_sweeps -plain")
clang_build() {  # the fuzz build also compiles and links the sanitizer stage's tests (AddressSanitizer)
  local built
  built=$(IFS=';' && echo "${sanitizer_tests[*]}")
  kv_configure_folder build-fuzz/build asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON \
    -DKV_SYNTAX_ONLY=ON "-DKV_SYNTAX_ONLY_BUILT=$built"
  kv_build build-fuzz/build -j "$build_jobs"
}
tests() {  # then each test entry's CPU time (cmake/test_cpu_launcher.sh), the ten costliest last
  local log status=0
  log=$(mktemp)
  KV_TEST_CPU_LOG=$log ctest --test-dir build -j "$test_jobs" --output-on-failure --timeout 300 -LE alone ||
    status=$?
  echo "=== test.sh: each test's CPU time (user plus system, s)"
  LC_ALL=C sort -t $'\t' -k2,2 "$log" | awk -F '\t' '{ printf "  %8.2f  %s\n", $1, $2 }'
  echo "=== test.sh: the ten costliest"
  LC_ALL=C sort -t $'\t' -k1,1 -g -r "$log" |
    awk -F '\t' 'NR <= 10 { printf "  %8.2f  %s\n", $1, $2 }'
  rm -f "$log"
  return "$status"
}
mutate() {
  JOBS="$jobs" scripts/mutate-check.sh --guards-passed
}
fuzz() {
  JOBS="$jobs" scripts/fuzz-common.sh --check
}
sanitizers() {  # AddressSanitizer: the fuzz build's, run while ThreadSanitizer's own build compiles
  local asan status=0
  run_sanitized build-fuzz/build &
  asan=$!
  { kv_configure_folder build-sanitizers/tsan tsan -DKV_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ >/dev/null &&
    kv_build build-sanitizers/tsan -j "$build_jobs" --target "${sanitizer_tests[@]}" &&
    run_sanitized build-sanitizers/tsan; } || status=1
  wait "$asan" || status=1
  return "$status"
}
run_sanitized() {  # run_sanitized BUILD: the sanitizer runs side by side, each from its test
  # executable's folder as ctest runs it; each one's output printed whole when all have ended
  local run test filter plain binary program logs status=0 pids=() n=0
  logs=$(mktemp -d)
  for run in "${sanitizer_runs[@]}"; do
    read -r test filter plain <<<"$run"
    binary=$(find "$1/tests" -type f -name "$test" -perm -u+x | head -1)
    [ -n "$binary" ] || { echo "test.sh: no $test in $1" >&2; status=1; break; }
    program="./$test"
    if [ -n "$plain" ]; then  # the same executable, beside the gcc build's url-transfer
      plain=$PWD/build/platform/urlsession/url-transfer
      [ -x "$plain" ] || { echo "test.sh: no url-transfer in build/" >&2; status=1; break; }
      mkdir "$logs/plain-$n" && cp "$binary" "$logs/plain-$n/" && ln -s "$plain" "$logs/plain-$n/" ||
        { status=1; break; }
      program="$logs/plain-$n/$test"
    fi
    # The first report ends the run.
    (cd "$(dirname "$binary")" && TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" \
      "$program" --gtest_brief=1 --gtest_filter="$filter") >"$logs/$n" 2>&1 &
    pids+=($!)
    n=$((n + 1))
  done
  for n in "${!pids[@]}"; do
    wait "${pids[$n]}" || status=1
    echo "=== test.sh: ${sanitizer_runs[$n]}"
    cat "$logs/$n"
  done
  rm -rf "$logs"
  return "$status"
}
release() {  # Pushmend as shipped: its hot-function list must still name functions of the program
  kv_configure_release
  kv_build build-rel -j "$build_jobs" --target pushmend kvanalytics sharewell glancewell
  scripts/pushmend-hot-functions.sh --check build-rel/programs/pushmend/pushmend
}
budgets() {  # all four run, so one failure does not hide another's: two at a time (Pushmend's and
  # Glancewell's, one process at a time each, beside Sharewell's and the sweep, which take several
  # cores), each one's output printed whole at the end. Their peaks are each process's own; their
  # time goals leave a wide margin, and Glancewell's render times are not held here.
  local logs status=0 lane
  logs=$(mktemp -d)
  {
    scripts/hostile-images.sh build-rel/programs/pushmend/pushmend >"$logs/1" 2>&1 || echo 1 >>"$logs/failed"
    python3 scripts/glancewell-budget.py --runs 1 --no-time-goals \
      build-rel/programs/glancewell/Lumora.app/PlugIns/Glancewell.appex/glancewell >"$logs/3" 2>&1 ||
      echo 3 >>"$logs/failed"
  } &
  lane=$!
  scripts/sharewell-budget.sh build-rel/programs/sharewell/Lumora.app/PlugIns/Sharewell.appex/sharewell \
    >"$logs/2" 2>&1 || echo 2 >>"$logs/failed"
  # Two runs at a time: process starts cost more CPU the more start beside them (docs/performance.md).
  python3 scripts/memory-limit-sweep.py --jobs 2 build-rel >"$logs/4" 2>&1 || echo 4 >>"$logs/failed"
  wait "$lane" || true
  cat "$logs/1" "$logs/2" "$logs/3" "$logs/4"
  [ ! -e "$logs/failed" ] || status=1
  rm -rf "$logs"
  return "$status"
}
stage deps bash scripts/install-deps.sh
stage gcc gcc_build
stage clang clang_build
stage tests tests
stage mutate mutate
stage fuzz fuzz
stage sanitizers sanitizers
stage release release
stage budgets budgets
report
