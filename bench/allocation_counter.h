// Counts the program's heap allocations, for benchmarks that report "allocs". Replaces the global
// operator new and delete, so include it in exactly one source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<uint64_t> gAllocations{0};
/// Allocations made by the program so far.
inline uint64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace bench

[[gnu::noinline]] void* operator new(std::size_t size) {
  bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
