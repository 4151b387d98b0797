// Private to platform/dispatch (and the platform's own event sources): the process's one event
// thread. It keeps the list of deadlines behind `after` and the timer sources, watches descriptors
// for other platform code (the path monitor's route socket) and makes the thread pool's delayed
// checks, all in one wait (ppoll over a wake-up eventfd and the watched descriptors). Deadlines are
// on the real monotonic clock; while a virtual clock is installed the timer list stands still and
// VirtualClock::advance drives it (watched descriptors and the pool's checks go on).
//
// A process that cannot have the event thread (the system refuses it: a thread limit) goes on
// without it: the main thread keeps the deadlines, the checks and the watched descriptors whenever
// it runs the main queue (runMainQueueUntil), looking at the descriptors between its blocks and at
// each deadline. While it does not, nothing is handed out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct pollfd;

namespace platform::dispatch::detail {

/// Called outside the service's lock with the number of deadlines that passed since the last call
/// (more than 1 only for a repeating entry whose wake-up came late). Callbacks (also those of
/// `watch` and `checkAtRealTime`) run on the event thread and must not wait: they hold up every
/// other deadline, watch and the thread pool's checks.
using TimerCallback = std::function<void(uint64_t fires)>;

/// Interval meaning "fire once".
inline constexpr uint64_t kOneShot = 0;

/// `now + delay`, saturating at the largest deadline instead of wrapping.
inline uint64_t deadlineAfter(uint64_t now, uint64_t delay) {
  return delay > UINT64_MAX - now ? UINT64_MAX : now + delay;
}

class TimerService {
 public:
  /// The process-wide service; created on first use and never destroyed, so that its thread can
  /// outlive static destruction at process exit.
  static TimerService& shared();

  /// Adds an entry that becomes due at `deadline` (monotonic nanoseconds) and must be handed out
  /// no later than `deadline + leeway`; a repeating entry (`interval` > 0) is due again every
  /// `interval` after its deadline. Returns an id for `cancel`, never 0.
  uint64_t schedule(uint64_t deadline, uint64_t leeway, uint64_t interval, TimerCallback callback);

  /// Removes the entry; a callback already being called still completes. Unknown ids are ignored.
  void cancel(uint64_t id);

  /// The earliest moment by which some entry must be handed out, or none when the list is empty.
  std::optional<uint64_t> nextWake();

  /// Hands out every entry whose deadline is at or before `now`, in deadline order.
  void fireDue(uint64_t now);

  /// Makes the service thread re-read the clock (after a virtual clock comes or goes).
  void wake();

  /// Calls `readable` on the service thread whenever `fd` is readable or hung up (level-triggered:
  /// the callback must read what is there). Returns an id for `unwatch`, never 0. The caller keeps
  /// the descriptor open until `unwatch` has returned.
  uint64_t watch(int fd, std::function<void()> readable);

  /// Stops watching; once this returns the callback is not running and never runs again (on the
  /// service thread itself, from inside a callback, it returns at once). Unknown ids are ignored.
  void unwatch(uint64_t id);

  /// Calls `check` on the service thread once the real monotonic clock reaches `deadline`, unaffected
  /// by a virtual clock. One slot, the thread pool's: a later call replaces an earlier one that has
  /// not run yet. False when the service has no thread: the check then runs only while the main
  /// thread runs the main queue.
  bool checkAtRealTime(uint64_t deadline, std::function<void()> check);

  /// Whether the service has its own thread (see the note at the top).
  [[nodiscard]] bool hasThread() const;

  /// Without a thread of its own, on the thread that keeps the service's time (the main thread):
  /// hands out what is due, calls the check when due and the callbacks of readable descriptors;
  /// returns when it must be called again (real monotonic nanoseconds; UINT64_MAX: when something
  /// changes, which wakes the main queue). With a thread, does nothing and returns UINT64_MAX.
  uint64_t serveWithoutThread();

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

 private:
  TimerService();
  void threadMain();
  // Hands out the deadlines that are due (unless `virtualTime`) and the check when due.
  void handOutDue(bool virtualTime);
  // Calls the callback of each readable watched descriptor (`fds[i + 1]` watched by `ids[i]`).
  void callReadable(const std::vector<struct pollfd>& fds, const std::vector<uint64_t>& ids);
  struct State;
  State* state_;  // leaked with the service
};

/// TimerService::serveWithoutThread of the service when it exists and has no thread; otherwise
/// UINT64_MAX, without making the service.
uint64_t serveEventsWithoutThread();

}  // namespace platform::dispatch::detail
