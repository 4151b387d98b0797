// The core logger: admission, sampling, throttling, latency, processing and capture, counters
// and lifecycle; contracts in core_logger.h.
#include "analytics/corelogger/core_logger.h"

#include <atomic>
#include <bitset>
#include <cmath>

#include "analytics/corelogger/analytics_queue.h"
#include "analytics/crash_annotation_broadcaster.h"
#include "analytics/debuglog/debug_log.h"
#include "analytics/flexible_sampling.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/throttle_decision.h"
#include "analytics/trace_entries.h"
#include "perfmarkers/scoped_annotation.h"
#include "platform/dispatch/sync.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/objects/uuid.h"
#include "registry/socket_records.h"
#include "session/tarnel.h"

namespace dispatch = platform::dispatch;
using platform::Ref;

namespace {

// A null set counts as an empty list, so settings that leave a list unset need no check at the
// call sites. The count test also spares an empty list the building of a string object.
bool contains(const Ref<platform::Set>& set, const std::string& name) {
  return set && set->count() > 0 && set->containsObject(platform::str(name));
}

double now(const KVAnalyticsEnvironmentFunctions& functions) {
  return functions.clock ? functions.clock() : KVAnalyticsEnvironmentCurrentTime();
}

// Calls the function of the first record and ignores later ones. An empty optional means that
// nothing is plugged in (no record, or index -1), which callers can tell from a plug-in's own
// false or 0. The caller names the signature; the index itself carries no type, so both sides must
// agree on it.
template <class Signature, class... Args>
std::optional<std::invoke_result_t<std::function<Signature>, Args...>> callFirstFunction(std::span<const FunctionRecord> records,
                                                                                          Args&&... args) {
  if (records.empty() || records.front().function == -1) return std::nullopt;
  return XPluginsInvokeFunctionIndex<Signature>(records.front().function, std::forward<Args>(args)...);
}

// The text comes as a function so that the string is built only when the builder below runs. The
// builder asks for the start-up flag, which takes the queue's suspension mutex, so do not call
// this with that mutex held; the same goes for coreTrace.
void debugLine(const char* tag, std::function<std::string()> text) {
  KVAnalyticsDebugLog(
      [&] {
        KVAnalyticsDebugLogMessage line;
        line.tag = tag;
        line.text = text();
        line.duringStartup = !KVAnalyticsStartupCompleted();
        return line;
      },
      false);
}

// A catalogue entry of the core logger, marked as produced during start-up until it completed.
void coreTrace(KVAnalyticsTrace trace) {
  KVAnalyticsEmitTraceEntry([trace] {
    KVAnalyticsTraceEntry entry = KVAnalyticsTraceEntryFor(trace);
    entry.duringStartup = !KVAnalyticsStartupCompleted();
    return entry;
  });
}

// --- payload copy ----------------------------------------------------------------------------

// A deep copy that fails (null) on infinite or NaN numbers and on values JSON cannot hold.
platform::Id deepCopyPayloadValue(const platform::Id& value) {
  // A null input gives the same answer as a failed copy. One bad value fails the whole tree: for
  // {"a": {"b": NaN}} the inner dictionary answers null, so the outer one does too.
  if (!value) return nullptr;
  if (auto text = platform::cast<platform::String>(value)) return platform::str(text->utf8());
  if (auto number = platform::cast<platform::Number>(value)) {
    // The finite test is for floating-point numbers; integers pass as they are.
    if (number->isFloatingPoint() && !std::isfinite(number->doubleValue())) return nullptr;
    return number;  // numbers are immutable
  }
  // A JSON null is an object of its own and is kept, unlike the null pointer that reports failure.
  if (platform::isKind<platform::Null>(value)) return value;
  if (auto dictionary = platform::cast<platform::Dictionary>(value)) {
    auto copy = platform::MutableDictionary::make();
    bool failed = false;
    dictionary->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& item, bool& stop) {
      platform::Id copied = deepCopyPayloadValue(item);
      // JSON object keys must be strings, so another kind of key fails the copy just as a bad
      // value does.
      if (!copied || !platform::isKind<platform::String>(key)) {
        failed = true;
        stop = true;
        return;
      }
      copy->setObject(copied, key);
    });
    return failed ? nullptr : platform::Id(copy);
  }
  if (auto array = platform::cast<platform::Array>(value)) {
    auto copy = std::make_shared<platform::MutableArray>();
    for (size_t i = 0; i < array->count(); ++i) {
      platform::Id copied = deepCopyPayloadValue(array->objectAtIndex(i));
      if (!copied) return nullptr;
      copy->addObject(copied);
    }
    return copy;
  }
  return nullptr;
}

// The copy policy: 0 deep copy, 1 JSON round trip, anything else none. Null when the copy fails.
Ref<platform::Dictionary> copyPayload(const Ref<platform::Dictionary>& payload, int64_t safeCopyFunction) {
  if (safeCopyFunction == 0) return platform::cast<platform::Dictionary>(deepCopyPayloadValue(payload));
  // The round trip through JSON text yields objects that share nothing with the caller's payload.
  // Either half may fail: no data from the writer, or text that does not read back as a
  // dictionary.
  if (safeCopyFunction == 1) {
    auto data = platform::JSONSerialization::dataWithJSONObject(payload);
    if (!data) return nullptr;
    return platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(*data));
  }
  // The caller's own object goes back uncopied; the per-value copy() in logEvent is then what
  // separates the event from later changes by the caller.
  return payload;
}

// --- identities ------------------------------------------------------------------------------

void completeIdentities(KVStructuredLogEventMetadata& metadata, const std::string& name) {
  // Fills in the parts the caller left out and keeps those it set. It runs from process(), so the
  // values are those current when the queue reaches the event, not when it was logged. Problems
  // are only counted here; process() then drops an event that still has an empty part.
  KVAnalyticsSerializedIdentities& ids = metadata.serializedIdentities;
  if (ids.appIdentity.empty()) {
    ids.appIdentity = KVAnalyticsAppIdentity();
    if (ids.appIdentity.empty()) KVAnalyticsIncrementDebugCounter("event.info.app_id_from_provider.null_or_empty", ids, name);
  }
  if (ids.deviceIdentity.empty()) {
    ids.deviceIdentity = KVAnalyticsDeviceIdentity();
    // The device id is the identity's first part ("device_id^family_device_id^os_build").
    const std::string_view deviceID = std::string_view(ids.deviceIdentity).substr(0, ids.deviceIdentity.find('^'));
    // Without a '^' the whole string is taken as the device id. An identity such as "^F^B" is not
    // empty but has an empty first part: it is counted here and still passes the emptiness check
    // in process().
    if (deviceID.empty()) {
      KVAnalyticsIncrementDebugCounter("event.info.device_id_from_provider.null_or_empty", ids, name);
    } else if (deviceID == "00000000-0000-0000-0000-000000000000") {
      KVAnalyticsIncrementDebugCounter("event.info.device_id_from_provider.invalid.zeroed", ids, name);
    }
  }
  // The user part is tested with the identity helper and not with empty(), as the other two are,
  // so what counts as missing is that helper's decision.
  if (KVAnalyticsIsIdentityMissing(ids.userIdentity)) {
    ids.userIdentity = KVAnalyticsCurrentSerializedUserIdentity();
    if (ids.userIdentity.empty()) KVAnalyticsIncrementDebugCounter("event.info.user_id_from_provider.null_or_empty", ids, name);
  }
}

// The scope descriptor of the batch capture's marker block.
class BatchUploadScope final : public MRKScopeDescriptor {
 public:
  // Keeps a reference and no count, so the event must outlive the scope. captureForBatchUpload
  // makes the scope on its stack while it holds the event.
  explicit BatchUploadScope(const KVAnalyticsEvent& event) : event_(event) {}
  [[nodiscard]] Ref<platform::Dictionary> extraAnnotations(const platform::Dictionary&) const override {
    const auto& name = event_.eventName();
    return platform::dict({{"attr_id", name ? *name : std::string("<null event name>")},
                           {"attr_category", "analytics"},
                           {"attr_action", "write"},
                           {"attr_size_bytes", static_cast<unsigned long long>(event_.metadata().eventByteSize)}});
  }

 private:
  const KVAnalyticsEvent& event_;
};

// Declared early because the constructor's lambda needs it; the definition is in the sampling
// section below. Both unnamed namespaces are the same one within this source file.
KVAnalyticsSamplingResult samplingRate(const std::string& name, const KVStructuredLogEventMetadata& metadata);

// A value the caller logged under the key wins, and a null value adds no key. Callers can
// therefore pass the result of a lookup straight in.
void setIfAbsent(platform::MutableDictionary& payload, const char* key, const platform::Id& value) {
  if (!value || payload.objectForKey(key)) return;
  payload.setObject(value, key);
}

}  // namespace

// --- construction ----------------------------------------------------------------------------

KVAnalyticsCoreLogger::KVAnalyticsCoreLogger()
    : aggregateCounters_([](const std::string& eventName, const KVStructuredLogEventMetadata& metadata) {
        // Asks for the rate without a draw, so looking up a counter's rate neither drops anything
        // nor uses up a random number.
        return samplingRate(eventName, metadata).appliedSampleRate;
      }) {}

// The static's initialiser makes the logger once, even with several threads calling. All of
// initialise() runs inside it, so nothing called synchronously from there, scope listeners
// included, may ask for the shared logger: re-entering the initialisation of a static is undefined
// behaviour.
std::shared_ptr<KVAnalyticsCoreLogger> KVAnalyticsCoreLogger::sharedAnalyticsCoreLogger() {
  // Never destroyed: queued work may still reach it while the process exits.
  static const auto* shared = [] {
    auto* logger = new std::shared_ptr<KVAnalyticsCoreLogger>(make());
    // Analytics' own helpers (the logging hook, `KVAnalyticsLogEventWithConfig`) log through it.
    KVAnalyticsSetSharedCoreLogger(*logger);
    return logger;
  }();
  return *shared;
}

// Passes the current process-wide record back in. initialise() publishes a copy of it, and the
// reference stays valid meanwhile because replaced records are never freed.
std::shared_ptr<KVAnalyticsCoreLogger> KVAnalyticsCoreLogger::make() {
  return make(KVAnalyticsEnvironmentFunctions{}, *KVAnalyticsCoreSettings());
}

std::shared_ptr<KVAnalyticsCoreLogger> KVAnalyticsCoreLogger::make(const KVAnalyticsEnvironmentFunctions& functions,
                                                                   const KVAnalyticsExperimentValues& values) {
  auto logger = std::make_shared<KVAnalyticsCoreLogger>();
  // self_ is set before initialise() and cannot be set in the constructor, where no shared_ptr
  // owns the object yet. logEvent locks it to keep the logger alive for its queued block, so
  // create loggers through make() and not directly.
  logger->self_ = logger;
  logger->initialise(functions, values);
  return logger;
}

KVAnalyticsCoreLogger::~KVAnalyticsCoreLogger() = default;

void KVAnalyticsCoreLogger::initialise(const KVAnalyticsEnvironmentFunctions& functions,
                                       const KVAnalyticsExperimentValues& values) {
  // The records are read once, so the listeners told of the beginning are the same ones told of
  // the end.
  auto scopeListeners = socketRecordsIfDeclared<FunctionPairRecord>(0x77A7C811);
  auto tellScope = [&](bool begin) {
    for (const FunctionPairRecord& record : scopeListeners) {
      // In this socket the second entry is the begin function and the first the end function.
      const int32_t index = begin ? record.second : record.first;
      if (index == -1) continue;
      XPluginsInvokeFunctionIndex<void(const std::string&, const platform::Id&, const platform::Id&)>(
          index, std::string("KVAnalyticssharedAnalytics.once"), platform::Id(), platform::Id());
    }
  };
  tellScope(true);
  coreTrace(KVAnalyticsTrace::InitStarted);
  // Functions and settings are process-wide: making another logger replaces them for the existing
  // ones too. They are published before any work is queued, since that work reads them.
  KVAnalyticsSetCoreEnvironmentFunctions(
      KVAnalyticsEnvironmentFunctionsMerging(KVAnalyticsDefaultEnvironmentFunctions(), functions));
  KVAnalyticsSetCoreSettings(values);
  // The block queued below needs a record that outlives this call. `values` belongs to the caller,
  // while the published copy is kept for the life of the process.
  const auto settings = KVAnalyticsCoreSettings();

  const bool highPriority = values.enableHighPriorityAnalyticsQueue || Tarnel::shared().isRTUploadEnabled();
  // Only the first preparation in a process counts; a later logger's priority is ignored. The
  // queue normally comes back suspended for the start-up delay, so the block below and the events
  // logged meanwhile wait for its end.
  const dispatch::QueuePtr& queue = KVAnalyticsPrepareSharedQueue(highPriority);
  (void)KVAnalyticsDirectoryPath();
  // Queued ahead of this logger's flush and events, so the store has its settings before it is
  // asked to insert or upload for them.
  queue->async([settings] {
    KVAnalyticsUnifiedStoreUseSettings(*settings);
    if (callFirstFunction<KVAnalyticsRemoveMicroBatchFunction>(socketRecordsIfDeclared<FunctionRecord>(0x562743A5))
            .value_or(false)) {
      (void)platform::fs::removeItem(platform::fs::appendPathComponent(KVAnalyticsDirectoryPath(), "micro_batch"));
    }
    auto hooks = socketRecordsIfDeclared<FunctionPairRecord>(0x0DB2385F);
    if (!hooks.empty() && hooks.front().second != -1) {
      XPluginsInvokeFunctionIndex<KVAnalyticsSetupHookFunction>(hooks.front().second);
    }
    debugLine("KVAnalyticsCoreLogger", [] { return std::string("Setup Block Completed"); });
  });
  if (values.enableEventStreaming) {
    // The completion handler is handed over once per process, however many loggers are made with
    // streaming on.
    static std::once_flag handlers;
    std::call_once(handlers, [] {
      auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x2D167755);
      if (records.empty() || records.front().second == -1) return;
      XPluginsInvokeFunctionIndex<KVAnalyticsStreamHandlersFunction>(
          records.front().second, std::function<void(bool)>([](bool success) {
            KVAnalyticsIncrementDebugCounter(success ? "event.streaming.completed.success"
                                                     : "event.streaming.not_completed.all_fallback",
                                             std::string_view());
          }));
    });
  }
  coreTrace(KVAnalyticsTrace::StreamHandlersSetup);
  // Registration is posted to the scheduler queue before flush() below can reach it; a request for
  // an unknown context would be ignored. The upload function captures nothing, so the context does
  // not keep the logger alive. A second logger replaces the context and resets its pending delay.
  KVAnalyticsRegisterUploadContext(kKVAnalyticsCoreLoggerContext, queue, [] {
    debugLine("KVAnalyticsCoreLogger", [] { return std::string("Upload function called"); });
    debugLine("KVAnalyticsCoreLogger", [] { return std::string("Upload for KVAnalyticsCoreLoggerContext"); });
    KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
  });
  coreTrace(KVAnalyticsTrace::SchedulerSetup);
  // Goes through the analytics queue, so during the start-up hold this first upload request waits
  // like everything else.
  flush();
  processExtensionEvents();
  tellScope(false);
}

// --- sampling ----------------------------------------------------------------------------------

KVAnalyticsSamplingResult KVAnalyticsCoreLogger::samplingRateForEvent(const std::string& name,
                                                                      const KVStructuredLogEventMetadata& metadata) const {
  return samplingRate(name, metadata);
}

namespace {
// Works out the rate without drawing: 0 drops the event, 1 keeps it, N keeps about one in N. Later
// sources override earlier ones, except that provider A gives way to provider B. For example, B
// answers 10 (rate 10, tag 0xC0), A answers 5 (rate stays 10, tag 0x1C0), and the default function
// answers 20 for an event without a sub-event (rate 20, tag 0x5C0).
KVAnalyticsSamplingResult samplingRate(const std::string& name, const KVStructuredLogEventMetadata& metadata) {
  const auto settings = KVAnalyticsCoreSettings();
  KVAnalyticsSamplingResult result{};
  result.appliedSampleRate = 0;
  if (settings->disableLogging) return result;
  result.appliedSampleRate = 1;
  // The switch turns the lists around: with sampling on, all names are sampled but those on the
  // disallow list; with it off, just those on the allow list are. A name that is not sampled
  // leaves here at rate 1, before the providers are asked.
  if (settings->enableSampling) {
    if (contains(settings->samplingDisallowList, name)) return result;
  } else if (!contains(settings->samplingAllowList, name)) {
    return result;
  }
  // The starting rate is 0 only for an external build with the flip setting, and 1 otherwise. With
  // that 0, an event no source answers for is dropped.
  int64_t rate = settings->isExternalBuild ? 1 - (settings->flipDefaultSamplingRateToZero ? 1 : 0) : 1;
  uint64_t tag = 0;
  const auto functions = KVAnalyticsCoreEnvironmentFunctions();
  bool providerBRate = false;
  if (functions->providerB.rate) {
    // An answer of 0 or more is a rate, and 0 is a real one that drops the event. -1 leaves the
    // rate alone but marks the tag; other negative answers leave no trace.
    const int64_t b = functions->providerB.rate(name, metadata.subEventName, metadata.serializedIdentities);
    if (b >= 0) {
      rate = b;
      tag = 0xC0;
      providerBRate = true;
    } else if (b == -1) {
      tag = 0x40;
    }
  }
  if (functions->providerA.rate) {
    const int64_t a = functions->providerA.rate(name, metadata.subEventName, metadata.serializedIdentities);
    if (a >= 0) {
      tag |= 0x100;
      // The tag records that provider A answered even when provider B's rate stands.
      if (!providerBRate) rate = a;
    }
  }
  // An event with a sub-event keeps the rate found so far; for the others this answer beats both
  // providers.
  if (metadata.subEventName.empty() && functions->defaultSamplingRate) {
    const int64_t d = functions->defaultSamplingRate(name);
    if (d >= 0) {
      rate = d;
      tag |= 0x400;
    }
  }
  result.appliedSampleRate = static_cast<uint64_t>(std::max<int64_t>(rate, 0));
  result.eventTag = tag;
  return result;
}
}  // namespace

KVAnalyticsSamplingResult KVAnalyticsCoreLogger::shouldSampleEvent(const std::string& name,
                                                                   const KVStructuredLogEventMetadata& metadata) const {
  // With a collection control plug-in its answer is final: the providers, the block list and the
  // draw are all skipped.
  if (KVAnalyticsCoreSettings()->enableTresslineLogger) {
    auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x67B41D54);
    if (!records.empty() && records.front().second != -1) {
      return XPluginsInvokeFunctionIndex<KVAnalyticsCollectionControlSamplingFunction>(records.front().second, name,
                                                                                       metadata.serializedIdentities);
    }
  }
  KVAnalyticsSamplingResult result = samplingRateForEvent(name, metadata);
  // From here on the field holds the outcome of the draw: 0 for a dropped event, else the rate the
  // event stands for.
  result.appliedSampleRate = sampleEvent(name, result.appliedSampleRate);
  return result;
}

// The block list beats any rate. Rates 0 and 1 are already decisions and need no draw.
uint64_t KVAnalyticsCoreLogger::sampleEvent(const std::string& name, uint64_t rate) const {
  if (contains(KVAnalyticsCoreSettings()->topLevelEventBlockList, name)) return 0;
  if (rate <= 1) return rate;
  const uint64_t drawn = KVAnalyticsSamplingDraw(rate);
  // The draw lies in [0, rate), so at rate 10 one value in ten keeps the event. The kept event
  // carries the 10, which lets counts weighted by the rate estimate the full number.
  return drawn == 0 ? rate : 0;
}

// Runs an empty record through the same option step as a logged event, so the sub-event name and
// app identity reach the providers in the usual way. The answer is the rate before any draw.
uint64_t KVAnalyticsCoreLogger::samplingRateForEvent(const std::string& name, const std::string& subEventName) const {
  KVStructuredLogEventMetadata metadata;
  KVStructuredLogEventConfig config;
  config.subEventName = subEventName;
  config.serializedIdentities.appIdentity = KVAnalyticsAppIdentity();
  KVStructuredLogEventMetadataApplyLogOptions(metadata, config);
  return samplingRateForEvent(name, metadata).appliedSampleRate;
}

// May change the metadata even when it answers false: the multiplier also applies to events that
// go on. The caller must therefore pass a copy it will use afterwards.
bool KVAnalyticsCoreLogger::shouldThrottleEvent(const std::string& name, KVStructuredLogEventMetadata& metadata) const {
  const auto settings = KVAnalyticsCoreSettings();
  if (!settings->throttleEvent) return false;
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x42555BC5);
  if (records.empty() || records.front().function == -1) return false;
  const KVAnalyticsThrottleDecisionRecord decision =
      XPluginsInvokeFunctionIndex<KVAnalyticsThrottleDecisionRecord(const std::string&)>(records.front().function, name);
  if (decision.highVolume) {
    if (settings->delayAnalyticsQueueOnHighVolume) {
      // Slows the processing, not the caller. When the queue is already held, these 5 seconds are
      // added behind the current suspension instead of being merged with it.
      KVAnalyticsSuspendAnalyticsQueue(5.0);
      KVAnalyticsIncrementDebugCounter("debug.queue.delayed.high_volume", name);
    } else {
      KVAnalyticsIncrementDebugCounter("debug.queue.detected.high_volume", name);
    }
  }
  // At rate 10 a multiplier of 3 makes the event stand for 30, and it is still logged unless the
  // decision also says throttled. The rate stored in samplingResult before this point stays at 10.
  if (decision.samplingMultiplier != 1 || decision.throttled) {
    metadata.appliedSampleRate *= decision.samplingMultiplier;
    return decision.throttled;
  }
  return false;
}

// Later steps win: the override tables or the defaults first, then the latency plug-in, then
// real-time upload. It must run before the latency is written into the payload and used to
// schedule the upload.
void KVAnalyticsCoreLogger::applyLatencyOverride(const std::string& name, KVStructuredLogEventMetadata& metadata) const {
  const auto settings = KVAnalyticsCoreSettings();
  Ref<platform::Number> override;
  for (const auto& table : {settings->quorlEventLatencyOverrides, settings->sessionlessLatencyConfig}) {
    // The first table with a number for the name wins. An entry that is not a number counts as
    // absent, so the next table is tried.
    if (override || !table) continue;
    override = platform::cast<platform::Number>(table->objectForKey(name));
  }
  if (override) {
    metadata.requestedLatency = override->doubleValue();
    // An override of 2.5 seconds gives a raw value of 2500 ms. The branches below leave the raw
    // value as it came.
    metadata.rawConfiguredLatencyInMs = static_cast<int64_t>(override->doubleValue() * 1000);
  } else if (metadata.requestedLatency == 300 && !contains(settings->regularDefaultLatencyExemptList, name)) {
    // Exactly 300 and exactly 0 are the values replaced by the configured defaults; a latency of,
    // say, 60 matches neither and is kept, as is that of an exempt event.
    metadata.requestedLatency = settings->defaultRegularEventRequestedLatency;
  } else if (metadata.requestedLatency == 0 && !contains(settings->realtimeDefaultLatencyExemptList, name)) {
    metadata.requestedLatency = settings->defaultRealtimeEventRequestedLatency;
  }
  // The plug-in sees the metadata with the overrides already in place, so it can build on them or
  // replace them.
  if (auto latency = callFirstFunction<KVAnalyticsLatencyFunction>(socketRecordsIfDeclared<FunctionRecord>(0x0CB16459), name,
                                                                   metadata)) {
    metadata.requestedLatency = *latency;
  }
  // Comes last so that nothing can undo it: with a latency of 0 the scheduler starts the upload at
  // once.
  if (Tarnel::shared().isRTUploadEnabled()) metadata.requestedLatency = 0;
}

// --- admission -------------------------------------------------------------------------------

void KVAnalyticsCoreLogger::logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& given,
                                            KVAnalyticsPayloadBlock payloadBlock) {
  if (name.empty()) return;
  const auto settings = KVAnalyticsCoreSettings();
  if (settings->disableLogging) return;
  // Sampling first, on a stack copy: a dropped event allocates nothing.
  const KVAnalyticsSamplingResult sampling = shouldSampleEvent(name, given);
  uint64_t applied = sampling.appliedSampleRate;
  // A non-zero status means collection control has taken over the decision, so the event goes on
  // at rate 1 even if the sampling rate was 0.
  if (sampling.collectionControlStatus != 0) {
    applied = 1;
  } else if (applied == 0) {
    KVAnalyticsIncrementLifecycleCounter(KVAnalyticsLifecycleCounter::FiltersSampling, name);
    return;
  }
  KVStructuredLogEventMetadata metadata = given;
  if (settings->enableAnalyticsEventTraceId || Tarnel::shared().isSessionStarted()) {
    metadata.traceID = platform::newUUIDString();
  }
  KVAnalyticsIncrementDebugCounter(KVAnalyticsLifecycleCounterName(KVAnalyticsLifecycleCounter::Logged), name, 1,
                                   metadata.traceID, nullptr, metadata.serializedIdentities);
  // Added with OR, so tag bits the caller set survive.
  metadata.eventTag |= sampling.eventTag;
  metadata.appliedSampleRate = applied;
  metadata.samplingResult = {applied, sampling.eventTag, sampling.collectionControlChecksum,
                             sampling.collectionControlConfigTimeInMs, sampling.collectionControlStatus};
  Ref<platform::Dictionary> payload;
  // The block runs on the caller's thread and only for events that passed sampling, so dropped
  // ones never pay for building a payload. If it throws a platform exception the event is not
  // lost: logEvent counts the missing payload and uses an empty one.
  if (payloadBlock) {
    try {
      payload = payloadBlock();
    } catch (const platform::Exception&) {
      payload = nullptr;
    }
  }
  logEvent(name, std::move(payload), metadata);
}

void KVAnalyticsCoreLogger::logEventWithName(const std::string& name, const Ref<platform::Dictionary>& payload,
                                             const KVStructuredLogEventMetadata& metadata,
                                             const KVStructuredLogEventConfig& config) {
  // No sampling draw happens on this path; the event keeps the rate its metadata and config give
  // it.
  KVStructuredLogEventMetadata filled = metadata;
  KVStructuredLogEventMetadataApplyLogOptions(filled, config);
  logEvent(name, payload, filled);
}

// Runs on the caller's thread: it checks the event, takes a private copy of the payload and stamps
// the time, then leaves the rest to process() on the analytics queue. It does not sample, so
// events that need sampling must come through logUntypedEvent.
void KVAnalyticsCoreLogger::logEvent(const std::optional<std::string>& name, Ref<platform::Dictionary> payload,
                                     const KVStructuredLogEventMetadata& given) {
  const auto settings = KVAnalyticsCoreSettings();
  const auto& ids = given.serializedIdentities;
  if (settings->disableLogging) {
    KVAnalyticsIncrementDebugCounter("event.logging.disabled", ids, name.value_or(""));
    return;
  }
  if (!name) {
    KVAnalyticsIncrementDebugCounter("event.incoming.eventName.nil", ids, "");
    return;
  }
  if (name->empty()) {
    KVAnalyticsIncrementDebugCounter("event.incoming.eventName.empty", ids, "");
    return;
  }
  // `given` is read-only, while throttling, the privacy step and the filter all write to the
  // metadata.
  KVStructuredLogEventMetadata metadata = given;
  if (shouldThrottleEvent(*name, metadata)) {
    KVAnalyticsIncrementLifecycleCounter(KVAnalyticsLifecycleCounter::FiltersThrottling, *name);
    return;
  }
  // A missing or empty payload is counted but does not stop the event; it is logged with an empty
  // dictionary.
  if (!payload) {
    KVAnalyticsIncrementDebugCounter("event.incoming.payload.nil", ids, *name);
  } else if (payload->empty()) {
    KVAnalyticsIncrementDebugCounter("event.incoming.payload.empty", ids, *name);
  }
  if (!payload || !platform::JSONSerialization::isValidJSONObject(payload)) payload = platform::Dictionary::make();
  // Until the start-up hold ends, the configurable copy is skipped unless the setting asks for it,
  // which keeps logging cheaper while the process starts. The per-value copy below still happens.
  if (settings->enableDeepCopyDuringStartup || KVAnalyticsStartupCompleted()) {
    Ref<platform::Dictionary> copied = copyPayload(payload, settings->safeCopyFunction);
    if (!copied) {
      // A payload that cannot be copied costs the event its content, not its place: it goes on
      // empty.
      KVAnalyticsIncrementDebugCounter("event.incoming.payload.invalid", ids, *name);
      copied = platform::Dictionary::make();
    }
    payload = copied;
  }
  // process() adds reserved keys to this dictionary, so it must be a new one and never the
  // caller's.
  auto working = platform::MutableDictionary::make();
  payload->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    working->setObject(value->copy(), key);
  });
  const auto functions = KVAnalyticsCoreEnvironmentFunctions();
  // Stamped now and not on the queue, where a held event may wait for seconds. A timestamp the
  // caller set is kept.
  if (metadata.timestamp <= 0) metadata.timestamp = now(*functions);
  // Unset members keep the defaults of a fresh record (latency 300 s, raw latency -1, rate 1).
  auto privacy = socketRecordsIfDeclared<FunctionRecord>(0x2CC1923F);
  if (auto context = callFirstFunction<KVAnalyticsPrivacyContextFunction>(privacy, *name, Ref<platform::Dictionary>(working),
                                                                          metadata)) {
    metadata.privacyContext = *context;
  } else {
    // Without a plug-in a privacy context the caller passed in is reset as well.
    metadata.privacyContext = KVAnalyticsPrivacyContext{};
  }
  // The filter gets a writable pointer, so it may also change the metadata of an event it lets
  // through.
  if (callFirstFunction<KVAnalyticsEventFilterFunction>(socketRecordsIfDeclared<FunctionRecord>(0x7AF02E37), *name,
                                                        Ref<platform::Dictionary>(working), &metadata)
          .value_or(false)) {
    return;
  }
  KVAnalyticsIncrementDebugCounter(KVAnalyticsLifecycleCounterName(settings->enableTresslineLogger
                                                                       ? KVAnalyticsLifecycleCounter(40)
                                                                       : KVAnalyticsLifecycleCounter::Captured),
                                   *name, 1, metadata.traceID, working, metadata.serializedIdentities);
  // The strong reference keeps the logger alive until the queued block has run, which may be well
  // after the caller has let go of it.
  auto self = self_.lock();
  KVAnalyticsSharedQueue()->async([self, name = *name, working, metadata]() mutable {
    self->process(name, std::move(working), std::move(metadata));
  });
}

// --- processing on the analytics queue ----------------------------------------------------------

void KVAnalyticsCoreLogger::process(const std::string& name, Ref<platform::MutableDictionary> payload,
                                    KVStructuredLogEventMetadata metadata) {
  // The settings are read again here and may differ from those logEvent saw if a new record was
  // published while the event waited.
  const auto settings = KVAnalyticsCoreSettings();
  KVCrashAnnotationBroadcastIfAllowed("captured_velmar_event", name, 1);
  KVAnalyticsIncrementLifecycleCounter(KVAnalyticsLifecycleCounter::Queued, name);
  completeIdentities(metadata, name);
  const auto& ids = metadata.serializedIdentities;
  // Storage and streaming need all three identity parts, so an event without one stops here, after
  // it has been counted as queued.
  if (ids.appIdentity.empty() || ids.deviceIdentity.empty() || ids.userIdentity.empty()) {
    KVAnalyticsIncrementDebugCounter("event.info.serialized_identities.component.empty", ids, name);
    return;
  }
  (void)KVAnalyticsMaskIdentities(*settings, name, metadata);
  if (!metadata.module.empty()) setIfAbsent(*payload, "quorl_reserved_keyword_module", platform::str(metadata.module));
  // The object fields are repeated under reserved names and the originals stay in place. A
  // reserved key the caller filled is kept.
  setIfAbsent(*payload, "quorl_reserved_keyword_obj_type", payload->objectForKey("objectType"));
  setIfAbsent(*payload, "quorl_reserved_keyword_obj_id", payload->objectForKey("objectID"));
  setIfAbsent(*payload, "quorl_reserved_keyword_uuid", payload->objectForKey("uuid"));
  applyLatencyOverride(name, metadata);
  // Written unconditionally, unlike the reserved keys above, so the payload agrees with the
  // latency the upload is scheduled with. The event is built from the payload next, so a key added
  // later would not be in it.
  payload->setObject(platform::num(metadata.requestedLatency), "quorl_reserved_keyword_requested_latency");
  Ref<KVAnalyticsEvent> event = KVAnalyticsEvent::withPayload(name, payload, metadata);
  if (!event) return;
  const uint64_t size = event->metadata().eventByteSize;
  KVAnalyticsIncrementDebugCounter("event.payload.size.event_size", name, size, event->metadata().serializedIdentities);
  KVAnalyticsIncrementDebugCounter("event.payload.size.event_count", event->metadata().serializedIdentities, name);
  // A negative limit is raised to 0 before the cast; -1 would otherwise become a huge unsigned
  // limit that nothing exceeds.
  if (size > static_cast<uint64_t>(std::max<int64_t>(settings->maxEventByteSize, 0))) {
    KVAnalyticsIncrementDebugCounter("event.oversized", event->metadata().serializedIdentities, name);
    // Without enforcement an oversized event is only counted and still captured.
    if (settings->enforceMaxEventByteSizeFiltering) {
      KVAnalyticsIncrementLifecycleCounter(KVAnalyticsLifecycleCounter::FiltersThrottlingBySize, name);
      return;
    }
  }
  captureEvent(event);
}

void KVAnalyticsCoreLogger::captureEvent(const Ref<KVAnalyticsEvent>& event) {
  const auto settings = KVAnalyticsCoreSettings();
  const std::string name = event->eventName().value_or("");
  // Set before the captures below, so whichever of them takes the event sees its upload domain.
  if (settings->enableIDFATrackingDomain && contains(settings->velmarIDFAEventsList, name)) {
    if (auto domain = callFirstFunction<KVAnalyticsUploadDomainFunction>(socketRecordsIfDeclared<FunctionRecord>(0x4EFF8376),
                                                                        *event)) {
      event->logEventMetadata()->uploadDomainType = *domain;
    }
  }
  // The order matters because || stops at the first taker: on-device storage, then streaming, then
  // the batch store. An event thus goes to one of them, and the batch store gets what the others
  // decline.
  const bool captured = KVAnalyticsCaptureEventForFederatedOnDeviceStorage(*settings, name, event->eventPayload(),
                                                                           event->metadata()) ||
                        captureForStreaming(*event) || captureForBatchUpload(event);
  if (!captured) return;
  logDataQualityEvents(event->metadata().serializedIdentities);
  if (KVAnalyticsDebugEnabled()) notifyObservers(*event);
}

// False means that the event should fall back to batch upload, not that it is lost.
bool KVAnalyticsCoreLogger::captureForStreaming(const KVAnalyticsEvent& event) {
  const auto settings = KVAnalyticsCoreSettings();
  if (!settings->enableEventStreaming) return false;
  const std::string name = event.eventName().value_or("");
  static std::once_flag logged;
  std::call_once(logged, [&] {
    debugLine("KVAnalyticsCoreLogger", [&] {
      return "Streaming is enabled, so try to fetch the provider and start the stream, even if the first event (" + name +
             ") is not eligible for streaming";
    });
  });
  std::shared_ptr<KVAnalyticsEventStreamProvider> provider;
  const auto& ids = event.metadata().serializedIdentities;
  // The provider is fetched before the eligibility test, so even an ineligible event can get the
  // stream started. Logged-out users get no provider, and their eligible events fall back.
  if (!KVAnalyticsIsLoggedOut(ids.userIdentity)) {
    auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x2D167755);
    if (records.empty() || records.front().first == -1) {
      KVAnalyticsIncrementDebugCounter("debug.streaming.not_started.provider_not_available_for_app.fallback", ids, name);
    } else {
      provider = XPluginsInvokeFunctionIndex<KVAnalyticsStreamProviderFunction>(
          records.front().first, ids.appIdentity + "|" + ids.deviceIdentity + "|" + ids.userIdentity);
      KVAnalyticsIncrementDebugCounter(provider ? "debug.streaming.started.streaming_enabled"
                                                : "debug.streaming.not_started.provider_not_available_for_identity.fallback",
                                       ids, name);
    }
  }
  if (!contains(settings->eventsEligibleForStreaming, name)) {
    KVAnalyticsIncrementDebugCounter("debug.event.streaming.not_started.not_eligible.fallback", ids, name);
    return false;
  }
  KVAnalyticsIncrementDebugCounter("event.streaming.eligible", ids, name);
  // The event was created mutable in process(), so writing through the const reference is allowed.
  // The bit is set before the provider check, so an eligible event that falls back to batch upload
  // carries it too.
  const_cast<KVAnalyticsEvent&>(event).logEventMetadata()->eventTag |= 0x40000000;
  if (!provider) return false;
  KVAnalyticsIncrementDebugCounter("event.streaming.send_to_provider", ids, name);
  provider->writeEventToStream(event);
  return true;
}

bool KVAnalyticsCoreLogger::captureForBatchUpload(const Ref<KVAnalyticsEvent>& event) {
  bool result = false;
  const BatchUploadScope scope(*event);
  // The block writes `result` and uses the scope by reference, so it relies on being run before
  // this call returns.
  runBlockInMRKScopedAnnotation("analytics_batch_upload", &scope, [&] {
    const std::string name = event->eventName().value_or("");
    if (KVAnalyticsCoreSettings()->enableTresslineLogger) {
      auto records = socketRecordsIfDeclared<FunctionPairRecord>(0x67B41D54);
      if (!records.empty() && records.front().first != -1) {
        KVAnalyticsIncrementDebugCounter("event.tressline.capture.started", event->metadata().serializedIdentities, name);
        if (XPluginsInvokeFunctionIndex<KVAnalyticsCollectionControlCaptureFunction>(records.front().first, *event,
                                                                                     event->metadata().samplingResult)) {
          result = true;
          // Leaves the block, not the method. When collection control declines the event, the code
          // falls through to the unified store.
          return;
        }
      }
    }
    KVAnalyticsIncrementDebugCounter("event.unified_micro_batch.capture.started", event->metadata().serializedIdentities,
                                     name);
    // The tag bit must be set before the insert, or the stored event would lack it.
    event->logEventMetadata()->eventTag |= 0x400000;
    // The order is globals, insert, then upload request. The upload is posted to this same queue
    // and runs behind the current block, so it finds the event already stored.
    KVAnalyticsEnsureUnifiedStoreGlobals();
    (void)KVAnalyticsUnifiedStoreInsertEvent(*event);
    (void)KVAnalyticsScheduleUpload(kKVAnalyticsCoreLoggerContext, event->metadata().requestedLatency);
    result = true;
  });
  return result;
}

void KVAnalyticsCoreLogger::logDataQualityEvents(const KVAnalyticsSerializedIdentities& identities) {
  const auto functions = KVAnalyticsCoreEnvironmentFunctions();
  const auto settings = KVAnalyticsCoreSettings();
  // Without an interval function the beacon gets 0.
  const int64_t interval = functions->beaconInterval ? functions->beaconInterval(*settings) : 0;
  if (!beacon_.recordCapture(interval, identities.userIdentity, settings->enableDataQualityExperiment)) return;
  // Both events share one timestamp and one trace id, so they can be matched with each other, and
  // they carry the identities of the event that triggered them. logEvent merely posts them to the
  // queue, so they are processed after the current event and not nested inside it.
  KVStructuredLogEventMetadata metadata;
  metadata.module = "velmar_data_quality_module";
  metadata.timestamp = now(*functions);
  // This is the value applyLatencyOverride replaces with the configured regular default, unless
  // the name is exempt or overridden.
  metadata.requestedLatency = 300.0;
  metadata.serializedIdentities = identities;
  metadata.traceID = platform::newUUIDString();
  for (const char* name : {"velmar_data_quality_batch", "velmar_data_quality_stream"}) {
    logEvent(std::string(name), KVAnalyticsDataQualityPayload(), metadata);
  }
}

void KVAnalyticsCoreLogger::notifyObservers(const KVAnalyticsEvent& event) {
  KVAnalyticsCapturedEventRecord record;
  record.eventName = event.eventName().value_or("");
  // A missing payload is stored as a null object, so observers find both keys present.
  record.payloads = platform::dict({{"event_payload", event.eventPayload() ? platform::Id(event.eventPayload())
                                                                            : platform::Id(platform::null())},
                                    {"event_with_serialized_payload", event.serializedEventPayloadString()
                                                                          ? event.serializedEventPayloadString()
                                                                          : platform::Id(platform::null())}});
  record.eventTagBits = std::bitset<64>(event.metadata().eventTag).to_string();
  // Strips the leading zeros: tag 0x400000 becomes "1" followed by 22 zeros. For tag 0 no '1' is
  // found, and the limit of size - 1 leaves a single "0".
  record.eventTagBits.erase(0, std::min(record.eventTagBits.find('1'), record.eventTagBits.size() - 1));
  record.loggedInIdentity = KVAnalyticsLoggedInUserIdentity(std::nullopt);
  for (uint32_t key : {0x683B9E18u, 0x060D066Au}) {
    auto records = key == 0x683B9E18u ? socketRecordsIfDeclared<FunctionRecord>(0x683B9E18)
                                      : socketRecordsIfDeclared<FunctionRecord>(0x060D066A);
    XPluginsCallEachListedFunction<KVAnalyticsCapturedEventObserverFunction>(records, record);
  }
}

// --- counters ----------------------------------------------------------------------------------

void KVAnalyticsCoreLogger::logCounter(const std::string& counterName) { logCounter(counterName, 1); }

void KVAnalyticsCoreLogger::logCounter(const std::string& counterName, double value) { logCounter(counterName, value, ""); }

// Fills in the app and user identities as they are at the time of counting, not when the totals
// are logged.
void KVAnalyticsCoreLogger::logCounter(const std::string& counterName, double value, const std::string& eventName) {
  KVStructuredLogEventMetadata metadata;
  metadata.serializedIdentities.appIdentity = KVAnalyticsAppIdentity();
  metadata.serializedIdentities.userIdentity = KVAnalyticsCurrentSerializedUserIdentity();
  logCounter(counterName, value, eventName, metadata);
}

void KVAnalyticsCoreLogger::logCounter(const std::string& counterName, double value, const std::string& eventName,
                                       const KVStructuredLogEventMetadata& metadata) {
  // The value is only added up here; it becomes an event when logAggregateCounters next empties
  // the aggregates.
  aggregateCounters_.logCounter(counterName, value, eventName, metadata);
}

void KVAnalyticsCoreLogger::logAggregateCounters() {
  // Taking the events also removes them from the aggregates, so a total is not logged twice. They
  // go straight to logEvent: throttling and the size limit apply, but no sampling draw.
  for (auto& event : aggregateCounters_.takeEvents(now(*KVAnalyticsCoreEnvironmentFunctions()))) {
    logEvent(event.eventName, event.payload, event.metadata);
  }
}

// --- lifecycle ---------------------------------------------------------------------------------

void KVAnalyticsCoreLogger::flush() {
  // The request itself goes through the analytics queue, so events logged before the flush are
  // processed and stored before the upload is asked for. A delay of 0 starts it at once and leaves
  // a pending delayed trigger in place.
  KVAnalyticsSharedQueue()->async([] { (void)KVAnalyticsScheduleUpload(kKVAnalyticsCoreLoggerContext, 0); });
}

void KVAnalyticsCoreLogger::suspendAnalyticsQueueWithDelay(double seconds) { KVAnalyticsSuspendAnalyticsQueue(seconds); }

void KVAnalyticsCoreLogger::resumeAnalyticsQueue() { KVAnalyticsResumeAnalyticsQueue(); }

void KVAnalyticsCoreLogger::unsafelyPauseAnalyticsLogUploads() {
  // A pause already running is not extended by a second call. It ends by its timer or through
  // resumeAnalyticsLogUploads.
  KVAnalyticsPauseUploads(static_cast<double>(KVAnalyticsCoreSettings()->analyticsUploadPauseInterval));
}

void KVAnalyticsCoreLogger::resumeAnalyticsLogUploads() { KVAnalyticsResumeUploads(); }

// Unlike the log upload pause, no timer is set here; resumeHealthCountersUploads is the
// counterpart.
void KVAnalyticsCoreLogger::unsafelyPauseHealthCountersUploads() {
  auto sink = socketRecordsIfDeclared<CounterSinkRecord>(0x35F04654);
  if (!sink.empty() && sink.front().pauseHealthCounterUploads != -1) {
    XPluginsInvokeFunctionIndex<void()>(sink.front().pauseHealthCounterUploads);
  }
}

void KVAnalyticsCoreLogger::resumeHealthCountersUploads() {
  auto sink = socketRecordsIfDeclared<CounterSinkRecord>(0x35F04654);
  if (!sink.empty() && sink.front().resumeHealthCounterUploads != -1) {
    XPluginsInvokeFunctionIndex<void()>(sink.front().resumeHealthCounterUploads);
  }
}

void KVAnalyticsCoreLogger::toggleState(unsigned state) {
  const auto settings = KVAnalyticsCoreSettings();
  const bool closeTransactions = (settings->storeOptions & KVAnalyticsStoreOptionBatchInsertsInTransactions) != 0;
  const bool vacuum = (settings->storeOptions & KVAnalyticsStoreOptionAutoVacuumIncremental) != 0;
  switch (state) {
    case 0:
      KVAnalyticsStartNewSession();
      break;
    case 1:
      // Resuming ends whichever suspension is current, so it is skipped until start-up has
      // completed; otherwise this call would cut the start-up hold short.
      if (KVAnalyticsStartupCompleted()) {
        KVAnalyticsResumeAnalyticsQueue();
        processExtensionEvents();
        if (vacuum) {
          KVAnalyticsSharedQueue()->async([] { (void)KVAnalyticsUnifiedStoreExecute("PRAGMA incremental_vacuum", "incremental_vacuum", false); });
        }
      }
      if (settings->beginSessionOnAppForeground) KVAnalyticsStartNewSession();
      // With the both-ways setting, states 1 and 2 both flush. With just the background setting
      // state 2 alone does, and with neither state 1 alone does.
      if (settings->performFlushOnBothAppFgBg || !settings->performFlushOnAppBackground) flush();
      break;
    case 2:
      // Logged first, so the events made from the counters are queued ahead of the commit below.
      logAggregateCounters();
      KVAnalyticsSharedQueue()->async([closeTransactions, vacuum] {
        if (closeTransactions) KVAnalyticsUnifiedStoreCommit();
        if (vacuum) (void)KVAnalyticsUnifiedStoreExecute("PRAGMA incremental_vacuum", "incremental_vacuum", false);
      });
      // A new session starts here only when neither the foreground setting nor the user-switch
      // setting has claimed that moment.
      if (!settings->beginSessionOnAppForeground && !settings->beginSessionOnlyOnUserSwitch) KVAnalyticsStartNewSession();
      if (settings->pauseAnalyticsOnBackground) {
        // Work queued during this hold, the flush below included, waits for its end. State 1 can
        // end it early.
        KVAnalyticsSuspendAnalyticsQueue(60.0);
      } else {
        // There is no start-up check here, so this also ends the start-up hold and lets the events
        // waiting behind it be processed.
        KVAnalyticsResumeAnalyticsQueue();
      }
      if (settings->performFlushOnBothAppFgBg || settings->performFlushOnAppBackground) flush();
      break;
    case 3: {
      // The queue must be running for what follows: on a held queue neither the commit nor the
      // signal would run, and the wait would last until its limit.
      KVAnalyticsResumeAnalyticsQueue();
      KVAnalyticsSharedQueue()->async([closeTransactions] {
        if (closeTransactions) KVAnalyticsUnifiedStoreCommit();
      });
      // Signalled from behind the commit, so a wait that succeeds means the commit has run. The
      // block shares ownership because it may still signal after the wait has timed out. Never
      // enter this state from the analytics queue itself, as the signal could not run while its
      // own queue is blocked.
      auto done = std::make_shared<dispatch::Semaphore>(0);
      KVAnalyticsSharedQueue()->async([done] { done->signal(); });
      (void)done->wait(2900000095ull);
      // Only posted, not waited for.
      flush();
      break;
    }
    default:
      break;
  }
}

void KVAnalyticsCoreLogger::userIdentityChangeRequested(const KVAnalyticsUserIdentity& oldIdentity,
                                                        const KVAnalyticsUserIdentity& newIdentity) {
  auto hooks = socketRecordsIfDeclared<FunctionPairRecord>(0x0DB2385F);
  if (hooks.empty() || hooks.front().first == -1) return;
  // When the new identity has no user id, as after a logout, the hook gets the old one.
  XPluginsInvokeFunctionIndex<KVAnalyticsIdentityChangeHookFunction>(
      hooks.front().first, newIdentity.userID ? newIdentity.userID : oldIdentity.userID);
}

// Emptying the aggregates before the switch keeps the counts gathered so far apart from those that
// follow it.
void KVAnalyticsCoreLogger::userIdentityWillChange(const KVAnalyticsUserIdentity&) { logAggregateCounters(); }

void KVAnalyticsCoreLogger::userIdentityDidChange(const KVAnalyticsUserIdentity&) {
  // Done after the change, so the new session begins under the new user. With this setting on,
  // state 2 of toggleState starts no session of its own.
  if (KVAnalyticsCoreSettings()->beginSessionOnlyOnUserSwitch) KVAnalyticsStartNewSession();
}
