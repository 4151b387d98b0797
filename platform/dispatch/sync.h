// Groups, semaphores and once-flags: the ways work on queues joins up. Queues are in queue.h.
//
// Every wait below takes a timeout in nanoseconds of real time, also while a virtual clock is
// installed: a wait blocks a thread, and a virtual clock that nobody advances must not turn a
// bounded wait into a hang. Tests wait with a timeout and fail when it runs out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {

/// A count of outstanding work. `enter` adds one, `leave` removes one; when the count is zero the
/// group is "empty": `wait` returns and the blocks given to `notify` are submitted to their queues
/// (each once, in the order given) before any `wait` returns. A `notify` on an empty group submits
/// at once. Everything done
/// before each `leave` happens-before the notified blocks run and before `wait` returns.
/// More `leave` than `enter` is a DispatchError. Thread-safe.
class Group {
 public:
  [[nodiscard]] static GroupPtr create();

  void enter();
  void leave();
  void notify(const QueuePtr& queue, Block block);

  /// True when the group became empty within the timeout, false when the time ran out.
  [[nodiscard]] bool wait(uint64_t timeoutNanos = kWaitForever);

  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  Group() = default;

 private:
  platform::Mutex mutex_;
  platform::CondVar empty_;
  int64_t count_ KV_GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<QueuePtr, Block>> notifications_ KV_GUARDED_BY(mutex_);
};

/// A counting semaphore. `signal` adds one and wakes one waiter; `wait` takes one, blocking while
/// the count is zero. A negative initial value is a DispatchError.
class Semaphore {
 public:
  explicit Semaphore(int64_t value = 0);

  /// True when a waiter was woken.
  bool signal();
  /// True when a unit was taken within the timeout, false when the time ran out.
  [[nodiscard]] bool wait(uint64_t timeoutNanos = kWaitForever);

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

 private:
  platform::Mutex mutex_;
  platform::CondVar available_;
  int64_t value_ KV_GUARDED_BY(mutex_);
  int64_t waiters_ KV_GUARDED_BY(mutex_) = 0;
};

/// One-time initialisation. `once` runs the block the first time it is called for a flag;
/// concurrent callers wait until that run has finished, later callers return at once, and
/// everything the block did happens-before every return. If the block throws, the flag stays
/// unrun and the exception passes to that caller. Calling `once` on a flag from inside its own
/// block is a DispatchError (it would deadlock).
class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

 private:
  friend void once(OnceFlag& flag, const Block& block);
  std::atomic<int> state_{0};  // 0 not run, 1 running, 2 done
  platform::Mutex mutex_;
  platform::CondVar done_;
  std::thread::id runner_ KV_GUARDED_BY(mutex_);
};

void once(OnceFlag& flag, const Block& block);

}  // namespace platform::dispatch
