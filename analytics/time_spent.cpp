// Time spent, immediate active seconds and the peak value; contracts in the header.
#include "analytics/time_spent.h"

#include <algorithm>
#include <cmath>

#include "analytics/session_id.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/formats/checksum.h"

namespace {

// Measures user activity in three separate ways. The time-spent tracker turns activity pings into
// a 64-second bit array and passes each finished window to its delegate, which logs it as an
// event. Pings are filtered on the caller's thread and recorded on the tracker's queue, and a
// window ends by a late ping, the timer or a save. The immediate reporter logs a sampled share of
// active seconds at once, and the peak value tells its listeners when it changes.
constexpr uint64_t kTimerSeconds = 66;
// The timer fires between about 66 and 76 seconds after a window opens, by which time all 64
// seconds of the bit array have passed.
constexpr uint64_t kTimerLeewaySeconds = 10;
constexpr uint64_t kNanosPerSecond = 1000000000ull;

}  // namespace

// Whole seconds between boot and now by the wall clock, or -1 when the boot time is unknown: wall
// time 1000.7 and boot 400 give 600.
int64_t QMAnalyticsPersistentUptime() {
  const auto boot = platform::bootTimeSeconds();
  if (!boot) return -1;
  return static_cast<int64_t>(std::floor(platform::wallSeconds())) - *boot;
}

// ---------------------------------------------------------------------------------------------
// Activity window

QMAnalyticsTimeSpent::QMAnalyticsTimeSpent(platform::dispatch::QueuePtr queue,
                                           std::weak_ptr<QMAnalyticsTimeSpentDelegate> delegate)
    : queue_(std::move(queue)), delegate_(std::move(delegate)) {}

// The timer handler needs a weak pointer to the finished tracker, so the timer is added after
// construction. A strong one would let the tracker's own timer keep it alive. The timer is first
// resumed when a window opens.
std::shared_ptr<QMAnalyticsTimeSpent> QMAnalyticsTimeSpent::make(
    platform::dispatch::QueuePtr queue, std::weak_ptr<QMAnalyticsTimeSpentDelegate> delegate) {
  std::shared_ptr<QMAnalyticsTimeSpent> tracker(new QMAnalyticsTimeSpent(queue, std::move(delegate)));
  tracker->timer_ = platform::dispatch::TimerSource::create(queue);
  std::weak_ptr<QMAnalyticsTimeSpent> weak = tracker;
  tracker->timer_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->flush(platform::mediaTime());
  });
  return tracker;
}

QMAnalyticsTimeSpent::~QMAnalyticsTimeSpent() {
  // A suspended source is resumed first so that it can be released.
  if (!isActiveTimer_) timer_->resume();
  timer_->cancel();
}

// `seconds` must be on the `mediaTime` clock, because the timer and `save` pass that clock to
// `flush` for the same window.
void QMAnalyticsTimeSpent::update(double seconds) {
  {
    platform::MutexLock lock(mutex_);
    // The last time is stored as a whole second, so each second counts once: after a ping at 10.3,
    // one at 10.9 is dropped and one at 11.0 is accepted. Times that run backwards are dropped
    // too.
    if (seconds - lastActive_ < 1) return;
    lastActive_ = std::floor(seconds);
  }
  // Both clocks are read here rather than on the queue, so a wait there does not shift the
  // window's recorded start.
  const double unixTime = platform::absoluteTime();
  const int64_t uptime = QMAnalyticsPersistentUptime();
  std::weak_ptr<QMAnalyticsTimeSpent> weak = shared_from_this();
  queue_->async([weak, seconds, unixTime, uptime] {
    if (auto self = weak.lock()) self->doUpdate(seconds, unixTime, uptime);
  });
}

void QMAnalyticsTimeSpent::doUpdate(double seconds, double unixTime, int64_t persistentUptime) {
  const double t = std::floor(seconds);
  bool flushFirst = false;
  {
    platform::MutexLock lock(mutex_);
    const auto d = static_cast<int32_t>(t - startTime_);
    // The unsigned cast also catches a time before the window's start. With a start of 100, 163
    // still fits (63), while 164 (64) and 99 (-1, a huge unsigned value) both end the window.
    flushFirst = static_cast<uint32_t>(d) >= 64 && windowOpen();
  }
  // `flush` takes `mutex_` itself and calls the delegate, so the lock must be released before this
  // call.
  if (flushFirst) flush(t);

  // The session id provider answers outside the lock (it may record the id it makes).
  std::optional<std::string> sessionId;
  {
    platform::MutexLock lock(mutex_);
    if (windowOpen()) {
      const auto d = static_cast<uint32_t>(static_cast<int32_t>(t - startTime_));
      if (d < 64) {
        // Second 37 of a window sets bit 5 of word 1 and makes the length 38.
        tosArray_[d / 32] |= 1u << (d % 32);
        tosArrayLengthInSeconds_ = d + 1;
      }
      ++tosCumulativeBitsSet_;
      return;
    }
  }
  sessionId = QMAnalyticsSharedSessionIdProvider()->sessionId();
  platform::MutexLock lock(mutex_);
  // `update` has already taken the last accepted time to floor(t) or, when later pings were
  // accepted while this one waited on the queue, beyond it: opening the window never takes it back,
  // or a ping less than a second after an accepted one would count again on a busy machine.
  lastActive_ = std::max(lastActive_, t);
  startTime_ = t;
  unixTime_ = unixTime;
  persistentUptime_ = persistentUptime;
  // The ping that opens the window is its second 0, so the array starts with one bit set and a
  // length of 1.
  tosArray_[0] = 1;
  tosArray_[1] = 0;
  tosArrayLengthInSeconds_ = 1;
  ++sequenceID_;
  startSessionId_ = std::move(sessionId);
  // A timer left running by an earlier window is suspended before it is set again, so the resume
  // below always has a matching suspend.
  suspendTimer();
  timer_->setTimerAfter(kTimerSeconds * kNanosPerSecond, kTimerSeconds * kNanosPerSecond,
                        kTimerLeewaySeconds * kNanosPerSecond);
  timer_->resume();
  isActiveTimer_ = true;
  ++tosCumulativeBitsSet_;
}

// The caller must hold `mutex_`. The flag keeps suspends and resumes paired, so calling this on a
// timer that is already suspended does nothing.
void QMAnalyticsTimeSpent::suspendTimer() {
  if (!isActiveTimer_) return;
  timer_->suspend();
  isActiveTimer_ = false;
}

void QMAnalyticsTimeSpent::flush(double seconds) {
  platform::Ref<platform::MutableDictionary> report;
  std::shared_ptr<QMAnalyticsTimeSpentDelegate> delegate;
  {
    platform::MutexLock lock(mutex_);
    // The strong pointer keeps the delegate alive until it is called after the lock is released.
    // If the delegate is gone, the window is cleared without a report.
    delegate = delegate_.lock();
    if (delegate && windowOpen()) {
      int64_t length = tosArrayLengthInSeconds_;
      // The length also covers quiet seconds after the last ping, up to 64. With a start of 100
      // and a length of 5, a flush at 130.4 reports 30 and one at 170 reports 64. Passing 0 keeps
      // the recorded length.
      if (seconds != 0 && seconds > startTime_ + static_cast<double>(tosArrayLengthInSeconds_)) {
        length = std::min<int64_t>(static_cast<int64_t>(std::floor(seconds - startTime_)), 64);
      }
      // `tos_cum` runs on across windows until `reset`. `unixTime_` counts from the platform's
      // reference date, so the constant turns it into Unix time.
      report = platform::mdict({{"tos_uptime", static_cast<long long>(startTime_)},
                                {"tos_array", platform::arr({tosArray_[0], tosArray_[1]})},
                                {"tos_len", static_cast<long long>(length)},
                                {"tos_seq", static_cast<long long>(sequenceID_)},
                                {"tos_cum", tosCumulativeBitsSet_},
                                {"tos_time", unixTime_ + platform::kAbsoluteTimeIntervalSince1970},
                                {"tos_persistent_uptime", static_cast<long long>(persistentUptime_)}});
      if (startSessionId_) report->setObject(platform::str(*startSessionId_), "start_session_id");
    }
    suspendTimer();
    tosArray_[0] = tosArray_[1] = 0;
  }
  // Called without the lock, so the delegate may call back into the tracker.
  if (report) delegate->analyticsTimeSpentDidProduceBitArray(*this, report);
}

void QMAnalyticsTimeSpent::save() { flush(platform::mediaTime()); }

// Drops the open window without reporting it. The sequence goes to -1 because opening a window
// raises it first, so the next one is 0. The last accepted time stays, and a second already
// counted is not accepted again.
void QMAnalyticsTimeSpent::reset() {
  std::weak_ptr<QMAnalyticsTimeSpent> weak = shared_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    platform::MutexLock lock(self->mutex_);
    self->suspendTimer();
    self->tosArray_[0] = self->tosArray_[1] = 0;
    self->tosCumulativeBitsSet_ = 0;
    self->sequenceID_ = -1;
  });
}

std::weak_ptr<QMAnalyticsTimeSpentDelegate> QMAnalyticsTimeSpent::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_;
}

// A flush that has already taken hold of the old delegate still reports to it.
void QMAnalyticsTimeSpent::setDelegate(std::weak_ptr<QMAnalyticsTimeSpentDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

// The owner holds the tracker strongly and the tracker holds the owner weakly as its delegate, so
// the two do not keep each other alive.
std::shared_ptr<QMTimeSpent> QMTimeSpent::make(platform::dispatch::QueuePtr queue,
                                               std::weak_ptr<QMAnalyticsLoggerBatched> logger) {
  std::shared_ptr<QMTimeSpent> owner(new QMTimeSpent());
  owner->logger_ = std::move(logger);
  owner->timeSpent_ = QMAnalyticsTimeSpent::make(std::move(queue), owner);
  return owner;
}

void QMTimeSpent::analyticsTimeSpentDidProduceBitArray(QMAnalyticsTimeSpent&,
                                                       const platform::Ref<platform::Dictionary>& report) {
  auto event = QMAnalyticsEventMake("time_spent_bit_array", std::string("app"));
  event->addEntriesFromDictionary(report);
  if (auto logger = logger_.lock()) logger->logEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Immediate active seconds

void QMImmediateActiveSeconds::setUserID(std::string userID) {
  userID_ = std::move(userID);
  // The bucket is derived from the user id, so it is worked out afresh at the next report that has
  // a non-zero rate.
  shouldComputeBucketForReportingActiveSeconds_ = true;
}

void QMImmediateActiveSecondsReport(QMImmediateActiveSeconds& reporter, const std::string& module,
                                    QMAnalyticsLoggerBatched& analytics, double now) {
  if (now - reporter.lastActiveTimeSecond_ < 1) return;
  const uint64_t rate = reporter.immediateActiveSecondsSamplingRate_;
  // A rate of 0 logs nothing, but the last active time below still moves on.
  if (rate != 0) {
    if (reporter.shouldComputeBucketForReportingActiveSeconds_) {
      reporter.bucketForReportingActiveSeconds_ = platform::crc32(reporter.userID_) % rate;
      reporter.shouldComputeBucketForReportingActiveSeconds_ = false;
    }
    const double second = std::floor(now);
    // Each user gets a fixed bucket from the id's checksum and logs only in matching seconds: with
    // rate 10 and bucket 3, activity in seconds 13 and 23 is logged. The check for a negative
    // second guards the unsigned cast.
    if (second >= 0 && static_cast<uint64_t>(second) % rate == reporter.bucketForReportingActiveSeconds_) {
      auto event = QMAnalyticsEventMake("immediate_active_seconds", module);
      auto millis = [](double seconds) { return platform::num(static_cast<long long>(std::floor(seconds * 1000))); };
      event->setNumber(millis(now), "activity_time");
      event->setNumber(millis(reporter.lastActiveTimeSecond_), "last_activity_time");
      event->setNumber(millis(reporter.lastForegroundTime_), "last_foreground_time");
      analytics.logEventImmediately(event);
    }
  }
  // Updated last, because the event above reports the previous active time.
  reporter.lastActiveTimeSecond_ = std::floor(now);
}

// ---------------------------------------------------------------------------------------------
// Peak value

QMRealTimePeakValue& QMRealTimePeakValue::sharedInstance() {
  static auto* shared = new QMRealTimePeakValue();
  return *shared;
}

QMRealTimePeakValue::QMRealTimePeakValue() : listeners_(std::make_shared<platform::MutableOrderedSet>()) {}

void QMRealTimePeakValue::addListener(const platform::Ref<QMRealTimePeakListener>& listener) {
  platform::MutexLock lock(mutex_);
  if (listener) listeners_->addObject(listener);
}

void QMRealTimePeakValue::removeListener(const platform::Ref<QMRealTimePeakListener>& listener) {
  platform::MutexLock lock(mutex_);
  if (listener) listeners_->removeObject(listener);
}

int32_t QMRealTimePeakValue::currentRealTimePeakValue() const {
  platform::MutexLock lock(mutex_);
  return lastRealTimePeakValue_;
}

int32_t QMRealTimePeakValue::currentRealTimePeakV2Value() const {
  platform::MutexLock lock(mutex_);
  return realTimePeakV2Value_;
}

// Only stores the value; unlike the setter below, it tells no listener.
void QMRealTimePeakValue::setLastRealTimePeakV2Value(int32_t value) {
  platform::MutexLock lock(mutex_);
  realTimePeakV2Value_ = value;
}

void QMRealTimePeakValue::setLastRealTimePeakValue(int32_t value) {
  // Held while the listeners are called, so that two changes are announced one after the other and
  // in order. A listener must therefore not call this setter from its callback.
  platform::MutexLock serial(setterMutex_);
  std::vector<platform::Id> listeners;
  {
    platform::MutexLock lock(mutex_);
    if (value == lastRealTimePeakValue_) return;
    lastRealTimePeakValue_ = value;
    // Called without the lock: listeners may read the value or change the set.
    listeners = listeners_->objects();
  }
  for (const platform::Id& object : listeners) {
    auto listener = platform::cast<QMRealTimePeakListener>(object);
    if (!listener) continue;
    // Each change to a positive value announces a start, even from 2 to 3, and each change to zero
    // or below announces an end.
    if (value > 0) {
      listener->realTimePeakStart();
    } else {
      listener->realTimePeakEnd();
    }
  }
}
