// A file lock held as another process holds it, and a lock-wait deadline for one test.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/files/lock_wait.h"

namespace platform::testing {

/// Holds the exclusive `flock` on `path` (created when absent) through an open of its own: a lock
/// belongs to its open file description, so the code's own open is refused as another process's
/// would be. Released after `holdFor`, or at destruction when that comes first: a wait that ignores
/// its deadline ends with the lock had (and its test fails), never hangs.
class HeldLock {
 public:
  HeldLock(const std::string& path, std::chrono::milliseconds holdFor)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
        held_(fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0),
        releaser_([this, holdFor] {
          std::unique_lock<std::mutex> lock(mutex_);
          (void)ended_.wait_for(lock, holdFor, [this] { return stop_; });
          if (fd_ >= 0) ::close(fd_);
        }) {}
  ~HeldLock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    ended_.notify_all();
    releaser_.join();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  /// Whether the lock was had at construction.
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stop_ = false;
  int fd_;
  bool held_;
  std::thread releaser_;
};

/// Every lock wait of the process ends `within` from now while it lives (the process deadline a
/// program sets from its budget); the default comes back at its end.
class LockDeadline {
 public:
  explicit LockDeadline(std::chrono::milliseconds within) {
    fs::setLockWaitDeadline(std::chrono::steady_clock::now() + within);
  }
  ~LockDeadline() { fs::setLockWaitDeadline(std::nullopt); }
  LockDeadline(const LockDeadline&) = delete;
  LockDeadline& operator=(const LockDeadline&) = delete;
};

/// A deadline that a wait in an ordinary run never meets, and a hold that ends well inside it.
inline constexpr std::chrono::milliseconds kGenerousDeadline{30000};
inline constexpr std::chrono::milliseconds kBriefHold{150};
/// A deadline that a refused wait meets soon, and a hold well past it (ended at the test's end).
inline constexpr std::chrono::milliseconds kShortDeadline{300};
inline constexpr std::chrono::milliseconds kLongHold{8000};

}  // namespace platform::testing
