#!/usr/bin/env bash
# Runs the tree-store tests with threads (scope reads and reports from several threads, the serial
# executor with concurrent posters, token cancels, the snapshot holder) and the storable-object
# tests (writers, readers and batches on several threads; two storables subscribed to a session's
# stack, written, snapshotted and given fresh trees at once) under ThreadSanitizer.
#
#   scripts/tsan-tessel.sh [REPEAT]     runs of each test program; default 3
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
out=build-tsan
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread > /dev/null
cmake --build "$out" -j "${TSAN_BUILD_JOBS:-4}" --target tessel_tests tessel_consistency_tests tessel_graphql_tests \
  graphqlmodel_storable_tests graphqlmodel_tests
for t in tessel/tessel_tests tessel/consistency/tessel_consistency_tests tessel/graphql/tessel_graphql_tests \
  graphqlmodel/storable/graphqlmodel_storable_tests; do
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$out/tests/$t" --gtest_repeat="$repeat" --gtest_brief=1
done
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$out/tests/graphqlmodel/graphqlmodel_tests" --gtest_repeat="$repeat" \
  --gtest_brief=1 --gtest_filter='Storable*'
