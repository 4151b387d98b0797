# Sourced by the scripts that configure the project's own build folders (not run on its own): the
# one way build/ and build-rel/ are configured, so a script run after another keeps the CMake cache
# the first made and compiles only what the first did not.
#
#   source "$(dirname "$0")/lib/build.sh"
#   kv_configure_build      build/: gcc, BUILD_TYPE from the environment (default Debug)
#   kv_configure_release    build-rel/: gcc, Release
#   kv_configure_folder DIR BUILD_TYPE [CMAKE ARG...]
#                           any other build folder (DIR relative to the checkout or absolute): gcc
#                           unless the arguments name other compilers, which come last and win
#   kv_build ARG...         cmake --build ARG..., the compilers' heaps on transparent huge pages
#
# Both name gcc and g++ (a cache made with other compilers is thrown away by CMake and everything
# compiled again) and work from any current folder. Sourcing exports ccache's settings for the
# builds that follow: ccache keys on paths relative to the checkout, so a fresh clone in another
# folder reuses what an earlier build of the same sources compiled.

source "$(dirname "${BASH_SOURCE[0]}")/usage.sh"
kv_sourced_only
kv_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export CCACHE_BASEDIR="$kv_root" CCACHE_NOHASHDIR=true
# ccache's depend mode: a compile it has not seen is keyed by the headers the compiler's own
# dependency file names, not by a run of the preprocessor first, so a cold cache costs no second
# pass over every source (the fuzz build's instrumented objects: about a sixth less CPU).
export CCACHE_DEPEND=true

kv_configure() {  # kv_configure DIR BUILD_TYPE
  cmake -S "$kv_root" -B "$kv_root/$1" -G Ninja -DCMAKE_BUILD_TYPE="$2" \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
}

kv_configure_build() {
  kv_configure build "${BUILD_TYPE:-Debug}"
}

kv_configure_release() {
  kv_configure build-rel Release
}

# Where the kernel gives huge pages on request (its "madvise" mode), glibc's malloc asks for them
# when the environment says so: a compiler's heap of hundreds of megabytes then takes a page fault
# every 2 MB instead of every 4 KB, and clang spends about a fifth less CPU (twelve -fsyntax-only
# checks: 13.3-15.2 CPU-s against 18.6-18.9). Builds only: a program whose memory a script
# measures runs with the default, and so does every test.
kv_build() {
  GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1" cmake --build "$@"
}

kv_configure_folder() {
  local dir="$1" type="$2"
  shift 2
  [[ "$dir" = /* ]] || dir="$kv_root/$dir"
  cmake -S "$kv_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "$@"
}
