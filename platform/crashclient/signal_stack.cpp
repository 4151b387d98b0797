// Per-thread alternate signal stacks, mapped on demand and unmapped when the thread ends.
#include "platform/crashclient/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace platform::crashclient {

namespace {

// Large enough for the minidump writer's frames (it keeps its buffers outside the stack); pages
// only count once touched.
constexpr size_t kStackBytes = 256 * 1024;

class ThreadSignalStack {
 public:
  ThreadSignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    long page = sysconf(_SC_PAGESIZE);
    size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    void* mem = mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    // A guard page below the stack turns an overflow of the handler itself into a plain fault.
    mprotect(mem, guard, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + guard;
    ss.ss_size = kStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(mem, kStackBytes + guard);
      return;
    }
    mem_ = mem;
    bytes_ = kStackBytes + guard;
  }
  ~ThreadSignalStack() {
    if (!mem_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mem_, bytes_);
  }
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* mem_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace

// Per thread: the kernel keeps an alternate signal stack per thread, freed here when the thread ends.
void ensureAlternateSignalStack() { thread_local ThreadSignalStack stack; }

}  // namespace platform::crashclient
