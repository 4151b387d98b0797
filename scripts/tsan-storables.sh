#!/usr/bin/env bash
# Runs the storable-object tests (writers, readers and batches on several threads, batch updaters
# with their queues) under ThreadSanitizer.
#
#   scripts/tsan-storables.sh [REPEAT]     runs of the test program; default 3
#
# Uses the ThreadSanitizer build in build-tsan/ (the one tsan-tessel.sh configures); any data race
# report fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repeat="${1:-3}"
out=build-tsan
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread > /dev/null
cmake --build "$out" -j "${TSAN_BUILD_JOBS:-4}" --target graphqlmodel_storable_tests
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$out/tests/graphqlmodel/storable/graphqlmodel_storable_tests" \
  --gtest_repeat="$repeat" --gtest_brief=1
