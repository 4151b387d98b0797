#!/usr/bin/env bash
# Installs what the build needs, builds everything (tests and benchmarks included) and runs all tests.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
kv_script_help "$@"
[ $# -eq 0 ] || kv_usage_error "takes no arguments"
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}"
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300
