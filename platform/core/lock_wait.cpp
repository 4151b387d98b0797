// See lock_wait.h.
#include "platform/core/lock_wait.h"

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/core/file_ops.h"

namespace platform::fs {

namespace {

using Clock = std::chrono::steady_clock;

// The process's deadline as nanoseconds of the steady clock; kNone while waits take the default.
constexpr int64_t kNone = INT64_MIN;
std::atomic<int64_t> gDeadline{kNone};

}  // namespace

// Takes effect for waits that start afterwards; one already in waitForLock keeps the end it
// computed on entry. An empty optional restores kNone.
void setLockWaitDeadline(std::optional<Clock::time_point> deadline) {
  gDeadline.store(deadline ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count()
                           : kNone,
                  std::memory_order_relaxed);
}

// The earlier of the two limits wins: with `longest` at 5 s and a deadline 2 s away, the wait ends
// in 2 s. A deadline already past is returned as it is.
Clock::time_point lockWaitEnd(std::chrono::milliseconds longest) {
  const Clock::time_point end = Clock::now() + longest;
  const int64_t deadline = gDeadline.load(std::memory_order_relaxed);
  if (deadline == kNone) return end;
  return std::min(end, Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(deadline))));
}

// Polls with LOCK_NB because a blocking flock takes no timeout. Returns 0 or the errno value
// itself, not -1.
int waitForLock(int fd, int operation) {
  const FileOps& ops = fileOps();
  const Clock::time_point end = lockWaitEnd();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (ops.flock(fd, operation | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return err;
    const Clock::time_point now = Clock::now();
    // Checked only after a try, so even an expired deadline gets one attempt.
    if (now >= end) return EWOULDBLOCK;
    // Never past the end: the last try is made at it.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
    // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string lockRefusalReason(int errorNumber) {
  if (errorNumber == EWOULDBLOCK) return "another process held the lock past the wait's deadline";
  return std::strerror(errorNumber);
}

}  // namespace platform::fs
