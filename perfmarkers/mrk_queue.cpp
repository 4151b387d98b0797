// The marker queue.
#include "perfmarkers/mrk_queue.h"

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

}  // namespace halvern::perflogger::internal
