// Groups, semaphores and once-flags.
#include "platform/dispatch/sync.h"

#include <chrono>

#include "platform/base/mutex.h"
#include "platform/dispatch/exit_quiesce.h"

namespace platform::dispatch {

namespace {

// Waits on `cv` until `ready()` or the real-time timeout; see the note on timeouts in sync.h.
template <typename Ready>
bool waitFor(platform::CondVar& cv, platform::UniqueLock& lock, uint64_t timeoutNanos,
             Ready ready) {
  if (timeoutNanos == kWaitForever) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::nanoseconds(timeoutNanos), ready);
}

}  // namespace

GroupPtr Group::create() { return std::make_shared<Group>(); }

void Group::enter() {
  platform::MutexLock lock(mutex_);
  ++count_;
}

void Group::leave() {
  platform::MutexLock lock(mutex_);
  if (count_ == 0) throw DispatchError("dispatch: group left more often than entered");
  if (--count_ > 0) return;
  // Submitted before waiters wake, so that a `wait` that returns can rely on the notified blocks
  // being queued already. Queues never call into a group while holding their own lock.
  std::vector<std::pair<QueuePtr, Block>> due;
  due.swap(notifications_);
  for (auto& [queue, block] : due) queue->async(std::move(block));
  empty_.notify_all();
}

void Group::notify(const QueuePtr& queue, Block block) {
  {
    platform::MutexLock lock(mutex_);
    if (count_ > 0) {
      notifications_.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

bool Group::wait(uint64_t timeoutNanos) {
  detail::BlockedInWait blocked;  // before the lock: see exit_quiesce.h
  platform::UniqueLock lock(mutex_);
  return waitFor(empty_, lock, timeoutNanos, [&]() KV_REQUIRES(mutex_) { return count_ == 0; });
}

Semaphore::Semaphore(int64_t value) : value_(value) {
  if (value < 0) throw DispatchError("dispatch: a semaphore cannot start below zero");
}

bool Semaphore::signal() {
  platform::MutexLock lock(mutex_);
  ++value_;
  const bool woke = waiters_ > 0;
  if (woke) available_.notify_one();
  return woke;
}

bool Semaphore::wait(uint64_t timeoutNanos) {
  detail::BlockedInWait blocked;  // before the lock: see exit_quiesce.h
  platform::UniqueLock lock(mutex_);
  ++waiters_;
  const bool got = waitFor(available_, lock, timeoutNanos, [&]() KV_REQUIRES(mutex_) { return value_ > 0; });
  --waiters_;
  if (got) --value_;
  return got;
}

void once(OnceFlag& flag, const Block& block) {
  if (flag.state_.load(std::memory_order_acquire) == 2) return;
  platform::UniqueLock lock(flag.mutex_);
  for (;;) {
    const int state = flag.state_.load();
    if (state == 2) return;
    if (state == 0) break;
    if (flag.runner_ == std::this_thread::get_id()) {
      throw DispatchError("dispatch: once-flag re-entered from its own block");
    }
    flag.done_.wait(lock);
  }
  flag.state_.store(1);
  flag.runner_ = std::this_thread::get_id();
  lock.unlock();
  try {
    block();
  } catch (...) {
    lock.lock();
    flag.state_.store(0);
    flag.runner_ = {};
    flag.done_.notify_all();
    throw;
  }
  lock.lock();
  flag.state_.store(2, std::memory_order_release);
  flag.runner_ = {};
  flag.done_.notify_all();
}

}  // namespace platform::dispatch
