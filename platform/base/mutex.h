// Mutexes and locks the thread-safety analysis can follow (thread_annotations.h): the standard
// ones, annotated. A member that may be touched only with a mutex held says so with
// KV_GUARDED_BY(mutex).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "platform/base/thread_annotations.h"

namespace platform {

namespace detail {
/// A byte of each thread's own, whose address names the thread: constant-initialised, so a
/// mutex that records its holder stays constant-initialised too (std::thread::id is not).
inline thread_local const char tThreadMark = 0;
}  // namespace detail

/// std::mutex. Debug builds also record the thread that holds it, for `assumeHeld`.
class KV_CAPABILITY("mutex") Mutex {
 public:
  void lock() KV_ACQUIRE() {
    mutex_.lock();
    noteHeld();
  }
  void unlock() KV_RELEASE() {
    noteReleased();
    mutex_.unlock();
  }
  bool try_lock() KV_TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    noteHeld();
    return true;
  }
  /// Tells the analysis that the calling thread holds this mutex where it cannot see the lock
  /// taken (a callback run under a lock its caller holds). In Debug builds a call from a thread
  /// that does not hold it ends the process with a message; Release builds check nothing.
  void assumeHeld() const KV_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (holder_.load(std::memory_order_relaxed) != &detail::tThreadMark) {
      std::fputs("platform::Mutex: assumed held by a thread that does not hold it\n", stderr);
      std::abort();
    }
#endif
  }

 private:
  friend class UniqueLock;
  friend class CondVar;
  // The holder is written only by the thread that holds the mutex (taking it, and before letting
  // it go); another thread reads it only to learn that it is not the holder.
  void noteHeld() {
#ifndef NDEBUG
    holder_.store(&detail::tThreadMark, std::memory_order_relaxed);
#endif
  }
  void noteReleased() {
#ifndef NDEBUG
    holder_.store(nullptr, std::memory_order_relaxed);
#endif
  }
  std::mutex mutex_;  // the standard mutex this type annotates for the analysis
#ifndef NDEBUG
  std::atomic<const char*> holder_{nullptr};
#endif
};

/// std::recursive_mutex.
class KV_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() KV_ACQUIRE() { mutex_.lock(); }
  void unlock() KV_RELEASE() { mutex_.unlock(); }
  bool try_lock() KV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;  // the standard mutex this type annotates for the analysis
};

/// std::shared_mutex: MutexLock takes it exclusively, SharedLock shared.
class KV_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() KV_ACQUIRE() { mutex_.lock(); }
  void unlock() KV_RELEASE() { mutex_.unlock(); }
  void lock_shared() KV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() KV_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;  // the standard mutex this type annotates for the analysis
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
  explicit UniqueLock(Mutex& mutex) KV_ACQUIRE(mutex) : mutex_(mutex), lock_(mutex.mutex_) { mutex_.noteHeld(); }
  ~UniqueLock() KV_RELEASE() {
    if (lock_.owns_lock()) mutex_.noteReleased();
  }
  void lock() KV_ACQUIRE() {
    lock_.lock();
    mutex_.noteHeld();
  }
  void unlock() KV_RELEASE() {
    mutex_.noteReleased();
    lock_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  friend class CondVar;
  Mutex& mutex_;
  std::unique_lock<std::mutex> lock_;  // on Mutex's own standard mutex, as CondVar needs
};

/// std::condition_variable over a UniqueLock. A wait lets the mutex go and holds it again when
/// it returns, so for the analysis the lock is held throughout. A condition that reads guarded
/// members says so: `[&]() KV_REQUIRES(mutex_) { return done_; }`.
/// The forms with a condition loop as the standard ones do, over the waits without one, so that
/// the holder Debug builds record is right whenever the condition runs.
class CondVar {
 public:
  void wait(UniqueLock& lock) {
    lock.mutex_.noteReleased();
    cv_.wait(lock.lock_);
    lock.mutex_.noteHeld();
  }
  template <class Rep, class Period>
  std::cv_status wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    lock.mutex_.noteReleased();
    const std::cv_status status = cv_.wait_for(lock.lock_, timeout);
    lock.mutex_.noteHeld();
    return status;
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(UniqueLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    lock.mutex_.noteReleased();
    const std::cv_status status = cv_.wait_until(lock.lock_, deadline);
    lock.mutex_.noteHeld();
    return status;
  }

  // The analysis cannot tie `lock` to the mutex the condition needs; it is held whenever the
  // condition runs.
  template <class Ready>
  void wait(UniqueLock& lock, Ready ready) KV_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(lock);
  }
  template <class Rep, class Period, class Ready>
  bool wait_for(UniqueLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Ready ready) KV_NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }
  template <class Clock, class Duration, class Ready>
  bool wait_until(UniqueLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Ready ready) KV_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace platform
