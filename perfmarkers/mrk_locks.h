// The marker engine's locks: a spin lock for short steps, and the biased lock that guards the
// table of markers in flight. The process-wide barrier the biased lock revokes with is
// platform/base/process_barrier.h; the queue that uses the spin lock is mrk_queue.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/thread_annotations.h"

namespace halvern::perflogger::internal {

/// A lock held only briefly (a table step, a listener call, an append to a list), so a waiter spins
/// briefly and then yields; uncontended it costs one exchange and one store. A capability: a
/// member it guards says so (KV_GUARDED_BY), and `platform::MutexLock` holds it for a scope.
class KV_CAPABILITY("mutex") SpinLock {
 public:
  void lock() KV_ACQUIRE() {
    if (locked_.exchange(true, std::memory_order_acquire)) lockContended();
  }
  void unlock() KV_RELEASE() { locked_.store(false, std::memory_order_release); }
  /// One step of a wait for another thread: a pause for the first 63 steps, then a yield.
  static void relax(int spins);

 private:
  [[gnu::noinline]] void lockContended() {
    for (int spins = 0;;) {
      while (locked_.load(std::memory_order_relaxed)) relax(++spins);
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
    }
  }
  std::atomic<bool> locked_{false};
};

/// A lock that the thread which takes it many times in a row gets for itself ("biased"): while it
/// holds the bias, that thread takes and releases the lock with plain stores, no locked
/// instruction: it marks itself busy in a word of its own, then checks that it still holds the
/// bias. Any other thread takes an inner spin lock and, finding the bias held by another, revokes
/// it: it clears the bias, makes every thread of the process pass a full barrier
/// (`platform::processBarrier`), so the holder either saw the bias gone or is seen busy, and waits until
/// the holder is no longer busy. A revocation costs some microseconds; the run of takes that earns
/// a bias doubles with each one (from 256 up to about a million), so threads that take turns soon
/// keep to the inner lock. No bias is given where the process-wide barrier is not available.
/// A capability: a member it guards says so (KV_GUARDED_BY), and `Guard` holds it for a scope.
class KV_CAPABILITY("mutex") BiasedLock {
 public:
  /// A thread's identity for the bias and its busy word (the lock it holds by its bias, or null),
  /// one line each; never freed (a lock may name it after its thread ended, and a thread that
  /// starts later may reuse it).
  struct alignas(64) Token {
    std::atomic<const BiasedLock*> busy{nullptr};
    Token* nextFree = nullptr;
  };

  [[gnu::always_inline]] void lock() KV_ACQUIRE() {
    Token* me = tToken;
    // A thread holds at most one lock by its bias at a time; a second one it takes inside the
    // first goes through the inner lock.
    if (me != nullptr && bias_.load(std::memory_order_relaxed) == me &&
        me->busy.load(std::memory_order_relaxed) == nullptr) {
      me->busy.store(this, std::memory_order_relaxed);
      // The bias was given only where the barrier is set up: a revoking thread makes this thread
      // pass a full barrier, so no fence is needed here.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (bias_.load(std::memory_order_acquire) == me) return;
      me->busy.store(nullptr, std::memory_order_release);
    }
    lockSlowly();
  }
  [[gnu::always_inline]] void unlock() KV_RELEASE() {
    Token* me = tToken;
    if (me != nullptr && me->busy.load(std::memory_order_relaxed) == this) {
      me->busy.store(nullptr, std::memory_order_release);
      return;
    }
    inner_.unlock();
  }

  /// Holds the lock for a scope, with both steps inlined where it stands (a marker's start and
  /// end take it once each).
  class KV_SCOPED_CAPABILITY Guard {
   public:
    [[gnu::always_inline]] explicit Guard(BiasedLock& lock) KV_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    [[gnu::always_inline]] ~Guard() KV_RELEASE() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    BiasedLock& lock_;
  };

 private:
  static constexpr uint64_t kFirstBiasRun = 256;
  static constexpr uint64_t kLongestBiasRun = uint64_t{1} << 20;
  // Takes the inner lock, revoking another thread's bias first; may give this thread the bias,
  // with which it holds the lock from its next take.
  [[gnu::noinline]] void lockSlowly() KV_ACQUIRE();
  static Token* enrollThread();

  // Read on every take and release; constant-initialised, so no guard on each use.
  static inline thread_local Token* tToken = nullptr;  // per thread: a bias names the thread that holds it
  alignas(64) std::atomic<Token*> bias_{nullptr};
  // Written under the inner lock only.
  alignas(64) SpinLock inner_;
  Token* runOwner_ KV_GUARDED_BY(inner_) = nullptr;
  uint64_t run_ KV_GUARDED_BY(inner_) = 0;
  uint64_t biasRun_ KV_GUARDED_BY(inner_) = kFirstBiasRun;
};

}  // namespace halvern::perflogger::internal
