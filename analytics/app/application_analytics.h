// The application analytics layer: product code logs `QMAnalyticsEvent`s through one
// `QMApplicationAnalytics` per analytics identity, which adds the radio type and hands each event
// to the batched or the no-latency logger of its `QMAnalyticsDispatcher`. Both slots hold the
// core-logger adapter `QMAnalyticsUsingKVAnalyticsCoreLogger`, which turns events into calls of
// the process-wide `KVAnalyticsCoreLogger` (requested latency 300 s batched, 0 s immediate, "pk"
// added from the identity) and owns the identity's time-spent tracker.
//
// Companions: the serial processing queue "com.corvane.analytics", the lifecycle manager that
// toggles the core logger between foreground (1) and background (2), the generic configuration
// an identity is built from, the deferred logger that keeps events until a logger is attached,
// the structured logger, and the will-enter-foreground helper that lets a configured set of
// listener classes hear of a return to the foreground before all others.
//
// This library sits above networking (it reads the radio type from `QMNetworkConnectionManager`),
// while networking itself links analytics; so it is a library of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_logging.h"
#include "analytics/flexible_sampling_policy.h"
#include "analytics/identities.h"
#include "analytics/qm_analytics_event.h"
#include "analytics/time_spent.h"
#include "foundation/kv_timer.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/queue.h"
#include "session/runtime_announcer.h"

class QMNetworkConnectionManager;
class QMLauncherSet;
class QMUserSession;

// ---------------------------------------------------------------------------------------------
// Notification names of the layer

inline constexpr const char* kQMAnalyticsSharewellDidBecomeActiveNotificationName =
    "kQMAnalyticsSharewellDidBecomeActiveNotificationName";
inline constexpr const char* kQMAnalyticsSharewellWillResignActiveNotificationName =
    "kQMAnalyticsSharewellWillResignActiveNotificationName";
inline constexpr const char* kQMAnalyticsSharewellDidExposeExperimentsNotificationName =
    "kQMAnalyticsSharewellDidExposeExperimentsNotificationName";
inline constexpr const char* kQMAnalyticsCellarDidBecomeActiveNotificationName =
    "kQMAnalyticsCellarDidBecomeActiveNotificationName";
inline constexpr const char* kQMAnalyticsHoltanDidBecomeActiveNotificationName =
    "kQMAnalyticsHoltanDidBecomeActiveNotificationName";
/// Posted for every logged event while the Cellar or Holtan flag is set.
inline constexpr const char* kQMAnalyticsCaptureNotificationName = "analytics_capture_notification";

// ---------------------------------------------------------------------------------------------
// Protocols

/// The layer's logger protocol (`QMAnalyticsEventLoggingProtocol`).
class QMAnalyticsEventLoggingProtocol : public QMAnalyticsLoggerBatched {
 public:
  virtual void logTimeSpentForModule(const std::string& module) = 0;
  virtual void handleApplicationDidBecomeActive() = 0;
  virtual void handleApplicationWillResignActive() = 0;
  virtual void uploadEvents() = 0;
  virtual void addEventObserver(const platform::Id& observer) = 0;
};

/// `QMApplicationWillEnterForegroundCriticalEventsListener`.
class QMApplicationWillEnterForegroundCriticalEventsListener {
 public:
  virtual ~QMApplicationWillEnterForegroundCriticalEventsListener() = default;
  virtual void applicationWillEnterForegroundListener() = 0;
  /// The class name the critical list is matched against.
  [[nodiscard]] virtual std::string listenerClassName() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Processing queue

/// One serial queue shared by every adapter; `taskCount` is the number of blocks enqueued and not
/// yet finished, readable from any thread.
class QMAnalyticsProcessingQueue {
 public:
  /// The process's instance over "com.corvane.analytics", made once.
  [[nodiscard]] static const std::shared_ptr<QMAnalyticsProcessingQueue>& shared();
  explicit QMAnalyticsProcessingQueue(platform::dispatch::QueuePtr serialQueue);
  [[nodiscard]] const platform::dispatch::QueuePtr& underlyingQueue() const { return dispatchQueue_; }
  [[nodiscard]] int64_t taskCount() const { return taskCount_.load(); }

 private:
  friend void QMAnalyticsProcessingQueueEnqueue(const std::shared_ptr<QMAnalyticsProcessingQueue>&,
                                                std::function<void()>);
  platform::dispatch::QueuePtr dispatchQueue_;
  std::atomic<int64_t> taskCount_{0};
};

/// Nothing for a null queue; else counts the block and runs it asynchronously on the queue.
void QMAnalyticsProcessingQueueEnqueue(const std::shared_ptr<QMAnalyticsProcessingQueue>& queue,
                                       std::function<void()> block);

// ---------------------------------------------------------------------------------------------
// Will-enter-foreground helper

/// Splits listeners between a critical and an ordinary announcer by class name (the comma list of
/// RezadiVuzizu string 0x008302690002017B); on the platform's will-enter-foreground notification
/// the critical listeners hear it first.
class QMApplicationWillEnterForegroundCriticalEventsHelper {
 public:
  using Announcer = QMRuntimeAnnouncer<QMApplicationWillEnterForegroundCriticalEventsListener>;
  [[nodiscard]] static QMApplicationWillEnterForegroundCriticalEventsHelper& sharedInstance();
  /// The critical class names from the comma-separated list ("" gives none).
  explicit QMApplicationWillEnterForegroundCriticalEventsHelper(const std::string& criticalList);
  [[nodiscard]] bool isClassCriticalToIncludeInWillEnterForeground(const std::string& className) const;
  void addWillEnterForegroundListener(
      const std::shared_ptr<QMApplicationWillEnterForegroundCriticalEventsListener>& listener);
  void removeWillEnterForegroundListener(
      const std::shared_ptr<QMApplicationWillEnterForegroundCriticalEventsListener>& listener);
  /// Critical listeners first, then the ordinary ones.
  void announceWillEnterForeground();
  [[nodiscard]] const std::vector<std::string>& criticalPathsToInclude() const { return criticalPathsToInclude_; }

  /// The two process-wide announcers.
  [[nodiscard]] static Announcer& criticalAnnouncer();
  [[nodiscard]] static Announcer& willEnterForegroundAnnouncer();

 private:
  std::vector<std::string> criticalPathsToInclude_;
};

// ---------------------------------------------------------------------------------------------
// Generic configuration

/// The configuration record an analytics identity is built from.
class QMAnalyticsGenericConfiguration {
 public:
  QMAnalyticsGenericConfiguration(std::optional<std::string> clientToken, std::optional<std::string> appID,
                                  std::optional<std::string> deviceID, std::optional<std::string> userID,
                                  bool useSharedContainer, bool multiBatchEnabled, uint64_t batchSize = 50);

  [[nodiscard]] const std::optional<std::string>& clientToken() const { return clientToken_; }
  [[nodiscard]] const std::optional<std::string>& appID() const { return appID_; }
  [[nodiscard]] const std::optional<std::string>& deviceID() const { return deviceID_; }
  /// "0" while unset.
  [[nodiscard]] std::string userID() const { return userID_.value_or("0"); }
  [[nodiscard]] bool useSharedContainer() const { return useSharedContainer_; }
  [[nodiscard]] bool multiBatchEnabled() const { return multiBatchEnabled_; }
  [[nodiscard]] uint64_t logFileBatchSize() const { return batchSize_; }
  [[nodiscard]] const platform::Ref<platform::Dictionary>& kvAnalyticsCoreLoggerExperimentValues() const {
    return experimentValues_;
  }

  [[nodiscard]] static constexpr uint64_t maxNumberOfLogFiles() { return 350; }
  [[nodiscard]] static constexpr uint64_t maxNumberOfRetries() { return 2; }
  [[nodiscard]] static constexpr float postCleanupRetentionRatio() { return 0.9f; }
  [[nodiscard]] static constexpr int64_t periodicUploadInterval() { return 120; }
  [[nodiscard]] static constexpr int64_t retryDelayTimeInSeconds() { return 1; }
  [[nodiscard]] static constexpr bool compressionEnabled() { return true; }
  [[nodiscard]] static constexpr bool retryUploadIndefinitelyForCertainErrors() { return false; }
  [[nodiscard]] static constexpr bool uploadLogsAfterCleanup() { return false; }
  [[nodiscard]] static constexpr bool stripNonJSON() { return false; }
  [[nodiscard]] static constexpr bool httpBodyCompressionEnabled() { return false; }
  [[nodiscard]] static constexpr uint64_t maxMultiBatchFileSize() { return 100000; }
  [[nodiscard]] static platform::Ref<platform::Array> dynoStatsTags() { return nullptr; }

 private:
  std::optional<std::string> clientToken_, appID_, deviceID_, userID_;
  bool useSharedContainer_;
  bool multiBatchEnabled_;
  platform::Ref<platform::Dictionary> experimentValues_;
  uint64_t batchSize_;
};

/// The process-wide experiment-values dictionary: the default settings record's dictionary form,
/// replaced once per process by the standard defaults' "QMAnalytics_KVAnalyticsCoreLoggerExpValues"
/// when it holds a dictionary. Made on first use.
[[nodiscard]] platform::Ref<platform::Dictionary> QMAnalyticsCoreLoggerExperimentValuesDictionary();

/// Value providers, each computed once per process: the main bundle's "HalvernLoggingAppID" (or
/// ""), the client token of socket 0x08833C6D (or the fixed placeholder) and the session layer's
/// device id.
[[nodiscard]] std::string QMAnalyticsAppIDProvider();
[[nodiscard]] std::string QMAnalyticsClientTokenProvider();
[[nodiscard]] std::string QMAnalyticsDeviceIDProvider();

// ---------------------------------------------------------------------------------------------
// Core-logger adapter and lifecycle manager

/// Tells the core logger about background (`toggleState` 2 on will-resign-active) and foreground
/// (1 on will-enter-foreground), on the notifying thread or, with the setting
/// `handleAppStateChangeInBackground`, from the default global queue.
class QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager final
    : public QMApplicationWillEnterForegroundCriticalEventsListener,
      public std::enable_shared_from_this<QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager> {
 public:
  [[nodiscard]] static std::shared_ptr<QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager> make();
  ~QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager() override;
  void applicationWillEnterForegroundListener() override;
  [[nodiscard]] std::string listenerClassName() const override {
    return "QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager";
  }

 private:
  QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager() = default;
  platform::NotificationToken resignToken_;
};

/// Notes of the start-up buffering path ("Captured Startup event", "Queued Startup event") with
/// the event's name, handed to the observer when one is set (tests and diagnostics).
using QMAnalyticsStartupTraceObserver = std::function<void(const std::string& note, const std::string& eventName)>;
void QMAnalyticsSetStartupTraceObserver(QMAnalyticsStartupTraceObserver observer);

class QMAnalyticsUsingKVAnalyticsCoreLogger final : public QMAnalyticsLoggerBatched,
                                                    public std::enable_shared_from_this<QMAnalyticsUsingKVAnalyticsCoreLogger> {
 public:
  /// `initWithUserIdentity:`.
  [[nodiscard]] static std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> make(const KVAnalyticsUserIdentity& identity);
  ~QMAnalyticsUsingKVAnalyticsCoreLogger() override;

  /// Requested latency 300 s.
  void logEvent(const platform::Ref<QMAnalyticsEvent>& event) override;
  /// Requested latency 0 s.
  void logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) override;
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock);
  /// A time-spent ping, on the shared analytics queue.
  void logTimeSpentWithTimeStamp(double secondsSince1970);
  /// Resets the time-spent tracker on the processing queue, then calls the completion.
  void beginSession(const std::optional<std::string>& userID, std::function<void()> completion);
  /// Saves the open time-spent window on the calling thread.
  void endSession();
  [[nodiscard]] std::optional<std::string> userId() const { return userIdentity_.appUID; }
  [[nodiscard]] std::string previousSessionID() const { return ""; }
  void enableLogFileCompression() {}
  void uploadEvents() {}
  void uploadEventsIfNecessary() {}

  // Forwarded to the shared core logger.
  void flush();
  void resumeAnalyticsQueue();
  void unsafelyPauseAnalyticsLogUploads();
  void resumeAnalyticsLogUploads();
  void unsafelyPauseHealthCountersUploads();
  void resumeHealthCountersUploads();
  void suspendAnalyticsQueueWithDelay(double seconds);
  void toggleState(unsigned state);
  [[nodiscard]] uint64_t samplingRateForEvent(const std::string& name, const std::string& subEventName) const;
  void logCounter(const std::string& counterName);
  void logCounter(const std::string& counterName, double value);
  void logCounter(const std::string& counterName, double value, const std::string& eventName);

  [[nodiscard]] const KVAnalyticsUserIdentity& userIdentity() const { return userIdentity_; }
  [[nodiscard]] const std::string& serializedUserIdentity() const { return serializedUserIdentity_; }
  [[nodiscard]] bool hasLifecycleManager() const { return lifecycleManager_ != nullptr; }

 private:
  explicit QMAnalyticsUsingKVAnalyticsCoreLogger(const KVAnalyticsUserIdentity& identity);
  void logThroughCoreLogger(const platform::Ref<QMAnalyticsEvent>& event, double latency);

  KVAnalyticsUserIdentity userIdentity_;
  std::string serializedUserIdentity_;
  std::shared_ptr<QMAnalyticsProcessingQueue> queue_;
  std::shared_ptr<QMTimeSpent> timeSpent_;
  std::shared_ptr<QMAnalyticsKVAnalyticsCoreLoggerLifecycleManager> lifecycleManager_;
  platform::NotificationToken resignToken_;
};

// ---------------------------------------------------------------------------------------------
// Dispatcher, structured and deferred loggers

class QMAnalyticsDispatcher {
 public:
  /// Sends `enableLogFileCompression` to the batched logger when asked.
  QMAnalyticsDispatcher(std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> batchedLogger,
                        std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> noLatencyLogger,
                        bool enableLogFileCompression);
  [[nodiscard]] const std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger>& batchedLogger() const { return batchedLogger_; }
  [[nodiscard]] const std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger>& noLatencyLogger() const {
    return noLatencyLogger_;
  }

 private:
  std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> batchedLogger_;
  std::shared_ptr<QMAnalyticsUsingKVAnalyticsCoreLogger> noLatencyLogger_;
};

/// Turns structured calls into events for any logger of the layer's protocol: requested latency 0
/// goes to `logEventImmediately`, any other to `logEvent`.
class QMAnalyticsStructuredLogger final : public platform::Object, public KVAnalyticsLogging {
 public:
  explicit QMAnalyticsStructuredLogger(std::shared_ptr<QMAnalyticsEventLoggingProtocol> logger)
      : logger_(std::move(logger)) {}
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override;
  [[nodiscard]] std::string className() const override { return "QMAnalyticsStructuredLogger"; }

 private:
  std::shared_ptr<QMAnalyticsEventLoggingProtocol> logger_;
};

/// The event of a structured call: name and module of the metadata, the block's entries (called
/// once when given), the metadata's tag.
[[nodiscard]] platform::Ref<QMAnalyticsEvent> QMAnalyticsEventFromStructuredCall(const std::string& name,
                                                                                const KVStructuredLogEventMetadata& metadata,
                                                                                const KVAnalyticsPayloadBlock& payloadBlock);

/// Keeps events until a logger is attached, then replays them (batched ones first, in order, then
/// the immediate ones) and forwards from then on. Operations other than the two log operations are
/// dropped until then. Every operation holds one recursive lock, also while forwarding.
class QMAnalyticsDeferredLogger final : public QMAnalyticsEventLoggingProtocol {
 public:
  [[nodiscard]] static const std::shared_ptr<QMAnalyticsDeferredLogger>& shared();
  void logEvent(const platform::Ref<QMAnalyticsEvent>& event) override;
  void logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) override;
  void logTimeSpentForModule(const std::string& module) override;
  void handleApplicationDidBecomeActive() override;
  void handleApplicationWillResignActive() override;
  void uploadEvents() override;
  void addEventObserver(const platform::Id& observer) override;

 private:
  friend void QMAnalyticsDeferredLoggerAttach(QMAnalyticsDeferredLogger&, std::shared_ptr<QMAnalyticsEventLoggingProtocol>);
  platform::RecursiveMutex lock_;
  std::vector<platform::Ref<QMAnalyticsEvent>> events_;
  std::vector<platform::Ref<QMAnalyticsEvent>> hipriEvents_;
  std::shared_ptr<QMAnalyticsEventLoggingProtocol> logger_;
};

/// Attaches `logger` once (a second attach does nothing).
void QMAnalyticsDeferredLoggerAttach(QMAnalyticsDeferredLogger& deferred, std::shared_ptr<QMAnalyticsEventLoggingProtocol> logger);

// ---------------------------------------------------------------------------------------------
// Application analytics

/// The flexible sampling policy's defaults as the application layer installs them: frequency 1 for
/// every event until a configuration is downloaded, and no default frequency table.
class QMAnalyticsSamplingPolicyConfigurationDelegate final : public KVFlexibleSamplingConfigurationDelegate {
 public:
  [[nodiscard]] std::optional<uint64_t> defaultSamplingFreq() const override { return 1; }
};

class QMApplicationAnalytics final : public platform::Object,
                                     public QMAnalyticsEventLoggingProtocol,
                                     public KVAnalyticsLogging,
                                     public QMApplicationWillEnterForegroundCriticalEventsListener {
 public:
  /// `initWithAppUID:analyticsDispatcher:`: begins a session, registers for the lifecycle
  /// notifications and starts the 120 s upload timer on the main queue.
  [[nodiscard]] static std::shared_ptr<QMApplicationAnalytics> make(const std::string& appUID,
                                                                    std::shared_ptr<QMAnalyticsDispatcher> dispatcher);
  ~QMApplicationAnalytics() override;

  void logEvent(const platform::Ref<QMAnalyticsEvent>& event) override;
  void logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) override;
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override;
  /// A time-spent ping and the immediate-active-seconds report, at the current time.
  void logTimeSpentForModule(const std::string& module) override;
  /// The same at `secondsSince1970` (what the current-time form does).
  void logTimeSpentForModule(const std::string& module, double secondsSince1970);
  void handleApplicationDidBecomeActive() override;
  void handleApplicationWillResignActive() override;
  void uploadEvents() override;
  void addEventObserver(const platform::Id& observer) override;
  void applicationWillEnterForegroundListener() override;
  [[nodiscard]] std::string listenerClassName() const override { return "QMApplicationAnalytics"; }

  void handleApplicationWillTerminate();
  void scopeWillEnd() { handleApplicationWillTerminate(); }
  void handleSharewellDidBecomeActive();
  void handleSharewellWillResignActive();
  void handleSharewellDidExposeExperiments();
  void handleCellarDidBecomeActive() { isCellarEnabled_ = true; }
  void handleHoltanDidBecomeActive() { isHoltanEnabled_ = true; }

  // Forwarded to the batched logger.
  void flush();
  void toggleState(unsigned state);
  void suspendAnalyticsQueueWithDelay(double seconds);
  void resumeAnalyticsQueue();
  void unsafelyPauseAnalyticsLogUploads();
  void resumeAnalyticsLogUploads();
  void unsafelyPauseHealthCountersUploads();
  void resumeHealthCountersUploads();
  void logCounter(const std::string& counterName);
  void logCounter(const std::string& counterName, double value);
  void logCounter(const std::string& counterName, double value, const std::string& eventName);
  [[nodiscard]] uint64_t samplingRateForEvent(const std::string& name, const std::string& subEventName) const;

  [[nodiscard]] const std::string& userID() const { return userID_; }
  [[nodiscard]] const std::shared_ptr<QMAnalyticsDispatcher>& analyticsDispatcher() const { return analyticsDispatcher_; }
  [[nodiscard]] const std::shared_ptr<KVTimer>& uploadTimer() const { return uploadTimer_; }
  [[nodiscard]] bool isCellarEnabled() const { return isCellarEnabled_; }
  [[nodiscard]] bool isHoltanEnabled() const { return isHoltanEnabled_; }
  [[nodiscard]] std::string className() const override { return "QMApplicationAnalytics"; }

 private:
  QMApplicationAnalytics() = default;
  void prepareAndLog(const platform::Ref<QMAnalyticsEvent>& event, bool immediate);
  void startUploadTimer();
  void stopUploadTimer();
  void uploadNow();

  std::weak_ptr<QMApplicationAnalytics> self_;
  std::shared_ptr<QMNetworkConnectionManager> networkConnectionManager_;
  std::unique_ptr<QMImmediateActiveSeconds> immediateActiveSeconds_;
  QMRuntimeAnnouncer<platform::Object> announcer_;
  std::shared_ptr<QMAnalyticsDispatcher> analyticsDispatcher_;
  bool periodicUploadEnabled_ = false;
  bool isCellarEnabled_ = false;
  bool isHoltanEnabled_ = false;
  std::string userID_;
  int64_t periodicUploadTimeInterval_ = 120;
  std::shared_ptr<KVTimer> uploadTimer_;
  std::vector<platform::NotificationToken> tokens_;
};

/// The analytics object of an identity, made on first request under one process-wide mutex (key:
/// the serialized identity).
[[nodiscard]] std::shared_ptr<QMApplicationAnalytics> QMApplicationAnalyticsForIdentity(const KVAnalyticsUserIdentity& identity);

/// Registry functions 127, 132 and 133 (socket 0x7F487375): the analytics object of an identity
/// object (`KVAnalyticsUserIdentityObject`), or for null of the logged-in identity.
platform::Id QMApplicationAnalyticsForIdentityObject(const platform::Id& identity);

/// Socket 0x4FE68134's function: the configuration of a user key, given the session's launcher set.
using QMAnalyticsGenericConfigurationFunction =
    std::shared_ptr<QMAnalyticsGenericConfiguration>(const std::string& userKey, const std::shared_ptr<QMLauncherSet>& launcherSet);

/// The initialiser behind a user session's `analyticsLogger`: the object the session layer's
/// per-user map (`QMUserScopedAnalyticsDependencyMap`) keeps for the session's user key (its pk, or
/// "0"), else one for the identity {appUID = the configuration's user
/// id, analyticsClaim = the session's logging claim (under tests, a non-empty "ANALYTICS_CLAIM"
/// end-to-end feature value replaces it)}, stored in the map. The configuration comes from socket
/// 0x4FE68134 when it has a record, else it is the built-in one of the value providers.
[[nodiscard]] std::shared_ptr<QMApplicationAnalytics> QMUserSessionAnalyticsLoggerInitializer(
    const std::shared_ptr<QMUserSession>& session);
/// The session's `analyticsLogger`: its object, made once through the session's
/// `valueWithInitializer`.
[[nodiscard]] std::shared_ptr<QMApplicationAnalytics> QMUserSessionAnalyticsLoggerForSession(
    const std::shared_ptr<QMUserSession>& session);

/// Registry functions 128 to 131 (socket 0x24E2E671): the process-wide analytics object of the
/// logged-out identity (appUID "0"), made once and attached to the shared deferred logger.
platform::Id QMApplicationAnalyticsShared();
/// The log block of the analytics module: given an event name and a payload (an empty name or a
/// null payload logs nothing), an event of that name with the module "qmanalytics" and the
/// payload's entries, logged with `logEvent` on `logger`. Made for the shared object above when it
/// is created and handed to the analytics network configurator, whose successful uploads pass it
/// to the family device id's regeneration check.
[[nodiscard]] std::function<void(const std::string& event, const platform::Ref<platform::Dictionary>& payload)>
QMAnalyticsModuleLogBlock(std::weak_ptr<QMAnalyticsLoggerBatched> logger);
platform::Id QMApplicationAnalyticsSharedLogger();
platform::Id QMApplicationAnalyticsSharedStructuredLogger();
platform::Id QMApplicationAnalyticsSharedShimLogger();
