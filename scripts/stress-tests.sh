#!/usr/bin/env bash
# Runs the whole test suite on a loaded machine, to find tests whose outcome depends on how fast
# the machine runs: ROUNDS rounds of ctest with twice as many jobs as cores, while a CPU hog spins
# on every core. Prints each test that failed in any round, with how often; fails when one did.
#
#   scripts/stress-tests.sh [ROUNDS]     default 5
#
# Builds build/ first as scripts/test.sh does (gcc, BUILD_TYPE, default Debug). The number of
# cores is what this process may use (nproc), so `taskset -c 0,1 scripts/stress-tests.sh` plays a
# two-core machine. Environment: JOBS (build jobs, default: three quarters of the cores, rounded up), STRESS_JOBS (ctest jobs,
# default 2 x cores), STRESS_HOGS (CPU hogs, default: one per core), CTEST_ARGS (more ctest
# arguments, e.g. "-R analytics").
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_take_operands "$@"
set -- "${kv_operands[@]}"
[ $# -le 1 ] || kv_usage_error "too many arguments (ROUNDS at most)"
rounds="${1:-5}"
kv_require_count ROUNDS "$rounds"
kv_read_jobs
cd "$(dirname "$0")/.."
cores=$(nproc)
ctest_jobs="${STRESS_JOBS:-$((2 * cores))}"
hogs="${STRESS_HOGS:-$cores}"
kv_require_count STRESS_JOBS "$ctest_jobs"
kv_require_count STRESS_HOGS "$hogs"

kv_configure_build > /dev/null
kv_build build -j "$build_jobs"

hog_pids=()
stop_hogs() {
  for pid in "${hog_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hog_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  hog_pids=()
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$hogs"); do
  bash -c 'while :; do :; done' &
  hog_pids+=($!)
done
echo "stress-tests: $rounds rounds, ctest -j $ctest_jobs, $hogs CPU hogs on $cores cores"

failures=$(mktemp)
trap 'stop_hogs; rm -f "$failures"' EXIT
# Interrupted: stop here (the EXIT trap cleans up) rather than going on with the next round.
trap 'exit 130' INT TERM
for round in $(seq "$rounds"); do
  start=$SECONDS
  # shellcheck disable=SC2086
  if ctest --test-dir build -j "$ctest_jobs" --timeout 300 --output-on-failure ${CTEST_ARGS:-} > "build/stress-round-$round.log" 2>&1; then
    echo "stress-tests: round $round passed ($((SECONDS - start)) s)"
  else
    failed="build/Testing/Temporary/LastTestsFailed.log"
    count=$( [ -f "$failed" ] && wc -l < "$failed" || echo "?")
    echo "stress-tests: round $round: $count failed ($((SECONDS - start)) s; output in build/stress-round-$round.log)"
    [ -f "$failed" ] && cut -d: -f2- "$failed" >> "$failures"
  fi
done
stop_hogs

if [ -s "$failures" ]; then
  echo "stress-tests: tests that failed (rounds out of $rounds):"
  sort "$failures" | uniq -c | sort -rn | awk '{ printf "  %s  %s\n", $1, $2 }'
  exit 1
fi
echo "stress-tests: no test failed in $rounds rounds"
