// A lock-free allocator over anonymous memory mappings, for code that must not touch the general
// heap (the process-wide singleton registry, singleton.cpp, keeps its hash map here).
//
// Small requests (below 4096 bytes) are carved from shared 64 KiB blocks by atomic bump
// allocation and come back only when the last copy of the allocator goes away; larger requests
// get a mapping of their own, returned by deallocate(). Copies share one control block.
// Mapping failures and misuse are fatal allocation-free assertion reports (check.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindle {

namespace detail {
// Maps `n` (> 0) bytes of zero-filled read-write memory.
void* reentrant_allocate(std::size_t n) noexcept;
// Unmaps memory from reentrant_allocate(); `p` must not be null, `n` must not be 0.
void reentrant_deallocate(void* p, std::size_t n) noexcept;
}  // namespace detail

// The untyped allocator. Thread-safe and lock-free; copies share the blocks.
class ReentrantAllocatorBase {
 public:
  static constexpr std::size_t kBlockSize = 65536;
  static constexpr std::size_t kLargeThreshold = 4096;
  // Bytes at the start of each block that hold its header (previous block, bytes used).
  static constexpr std::size_t kBlockHeaderSize = 16;

  ReentrantAllocatorBase() noexcept;
  ReentrantAllocatorBase(const ReentrantAllocatorBase& that) noexcept;
  ReentrantAllocatorBase& operator=(const ReentrantAllocatorBase& that) noexcept;
  // The last copy unmaps every block and the control block.
  ~ReentrantAllocatorBase();

  // `align` is a power of two no larger than the page size. 0 bytes gives one fixed address.
  void* allocate(std::size_t n, std::size_t align) noexcept;
  // Returns a large request's mapping; small requests stay until the last copy goes away.
  void deallocate(void* p, std::size_t n) noexcept;

  // The number of 64 KiB blocks currently linked (for inspection in tests).
  std::size_t blockCount() const noexcept;

  friend bool operator==(const ReentrantAllocatorBase& a, const ReentrantAllocatorBase& b) noexcept {
    return a.meta_ == b.meta_;
  }

 private:
  struct Meta;
  static void release(Meta* meta) noexcept;

  Meta* meta_;
};

// The standard-library form, for containers.
template <class T>
class ReentrantAllocator : private ReentrantAllocatorBase {
 public:
  using value_type = T;

  ReentrantAllocator() noexcept = default;
  template <class U>
  ReentrantAllocator(const ReentrantAllocator<U>& that) noexcept  // NOLINT: rebinding
      : ReentrantAllocatorBase(that.base()) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(ReentrantAllocatorBase::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    ReentrantAllocatorBase::deallocate(p, n * sizeof(T));
  }

  const ReentrantAllocatorBase& base() const noexcept { return *this; }

  template <class U>
  friend bool operator==(const ReentrantAllocator& a, const ReentrantAllocator<U>& b) noexcept {
    return a.base() == b.base();
  }
};

}  // namespace brindle
