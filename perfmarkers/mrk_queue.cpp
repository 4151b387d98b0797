// The marker queue.
#include "perfmarkers/mrk_queue.h"

#include <sys/mman.h>

#include <new>
#include <thread>

namespace halvern::perflogger::internal {

void SpinLock::relax(int spins) {
  if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  } else {
    std::this_thread::yield();
  }
}

platform::dispatch::QueuePtr createPerfLoggerQueue() {
  return platform::dispatch::Queue::createSerial(kPerfLoggerQueueLabel);
}

void* allocatePresentPages(size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void releasePresentPages(void* pages, size_t bytes) noexcept { munmap(pages, bytes); }

}  // namespace halvern::perflogger::internal
