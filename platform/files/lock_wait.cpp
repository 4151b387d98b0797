// See lock_wait.h.
#include "platform/files/lock_wait.h"

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/files/file_ops.h"

namespace platform::fs {

namespace {

using Clock = std::chrono::steady_clock;

// The process's deadline as nanoseconds of the steady clock; kNone while waits take the default.
constexpr int64_t kNone = INT64_MIN;
std::atomic<int64_t> gDeadline{kNone};

// The lock files whose last wait in this process ran out: a later wait for one of them is one try,
// so a command that writes a store again and again (a change, then the sync before it ends) fails
// within one wait's time, not one per write. Had again, a file is forgotten.
struct RanOut {
  Mutex mutex;
  std::set<std::string, std::less<>> files KV_GUARDED_BY(mutex);
  std::atomic<bool> any{false};
};

RanOut& ranOut() {
  static RanOut* const shared = new RanOut;  // never destroyed: waits may run during exit
  return *shared;
}

// Whether `path`'s last wait ran out; with `forget`, it is forgotten as well.
bool ranOutBefore(const std::string& path, bool forget) {
  RanOut& shared = ranOut();
  if (!shared.any.load(std::memory_order_acquire)) return false;
  MutexLock lock(shared.mutex);
  const auto found = shared.files.find(path);
  if (found == shared.files.end()) return false;
  if (forget) {
    shared.files.erase(found);
    shared.any.store(!shared.files.empty(), std::memory_order_release);
  }
  return true;
}

void noteRanOut(const std::string& path) {
  RanOut& shared = ranOut();
  MutexLock lock(shared.mutex);
  shared.files.insert(path);
  shared.any.store(true, std::memory_order_release);
}

}  // namespace

void setLockWaitDeadline(std::optional<Clock::time_point> deadline) {
  gDeadline.store(deadline ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count()
                           : kNone,
                  std::memory_order_relaxed);
}

Clock::time_point lockWaitEnd(std::chrono::milliseconds longest) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point end = now + longest;
  const int64_t deadline = gDeadline.load(std::memory_order_relaxed);
  if (deadline == kNone) return end;
  const Clock::time_point byDeadline =
      std::min(end, Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(deadline))));
  return std::max(byDeadline, now + std::min(longest, kLateLockWait));
}

int waitForLock(int fd, int operation, const std::string& path) {
  const FileOps& ops = fileOps();
  const Clock::time_point end = lockWaitEnd();
  auto pause = std::chrono::milliseconds(1);
  bool first = true;
  for (;;) {
    if (ops.flock(fd, operation | LOCK_NB) == 0) {
      (void)ranOutBefore(path, /*forget=*/true);
      return 0;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return err;
    if (first && ranOutBefore(path, /*forget=*/false)) return EWOULDBLOCK;
    first = false;
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      noteRanOut(path);
      return EWOULDBLOCK;
    }
    // Never past the end: the last try is made at it.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string lockRefusalReason(int errorNumber) {
  if (errorNumber == EWOULDBLOCK) return "another process held the lock past the wait's deadline";
  return std::strerror(errorNumber);
}

}  // namespace platform::fs
