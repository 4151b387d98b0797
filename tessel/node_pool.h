// Pools for the nodes and fields of one batch of writes (a normalised document, a store being
// read): while a NodePool::Scope is open on a thread, the node and field factories of that thread
// (node.h, field.h) carve their objects, reference count included, out of the pool's blocks
// instead of asking the allocator once per object. Everything else about the objects is as
// before: they are shared, immutable and freed when their last holder lets go.
//
// Block life: each block counts the objects carved from it that are still alive. A block is
// returned to the allocator when it is retired (full, or its pool ended) and its last object has
// gone, whichever comes last; so a long-lived object keeps only its own block, never the batch.
//
// Threads: a pool hands out objects on the thread that opened its scope; the objects may be freed
// on any thread (a block's count is atomic). Scopes nest; the innermost one serves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace tessel {

class NodePool {
 public:
  // Opens `pool` on the calling thread until the scope ends; the pool must outlive the scope.
  class Scope {
   public:
    explicit Scope(NodePool& pool) : previous_(std::exchange(current_, &pool)) {}
    ~Scope() { current_ = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    NodePool* previous_;
  };

  // Largest object a pool carves out; larger ones are made by the heap as before.
  static constexpr std::size_t kLargestObject = 512;

  NodePool() = default;
  // Retires the current block; objects still alive keep their blocks.
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // The pool open on the calling thread, or null.
  static NodePool* current() { return current_; }

  // `bytes` (at most kLargestObject) aligned to 8, from the current block or a new one when it is
  // full. Only the thread that opened the pool's scope allocates.
  void* allocate(std::size_t bytes);
  // Gives back memory allocate() returned, on any thread.
  static void release(void* memory) noexcept;

 private:
  struct Block;

  // Per thread: the innermost scope's pool on the calling thread (scopes nest).
  static thread_local NodePool* current_;
  Block* block_ = nullptr;
};

// The allocator std::allocate_shared is given for pooled objects. It holds nothing (the control
// block stays the size make_shared gives) and allocates only inside makeShared, while the calling
// thread's pool is open.
template <class T>
class NodePoolAllocator {
 public:
  using value_type = T;

  NodePoolAllocator() noexcept = default;
  template <class U>
  NodePoolAllocator(const NodePoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= 8, "pooled objects are aligned to 8 bytes");
    return static_cast<T*>(NodePool::current()->allocate(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t) noexcept { NodePool::release(memory); }

  template <class U>
  bool operator==(const NodePoolAllocator<U>&) const noexcept {
    return true;
  }
};

// std::make_shared<T>(args...), from the calling thread's open pool when there is one.
template <class T, class... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
  if constexpr (sizeof(T) + 64 <= NodePool::kLargestObject) {
    if (NodePool::current() != nullptr) {
      return std::allocate_shared<T>(NodePoolAllocator<std::remove_const_t<T>>(), std::forward<Args>(args)...);
    }
  }
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace tessel
