// Mutexes and locks the thread-safety analysis can follow (thread_annotations.h): the standard
// ones, annotated. A member that may be touched only with a mutex held says so with
// KV_GUARDED_BY(mutex).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/core/thread_annotations.h"

namespace platform {

/// std::mutex.
class KV_CAPABILITY("mutex") Mutex {
 public:
  void lock() KV_ACQUIRE() { mutex_.lock(); }
  void unlock() KV_RELEASE() { mutex_.unlock(); }
  bool try_lock() KV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  /// Tells the analysis that the calling thread holds this mutex where it cannot see the lock
  /// taken (a callback run under a lock its caller holds). Checks nothing at run time.
  void assumeHeld() const KV_ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mutex_;
};

/// std::recursive_mutex.
class KV_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() KV_ACQUIRE() { mutex_.lock(); }
  void unlock() KV_RELEASE() { mutex_.unlock(); }
  bool try_lock() KV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

/// std::shared_mutex: MutexLock takes it exclusively, SharedLock shared.
class KV_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() KV_ACQUIRE() { mutex_.lock(); }
  void unlock() KV_RELEASE() { mutex_.unlock(); }
  void lock_shared() KV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() KV_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

/// Holds a mutex exclusively for its lifetime (std::lock_guard).
template <class M>
class KV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mutex) KV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mutex_;
};

/// Holds a shared mutex shared for its lifetime (std::shared_lock).
class KV_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mutex) KV_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedLock() KV_RELEASE() { mutex_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mutex_;
};

/// Holds a Mutex from construction, may let it go and take it again before its end, and is what
/// a CondVar waits with (std::unique_lock).
class KV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) KV_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() KV_RELEASE() {}
  void lock() KV_ACQUIRE() { lock_.lock(); }
  void unlock() KV_RELEASE() { lock_.unlock(); }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

/// std::condition_variable over a UniqueLock. A wait lets the mutex go and holds it again when
/// it returns, so for the analysis the lock is held throughout. A condition that reads guarded
/// members says so: `[&]() KV_REQUIRES(mutex_) { return done_; }`.
class CondVar {
 public:
  void wait(UniqueLock& lock) { cv_.wait(lock.lock_); }
  template <class Rep, class Period>
  std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(UniqueLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline);
  }

  // The analysis cannot tie `lock` to the mutex the condition needs; it is held whenever the
  // condition runs.
  template <class Ready>
  void wait(UniqueLock& lock, Ready ready) KV_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, ready);
  }
  template <class Rep, class Period, class Ready>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Ready ready) KV_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, ready);
  }
  template <class Clock, class Duration, class Ready>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Ready ready) KV_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline, ready);
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
