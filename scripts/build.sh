#!/usr/bin/env bash
# Configures and builds a build folder of the project the one way every script does
# (scripts/lib/build.sh: gcc, ccache's settings), so builds made by hand, by the run scripts and
# by scripts/test.sh share one CMake cache and compile each file once:
#   build/       BUILD_TYPE from the environment, default Debug
#   build-rel/   with --release: Release, for benchmarks and memory figures
#
#   scripts/build.sh [--release] [TARGET...]     builds the TARGETs (default: everything)
#
# JOBS sets the build's parallel jobs (default: three quarters of the cores, rounded up). The build's packages
# come from scripts/install-deps.sh.
set -euo pipefail
source "$(dirname "$0")/lib/usage.sh"
source "$(dirname "$0")/lib/build.sh"
kv_script_help "$@"
kv_parse_arguments "--release" "$@"
set -- "${kv_operands[@]}"
targets=()
for target in "$@"; do
  # cmake would read such a word as its own option (after "--" it is an operand here).
  [ -n "$target" ] && [[ "$target" != -* ]] || kv_usage_error "'$target' is not a target name"
  targets+=(--target "$target")
done
cd "$(dirname "$0")/.."
kv_read_jobs
if [ ${#kv_options[@]} -gt 0 ]; then
  kv_configure_release
  kv_build build-rel -j "$build_jobs" "${targets[@]}"
else
  kv_configure_build
  kv_build build -j "$build_jobs" "${targets[@]}"
fi
