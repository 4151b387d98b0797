#include "analytics/analytics_test_plugins.h"

#include <atomic>
#include <mutex>

#include "analytics/network_configurator.h"
#include "platform/formats/json.h"

namespace analytics_test {
namespace {
// Not recursive: a function holding it must not call another one here that locks it, and callbacks
// supplied by the analytics code are run only after it is released.
std::mutex gMutex;
std::vector<std::string> gAnnotations;  // guarded by gMutex
std::vector<CounterCall> gCounters;     // guarded by gMutex
std::vector<std::string> gDebugLines;   // guarded by gMutex
std::atomic<bool> gDebugEnabled{false};
std::atomic<TransformMode> gTransformMode{TransformMode::PassThrough};
std::atomic<int> gTransformCalls{0};
std::atomic<int> gEnsureCalls{0};
std::string gSessionID;                     // guarded by gMutex
std::atomic<uint64_t> gConsent{0};
DeviceIDMode gDeviceIDMode = DeviceIDMode::AnswerNil;  // guarded by gMutex
std::string gDeviceID;                      // guarded by gMutex
int gDeviceIDRequests = 0;                  // guarded by gMutex
// One slot: a second request in Never mode replaces the completion kept from the first, which is
// then not called.
KVDeviceIDCompletion gKeptCompletion;       // guarded by gMutex
std::vector<std::string> gFederated;        // guarded by gMutex
}  // namespace

void ensureSessionProvider() { ++gEnsureCalls; }
int ensureSessionProviderCalls() { return gEnsureCalls; }
std::string sessionID() {
  std::lock_guard lock(gMutex);
  return gSessionID;
}
void setSessionID(std::string id) {
  std::lock_guard lock(gMutex);
  gSessionID = std::move(id);
}

uint64_t consentState() { return gConsent; }
void setConsentState(uint64_t state) { gConsent = state; }

void setDeviceIDMode(DeviceIDMode mode, std::string id) {
  std::lock_guard lock(gMutex);
  gDeviceIDMode = mode;
  gDeviceID = std::move(id);
}

// Counts the request in every mode. The completion is queued rather than called here, because this
// function holds gMutex and a completion may come back into these functions.
void provideDeviceID(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue) {
  std::lock_guard lock(gMutex);
  ++gDeviceIDRequests;
  switch (gDeviceIDMode) {
    case DeviceIDMode::Answer:
      // The id is copied at request time, so a later setDeviceIDMode does not change an answer
      // already queued.
      queue->async([completion, id = gDeviceID] { completion(id); });
      break;
    case DeviceIDMode::AnswerNil:
      queue->async([completion] { completion(std::nullopt); });
      break;
    case DeviceIDMode::Never:
      gKeptCompletion = completion;
      break;
  }
}

int deviceIDRequests() {
  std::lock_guard lock(gMutex);
  return gDeviceIDRequests;
}

void answerLateDeviceID(const std::optional<std::string>& id) {
  KVDeviceIDCompletion kept;
  {
    std::lock_guard lock(gMutex);
    // Taken out under the lock but called after it, so the completion may itself request an id.
    // Clearing the slot as well makes a second late answer do nothing, since moving from it need
    // not leave it empty.
    kept = std::move(gKeptCompletion);
    gKeptCompletion = nullptr;
  }
  if (kept) kept(id);
}

std::optional<std::string> acsClaim(const std::optional<std::string>& accountID) {
  // Only an absent id gives nil; an empty one is still an id and gives "acs-".
  if (!accountID) return std::nullopt;
  return "acs-" + *accountID;
}

void storeFederatedEvent(const std::string& eventName, const platform::Ref<platform::Dictionary>&,
                         const KVStructuredLogEventMetadata&) {
  std::lock_guard lock(gMutex);
  gFederated.push_back(eventName);
}

std::vector<std::string> federatedEvents() {
  std::lock_guard lock(gMutex);
  return gFederated;
}

void recordAnnotation(const std::string& key, const std::optional<std::string>& value, int mode) {
  std::lock_guard lock(gMutex);
  gAnnotations.push_back(key + "=" + value.value_or("(nil)") + " mode=" + std::to_string(mode));
}

std::vector<std::string> annotations() {
  std::lock_guard lock(gMutex);
  return gAnnotations;
}

void clearAnnotations() {
  std::lock_guard lock(gMutex);
  gAnnotations.clear();
}

// The views are copied into strings because the recording outlives the call. Of the extras only
// their presence is kept, so an empty dictionary still counts as having extras.
void recordCounter(std::string_view counterName, std::string_view eventName, uint64_t count, std::string_view traceID,
                   const platform::Ref<platform::Dictionary>& extras, const KVAnalyticsSerializedIdentities& identities,
                   int reserved) {
  std::lock_guard lock(gMutex);
  gCounters.push_back(CounterCall{std::string(counterName), std::string(eventName), count, std::string(traceID),
                                  extras != nullptr, identities, reserved});
}

std::vector<CounterCall> counters() {
  std::lock_guard lock(gMutex);
  return gCounters;
}

std::vector<std::string> counterNames() {
  std::vector<std::string> names;
  // counters() locks and returns a copy, so this loop runs without the lock; taking gMutex here as
  // well would deadlock.
  for (const CounterCall& call : counters()) names.push_back(call.counter);
  return names;
}

void clearCounters() {
  std::lock_guard lock(gMutex);
  gCounters.clear();
}

bool debugEnabled() { return gDebugEnabled; }
void setDebugEnabled(bool enabled) { gDebugEnabled = enabled; }

void recordDebugLine(const std::string& tag, const std::string& text, const platform::Ref<platform::Dictionary>& dictionary,
                     const KVStructuredLogEventMetadata&, double) {
  std::lock_guard lock(gMutex);
  // 999 marks a missing dictionary, which keeps it apart from an empty one, recorded as 0.
  gDebugLines.push_back(tag + "|" + text + "|" + std::to_string(dictionary ? dictionary->count() : 999));
}

std::vector<std::string> debugLines() {
  std::lock_guard lock(gMutex);
  return gDebugLines;
}

void clearDebugLines() {
  std::lock_guard lock(gMutex);
  gDebugLines.clear();
}

void setTransformMode(TransformMode mode) { gTransformMode = mode; }

// The call is counted before the mode is looked at, so dropped events count too.
KVAnalyticsEventTransformRecord transformEvent(KVAnalyticsEventTransformRecord record) {
  ++gTransformCalls;
  switch (gTransformMode.load()) {
    case TransformMode::PassThrough:
      return KVAnalyticsEventTransformPassThrough(std::move(record));
    case TransformMode::Drop:
      // Both forms of the payload are cleared, so neither can stand in for the other; name and
      // metadata stay as they came.
      record.payload = nullptr;
      record.serializedPayload = nullptr;
      return record;
    case TransformMode::AnswerText:
      record.serializedPayload = platform::str(kTransformText);
      return record;
    case TransformMode::RenameAndRetag:
      record.eventName = "renamed";
      // Adds one bit and keeps the tags already set: 0x4 becomes 0x104.
      record.metadata.eventTag |= 0x100;
      record.payload = platform::dict({{"rewritten", true}});
      return record;
  }
  return record;
}

int transformCalls() { return gTransformCalls; }

namespace {
KVAnalyticsUserIdentity gCurrentUser;                 // guarded by gMutex
UploadMode gUploadMode = UploadMode::Fail;            // guarded by gMutex
std::vector<std::vector<std::string>> gUploaded;      // guarded by gMutex
std::vector<std::string> gDirectDeliveryReports;      // guarded by gMutex
// One slot, like the kept device id completion: a newer held upload replaces an older one.
KVAnalyticsFlushCompletion gHeldUpload;               // guarded by gMutex
std::vector<std::string> gActivityCalls;              // guarded by gMutex
std::function<void()> gLastExpirationHandler;         // guarded by gMutex
long long gNextActivity = 1;                          // guarded by gMutex
}  // namespace

bool answerHeldUpload(bool success) {
  KVAnalyticsFlushCompletion held;
  {
    std::lock_guard lock(gMutex);
    // Emptied before the call and called outside the lock, so the completion may start another
    // upload, which locks gMutex and may fill the slot again.
    held = std::exchange(gHeldUpload, nullptr);
  }
  if (!held) return false;
  held(success, nullptr);
  return true;
}

platform::Id beginActivity(const std::string& name, const std::function<void()>& expirationHandler) {
  std::lock_guard lock(gMutex);
  gActivityCalls.push_back("begin " + name);
  // Each begin overwrites the handler, and endActivity leaves it in place.
  gLastExpirationHandler = expirationHandler;
  return platform::num(gNextActivity++);
}

void endActivity(const platform::Id& token) {
  std::lock_guard lock(gMutex);
  gActivityCalls.push_back("end " + platform::describe(token));
}

std::vector<std::string> activityCalls() {
  std::lock_guard lock(gMutex);
  return gActivityCalls;
}

void expireLastActivity() {
  std::function<void()> handler;
  {
    std::lock_guard lock(gMutex);
    // Copied, not moved, so it can be run again. It runs after the lock is released because a
    // handler may call endActivity, which locks.
    handler = gLastExpirationHandler;
  }
  if (handler) handler();
}

KVAnalyticsUserIdentity currentUserIdentity() {
  std::lock_guard lock(gMutex);
  return gCurrentUser;
}

void setCurrentUserIdentity(KVAnalyticsUserIdentity identity) {
  std::lock_guard lock(gMutex);
  gCurrentUser = std::move(identity);
}

void setUploadMode(UploadMode mode) {
  std::lock_guard lock(gMutex);
  gUploadMode = mode;
}

// The names are recorded before the mode is applied, so a held or refused batch shows up in
// uploadedBatches() too.
void uploadBatch(const platform::Ref<KVAnalyticsBatch>& batch, const KVAnalyticsExperimentValues*,
                 const KVAnalyticsFlushCompletion& completion) {
  UploadMode mode;
  std::string first;
  {
    std::lock_guard lock(gMutex);
    std::vector<std::string> names;
    // A nameless event is recorded as "", which keeps positions in line with the batch.
    for (const auto& event : batch->events()) names.push_back(event->eventName().value_or(""));
    if (!names.empty()) first = names.front();
    gUploaded.push_back(std::move(names));
    mode = gUploadMode;
    if (mode == UploadMode::Hold) {
      gHeldUpload = completion;
      return;
    }
  }
  // Answered from another thread, as a network completion is.
  platform::dispatch::globalQueue()->async([completion, mode, first] {
    // Finding the prefix at position 0 means "starts with": "rejected_a" matches, "not rejected"
    // does not. An empty batch leaves the name empty and so is accepted in ByName mode.
    if (mode == UploadMode::ByName && first.rfind("rejected", 0) == 0) {
      completion(false, platform::Error::make("NSURLErrorDomain", 400));
    } else if (mode == UploadMode::ByName && first.rfind("timeout", 0) == 0) {
      completion(false, platform::Error::make("NSURLErrorDomain", -1001));
    } else if (mode == UploadMode::ByName) {
      completion(true, nullptr);
    } else if (mode == UploadMode::Fail) {
      completion(false, platform::Error::make("test.upload", 7));
    } else {
      // Only Accept and RefuseWithoutError get here, since Hold returned earlier: success or
      // refusal, both without an error.
      completion(mode == UploadMode::Accept, nullptr);
    }
  });
}

std::vector<std::vector<std::string>> uploadedBatches() {
  std::lock_guard lock(gMutex);
  return gUploaded;
}

// Adds one entry per key, so an empty report adds nothing. The report must not be null. The block
// appends without locking because the enumeration runs under the lock.
void recordDirectDeliveryReport(const std::string& name, const platform::Ref<platform::Dictionary>& report) {
  std::lock_guard lock(gMutex);
  report->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    gDirectDeliveryReports.push_back(name + " " + platform::describe(key) + ": " + platform::describe(value));
  });
}

std::vector<std::string> directDeliveryReports() {
  std::lock_guard lock(gMutex);
  return gDirectDeliveryReports;
}

// The helpers called first lock gMutex themselves, so they must stay above the lock taken below.
// Kept completions are discarded without being called, and upload answers already queued still
// arrive.
void reset() {
  clearAnnotations();
  clearCounters();
  clearDebugLines();
  setDebugEnabled(false);
  setTransformMode(TransformMode::PassThrough);
  gTransformCalls = 0;
  gEnsureCalls = 0;
  setSessionID("");
  gConsent = 0;
  setDeviceIDMode(DeviceIDMode::AnswerNil);
  std::lock_guard lock(gMutex);
  gDeviceIDRequests = 0;
  gKeptCompletion = nullptr;
  gFederated.clear();
  gCurrentUser = {};
  gUploadMode = UploadMode::Fail;
  // May be called under the lock because it touches only an atomic.
  setConfiguratorAccepts(false);
  gUploaded.clear();
  gDirectDeliveryReports.clear();
  gHeldUpload = nullptr;
  gActivityCalls.clear();
  gLastExpirationHandler = nullptr;
  gNextActivity = 1;
}

platform::Id batchFieldVersion() { return platform::str("v7"); }

platform::Id clientToken() { return platform::str("test-client-token"); }

namespace {
// Defined below reset(), which therefore goes through the setter.
std::atomic<bool> gConfiguratorAccepts{false};

class ScriptedNetworkConfigurator final : public KVAnalyticsNetworkConfigurator {
 public:
  // The handlers run before this returns. The result is true for either outcome, as success or
  // failure is told through the handlers alone; a handler that is not set is skipped.
  bool performRequestWithContext(const std::string& contextName, KVAnalyticsRequestContext context) override {
    KVAnalyticsRequestHandlers handlers;
    handlersForContext(contextName, handlers);
    if (gConfiguratorAccepts) {
      if (handlers.uploadSucceeded) handlers.uploadSucceeded(context, platform::dict({{"ok", true}}));
    } else if (handlers.uploadFailed) {
      handlers.uploadFailed(context, nullptr, false);
    }
    return true;
  }
};
}  // namespace

platform::Id makeNetworkConfigurator() { return std::make_shared<ScriptedNetworkConfigurator>(); }

void setConfiguratorAccepts(bool accepts) { gConfiguratorAccepts = accepts; }

RebuiltMembers rebuiltMembersAsObjects(std::string_view bytes, const std::optional<std::string>& given) {
  RebuiltMembers out;
  out.name = given;
  auto json = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(bytes));
  // Anything but a JSON object leaves the given name, default metadata and isEventObject false.
  if (!json) return out;
  out.isEventObject = true;
  // A missing key or a value of another type gives null, so the member keeps its default.
  auto number = [&](const char* key) { return platform::cast<platform::Number>(json->objectForKey(key)); };
  // {"name": 5} keeps the given name, as only text replaces it.
  if (auto text = platform::cast<platform::String>(json->objectForKey("name"))) out.name = text->utf8();
  if (auto n = number("time")) out.metadata.timestamp = n->doubleValue();
  if (auto n = number("tags")) out.metadata.eventTag = n->unsignedLongLongValue();
  if (auto n = number("sampling_rate")) out.metadata.appliedSampleRate = n->unsignedLongLongValue();
  if (auto n = number("latency")) out.metadata.requestedLatency = n->doubleValue();
  out.extra = json->objectForKey("extra");
  // The size is set only when "extra" is text: "abc" gives 3, while a nested object leaves the
  // default.
  if (auto text = platform::cast<platform::String>(out.extra)) out.metadata.eventByteSize = text->length();
  return out;
}

}  // namespace analytics_test
