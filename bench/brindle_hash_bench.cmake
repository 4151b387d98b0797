target_link_libraries(${n} PRIVATE brindle)
# XXH64 is the reference speed; without libxxhash-dev the benchmark measures SpookyHash alone.
find_library(BRINDLE_XXHASH_LIBRARY xxhash)
find_path(BRINDLE_XXHASH_INCLUDE xxhash.h)
if(BRINDLE_XXHASH_LIBRARY AND BRINDLE_XXHASH_INCLUDE)
  target_link_libraries(${n} PRIVATE ${BRINDLE_XXHASH_LIBRARY})
  target_compile_definitions(${n} PRIVATE BRINDLE_BENCH_HAVE_XXHASH=1)
endif()
