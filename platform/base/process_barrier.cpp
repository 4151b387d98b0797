// The process-wide barrier (process_barrier.h), on the kernel's private expedited membarrier.
#include "platform/base/process_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace platform {

namespace {

std::atomic<int> gState{0};  // 0 not tried, 1 registered, -1 not available

long membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

}  // namespace

bool prepareProcessBarrier() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool ready = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    gState.store(ready ? 1 : -1, std::memory_order_seq_cst);
  });
  return gState.load(std::memory_order_seq_cst) == 1;
}

void processBarrier() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Settled first: a thread that saw the barrier set up must be made to pass it.
  if (prepareProcessBarrier()) {
    // After a successful registration (which a child of fork inherits) it fails only when the
    // kernel is short of memory for a moment: try again, registering anew should it be refused.
    while (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
      if (errno == EPERM) membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED);
      std::this_thread::yield();
    }
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace platform
