# Shared by the ThreadSanitizer scripts: one gcc build with -fsanitize=thread in build-tsan/ (kept
# between runs), and test programs run as separate processes.
#
#   kv_tsan_configure                     configures build-tsan/ (run from the project root)
#   kv_tsan_runs REPEAT PROGRAM [ARG…]    runs PROGRAM REPEAT times; the first failure ends the script
#
# Each run is a process of its own: several tests keep process-wide state (storage opened once,
# installed signal handlers, shared singletons), so a second pass inside one process would test
# what the first left behind rather than races.

source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
kv_sourced_only
kv_tsan_build=build-tsan

kv_tsan_configure() {
  kv_configure_folder "$kv_tsan_build" Debug -DKV_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread > /dev/null
}

kv_tsan_runs() {
  local repeat="$1" run
  shift
  for ((run = 1; run <= repeat; run++)); do
    TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$@" ||
      { echo "$(basename "$0"): run $run of $repeat of $(basename "$1") failed" >&2; exit 1; }
  done
}
