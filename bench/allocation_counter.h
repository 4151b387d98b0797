// Counts heap allocations, for benchmarks that report "allocs": each thread counts its own, without
// a locked instruction, so that counting adds next to nothing to the figures it sits beside (a
// shared atomic counter cost a locked add on every allocation, some 5 % of a user archive round
// trip, which the peers beside it, allocating through malloc, did not pay). Replaces the global
// operator new and delete, so include it in exactly one source file of a benchmark program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {
inline thread_local uint64_t tAllocations = 0;
/// Allocations made by the calling thread so far.
inline uint64_t allocationCount() { return tAllocations; }
}  // namespace bench

[[gnu::noinline]] void* operator new(std::size_t size) {
  ++bench::tAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
