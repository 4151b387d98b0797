#!/usr/bin/env bash
# Runs the tree-store tests with threads (scope reads and reports from several threads, the serial
# executor with concurrent posters, token cancels, the snapshot holder) and the storable-object
# tests (writers, readers and batches on several threads; two storables subscribed to a session's
# stack, written, snapshotted and given fresh trees at once) under ThreadSanitizer.
#
#   scripts/tsan-tessel.sh [REPEAT]     runs of each test program (a process each); default 3
#
# Configures a gcc build with -fsanitize=thread in build-tsan/ (kept between runs, shared with
# tsan-perfmarkers.sh), builds those tests only and runs them; any data race report fails.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
kv_refuse_options "$@"
[ $# -le 1 ] || kv_usage_error "too many arguments (REPEAT at most)"
cd "$(dirname "$0")/.."
repeat="${1:-3}"
kv_require_count REPEAT "$repeat"
source "$(dirname "$0")/lib/tsan.sh"
kv_tsan_configure
cmake --build "$kv_tsan_build" -j "${TSAN_BUILD_JOBS:-4}" --target tessel_tests tessel_consistency_tests tessel_graphql_tests \
  graphqlmodel_storable_tests graphqlmodel_tests
for t in tessel/tessel_tests tessel/consistency/tessel_consistency_tests tessel/graphql/tessel_graphql_tests \
  graphqlmodel/storable/graphqlmodel_storable_tests; do
  kv_tsan_runs "$repeat" "$kv_tsan_build/tests/$t" --gtest_brief=1
done
kv_tsan_runs "$repeat" "$kv_tsan_build/tests/graphqlmodel/graphqlmodel_tests" --gtest_brief=1 --gtest_filter='Storable*'
