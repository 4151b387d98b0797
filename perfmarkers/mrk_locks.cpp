// The marker engine's locks (mrk_locks.h).
#include "perfmarkers/mrk_locks.h"

#include <algorithm>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/base/process_barrier.h"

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

namespace {

// Tokens of threads that ended, for threads that start later.
struct TokenPool {
  platform::Mutex mutex;
  BiasedLock::Token* free KV_GUARDED_BY(mutex) = nullptr;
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
    platform::MutexLock lock(pool.mutex);
    token->nextFree = pool.free;
    pool.free = token;
  }
};

}  // namespace

BiasedLock::Token* BiasedLock::enrollThread() {
  thread_local TokenReturn giveBack;  // per thread: gives this thread's token back when it ends
  Token* token = nullptr;
  {
    TokenPool& pool = tokenPool();
    platform::MutexLock lock(pool.mutex);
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
    platform::processBarrier();
    for (int spins = 0; holder->busy.load(std::memory_order_acquire) == this;) SpinLock::relax(++spins);
    biasRun_ = std::min(biasRun_ * 2, kLongestBiasRun);
    run_ = 0;
  }
  if (runOwner_ != me) {
    runOwner_ = me;
    run_ = 0;
  }
  if (++run_ >= biasRun_ && holder == nullptr) {
    // From the next take on this thread takes the lock by itself; it holds the inner lock now.
    if (platform::prepareProcessBarrier()) bias_.store(me, std::memory_order_release);
  }
}

}  // namespace halvern::perflogger::internal
