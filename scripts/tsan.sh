#!/usr/bin/env bash
# Runs a set of tests with threads under ThreadSanitizer.
#
#   scripts/tsan.sh SET [REPEAT]     REPEAT: runs of each test program (a process each); default 3
#
# Sets:
#   perfmarkers   the marker tests: concurrent starts, ends, points and drops on one engine; the
#                 event queue and its ring under producers on many threads; the misuse detector
#   tessel        the tree-store tests with threads (scope reads and reports from several threads,
#                 the serial executor with concurrent posters, token cancels, the snapshot holder)
#                 and the storable-object tests (writers, readers and batches on several threads;
#                 two storables subscribed to a session's stack, written, snapshotted and given
#                 fresh trees at once)
#
# Configures a gcc build with -fsanitize=thread in build-tsan/ (kept between runs, shared by the
# sets), builds the set's tests only and runs them; any data race report fails the script. JOBS
# sets the build's parallel jobs (default: three quarters of the cores, rounded up).
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_take_operands "$@"
set -- "${kv_operands[@]}"
[ $# -ge 1 ] || kv_usage_error "a set of tests is needed (perfmarkers or tessel)"
[ $# -le 2 ] || kv_usage_error "too many arguments (SET and REPEAT at most)"
set_name="$1"
repeat="${2:-3}"
case "$set_name" in
  perfmarkers)
    targets=(perfmarkers_tests)
    programs=("perfmarkers/perfmarkers_tests")
    ;;
  tessel)
    targets=(tessel_tests tessel_consistency_tests tessel_graphql_tests graphqlmodel_storable_tests graphqlmodel_tests)
    programs=("tessel/tessel_tests --gtest_brief=1" "tessel/consistency/tessel_consistency_tests --gtest_brief=1"
      "tessel/graphql/tessel_graphql_tests --gtest_brief=1"
      "graphqlmodel/storable/graphqlmodel_storable_tests --gtest_brief=1"
      "graphqlmodel/graphqlmodel_tests --gtest_brief=1 --gtest_filter=Storable*")
    ;;
  *) kv_usage_error "unknown set '$set_name' (perfmarkers or tessel)" ;;
esac
kv_require_count REPEAT "$repeat"
kv_read_jobs
cd "$(dirname "$0")/.."
source scripts/lib/tsan.sh
kv_tsan_configure
kv_build "$kv_tsan_build" -j "$build_jobs" --target "${targets[@]}"
for entry in "${programs[@]}"; do
  read -r -a words <<< "$entry"
  kv_tsan_runs "$repeat" "$kv_tsan_build/tests/${words[0]}" "${words[@]:1}"
done
