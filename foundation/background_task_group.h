// Background task groups: many named tasks share one platform background task, begun by the first
// task of the group and ended one debounce interval after the last task ended (debouncer.h). The
// platform calls are plug-in functions behind registry socket 0x49C3E1C6, so a group works the
// same in an application and in an extension (where notificationservice/
// extension_background_activities.h serves them).
//
// Life of a group:
//
//   state     | platform task | open tasks | begin task            | last task ends   | expiry
//   ----------+---------------+------------+-----------------------+------------------+--------
//   idle      | none          | none       | begin hook → running  | -                | -
//   running   | yes           | ≥ 1        | joins → running       | → draining       | → idle*
//   draining  | yes           | none       | cancels end → running | -                | → idle*
//
// Draining ends the platform task when the debouncer fires (→ idle), or at once when the platform
// reports 6 s or less of background time left. (*) Expiry (the platform's expiration call, or
// destroying the group) runs the expiration handler of every open task, outside the group's lock,
// then the end hook; those tasks are no longer open, so a later `endTask` of theirs does nothing.
//
// Threading: every call may come from any thread. The begin hook is called with the group's lock
// held, so a begin hook must never call the expiration block it is given before it returns (the
// platform stand-ins call it from a thread of their own). The end hook, the remaining-time query and
// the tasks' expiration handlers run without the lock and may call back into the group.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/debouncer.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

// Socket 0x49C3E1C6 holds the platform hooks as a BackgroundTaskHooksRecord
// (registry/socket_layouts.manifest): begin, end and remaining time, of the three signatures
// below.

/// Begins a platform background task named `name`; returns its identifier, 0 when none could be
/// begun. The platform calls `expirationHandler` (from another thread) when the time is up.
using KVBackgroundTaskBeginFunction = uint64_t(const std::string& name,
                                               const std::function<void()>& expirationHandler);
/// Ends the platform background task `identifier`.
using KVBackgroundTaskEndFunction = void(uint64_t identifier);
/// The platform's remaining background time in seconds.
using KVBackgroundTaskRemainingTimeFunction = double();

/// The begin hook (socket field 0); 0 when the socket has no record.
uint64_t KVBackgroundTaskGroupRunBeginHook(const std::string& label,
                                           const std::function<void()>& expirationHandler);
/// The end hook (socket field 1); nothing when the socket has no record.
void KVBackgroundTaskGroupRunEndHook(uint64_t platformIdentifier);

/// Seconds of the monotonic clock (stops while the machine sleeps).
[[nodiscard]] double KVMonotonicTimeSeconds();
/// Seconds of the continuous clock (keeps counting while the machine sleeps).
[[nodiscard]] double KVContinuousTimeSeconds();

class KVBackgroundTaskGroup : public std::enable_shared_from_this<KVBackgroundTaskGroup> {
 public:
  static constexpr double kDefaultDebounceInterval = 4.0;

  /// `initWithLabel:debounceInterval:`: the label becomes "group.<label>" ("group.<anonymous>"
  /// without one).
  [[nodiscard]] static std::shared_ptr<KVBackgroundTaskGroup> initWithLabel(
      std::optional<std::string> label, double debounceInterval = kDefaultDebounceInterval);

  /// Opens a task named "<group label>.<name>" (the group label alone without a name). Returns its
  /// identifier (never reused in the process, the first being 4097), or 0 when no platform task
  /// could be had; then nothing is recorded and the caller runs without background time.
  /// `expirationHandler` (may be empty) runs once if the platform takes the time back while the
  /// task is open.
  [[nodiscard]] uint64_t beginTaskWithName(std::optional<std::string> name,
                                           std::function<void()> expirationHandler);
  /// Ends one task; 0 and identifiers not open in this group are ignored.
  void endTask(uint64_t taskIdentifier);

  [[nodiscard]] size_t numberOfTasks() const;
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] double debounceInterval() const { return debouncer_->interval(); }

  /// Calls the current platform task's expiration block, as the platform would on expiry.
  void _callExpirationHandler();

  /// Ends the current platform task as expired (its tasks' handlers run, then the end hook).
  ~KVBackgroundTaskGroup();
  KVBackgroundTaskGroup(const KVBackgroundTaskGroup&) = delete;
  KVBackgroundTaskGroup& operator=(const KVBackgroundTaskGroup&) = delete;

 private:
  struct Task {
    std::string name;
    std::function<void()> expirationHandler;
    uint64_t taskIdentifier = 0;
  };

  KVBackgroundTaskGroup(std::string label, double debounceInterval);
  void _debounceEndUIKitBackgroundTaskForIdentifier(uint64_t platformIdentifier);
  /// Ends the platform task when it is still the current one; with `onlyWithoutTasks` (the drain
  /// after the last task ended) only while no task is open.
  void _endUIKitBackgroundTaskForIdentifier(uint64_t platformIdentifier, bool expired, bool onlyWithoutTasks = false);

  const std::string label_;
  const std::shared_ptr<KORUDebouncer> debouncer_;
  mutable platform::Mutex taskMutex_;
  std::map<uint64_t, Task> taskMap_ KV_GUARDED_BY(taskMutex_);  // in identifier order
  uint64_t osTaskIdentifier_ KV_GUARDED_BY(taskMutex_) = 0;  // 0: no platform task
  std::function<void()> expirationHandler_ KV_GUARDED_BY(taskMutex_);
  // Statistics of the group's life, written outside the lock; nothing reads them yet.
  std::atomic<uint64_t> overallTaskCount_{0};
  std::atomic<uint64_t> overallOSTaskCount_{0};
  std::atomic<double> timeOfLastTask_{0.0};
};

/// Guarantees that a completion block runs once: when the task it stands for completes, or when
/// the completer is destroyed without that having happened.
class KVBackgroundTaskCompleter {
 public:
  KVBackgroundTaskCompleter(std::string name, std::function<void()> block)
      : name_(std::move(name)), block_(std::move(block)) {}
  /// Marks the task complete and runs the block (once, however often this is called).
  void didCompleteBackgroundTask();
  [[nodiscard]] const std::string& name() const { return name_; }
  ~KVBackgroundTaskCompleter();
  KVBackgroundTaskCompleter(const KVBackgroundTaskCompleter&) = delete;
  KVBackgroundTaskCompleter& operator=(const KVBackgroundTaskCompleter&) = delete;

 private:
  const std::string name_;
  platform::Mutex mutex_;
  std::function<void()> block_ KV_GUARDED_BY(mutex_);  // taken by the first completion
  bool completed_ KV_GUARDED_BY(mutex_) = false;
};

namespace kv::detail {
/// Forgets the cached remaining background time (tests that change the platform's answer).
void resetRemainingBackgroundTimeCacheForTesting();
}  // namespace kv::detail
