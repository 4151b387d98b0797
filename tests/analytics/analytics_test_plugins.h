// The plug-ins of the analytics tests' registry (analytics_test.manifest): a crash-annotation
// listener, a counter sink and debug switch, a debug-log listener and an event transform, each
// recording what it is handed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_batch.h"
#include "analytics/analytics_event.h"
#include "analytics/experiment_values.h"
#include "analytics/identities.h"
#include "session/app_device_id.h"

namespace analytics_test {

void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode);
/// "<key>=<value or (nil)> mode=<mode>" per call, in order.
std::vector<std::string> annotations();
void clearAnnotations();

/// One increment the counter sink received.
struct CounterCall {
  std::string counter;
  std::string eventName;
  uint64_t count;
  std::string traceID;
  bool hasExtras;
  KVAnalyticsSerializedIdentities identities;
  int reserved;
};
void recordCounter(std::string_view counterName, std::string_view eventName, uint64_t count, std::string_view traceID,
                   const platform::Ref<platform::Dictionary>& extras, const KVAnalyticsSerializedIdentities& identities,
                   int reserved);
std::vector<CounterCall> counters();
/// The counter names received, in order.
std::vector<std::string> counterNames();
void clearCounters();

/// The debug switch; off until a test turns it on.
bool debugEnabled();
void setDebugEnabled(bool enabled);

void recordDebugLine(const std::string& tag, const std::string& text, const platform::Ref<platform::Dictionary>& dictionary,
                     const KVStructuredLogEventMetadata& metadata, double time);
/// "<tag>|<text>|<dictionary entry count>" per line.
std::vector<std::string> debugLines();
void clearDebugLines();

/// What rebuilding an event from stored bytes must give, worked out through the object reader's
/// objects: the name (`given` unless the JSON names one as text), the metadata members the JSON
/// fills (the rest default) and "extra" as it stands; `isEventObject` when the bytes are a JSON
/// object at all.
struct RebuiltMembers {
  std::optional<std::string> name;
  KVStructuredLogEventMetadata metadata;
  platform::Id extra;
  bool isEventObject = false;
};
RebuiltMembers rebuiltMembersAsObjects(std::string_view bytes, const std::optional<std::string>& given);

/// What the event transform does with the record it is handed.
enum class TransformMode { PassThrough, Drop, AnswerText, RenameAndRetag };
void setTransformMode(TransformMode mode);
/// The text the transform answers in AnswerText mode.
inline constexpr const char* kTransformText = "{\"from\":\"transform\"}";
KVAnalyticsEventTransformRecord transformEvent(KVAnalyticsEventTransformRecord record);
/// How often the transform ran.
int transformCalls();

/// Session id socket: the first function counts calls, the second answers the steered id.
void ensureSessionProvider();
int ensureSessionProviderCalls();
std::string sessionID();
void setSessionID(std::string id);

/// Consent socket: answers the steered state.
uint64_t consentState();
void setConsentState(uint64_t state);

/// Device id provider: how it answers.
enum class DeviceIDMode { Answer, AnswerNil, Never };
void setDeviceIDMode(DeviceIDMode mode, std::string id = "");
void provideDeviceID(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue);
int deviceIDRequests();
/// Calls the completion a `Never` provider kept (a late answer), with `id`.
void answerLateDeviceID(const std::optional<std::string>& id);

/// Claim socket: "acs-<account id>", or nil without an account id.
std::optional<std::string> acsClaim(const std::optional<std::string>& accountID);

/// Federated storage socket: records the event names handed to it.
void storeFederatedEvent(const std::string& eventName, const platform::Ref<platform::Dictionary>& payload,
                         const KVStructuredLogEventMetadata& metadata);
std::vector<std::string> federatedEvents();

/// Environment socket 0x53F23ABC, third function: answers the steered current user identity.
KVAnalyticsUserIdentity currentUserIdentity();
void setCurrentUserIdentity(KVAnalyticsUserIdentity identity);

/// Extension batch uploader (socket 0x40D12708): records each batch's event names and answers as
/// steered: (YES, nil), (NO, nil) or (NO, error).
/// Hold keeps the completion until `answerHeldUpload`. ByName answers by the first event's name:
/// "rejected..." as the endpoint's 400 (NO, NSURLErrorDomain 400), "timeout..." as a time-out (NO,
/// NSURLErrorDomain -1001), anything else (YES, nil).
enum class UploadMode { Accept, RefuseWithoutError, Fail, Hold, ByName };
void setUploadMode(UploadMode mode);
void uploadBatch(const platform::Ref<KVAnalyticsBatch>& batch, const KVAnalyticsExperimentValues* experimentValues,
                 const KVAnalyticsFlushCompletion& completion);
/// Answers the held upload's completion with (success, nil); false when none is held.
bool answerHeldUpload(bool success);
/// The event names of each uploaded batch, in order.
std::vector<std::vector<std::string>> uploadedBatches();

/// Background activities (socket 0x1E49EA7F): begin records "begin <name>" and answers a Number
/// token (keeping the expiration handler), end records "end <token>".
platform::Id beginActivity(const std::string& name, const std::function<void()>& expirationHandler);
void endActivity(const platform::Id& token);
std::vector<std::string> activityCalls();
/// Runs the expiration handler of the last begun activity, as the system does when time runs out.
void expireLastActivity();

/// Direct-delivery diagnostics (socket 0x256F086E): "<tag>: <message>" per report, in order.
void recordDirectDeliveryReport(const std::string& name, const platform::Ref<platform::Dictionary>& report);
std::vector<std::string> directDeliveryReports();

/// A batch field provider (socket 0x295C13AD): always the text "v7".
platform::Id batchFieldVersion();
/// The client token (socket 0x08833C6D): "test-client-token".
platform::Id clientToken();

/// The network configurator (socket 0x47459A71): answers each request at once, on the calling
/// thread, through the context's handlers: by default as the no-op configurator does (upload
/// failed, no error); with `setConfiguratorAccepts(true)` as an accepting endpoint (upload
/// succeeded with the response {"ok": true}).
platform::Id makeNetworkConfigurator();
void setConfiguratorAccepts(bool accepts);

/// Clears every recording and steering above.
void reset();

}  // namespace analytics_test
