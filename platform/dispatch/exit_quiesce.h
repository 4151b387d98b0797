// Private to platform/dispatch: how the thread pool stops when the process exits (see the
// lifetime note in queue.h).
//
// `exit` runs the exiting thread's thread-local destructors before any static destructor or
// `atexit` handler, so a guard object kept thread-local on the main thread stops the pool first:
// from then on no pool thread starts a job, and the exiting thread waits until no pool thread is
// still inside one. A pool thread keeps no such guard (registering it takes memory at the thread's
// start); a job ends the process through platform::exitProcess (platform/process/process_exit.h),
// which stops the pool the same way before it exits. A pool thread
// blocked in a dispatch wait (semaphore, group, `sync`) counts as stopped: it does not come back
// from the wait during the exit.
#pragma once

#include <functional>

namespace platform::dispatch::detail {

/// True once the process has begun to exit and the pool has stopped.
[[nodiscard]] bool exiting();

/// True on the pool's own threads.
[[nodiscard]] bool onPoolThread();

/// Hands `job` straight to a pool thread, on no queue: it starts at once (an idle thread or a new
/// one; when it must wait for a thread, before the jobs that wait already), and it is not one of
/// the blocks `runMainQueueUntilIdle` waits for (an expiring activity
/// lasts as long as the system lets it). Never started once the process exits. `ownThread`: the
/// job may wait as long as it lasts, so only a pool thread runs it; otherwise, when no pool thread
/// can be had, the main thread may run it between the main queue's blocks.
void runOnPoolThread(std::function<void()> job, bool ownThread);

/// Whether the event thread's start is refused for a test (refuseThreadStartsAfterForTesting in
/// queue.h: it counts as one of the starts).
[[nodiscard]] bool threadStartRefusedForTesting();

/// Marks the calling pool thread as blocked in a dispatch wait for the object's life. Declare it
/// before the wait's lock: when the process is exiting the destructor never returns, and the lock
/// must be released by then.
class BlockedInWait {
 public:
  BlockedInWait();
  ~BlockedInWait();
  BlockedInWait(const BlockedInWait&) = delete;
  BlockedInWait& operator=(const BlockedInWait&) = delete;

 private:
  bool counted_;
};

}  // namespace platform::dispatch::detail
