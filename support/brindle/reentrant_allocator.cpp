// The reentrant allocator (reentrant_allocator.h): bump allocation in shared anonymous blocks.
//
// Block layout (each block is one 64 KiB anonymous mapping, page-aligned):
//   offset 0: address of the previous (older) block, or null
//   offset 8: 64-bit atomic count of bytes used, starting at 16 (the header itself)
// The control block (one mapping) holds the reference count and the newest block. A block is
// never unmapped while any copy of the allocator lives, so a stale head read is always safe.
#include "support/brindle/reentrant_allocator.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "support/brindle/check.h"

namespace brindle {
namespace detail {

void* reentrant_allocate(std::size_t n) noexcept {
  BRINDLE_SAFE_CHECK(n != 0, "zero-sized");
  void* addr = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  BRINDLE_SAFE_PCHECK(addr != ((void *)-1), "mmap failed");
  return addr;
}

void reentrant_deallocate(void* p, std::size_t n) noexcept {
  BRINDLE_SAFE_CHECK(p != nullptr, "null-pointer");
  BRINDLE_SAFE_CHECK(n != 0, "zero-sized");
  int err = ::munmap(p, n);
  BRINDLE_SAFE_PCHECK(!err, "munmap failed");
}

}  // namespace detail

namespace {

struct Block {
  Block* previous;
  std::atomic<std::size_t> used;
};
static_assert(sizeof(Block) == ReentrantAllocatorBase::kBlockHeaderSize);

// The address handed out for every request of 0 bytes.
alignas(std::max_align_t) char zeroSizeObject;

}  // namespace

struct ReentrantAllocatorBase::Meta {
  std::atomic<std::uint64_t> refs{1};
  std::atomic<Block*> head{nullptr};
};

ReentrantAllocatorBase::ReentrantAllocatorBase() noexcept {
  void* p = detail::reentrant_allocate(sizeof(Meta));
  meta_ = ::new (p) Meta();
}

ReentrantAllocatorBase::ReentrantAllocatorBase(const ReentrantAllocatorBase& that) noexcept
    : meta_(that.meta_) {
  meta_->refs.fetch_add(1, std::memory_order_relaxed);
}

ReentrantAllocatorBase& ReentrantAllocatorBase::operator=(
    const ReentrantAllocatorBase& that) noexcept {
  if (meta_ != that.meta_) {
    that.meta_->refs.fetch_add(1, std::memory_order_relaxed);
    release(meta_);
    meta_ = that.meta_;
  }
  return *this;
}

ReentrantAllocatorBase::~ReentrantAllocatorBase() { release(meta_); }

void ReentrantAllocatorBase::release(Meta* meta) noexcept {
  if (meta->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;  // another copy still hands out memory from these blocks
  }
  Block* block = meta->head.load(std::memory_order_acquire);
  while (block != nullptr) {
    Block* previous = block->previous;
    detail::reentrant_deallocate(block, kBlockSize);
    block = previous;
  }
  meta->~Meta();
  detail::reentrant_deallocate(meta, sizeof(Meta));
}

void* ReentrantAllocatorBase::allocate(std::size_t n, std::size_t align) noexcept {
  if (n == 0) {
    return &zeroSizeObject;
  }
  if (n >= kLargeThreshold) {
    return detail::reentrant_allocate(n);
  }
  Block* head = meta_->head.load(std::memory_order_acquire);
  for (;;) {
    if (head != nullptr) {
      std::size_t used = head->used.load(std::memory_order_relaxed);
      for (;;) {
        std::size_t start = (used + align - 1) & ~(align - 1);
        if (start + n > kBlockSize) {
          break;  // the block is full for this request (padding included)
        }
        if (head->used.compare_exchange_weak(used, start + n, std::memory_order_relaxed)) {
          return reinterpret_cast<char*>(head) + start;
        }
      }
    }
    // No block yet, or the newest is full: publish a fresh one. A thread that loses the race
    // returns its mapping and carries on with the winner's block.
    auto* fresh = static_cast<Block*>(detail::reentrant_allocate(kBlockSize));
    fresh->previous = head;
    fresh->used.store(kBlockHeaderSize, std::memory_order_relaxed);
    if (meta_->head.compare_exchange_strong(head, fresh, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
      head = fresh;
    } else {
      detail::reentrant_deallocate(fresh, kBlockSize);
    }
  }
}

void ReentrantAllocatorBase::deallocate(void* p, std::size_t n) noexcept {
  if (p == &zeroSizeObject) {
    BRINDLE_SAFE_CHECK(n == 0, "unexpected non-zero size");
    return;
  }
  if (n >= kLargeThreshold) {
    detail::reentrant_deallocate(p, n);
  }
  // Small requests live in shared blocks; they return with the allocator.
}

std::size_t ReentrantAllocatorBase::blockCount() const noexcept {
  std::size_t count = 0;
  for (Block* b = meta_->head.load(std::memory_order_acquire); b != nullptr; b = b->previous) {
    ++count;
  }
  return count;
}

}  // namespace brindle
