// The one wait for a file lock (`flock`) that another open of the file holds, used by every lock
// site of the tree (FileLock, appended records, coordinated writes, lockExclusively and
// lockShared, the keychain). The lock is asked for without blocking and asked again after short
// sleeps (1 ms, doubling up to 50 ms) until the wait's end: a holder that keeps the lock (another
// process stopped, or a tool left waiting at a prompt) can hold a caller no longer than that, and
// the caller leaves out the work that needs the lock and says so, naming the lock file.
//
// A wait ends kDefaultLockWait after it starts, or at the process's deadline when that comes
// first: the programs end every wait by a point taken from their time budget (setLockWaitDeadline,
// made through platform/process/process_settings.h), so that locks held elsewhere, one after another,
// never keep an extension past the time the system gives it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform::fs {

/// How long one lock wait lasts in a process that set no deadline (the tools): long enough for
/// any other writer's write of a store, short enough that a held lock is told before a person
/// gives up on the command.
inline constexpr std::chrono::milliseconds kDefaultLockWait{5000};

/// How long a wait that starts at or after the process's deadline still lasts: a lock another
/// process holds for one write (a sibling of the same command writing a store) is had, one held
/// longer is refused a moment later, never waited for in full again.
inline constexpr std::chrono::milliseconds kLateLockWait{100};

/// From now on every lock wait of the process ends by `deadline` at the latest (a wait started
/// later lasts kLateLockWait); nullopt: no deadline, each wait ends kDefaultLockWait after its
/// start. Safe from any thread.
void setLockWaitDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

/// When a lock wait that starts now ends: `longest` from now (a wait whose store has a bound of its
/// own passes it: the analytics store's SQLite writes), or the process's deadline when that comes
/// first, but never sooner than kLateLockWait (or `longest`, when shorter) from now.
[[nodiscard]] std::chrono::steady_clock::time_point lockWaitEnd(std::chrono::milliseconds longest = kDefaultLockWait);

/// Takes the `flock` `operation` (LOCK_EX or LOCK_SH) on the open descriptor `fd` of `path`, through the
/// file-call table, waiting for another holder until lockWaitEnd() at the latest: 0, or the errno
/// that refused it (EWOULDBLOCK: another open of the file still held it at the wait's end; any
/// other error at once). An interrupted try is tried again. A file whose last wait in this process
/// ran out gets one try until it is had again: a command that meets the same held lock at each
/// write fails within one wait's time.
[[nodiscard]] int waitForLock(int fd, int operation, const std::string& path);

/// The reason told for a lock that `waitForLock` refused with `errorNumber`: for EWOULDBLOCK,
/// that another process kept it past the wait's end; else the system's text.
[[nodiscard]] std::string lockRefusalReason(int errorNumber);

}  // namespace platform::fs
