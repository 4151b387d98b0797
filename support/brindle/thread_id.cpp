// The cached kernel thread id (thread_id.h), read with gettid().
#include "support/brindle/thread_id.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "support/brindle/at_fork.h"

namespace brindle::detail {
namespace {

// Starts at 1 so that a zero-filled per-thread cache is never current.
std::atomic<std::uint64_t> forkGeneration{1};
std::once_flag handlerRegistered;

struct CachedId {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
};
// Per thread: the calling thread's id, asked of the kernel once (again after a fork).
thread_local CachedId cached;

}  // namespace

std::uint64_t currentThreadOsId() {
  const std::uint64_t generation = forkGeneration.load(std::memory_order_acquire);
  if (cached.generation == generation) [[likely]] {
    return cached.id;
  }
  // Registered before the first id is cached: an id cached before a fork is always invalidated.
  std::call_once(handlerRegistered, [] {
    ForkHandlerList::append(&forkGeneration, nullptr, nullptr,
                            [] { forkGeneration.fetch_add(1, std::memory_order_acq_rel); });
  });
  cached.id = static_cast<std::uint64_t>(::gettid());
  cached.generation = forkGeneration.load(std::memory_order_acquire);
  return cached.id;
}

}  // namespace brindle::detail
