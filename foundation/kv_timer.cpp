// The pausable, application-state-aware timer; the state table and contract are in kv_timer.h.
#include "foundation/kv_timer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"
#include "platform/dispatch/thread_name.h"
#include "registry/xplugins_shared.h"

using platform::dispatch::Queue;
using platform::dispatch::QueuePtr;
using platform::dispatch::TimerSource;

namespace {

// Seconds to dispatch nanoseconds, truncating. A negative span (a remaining interval that went
// below zero with no minimum after a pause) means "now", not a wrapped-around far future.
uint64_t toNanos(double seconds) {
  if (!(seconds > 0)) return 0;
  const double nanos = seconds * 1e9;
  if (nanos >= 18446744073709551615.0) return platform::dispatch::kForever - 1;
  return static_cast<uint64_t>(nanos);
}

}  // namespace

platform::NotificationCenter& KVDefaultNotificationCenter() {
  static platform::NotificationCenter* center = &platform::NotificationCenter::defaultCenter();
  return *center;
}

std::shared_ptr<KVTimer> KVTimer::initWithBlock(Block block, double interval,
                                                double minimumAfterPause, double tolerance,
                                                QueuePtr queue, bool repeats,
                                                uint64_t appStateRunModes) {
  if (!block) return nullptr;
  std::shared_ptr<KVTimer> timer(new KVTimer(std::move(block), interval, minimumAfterPause,
                                             tolerance, repeats, appStateRunModes));
  timer->install(queue);
  return timer;
}

KVTimer::KVTimer(Block block, double interval, double minimumAfterPause, double tolerance,
                 bool repeats, uint64_t appStateRunModes)
    : block_(std::move(block)),
      interval_(interval),
      minimumAfterPause_(minimumAfterPause),
      tolerance_(tolerance),
      repeats_(repeats),
      permissibleAppRunModes_(appStateRunModes),
      remainingInterval_(interval) {}

void KVTimer::install(const QueuePtr& target) {
  std::weak_ptr<KVTimer> weakSelf = std::static_pointer_cast<KVTimer>(shared_from_this());
  auto update = [weakSelf] {
    if (auto self = weakSelf.lock()) self->updateCurrentAppRunMode();
  };

  // The application object belongs to the main thread; elsewhere ask there. Both sources and the
  // caller's suspension are still "paused", so the late answer cannot have started anything.
  if (platform::isMainThread()) {
    platform::MutexLock lock(mutex_);
    currentAppRunMode_ = currentAppStateRunMode();
  } else {
    platform::dispatch::mainQueue()->async(update);
  }

  const char* names[] = {
      platform::UIApplicationWillEnterForegroundNotification,
      platform::UIApplicationDidEnterBackgroundNotification,
      platform::UIApplicationDidBecomeActiveNotification,
      platform::UIApplicationWillResignActiveNotification,
  };
  for (size_t i = 0; i < 4; ++i) {
    // No queue: the observer runs on the posting thread, before the post returns.
    observers_[i] = KVDefaultNotificationCenter().addObserver(
        std::string(names[i]), nullptr, nullptr,
        [update](const platform::Notification&) { update(); });
  }

  queue_ = Queue::createSerial("com.halvern.KVTimer", target);
  timer_ = TimerSource::create(queue_);
  timer_->setEventHandler([weakSelf] {
    if (auto self = weakSelf.lock()) self->fireTheTimer();
  });
  // Left suspended (a new source starts suspended once): the first start resumes it.
}

KVTimer::~KVTimer() {
  // Observers are removed on the main queue, where the application-state posts come from; until
  // then they only find the weak reference empty.
  std::array<platform::NotificationToken, 4> tokens{observers_[0], observers_[1], observers_[2],
                                                    observers_[3]};
  platform::dispatch::mainQueue()->async([tokens] {
    for (auto token : tokens) KVDefaultNotificationCenter().removeObserver(token);
  });
  if (timer_) {
    timer_->cancel();
    bool suspended;
    {
      platform::MutexLock lock(mutex_);
      suspended = actualSuspended_;
    }
    // Balance the suspension so the source is not released suspended.
    if (suspended) timer_->resume();
    timer_.reset();
  }
}

bool KVTimer::isSuspended() const {
  platform::MutexLock lock(mutex_);
  return desiredSuspended_;
}

void KVTimer::setSuspended(bool suspended) {
  platform::MutexLock lock(mutex_);
  if (desiredSuspended_ == suspended) return;
  desiredSuspended_ = suspended;
  applySuspensionRuleLocked();
}

void KVTimer::reset() {
  platform::MutexLock lock(mutex_);
  if (actualSuspended_) {
    stoppedTime_ = 0;
    return;
  }
  stopLocked();
  stoppedTime_ = 0;
  startLocked();
}

uint64_t KVTimer::currentAppStateRunMode() {
  auto application = std::dynamic_pointer_cast<KVTimerApplication>(XPluginsCallSocket1941D302());
  if (!application) return KVTimerAppRunModeActive;
  switch (application->applicationState()) {
    case static_cast<int64_t>(platform::ApplicationState::Active):
      return KVTimerAppRunModeActive;
    case static_cast<int64_t>(platform::ApplicationState::Background):
      return KVTimerAppRunModeBackground;
    default:
      return KVTimerAppRunModeInactive;
  }
}

void KVTimer::updateCurrentAppRunMode() {
  platform::MutexLock lock(mutex_);
  const uint64_t mode = currentAppStateRunMode();
  if (mode == currentAppRunMode_) return;
  currentAppRunMode_ = mode;
  applySuspensionRuleLocked();
}

void KVTimer::applySuspensionRuleLocked() {
  const bool shouldSuspend =
      desiredSuspended_ || (permissibleAppRunModes_ & currentAppRunMode_) == 0;
  if (shouldSuspend == actualSuspended_) return;
  actualSuspended_ = shouldSuspend;
  if (shouldSuspend) {
    stopLocked();
  } else {
    startLocked();
  }
}

void KVTimer::startLocked() {
  const uint64_t intervalNs = toNanos(interval_);
  uint64_t delayNs;
  if (stoppedTime_ == 0) {
    delayNs = intervalNs;
    // A full interval is owed from now on; without this a timer paused after a reset would
    // count its pause against an earlier, shorter remainder and fire early.
    remainingInterval_ = interval_;
  } else {
    delayNs = toNanos(std::max(remainingInterval_, minimumAfterPause_));
  }
  if (!timer_) return;
  timer_->setTimerAfter(delayNs, intervalNs, toNanos(tolerance_));
  lastFireTime_ = platform::mediaTime();
  timer_->resume();
}

void KVTimer::stopLocked() {
  if (timer_) timer_->suspend();
  const double now = platform::mediaTime();
  stoppedTime_ = now;
  remainingInterval_ = remainingInterval_ - (now - lastFireTime_);
}

void KVTimer::fireTheTimer() {
  {
    platform::MutexLock lock(mutex_);
    // An event already queued when the timer paused is dropped.
    if (actualSuspended_) return;
    remainingInterval_ = interval_;
    lastFireTime_ = platform::mediaTime();
    if (!repeats_) {
      desiredSuspended_ = true;
      actualSuspended_ = true;
      stopLocked();
    }
  }
  block_();
}
