// Background tasks inside an app extension: the application's interface (begin a named task with
// an expiration handler, get an identifier, end it) over the platform's expiring activities
// (platform/dispatch/expiring_activity.h). Each task keeps one activity open by blocking the
// activity's thread until the task ends or the platform takes the time back. The registry serves
// these as the background-task functions of socket 0x49C3E1C6, which background task groups
// (foundation/background_task_group.h) call.
//
// Life of one task:
//
//   open      in the manager's table; its activity thread waits (or has not started waiting yet)
//   ended     removed from the table; the wait is released (a wait not yet started returns at once)
//   completed the waiting thread is released; after an expiry the expiration handler has run once
//
// What holds: identifiers count from 1 and are never reused by one manager. A normal end never runs
// the expiration handler; an expiry runs it exactly once, on the platform's thread, after the
// waiting thread is released, also when the expiry comes before the wait has started. No lock is
// held while waiting or while running a handler, so handlers may call back into the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/sync.h"

class KVExtensionBackgroundActivity {
 public:
  KVExtensionBackgroundActivity(uint64_t taskIdentifier, std::string name,
                                std::function<void()> expirationHandler);

  /// The task identifier; 0 once the wait has finished.
  [[nodiscard]] uint64_t identifier() const;
  [[nodiscard]] const std::string& name() const { return name_; }

  /// Blocks the calling (activity) thread until the task ends; returns at once when it has ended,
  /// completed or another thread waits already. Runs the expiration handler after an expiry.
  void beginWait();
  /// Ends the task and releases the wait; the first call counts, later ones do nothing.
  void endWaitWithExpiration(bool expired);

  KVExtensionBackgroundActivity(const KVExtensionBackgroundActivity&) = delete;
  KVExtensionBackgroundActivity& operator=(const KVExtensionBackgroundActivity&) = delete;

 private:
  // Takes the handler for running when the task expired; called with lock_ held.
  std::function<void()> completeLocked() KV_REQUIRES(lock_);

  const std::string name_;
  platform::dispatch::Semaphore semaphore_{0};
  mutable platform::Mutex lock_;
  bool waiting_ KV_GUARDED_BY(lock_) = false;
  bool completed_ KV_GUARDED_BY(lock_) = false;
  bool expired_ KV_GUARDED_BY(lock_) = false;
  bool ended_ KV_GUARDED_BY(lock_) = false;
  uint64_t identifier_ KV_GUARDED_BY(lock_);
  std::function<void()> expirationHandler_ KV_GUARDED_BY(lock_);
};

class KVExtensionBackgroundActivityManager
    : public std::enable_shared_from_this<KVExtensionBackgroundActivityManager> {
 public:
  [[nodiscard]] static std::shared_ptr<KVExtensionBackgroundActivityManager> create();

  /// Opens a task and its expiring activity (reason `name`); returns the task identifier.
  uint64_t beginBackgroundTaskWithName(const std::string& name, std::function<void()> expirationHandler);
  /// Ends a task normally; 0 and identifiers not open are ignored.
  void endBackgroundTask(uint64_t taskIdentifier) { _endBackgroundTask(taskIdentifier, false); }
  /// The open identifiers, ascending.
  [[nodiscard]] std::vector<uint64_t> backgroundTaskIdentifiers() const;

  void _beginBackgroundTask(uint64_t taskIdentifier);
  void _endBackgroundTask(uint64_t taskIdentifier, bool expired);

 private:
  KVExtensionBackgroundActivityManager() = default;

  mutable platform::Mutex taskLock_;
  std::map<uint64_t, std::shared_ptr<KVExtensionBackgroundActivity>> taskIdToActivity_ KV_GUARDED_BY(taskLock_);
  uint64_t taskIdentifiersCounter_ KV_GUARDED_BY(taskLock_) = 0;
};

/// The process-wide manager behind the registry functions, created on first use.
[[nodiscard]] std::shared_ptr<KVExtensionBackgroundActivityManager> KVExtensionSharedBackgroundActivityManager();

/// Registry function 23 (socket 0x49C3E1C6, field 0): begins a task on the shared manager. On
/// expiry the task listeners of socket 0x0972D6A8 hear of it, the task is ended and then
/// `expirationHandler` runs. The listeners hear of every begun task.
uint64_t KVExtensionBackgroundTaskBegin(const std::string& name, const std::function<void()>& expirationHandler);
/// Registry function 24 (socket 0x49C3E1C6, field 1): tells the task listeners (the name is not
/// known here and is passed empty), then ends the task.
void KVExtensionBackgroundTaskEnd(uint64_t taskIdentifier);
