// Per-thread alternate signal stacks, mapped on demand and unmapped when the thread ends.
#include "platform/crashclient/signal_stack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace platform::crashclient {

namespace {

// Large enough for the minidump writer's frames (it keeps its buffers outside the stack); pages
// only count once touched.
constexpr size_t kStackBytes = 256 * 1024;

// The mapping of a thread's stack, unmapped when the thread ends. Not a thread_local with a
// destructor: registering one takes memory at the thread's start, and glibc aborts when it has
// none (a pool thread started under a shortage). A thread-specific key's destructor runs at the
// thread's end instead; setting one of the process's first 32 keys takes no memory.
struct AlternateStack {
  void* mem = nullptr;
  size_t bytes = 0;
};
thread_local AlternateStack tAlternateStack;  // per thread: the kernel keeps an alternate stack per thread

void unmapAtThreadEnd(void* value) {
  auto* stack = static_cast<AlternateStack*>(value);
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(stack->mem, stack->bytes);
  stack->mem = nullptr;
}

// Made while static objects are made, before any other thread exists.
pthread_key_t gStackKey;
const bool gStackKeyMade = pthread_key_create(&gStackKey, unmapAtThreadEnd) == 0;

void mapStack() {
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
  tAlternateStack = {mem, kStackBytes + guard};
  // Without the key (or where setting it fails) the stack stays mapped for the process's life.
  if (gStackKeyMade) (void)pthread_setspecific(gStackKey, &tAlternateStack);
}

}  // namespace

void ensureAlternateSignalStack() {
  if (tAlternateStack.mem == nullptr) mapStack();
}

}  // namespace platform::crashclient
