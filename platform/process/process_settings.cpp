// See process_settings.h.
#include "platform/process/process_settings.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/files/lock_wait.h"

namespace platform {

namespace {

void retainFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void prepareRenderHeap() {
  retainFreedMemory();
  // The part of the heap a render uses anyway, mapped in one system call (advice: an older kernel
  // refuses it, and the pages are then faulted in one by one as before).
  constexpr size_t kPrefaultedHeapBytes = 2 * 1024 * 1024;
  if (void* heap = std::malloc(kPrefaultedHeapBytes)) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(heap) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(heap) + kPrefaultedHeapBytes) & ~(kPage - 1);
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    std::free(heap);
  }
}

// True when the process runs under an address-space limit (ulimit -v).
bool addressSpaceLimited() {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

void applyProcessSettings(const ProcessSettings& settings) {
  // Threads made without a stack size of their own (std::thread's, and the libraries': GLib's for
  // Pango) take this one instead of RLIMIT_STACK's. Refused (a size below the system's least),
  // they keep the system's.
  pthread_attr_t threads;
  if (pthread_attr_init(&threads) == 0) {
    if (pthread_attr_setstacksize(&threads, kThreadStackBytes) == 0) (void)pthread_setattr_default_np(&threads);
    pthread_attr_destroy(&threads);
  }
  if (settings.oneAllocatorArena || addressSpaceLimited()) mallopt(M_ARENA_MAX, 1);
  if (settings.renderHeap) prepareRenderHeap();
  if (settings.retainFreedMemory) retainFreedMemory();
  // An explicit setting in the environment is kept.
  if (settings.gnutlsWithoutInitialisation) ::setenv("GNUTLS_NO_EXPLICIT_INIT", "1", 0);
  if (settings.ignoreBrokenPipe) ::signal(SIGPIPE, SIG_IGN);
}

void giveBackFreedMemory() { (void)malloc_trim(0); }

std::chrono::steady_clock::time_point lockDeadlineOfBudget(std::chrono::steady_clock::time_point start,
                                                           double budgetSeconds) {
  const double seconds = std::min(budgetSeconds, 1e9);
  const double reserve = std::min(seconds / 4, 1.0);
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds - reserve));
}

void endLockWaitsWithinBudget(std::chrono::steady_clock::time_point start, double budgetSeconds) {
  fs::setLockWaitDeadline(lockDeadlineOfBudget(start, budgetSeconds));
}

}  // namespace platform
