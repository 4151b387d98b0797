// The pools of nodes and fields (node_pool.h).
//
// A block is one heap allocation: the header below, then objects carved front to back, each
// preceded by an 8-byte pointer to its block. The count starts at a large bias while the block is
// current, so that carving needs no atomic operation and objects freed meanwhile cannot bring it
// to zero; retiring the block adds what was carved and takes the bias away again.
#include "tessel/node_pool.h"

#include <sys/single_threaded.h>

#include <cstdlib>
#include <new>

namespace tessel {

struct NodePool::Block {
  std::atomic<int64_t> live;
  int64_t carved = 0;
  char* next;
  char* end;
};

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024 - 64;  // leaves the heap's own header room in 64 KiB
constexpr int64_t kBias = int64_t{1} << 40;

// Hands the block back once nothing carved from it lives and it is no longer current. While the
// process has a single thread (as the C++ library's shared pointers do), no other thread can touch
// the count, so it changes without a locked instruction; the C library clears the flag before a
// second thread starts.
void dropCount(std::atomic<int64_t>& live, int64_t change, void* block) noexcept {
  int64_t now;
  if (__libc_single_threaded) {
    now = live.load(std::memory_order_relaxed) + change;
    live.store(now, std::memory_order_relaxed);
  } else {
    now = live.fetch_add(change, std::memory_order_acq_rel) + change;
  }
  if (now == 0) std::free(block);
}

}  // namespace

// Per thread: the innermost pool scope open on the calling thread (node_pool.h).
thread_local NodePool* NodePool::current_ = nullptr;

NodePool::~NodePool() {
  if (block_ != nullptr) dropCount(block_->live, block_->carved - kBias, block_);
}

void* NodePool::allocate(std::size_t bytes) {
  const std::size_t need = sizeof(Block*) + ((bytes + 7) & ~std::size_t{7});
  if (block_ == nullptr || static_cast<std::size_t>(block_->end - block_->next) < need) {
    void* memory = std::malloc(kBlockBytes);
    if (memory == nullptr) throw std::bad_alloc();
    if (block_ != nullptr) dropCount(block_->live, block_->carved - kBias, block_);
    block_ = ::new (memory) Block{{kBias}, 0, static_cast<char*>(memory) + sizeof(Block),
                                  static_cast<char*>(memory) + kBlockBytes};
  }
  char* at = block_->next;
  block_->next += need;
  ++block_->carved;
  *reinterpret_cast<Block**>(at) = block_;
  return at + sizeof(Block*);
}

void NodePool::release(void* memory) noexcept {
  Block* block = *reinterpret_cast<Block**>(static_cast<char*>(memory) - sizeof(Block*));
  dropCount(block->live, -1, block);
}

}  // namespace tessel
