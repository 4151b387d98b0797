// Time-spent tracking of the application analytics layer: the 64-second activity bit array
// (`QMAnalyticsTimeSpent`, reported as "time_spent_bit_array" through `QMTimeSpent`), the sampled
// "immediate_active_seconds" reports (`QMImmediateActiveSeconds`) and the process-wide peak value
// announced by the server (`QMRealTimePeakValue`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/qm_analytics_event.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/source.h"
#include "platform/objects/ordered_set.h"

/// The application layer's logging protocol as the trackers use it.
class QMAnalyticsLoggerBatched {
 public:
  virtual ~QMAnalyticsLoggerBatched() = default;
  /// Logs the event with the next batch.
  virtual void logEvent(const platform::Ref<QMAnalyticsEvent>& event) = 0;
  /// Logs the event at once (the layer adds the radio type).
  virtual void logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) = 0;
};

class QMAnalyticsTimeSpent;

/// Receives each closed window's report.
class QMAnalyticsTimeSpentDelegate {
 public:
  virtual ~QMAnalyticsTimeSpentDelegate() = default;
  virtual void analyticsTimeSpentDidProduceBitArray(QMAnalyticsTimeSpent& timeSpent,
                                                    const platform::Ref<platform::Dictionary>& report) = 0;
};

/// Seconds since boot at this wall-clock moment: whole wall seconds minus the kernel's boot time;
/// -1 when the boot time is unknown.
[[nodiscard]] int64_t QMAnalyticsPersistentUptime();

/// The activity window: a window opens at the first accepted update and records one bit per
/// second of activity for up to 64 seconds; it closes (and is reported) when the 66-second timer
/// fires, at `save`, or when an update comes 64 seconds or more after its start. Updates, resets
/// and the timer run on the given queue; `update` notes its time at once and `save` flushes on
/// the caller's thread. Thread-safe.
class QMAnalyticsTimeSpent : public std::enable_shared_from_this<QMAnalyticsTimeSpent> {
 public:
  [[nodiscard]] static std::shared_ptr<QMAnalyticsTimeSpent> make(
      platform::dispatch::QueuePtr queue, std::weak_ptr<QMAnalyticsTimeSpentDelegate> delegate);
  ~QMAnalyticsTimeSpent();

  /// An activity ping at `seconds`; ignored less than 1 s after the last accepted one.
  void update(double seconds);
  /// Flushes the open window now, with the monotonic time.
  void save();
  /// On the queue: closes the window without a report, sequence back to -1.
  void reset();

  [[nodiscard]] std::weak_ptr<QMAnalyticsTimeSpentDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QMAnalyticsTimeSpentDelegate> delegate);

 private:
  QMAnalyticsTimeSpent(platform::dispatch::QueuePtr queue, std::weak_ptr<QMAnalyticsTimeSpentDelegate> delegate);
  void doUpdate(double seconds, double unixTime, int64_t persistentUptime);
  void flush(double seconds);
  [[nodiscard]] bool windowOpen() const KV_REQUIRES(mutex_) { return tosArray_[0] != 0; }
  void suspendTimer() KV_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  double lastActive_ KV_GUARDED_BY(mutex_) = 0;
  double startTime_ KV_GUARDED_BY(mutex_) = 0;
  int64_t tosArrayLengthInSeconds_ KV_GUARDED_BY(mutex_) = 0;
  int64_t sequenceID_ KV_GUARDED_BY(mutex_) = -1;
  int32_t tosCumulativeBitsSet_ KV_GUARDED_BY(mutex_) = 0;
  platform::dispatch::QueuePtr queue_;
  double unixTime_ KV_GUARDED_BY(mutex_) = 0;  // absolute time (since 2001) of the window start
  int64_t persistentUptime_ KV_GUARDED_BY(mutex_) = -1;
  uint32_t tosArray_[2] KV_GUARDED_BY(mutex_) = {0, 0};
  // Made by `make`, before the tracker is shared; then suspended, resumed and set under mutex_
  // (`suspendTimer` and the window's opening require it).
  std::shared_ptr<platform::dispatch::TimerSource> timer_;
  bool isActiveTimer_ KV_GUARDED_BY(mutex_) = false;
  std::optional<std::string> startSessionId_ KV_GUARDED_BY(mutex_);
  std::weak_ptr<QMAnalyticsTimeSpentDelegate> delegate_ KV_GUARDED_BY(mutex_);
};

/// Owner of a tracker: logs each window as "time_spent_bit_array" (module "app") to a logger held
/// weakly.
class QMTimeSpent final : public QMAnalyticsTimeSpentDelegate, public std::enable_shared_from_this<QMTimeSpent> {
 public:
  [[nodiscard]] static std::shared_ptr<QMTimeSpent> make(platform::dispatch::QueuePtr queue,
                                                         std::weak_ptr<QMAnalyticsLoggerBatched> logger);
  void update(double seconds) { timeSpent_->update(seconds); }
  void save() { timeSpent_->save(); }
  void reset() { timeSpent_->reset(); }
  void analyticsTimeSpentDidProduceBitArray(QMAnalyticsTimeSpent& timeSpent,
                                            const platform::Ref<platform::Dictionary>& report) override;

 private:
  QMTimeSpent() = default;
  std::shared_ptr<QMAnalyticsTimeSpent> timeSpent_;
  std::weak_ptr<QMAnalyticsLoggerBatched> logger_;
};

/// The "immediate_active_seconds" reporter: a user reports in the seconds whose remainder modulo
/// the sampling rate equals the CRC-32 of the user id modulo that rate. Not thread-safe: used from
/// the thread that logs time spent.
class QMImmediateActiveSeconds {
 public:
  void setUserID(std::string userID);
  void setLastForegroundTime(double secondsSince1970) { lastForegroundTime_ = secondsSince1970; }
  void setSamplingRate(uint64_t rate) { immediateActiveSecondsSamplingRate_ = rate; }
  [[nodiscard]] uint64_t bucket() const { return bucketForReportingActiveSeconds_; }

 private:
  friend void QMImmediateActiveSecondsReport(QMImmediateActiveSeconds& reporter, const std::string& module,
                                             QMAnalyticsLoggerBatched& analytics, double now);
  uint64_t bucketForReportingActiveSeconds_ = 0;
  uint64_t immediateActiveSecondsSamplingRate_ = 2003;
  double lastActiveTimeSecond_ = 0;
  double lastForegroundTime_ = 0;
  bool shouldComputeBucketForReportingActiveSeconds_ = true;
  std::string userID_ = "0";
};

/// One report call at `now` (seconds since 1970): nothing less than 1 s after the last call;
/// otherwise an "immediate_active_seconds" event with "activity_time", "last_activity_time" and
/// "last_foreground_time" (milliseconds) when `now` falls in the user's bucket.
void QMImmediateActiveSecondsReport(QMImmediateActiveSeconds& reporter, const std::string& module,
                                    QMAnalyticsLoggerBatched& analytics, double now);

/// A listener of peak changes.
class QMRealTimePeakListener : public platform::Object {
 public:
  virtual void realTimePeakStart() = 0;
  virtual void realTimePeakEnd() = 0;
  [[nodiscard]] std::string className() const override { return "QMRealTimePeakListener"; }
};

/// The last peak values the server announced; any thread. Setters run one at a time, each with
/// its listeners' calls, so listeners hear the changes in the order the values were stored.
class QMRealTimePeakValue {
 public:
  [[nodiscard]] static QMRealTimePeakValue& sharedInstance();
  QMRealTimePeakValue();

  /// Held strongly; adding one twice keeps one entry.
  void addListener(const platform::Ref<QMRealTimePeakListener>& listener);
  void removeListener(const platform::Ref<QMRealTimePeakListener>& listener);
  /// A changed value is stored, then every listener hears `realTimePeakStart` (value > 0) or
  /// `realTimePeakEnd`, in the order they were added.
  void setLastRealTimePeakValue(int32_t value);
  void setLastRealTimePeakV2Value(int32_t value);
  [[nodiscard]] int32_t currentRealTimePeakValue() const;
  [[nodiscard]] int32_t currentRealTimePeakV2Value() const;
  [[nodiscard]] bool hasRealTimePeakValue() const { return currentRealTimePeakValue() != -1; }
  [[nodiscard]] bool isRealTimePeakNow() const { return currentRealTimePeakValue() > 0; }

 private:
  platform::Mutex setterMutex_;  // taken before mutex_, never inside it
  mutable platform::Mutex mutex_;
  int32_t lastRealTimePeakValue_ KV_GUARDED_BY(mutex_) = -1;
  int32_t realTimePeakV2Value_ KV_GUARDED_BY(mutex_) = 0;
  const platform::Ref<platform::MutableOrderedSet> listeners_ KV_GUARDED_BY(mutex_);
};
