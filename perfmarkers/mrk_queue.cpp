// The marker queue.
#include "perfmarkers/mrk_queue.h"

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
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

void prepareAsymmetricBarrier() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool ready = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    gAsymmetricBarrier.store(ready ? 1 : -1, std::memory_order_seq_cst);
  });
}

void asymmetricBarrier() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Settled first: a producer that saw the barrier set up must be made to pass it.
  prepareAsymmetricBarrier();
  if (gAsymmetricBarrier.load(std::memory_order_seq_cst) == 1) {
    // After a successful registration (which a child of fork inherits) it fails only when the
    // kernel is short of memory for a moment: try again, registering anew should it be refused.
    while (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
      if (errno == EPERM) syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);
      std::this_thread::yield();
    }
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

namespace {

// Tokens of threads that ended, for threads that start later.
struct TokenPool {
  std::mutex mutex;
  BiasedLock::Token* free = nullptr;  // guarded by mutex
};

TokenPool& tokenPool() {
  static auto* pool = new TokenPool;  // never destroyed: threads may end after static destruction
  return *pool;
}

// Gives the thread's token back to the pool when the thread ends.
struct TokenReturn {
  BiasedLock::Token* token = nullptr;
  ~TokenReturn() {
    if (token == nullptr) return;
    TokenPool& pool = tokenPool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    token->nextFree = pool.free;
    pool.free = token;
  }
};

}  // namespace

BiasedLock::Token* BiasedLock::enrollThread() {
  thread_local TokenReturn giveBack;
  Token* token = nullptr;
  {
    TokenPool& pool = tokenPool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.free != nullptr) {
      token = pool.free;
      pool.free = token->nextFree;
      token->nextFree = nullptr;
    }
  }
  if (token == nullptr) token = new Token;
  giveBack.token = token;
  tToken = token;
  return token;
}

void BiasedLock::lockSlowly() {
  Token* me = tToken != nullptr ? tToken : enrollThread();
  inner_.lock();
  Token* holder = bias_.load(std::memory_order_relaxed);
  if (holder != nullptr && holder != me) {
    bias_.store(nullptr, std::memory_order_relaxed);
    // The holder either sees the bias gone when it next checks, or is seen busy here.
    asymmetricBarrier();
    for (int spins = 0; holder->busy.load(std::memory_order_acquire) == this;) SpinLock::relax(++spins);
    biasRun_ = std::min(biasRun_ * 2, kLongestBiasRun);
    run_ = 0;
  }
  if (runOwner_ != me) {
    runOwner_ = me;
    run_ = 0;
  }
  if (++run_ >= biasRun_ && holder == nullptr) {
    prepareAsymmetricBarrier();  // once per process
    // From the next take on this thread takes the lock by itself; it holds the inner lock now.
    if (asymmetricBarrierReady()) bias_.store(me, std::memory_order_release);
  }
}

platform::dispatch::QueuePtr createPerfLoggerQueue() {
  return platform::dispatch::Queue::createSerial(kPerfLoggerQueueLabel);
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(KV_ADDRESS_SANITIZER)
// The leak checker scans the heap and the globals, not pages mapped by hand: what the queue holds
// would be reported as leaked. Under it the queue lives on the heap.
void* allocatePresentPages(size_t bytes, std::align_val_t alignment) { return ::operator new(bytes, alignment); }
void releasePresentPages(void* pages, size_t, std::align_val_t alignment) noexcept { ::operator delete(pages, alignment); }
void* allocateZeroedPages(size_t bytes) {
  void* pages = ::operator new(bytes, std::align_val_t{4096});
  std::memset(pages, 0, bytes);
  return pages;
}
void releaseZeroedPages(void* pages, size_t) noexcept { ::operator delete(pages, std::align_val_t{4096}); }
#else
void* allocatePresentPages(size_t bytes, std::align_val_t) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void releasePresentPages(void* pages, size_t bytes, std::align_val_t) noexcept { munmap(pages, bytes); }

void* allocateZeroedPages(size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void releaseZeroedPages(void* pages, size_t bytes) noexcept { munmap(pages, bytes); }
#endif

}  // namespace halvern::perflogger::internal
