// `KVTimer`: a dispatch-source timer that can pause and resume without losing the time already
// waited, never fires sooner than a minimum delay after a resume, and can limit itself to chosen
// application states, pausing by itself when the application leaves them. Schedulers are in
// queue_scheduler.h; the timer source it drives is platform/dispatch/source.h.
//
//   state                    | how it gets there                      | fires
//   -------------------------+----------------------------------------+------------------------------
//   created (paused)         | initWithBlock                          | never, until setSuspended(false)
//   running                  | not suspended and the application's    | every `interval`; the first
//                            | run mode is in the mask                | after a (re)start, see below
//   paused by app state      | run mode left the mask                 | no
//   paused by the caller     | setSuspended(true), or a one-shot      | no
//                            | timer after its fire                   |
//
// A (re)start waits a full interval the first time and after `reset`; after a pause it waits the
// time still owed at the pause, but at least `minimumAfterPause`. What must hold whenever the
// timer's lock is free: the source is suspended exactly when the caller asked for suspension or
// the current run mode is outside the mask.
//
// Thread-safety: any thread may call `setSuspended`, `isSuspended` and `reset`; the block runs on
// the timer's private serial queue (labelled "com.halvern.KVTimer", targeting the caller's queue)
// without the lock held, so it may call those on its own timer. The timer is destroyed when its
// last owner lets go; observers and the source hold it weakly, so a block that drops the last
// reference from inside a fire destroys the timer on the timer's queue.
//
// The application object comes from registry socket 0x1941D302, read at creation (on the main
// thread; from elsewhere the read is queued to the main queue) and at each application-state
// notification: the running program must export a registry with that socket, as every program of
// this system does (its plug-in yields none in the extensions, so they always count as active).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/source.h"
#include "platform/objects/object.h"

/// Bits of a timer's run-mode mask: the application states in which it may run.
enum KVTimerAppRunMode : uint64_t {
  KVTimerAppRunModeInactive = 1,
  KVTimerAppRunModeActive = 2,  // also when there is no application object
  KVTimerAppRunModeBackground = 4,
};

/// What the timer reads of the application object that registry socket 0x1941D302 yields: its
/// state as the platform numbers it (0 active, 1 inactive, 2 background; other values count as
/// inactive).
class KVTimerApplication {
 public:
  virtual ~KVTimerApplication() = default;
  [[nodiscard]] virtual int64_t applicationState() const = 0;
};

/// The default notification centre, through which the timer adds and removes its observers.
[[nodiscard]] platform::NotificationCenter& KVDefaultNotificationCenter();

class KVTimer final : public platform::Object {
 public:
  using Block = std::function<void()>;

  /// A paused timer (it runs once `setSuspended(false)` is called). Null when `block` is empty.
  /// Times are seconds; `queue` is where the block ultimately runs (null: the default global
  /// queue); `appStateRunModes` is a mask of `KVTimerAppRunMode` bits.
  [[nodiscard]] static std::shared_ptr<KVTimer> initWithBlock(Block block, double interval,
                                                              double minimumAfterPause,
                                                              double tolerance,
                                                              platform::dispatch::QueuePtr queue,
                                                              bool repeats,
                                                              uint64_t appStateRunModes);
  ~KVTimer() override;
  KVTimer(const KVTimer&) = delete;
  KVTimer& operator=(const KVTimer&) = delete;

  /// The caller's wish, not whether the timer runs now (the application state may hold it).
  [[nodiscard]] bool isSuspended() const;
  void setSuspended(bool suspended);
  /// Restarts the countdown: a running timer fires one full interval from now; a paused one waits
  /// a full interval once it starts again.
  void reset();
  [[nodiscard]] double interval() const { return interval_; }

  [[nodiscard]] std::string className() const override { return "KVTimer"; }

 private:
  KVTimer(Block block, double interval, double minimumAfterPause, double tolerance, bool repeats,
          uint64_t appStateRunModes);
  void install(const platform::dispatch::QueuePtr& target);

  /// The application's run mode now: through socket 0x1941D302; 2 without an application object.
  static uint64_t currentAppStateRunMode();
  void updateCurrentAppRunMode();
  void applySuspensionRuleLocked() KV_REQUIRES(mutex_);
  void startLocked() KV_REQUIRES(mutex_);
  void stopLocked() KV_REQUIRES(mutex_);
  void fireTheTimer();

  const Block block_;
  const double interval_;
  const double minimumAfterPause_;
  const double tolerance_;
  const bool repeats_;
  const uint64_t permissibleAppRunModes_;
  platform::dispatch::QueuePtr queue_;                        // set once in install()
  std::shared_ptr<platform::dispatch::TimerSource> timer_;    // set once in install()
  platform::NotificationToken observers_[4];                  // set once in install()

  mutable platform::Mutex mutex_;
  double lastFireTime_ KV_GUARDED_BY(mutex_) = 0;
  double stoppedTime_ KV_GUARDED_BY(mutex_) = 0;  // 0: never paused, or reset
  double remainingInterval_ KV_GUARDED_BY(mutex_);
  bool desiredSuspended_ KV_GUARDED_BY(mutex_) = true;
  bool actualSuspended_ KV_GUARDED_BY(mutex_) = true;
  uint64_t currentAppRunMode_ KV_GUARDED_BY(mutex_) = KVTimerAppRunModeActive;
};
