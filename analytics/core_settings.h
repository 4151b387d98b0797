// What the core logger shares with the plug-in functions it is reached through and that live
// below it (no SQLite store here, so programs that only register these functions, like Pushmend,
// link no database): the process-wide settings record and environment functions, the sampling
// random source, the plug-in signatures of the core logger's sockets, the event hook (function
// 135) and the extension-event source (function 7).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_batch.h"
#include "analytics/analytics_event.h"
#include "analytics/analytics_logging.h"
#include "analytics/experiment_values.h"
#include "analytics/identities.h"

/// The process-wide settings record of the core logger: the shared defaults until a logger is
/// initialised with another record (`KVAnalyticsSetCoreSettings`). Any thread.
[[nodiscard]] const KVAnalyticsExperimentValues* KVAnalyticsCoreSettings();
/// The process-wide environment functions: the defaults until a logger is initialised.
[[nodiscard]] const KVAnalyticsEnvironmentFunctions* KVAnalyticsCoreEnvironmentFunctions();
/// Publishes a new process-wide record / set of functions (the core logger's initialiser). The
/// previous one is kept for the life of the process (a reader on another thread may still use
/// it), so a read is one atomic load and never null.
void KVAnalyticsSetCoreSettings(const KVAnalyticsExperimentValues& values);
void KVAnalyticsSetCoreEnvironmentFunctions(const KVAnalyticsEnvironmentFunctions& functions);

/// A uniform draw in [0, bound) from a per-thread generator (0 for a bound of 0 or 1).
[[nodiscard]] uint64_t KVAnalyticsUniformRandom(uint64_t bound);
/// The draw of the core logger's sampling: the tests' source when one is set, else
/// `KVAnalyticsUniformRandom`.
[[nodiscard]] uint64_t KVAnalyticsSamplingDraw(uint64_t bound);
/// Tests: the draws of `sampleEvent` (null puts the per-thread generator back).
void KVAnalyticsSetSamplingRandomForTesting(std::function<uint64_t(uint64_t bound)> random);

/// Socket 0x2CC1923F's function: the privacy context of an event.
using KVAnalyticsPrivacyContextFunction = KVAnalyticsPrivacyContext(const std::string& eventName,
                                                                    const platform::Ref<platform::Dictionary>& payload,
                                                                    const KVStructuredLogEventMetadata& metadata);
/// Socket 0x7AF02E37's function: YES drops the event silently.
using KVAnalyticsEventFilterFunction = bool(const std::string& eventName, const platform::Ref<platform::Dictionary>& payload,
                                            KVStructuredLogEventMetadata* metadata);
/// Function 135, the event hook of socket 0x7AF02E37: looks at nothing and answers NO, so every
/// event passes.
bool KVAnalyticsCoreLoggerEventHook(const std::string& eventName, const platform::Ref<platform::Dictionary>& payload,
                                    KVStructuredLogEventMetadata* metadata);
/// Socket 0x4EFF8376's function: the upload domain type of a tracked event.
using KVAnalyticsUploadDomainFunction = uint64_t(const KVAnalyticsEvent& event);
/// Socket 0x67B41D54: capture (event, sampling result) → taken; sampling (event name, identities).
using KVAnalyticsCollectionControlCaptureFunction = bool(const KVAnalyticsEvent& event,
                                                         const KVAnalyticsSamplingResult& samplingResult);
using KVAnalyticsCollectionControlSamplingFunction = KVAnalyticsSamplingResult(const std::string& eventName,
                                                                               const KVAnalyticsSerializedIdentities& identities);
/// Socket 0x0CB16459's function: the event's requested latency in seconds.
using KVAnalyticsLatencyFunction = double(const std::string& eventName, const KVStructuredLogEventMetadata& metadata);
/// Sockets 0x683B9E18 and 0x060D066A: captured-event observers (only while debug is on).
struct KVAnalyticsCapturedEventRecord {
  std::string eventName;
  platform::Ref<platform::Dictionary> payloads;  // {"event_payload", "event_with_serialized_payload"}
  std::string eventTagBits;                      // the tag as binary digits
  KVAnalyticsUserIdentity loggedInIdentity;
};
using KVAnalyticsCapturedEventObserverFunction = void(const KVAnalyticsCapturedEventRecord& record);
/// A stream provider of socket 0x2D167755's first function.
class KVAnalyticsEventStreamProvider {
 public:
  virtual ~KVAnalyticsEventStreamProvider() = default;
  virtual void writeEventToStream(const KVAnalyticsEvent& event) = 0;
};
using KVAnalyticsStreamProviderFunction = std::shared_ptr<KVAnalyticsEventStreamProvider>(const std::string& identityKey);
using KVAnalyticsStreamHandlersFunction = void(const std::function<void(bool success)>& completion);
/// Socket 0x0DB2385F: identity-change hook (user id) and set-up hook.
using KVAnalyticsIdentityChangeHookFunction = void(const std::optional<std::string>& userID);
using KVAnalyticsSetupHookFunction = void();
/// Socket 0x562743A5's function: whether to remove the legacy "micro_batch" directory.
using KVAnalyticsRemoveMicroBatchFunction = bool();

/// Function 7, the extension-event source of socket 0x52E8164D: writes the core logger's settings
/// as "experiment_values_for_extensions.plist" (atomically) into the app-group analytics
/// directory (`KVAnalyticsAppGroupAnalyticsDirectory`), then, for each entry there ending "_event_store",
/// "_event_store_identity_based" or (a legacy SQLite store, opened through the store factory of
/// analytics/event_store_factory.h when the process installed its opener) "_event_store.sqlite3",
/// under a file coordinator for writing, reads its batches until the collection holds more than
/// `maxNumberOfEventsInMultiBatch` events or `maxByteSizeOfMultiBatch` bytes. Each batch comes with
/// a `release` that deletes its events from the extension store: the caller calls it once the
/// events are safely kept elsewhere. Runs on the analytics queue.
struct KVAnalyticsExtensionEventBatch {
  platform::Ref<KVAnalyticsBatch> batch;
  std::function<void()> release;
};
using KVAnalyticsExtensionEventSourceFunction = std::vector<KVAnalyticsExtensionEventBatch>();
std::vector<KVAnalyticsExtensionEventBatch> KVAnalyticsExtensionEventSource();
