// `KVAnalyticsCoreLogger`: the process-wide entry point for structured analytics events of the
// shared core. Admission runs on the caller's thread (logging switch, name, sampling, throttling,
// payload validity and copy); everything after it runs on the serial analytics queue
// "com.halvern.analytics" in logging order: the crash-report breadcrumb, identity completion,
// masking, reserved payload keys, latency, the event record, the size limit and the capture into
// the first sink that takes the event (federated on-device storage, streaming, the unified SQLite
// store), after which an upload is scheduled with the event's requested latency.
//
// Process-wide state shared by every logger: the settings record and the environment functions
// (replaced by each initialiser; read on any thread, published atomically), the analytics queue
// with its suspensions, the event scheduler and the upload flags (analytics_queue.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/analytics_event.h"
#include "analytics/analytics_logging.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/experiment_values.h"
#include "analytics/core_settings.h"
#include "analytics/identities.h"

class KVAnalyticsCoreLogger final : public platform::Object, public KVAnalyticsLogging {
 public:
  /// The process-wide instance, made once with `make()`.
  [[nodiscard]] static std::shared_ptr<KVAnalyticsCoreLogger> sharedAnalyticsCoreLogger();
  /// `init`: the default environment functions and a copy of the current process-wide settings.
  [[nodiscard]] static std::shared_ptr<KVAnalyticsCoreLogger> make();
  /// `initWithEnvironmentFunctions:experimentValues:`: the given non-null functions replace the
  /// defaults and become process-wide, and so does the record; prepares the analytics queue (with
  /// its start-up hold), the analytics directory, the set-up block, the streaming handlers, the
  /// upload context "KVAnalyticsCoreLoggerContext"; then flushes and processes the events app
  /// extensions stored.
  [[nodiscard]] static std::shared_ptr<KVAnalyticsCoreLogger> make(const KVAnalyticsEnvironmentFunctions& functions,
                                                                   const KVAnalyticsExperimentValues& values);
  ~KVAnalyticsCoreLogger() override;

  // --- logging ---
  /// The main entry (caller's thread): see the file comment. The payload block runs at most once,
  /// on this thread, only for an admitted event; an exception it raises gives a nil payload.
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override;
  /// Fills the metadata from the configuration and enters `logEvent` directly (no trace id, no
  /// "event.logged", no sampling).
  void logEventWithName(const std::string& name, const platform::Ref<platform::Dictionary>& payload,
                        const KVStructuredLogEventMetadata& metadata, const KVStructuredLogEventConfig& config);
  /// `_logEvent:extra:logEventMetadata:`: admission after sampling, then the analytics queue.
  void logEvent(const std::optional<std::string>& name, platform::Ref<platform::Dictionary> payload,
                const KVStructuredLogEventMetadata& metadata);

  // --- sampling, throttling, latency ---
  [[nodiscard]] KVAnalyticsSamplingResult samplingRateForEvent(const std::string& name,
                                                               const KVStructuredLogEventMetadata& metadata) const;
  [[nodiscard]] KVAnalyticsSamplingResult shouldSampleEvent(const std::string& name,
                                                            const KVStructuredLogEventMetadata& metadata) const;
  /// 0 for a blocked name or rate 0; 1 for rate 1; r with probability 1/r for r > 1, else 0.
  [[nodiscard]] uint64_t sampleEvent(const std::string& name, uint64_t rate) const;
  /// The applied rate for a sub-event, with this process's app identity; no random draw.
  [[nodiscard]] uint64_t samplingRateForEvent(const std::string& name, const std::string& subEventName) const;
  /// `_shouldThrottleEvent:logEventMetadata:`: may scale `metadata.appliedSampleRate`.
  bool shouldThrottleEvent(const std::string& name, KVStructuredLogEventMetadata& metadata) const;
  /// `_applyLatencyOverrideForEvent:logEventMetadata:`.
  void applyLatencyOverride(const std::string& name, KVStructuredLogEventMetadata& metadata) const;

  // --- counters ---
  void logCounter(const std::string& counterName);
  void logCounter(const std::string& counterName, double value);
  void logCounter(const std::string& counterName, double value, const std::string& eventName);
  void logCounter(const std::string& counterName, double value, const std::string& eventName,
                  const KVStructuredLogEventMetadata& metadata);
  /// `_logAggregateCounters`: logs every aggregate counter event and empties the store.
  void logAggregateCounters();
  [[nodiscard]] KVAnalyticsAggregateCounterStore& aggregateCounters() { return aggregateCounters_; }

  // --- lifecycle ---
  /// 0 launch, 1 foreground, 2 background, 3 termination; other values do nothing.
  void toggleState(unsigned state);
  /// Schedules an upload of "KVAnalyticsCoreLoggerContext" with delay 0, on the analytics queue.
  void flush();
  void suspendAnalyticsQueueWithDelay(double seconds);
  void resumeAnalyticsQueue();
  void unsafelyPauseAnalyticsLogUploads();
  void resumeAnalyticsLogUploads();
  void unsafelyPauseHealthCountersUploads();
  void resumeHealthCountersUploads();
  void userIdentityChangeRequested(const KVAnalyticsUserIdentity& oldIdentity, const KVAnalyticsUserIdentity& newIdentity);
  void userIdentityWillChange(const KVAnalyticsUserIdentity& identity);
  void userIdentityDidChange(const KVAnalyticsUserIdentity& identity);
  /// `_processExtensionEvents`: with `enableProcessingExtensionEvents`, on the analytics queue,
  /// re-logs what the extension-event source (socket 0x52E8164D) hands over.
  void processExtensionEvents();

  /// Counts of the data-quality beacon (analytics queue).
  [[nodiscard]] const KVAnalyticsDataQualityBeacon& dataQualityBeacon() const { return beacon_; }

  [[nodiscard]] std::string className() const override { return "KVAnalyticsCoreLogger"; }

  KVAnalyticsCoreLogger();

 private:
  void initialise(const KVAnalyticsEnvironmentFunctions& functions, const KVAnalyticsExperimentValues& values);
  void process(const std::string& name, platform::Ref<platform::MutableDictionary> payload,
               KVStructuredLogEventMetadata metadata);
  void captureEvent(const platform::Ref<KVAnalyticsEvent>& event);
  bool captureForStreaming(const KVAnalyticsEvent& event);
  bool captureForBatchUpload(const platform::Ref<KVAnalyticsEvent>& event);
  void logDataQualityEvents(const KVAnalyticsSerializedIdentities& identities);
  void notifyObservers(const KVAnalyticsEvent& event);

  std::weak_ptr<KVAnalyticsCoreLogger> self_;
  KVAnalyticsAggregateCounterStore aggregateCounters_;
  KVAnalyticsDataQualityBeacon beacon_;  // analytics queue only
};

/// The source's passes until it hands over nothing (at most `maxPasses`), each followed by the
/// release of what it re-logged: what `kvanalytics relog` and tests use to drain every store.
/// Answers the number of events re-logged. Call it off the analytics queue (it waits for it).
size_t KVAnalyticsRelogAllExtensionEvents(KVAnalyticsCoreLogger& logger, size_t maxPasses);

/// `KVAnalyticsSharedLoggers`: the shared logger getters over socket 0x24E2E671 (first record:
/// functions 1, 2 and 4, each called once and cached, nil when the socket is empty) and the
/// per-identity factories of socket 0x7F487375 (called on every use).
class KVAnalyticsSharedLoggers {
 public:
  using SharedLoggerFunction = platform::Id();
  using IdentityLoggerFunction = platform::Id(const platform::Id& identity);
  [[nodiscard]] static platform::Id sharedAnalytics();
  [[nodiscard]] static platform::Id sharedLogger();
  [[nodiscard]] static platform::Id sharedStructuredLogger();
  [[nodiscard]] static platform::Id sharedShimLogger();
  [[nodiscard]] static platform::Id sharedShimLoggerForAnonymousUser();
  [[nodiscard]] static platform::Id loggerForIdentity(const platform::Id& identity);
  [[nodiscard]] static platform::Id shimLoggerForIdentity(const platform::Id& identity);
  [[nodiscard]] static platform::Id unifiedLoggerForIdentity(const platform::Id& identity);
};
