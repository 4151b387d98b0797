// The settings record's defaults and dictionary form, and the default environment functions.
#include "analytics/experiment_values.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "analytics/flexible_sampling.h"
#include "registry/socket_records.h"

namespace {

using V = KVAnalyticsExperimentValues;
using Member = std::variant<bool V::*, int64_t V::*, uint64_t V::*, double V::*, platform::Ref<platform::Set> V::*,
                            platform::Ref<platform::Dictionary> V::*, platform::Ref<platform::Array> V::*>;

// Ties a dictionary key to a member of the settings record. The alternative the variant holds,
// that is the member's type, later decides how the value is converted in either direction.
struct KeyedMember {
  const char* key;
  Member member;
};

// The 86 keyed members in record order.
const std::vector<KeyedMember>& keyedMembers() {
  // Both directions walk this one table, so an entry added here is written and read alike, and a
  // member without an entry, such as safeCopyFunction, does not survive a trip through the
  // dictionary. Keys are not always the member's name in another spelling:
  // "max_number_of_failed_uploads_before_purge" fills maxNumberOfUploadsBeforePurge. The table is
  // allocated once and never freed, so it can still be used during exit.
  static const auto* table = new std::vector<KeyedMember>{
    {"top_level_event_block_list", &V::topLevelEventBlockList},
    {"buffer_events_during_startup", &V::bufferEventsDuringStartup},
    {"disable_logging", &V::disableLogging},
    {"enable_sampling", &V::enableSampling},
    {"flip_default_sampling_rate_to_zero", &V::flipDefaultSamplingRateToZero},
    {"sampling_allow_list", &V::samplingAllowList},
    {"sampling_disallow_list", &V::samplingDisallowList},
    {"check_for_event_throttling", &V::checkForEventThrottling},
    {"throttle_event", &V::throttleEvent},
    {"throttle_event_rate", &V::throttleEventRate},
    {"do_not_throttle_events", &V::doNotThrottleEventsList},
    {"throttling_config", &V::throttlingConfig},
    {"should_send_beacon", &V::shouldSendBeacon},
    {"beacon_send_interval", &V::beaconSendInterval},
    {"is_external_build", &V::isExternalBuild},
    {"use_multi_batch", &V::useMultiBatch},
    {"max_number_of_events_in_batch", &V::maxNumberOfEventsInBatch},
    {"max_number_of_events_in_multi_batch", &V::maxNumberOfEventsInMultiBatch},
    {"max_byte_size_of_multi_batch", &V::maxByteSizeOfMultiBatch},
    {"default_regular_latency", &V::defaultRegularEventRequestedLatency},
    {"default_realtime_latency", &V::defaultRealtimeEventRequestedLatency},
    {"quorl_event_latency_overrides", &V::quorlEventLatencyOverrides},
    {"sessionless_latency_config", &V::sessionlessLatencyConfig},
    {"regular_default_latency_exempt_list", &V::regularDefaultLatencyExemptList},
    {"realtime_default_latency_exempt_list", &V::realtimeDefaultLatencyExemptList},
    {"event_store_options", &V::storeOptions},
    {"enable_tress_line_logger", &V::enableTresslineLogger},
    {"event_expiry_interval_in_days", &V::eventExpiryIntervalInDays},
    {"max_number_of_events_before_purge", &V::maxNumberOfEventsBeforePurge},
    {"min_number_of_events_after_purge", &V::minNumberOfEventsAfterPurge},
    {"max_number_of_failed_uploads_before_purge", &V::maxNumberOfUploadsBeforePurge},
    {"min_number_of_failed_uploads_after_purge", &V::minNumberOfUploadsAfterPurge},
    {"perform_flush_on_app_background", &V::performFlushOnAppBackground},
    {"pause_analytics_on_background", &V::pauseAnalyticsOnBackground},
    {"delay_analytics_queue_on_high_volume", &V::delayAnalyticsQueueOnHighVolume},
    {"disable_app_lifecycle_callbacks_at_user_session_scope", &V::disableAppLifecycleCallbacksAtUserSessionScope},
    {"enable_legacy_migration", &V::enableLegacyMigration},
    {"upload_oldest_events_first", &V::uploadOldestEventsFirst},
    {"capture_events_in_background", &V::captureEventsInBackground},
    {"handle_app_state_change_in_background", &V::handleAppStateChangeInBackground},
    {"attach_acs_claim_to_batches", &V::attachACSClaimToBatches},
    {"acs_token_fetch_timeout", &V::acsTokenFetchTimeout},
    {"deidentified_events", &V::deIdentifiedEvents},
    {"enable_events_deduping_in_store", &V::enableEventsDedupingInStore},
    {"simulate_duplicate_entries_rate", &V::simulateDuplicateEntriesRate},
    {"fully_federated_events", &V::fullyFederatedAnalyticsEvents},
    {"partially_federated_events", &V::partiallyFederatedAnalyticsEvents},
    {"peak_latency_multiplier_enabled", &V::peakLatencyMultiplierEnabled},
    {"peak_latency_multiplier", &V::peakLatencyMultiplier},
    {"peak_latency_multiplier_start_minutes_since_midnight_utc", &V::peakLatencyMultiplierStartMinutesSinceMidnightUTC},
    {"peak_latency_multiplier_end_minutes_since_midnight_utc", &V::peakLatencyMultiplierEndMinutesSinceMidnightUTC},
    {"enable_event_streaming", &V::enableEventStreaming},
    {"events_eligible_for_streaming", &V::eventsEligibleForStreaming},
    {"event_streaming_timeout", &V::eventStreamingTimeout},
    {"velmar_stateful_events", &V::velmarStatefulEvents},
    {"velmar_experiment_tags", &V::velmarExperimentTags},
    {"analytics_upload_pause_interval", &V::analyticsUploadPauseInterval},
    {"health_counters_upload_pause_interval", &V::healthCountersUploadPauseInterval},
    {"handle_invalid_responses_as_failed_uploads_in_nse", &V::handleInvalidResponsesAsFailedUploadsInNSE},
    {"should_compress_body", &V::shouldCompressBody},
    {"enable_analytics_event_trace_id", &V::enableAnalyticsEventTraceId},
    {"enable_analytics_event_trace_id_deduping", &V::enableAnalyticsEventTraceIdDeduping},
    {"disable_base64_encoding_of_compressed_payload", &V::disableBase64EncodingOfCompressedPayload},
    {"perform_db_wipe_on_error", &V::performDBWipeOnError},
    {"perform_flush_on_both_app_fg_bg", &V::performFlushOnBothAppFgBg},
    {"enable_zstd_compression", &V::enableZstdCompression},
    {"enable_data_quality_experiment", &V::enableDataQualityExperiment},
    {"prod_health_counters_upload_interval", &V::prodHealthCountersUploadInterval},
    {"tarnel_client_signals_upload_interval", &V::tarnelClientSignalsUploadInterval},
    {"enable_tress_line_hc", &V::enableTresslineHealthCounters},
    {"enable_tress_line_cc", &V::enableTresslineCollectionConstraints},
    {"enable_tress_line_fail_open", &V::enableTresslineFailOpenSampling},
    {"velmar_idfa_events_list", &V::velmarIDFAEventsList},
    {"velmar_upload_domain_for_event_config", &V::velmarUploadDomainForEventConfig},
    {"enable_idfa_tracking_domain", &V::enableIDFATrackingDomain},
    {"enforce_max_event_byte_size_filtering", &V::enforceMaxEventByteSizeFiltering},
    {"enable_event_level_purge_health_counters", &V::enableEventLevelPurgeHealthCounters},
    {"max_event_byte_size", &V::maxEventByteSize},
    {"device_id_retrieve_time_threshold_in_milliseconds", &V::deviceIDRetrieveTimeThresholdInMilliseconds},
    {"clear_streaming_providers_on_user_logout", &V::clearStreamingProvidersOnUserLogout},
    {"tressline_legacy_mrk", &V::tresslineLegacyMRK},
    {"start_stream_in_setup", &V::startStreamInSetup},
    {"tressline_cleanup_identities", &V::tresslineCleanupIdentities},
    {"enable_vacuum_query", &V::enableVacuumQuery},
    {"tressline_max_number_of_events", &V::tresslineMaxNumberOfEvents},
    {"enable_tressline_compression", &V::enableTresslineCompression},
  };
  return *table;
}

// Merges several lambdas into one object that has all their call operators, so that std::visit
// picks the right one by overload resolution on the member-pointer type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Boxes one member for the dictionary form. A new alternative in Member needs a lambda here and in
// setFromDictionaryValue, otherwise the std::visit calls do not compile. A null container comes
// back as null, which the caller takes as "leave the key out".
platform::Id dictionaryValue(const V& values, const Member& member) {
  return std::visit(
      Overloaded{
          [&](bool V::*m) -> platform::Id { return platform::boolean(values.*m); },
          [&](int64_t V::*m) -> platform::Id { return platform::num(static_cast<long long>(values.*m)); },
          [&](uint64_t V::*m) -> platform::Id { return platform::num(static_cast<unsigned long long>(values.*m)); },
          [&](double V::*m) -> platform::Id { return platform::num(values.*m); },
          [&](platform::Ref<platform::Set> V::*m) -> platform::Id {
            // Without this check a null set would be dereferenced on the next line.
            if (!(values.*m)) return nullptr;
            // A set is written as an array; setFromDictionaryValue turns the array back into a
            // set.
            return std::make_shared<platform::Array>((values.*m)->allObjects());
          },
          [&](platform::Ref<platform::Dictionary> V::*m) -> platform::Id { return values.*m; },
          [&](platform::Ref<platform::Array> V::*m) -> platform::Id { return values.*m; },
      },
      member);
}

// Scalars are read from numbers and from text (as the platform's boolValue/longLongValue/
// doubleValue do for both); any other kind of value leaves the member alone.
template <class T, class Read>
void setScalar(T& member, const platform::Id& value, Read read) {
  // The reader is a generic lambda because it is instantiated for both Number and String, so the
  // accessor it calls must exist on both types. A value of another kind matches neither branch,
  // and the member keeps what it had.
  if (auto number = platform::cast<platform::Number>(value)) {
    member = read(*number);
  } else if (auto text = platform::cast<platform::String>(value)) {
    member = read(*text);
  }
}

// The reverse of dictionaryValue. A value of the wrong kind is ignored without an error, so one
// bad entry costs only its own setting and the rest of the dictionary is still read.
void setFromDictionaryValue(V& values, const Member& member, const platform::Id& value) {
  std::visit(Overloaded{
                 [&](bool V::*m) { setScalar(values.*m, value, [](const auto& v) { return v.boolValue(); }); },
                 [&](int64_t V::*m) {
                   setScalar(values.*m, value, [](const auto& v) { return static_cast<int64_t>(v.longLongValue()); });
                 },
                 [&](uint64_t V::*m) {
                   // Written out instead of going through setScalar because the two kinds need
                   // different accessors here: the number is read as unsigned, the text as signed
                   // and then cast.
                   if (auto number = platform::cast<platform::Number>(value)) {
                     values.*m = number->unsignedLongLongValue();
                   } else if (auto text = platform::cast<platform::String>(value)) {
                     values.*m = static_cast<uint64_t>(text->longLongValue());
                   }
                 },
                 [&](double V::*m) { setScalar(values.*m, value, [](const auto& v) { return v.doubleValue(); }); },
                 [&](platform::Ref<platform::Set> V::*m) {
                   // The dictionary form carries sets as arrays, so an array is what is expected
                   // here. Duplicates in it collapse into one element.
                   if (auto array = platform::cast<platform::Array>(value)) {
                     values.*m = std::make_shared<platform::Set>(array->objects());
                   }
                 },
                 [&](platform::Ref<platform::Dictionary> V::*m) {
                   if (auto dictionary = platform::cast<platform::Dictionary>(value)) {
                     // The member takes the result of copy() and not the incoming reference. That
                     // result is cast back to the dictionary type before it is stored.
                     values.*m = platform::cast<platform::Dictionary>(dictionary->copy());
                   }
                 },
                 [&](platform::Ref<platform::Array> V::*m) {
                   if (auto array = platform::cast<platform::Array>(value)) {
                     values.*m = platform::cast<platform::Array>(array->copy());
                   }
                 },
             },
             member);
}

// Sockets read here (record types from registry/socket_layouts.manifest): 0x50133D15, the settings
// override (one function index); 0x46C4B47B, the default sampling rates ({name, rate} rows sorted
// by name, byte-wise); 0x43BC8B21, sampling provider A (one record of five function indexes).

template <class Function>
Function resolved(int32_t index) {
  // Here -1 means the plug-in does not supply this function. The null pointer returned for it is
  // the same "not set" that replaceWhereSet tests for.
  if (index == -1) return nullptr;
  XPluginsFunctionPtr found = XPluginsLookupFuncPtr(static_cast<uint32_t>(index), 0);
  // An index the registry lists but cannot resolve is a broken build.
  if (found == nullptr) std::abort();
  // The cast checks nothing: the Function argument given by the caller has to be the real
  // signature of the registered function, or calling the result is undefined.
  return reinterpret_cast<Function>(found);
}

KVAnalyticsSamplingProviderFunctions providerFromSocket() {
  auto records = socketRecords<SamplingProviderRecord>(0x43BC8B21);
  // An empty socket gives a default-constructed provider, and no index is looked up.
  if (records.empty()) return {};
  const SamplingProviderRecord& r = records.front();
  using P = KVAnalyticsSamplingProviderFunctions;
  using C = KVAnalyticsGetSamplingConfigFunctions;
  // The fields are filled by position: the rate function, the three configuration functions, then
  // the update function. Each index is resolved with the type of its own slot, so reordering the
  // arguments means moving the types with them.
  return P{resolved<P::RateFunction>(r.rate),
           C{resolved<C::Function>(r.configurationFirst), resolved<C::Function>(r.configurationSecond),
             resolved<C::Function>(r.configurationThird)},
           resolved<P::UpdateFunction>(r.update)};
}

// Null in the source means "keep the target". Both arguments must have the same type, since T is
// deduced from each of them.
template <class T>
void replaceWhereSet(T& target, T source) {
  if (source != nullptr) target = source;
}

}  // namespace

// The record exactly as its constructor leaves it, which is not the same as the shared defaults
// below: those replace a number of members.
const KVAnalyticsExperimentValues& KVAnalyticsDefaultConstructedExperimentValues() {
  static const auto* values = new KVAnalyticsExperimentValues();
  return *values;
}

// Starts from the constructed record and gives many container members an empty object, so that the
// dictionary form shows them as empty instead of leaving their keys out. The two sampling lists,
// samplingAllowList and samplingDisallowList, are not touched and stay as constructed. Each call
// builds fresh containers, so two records made here share none of the objects created below.
KVAnalyticsExperimentValues KVAnalyticsMakeSharedDefaultExperimentValues() {
  KVAnalyticsExperimentValues values;
  values.topLevelEventBlockList = std::make_shared<platform::Set>();
  values.doNotThrottleEventsList = std::make_shared<platform::Set>();
  values.throttlingConfig = platform::Dictionary::make();
  values.shouldSendBeacon = false;
  values.quorlEventLatencyOverrides = platform::Dictionary::make();
  values.sessionlessLatencyConfig = platform::Dictionary::make();
  values.regularDefaultLatencyExemptList = std::make_shared<platform::Set>();
  values.realtimeDefaultLatencyExemptList = std::make_shared<platform::Set>();
  values.storeOptions = 350;
  values.safeCopyFunction = 0;
  values.uploadOldestEventsFirst = true;
  values.acsTokenFetchTimeout = 7;
  values.deIdentifiedEvents = std::make_shared<platform::Set>();
  values.fullyFederatedAnalyticsEvents = std::make_shared<platform::Set>();
  values.partiallyFederatedAnalyticsEvents = std::make_shared<platform::Set>();
  values.eventsEligibleForStreaming = std::make_shared<platform::Set>();
  values.velmarStatefulEvents = std::make_shared<platform::Set>();
  values.velmarExperimentTags = std::make_shared<platform::Array>();
  values.velmarIDFAEventsList = std::make_shared<platform::Set>();
  values.velmarUploadDomainForEventConfig = platform::Dictionary::make();
  return values;
}

const KVAnalyticsExperimentValues& KVAnalyticsSharedDefaultExperimentValues() {
  // Built by the first caller while other threads wait, then kept for the life of the process; an
  // override registered later is not seen. The override function runs inside this initialisation,
  // so it must not call KVAnalyticsSharedDefaultExperimentValues itself. It can start from
  // KVAnalyticsMakeSharedDefaultExperimentValues instead.
  static const KVAnalyticsExperimentValues* shared = [] {
    auto* values = new KVAnalyticsExperimentValues(KVAnalyticsMakeSharedDefaultExperimentValues());
    auto records = socketRecords<FunctionRecord>(0x50133D15);
    // The override's record replaces the defaults as a whole. Nothing is merged, so a member the
    // override leaves unset does not fall back to the value prepared above.
    if (!records.empty()) {
      *values = XPluginsInvokeFunctionIndex<KVAnalyticsExperimentValues()>(records.front().function);
    }
    return values;
  }();
  return *shared;
}

// Builds a new dictionary on each call. Scalars are written even when they are 0 or false; only
// null containers are missing from the result.
platform::Ref<platform::Dictionary> KVAnalyticsExperimentValuesDictionary(const KVAnalyticsExperimentValues& values) {
  auto out = platform::MutableDictionary::make();
  for (const KeyedMember& entry : keyedMembers()) {
    // The null test comes first because an absent container has no entry. An empty set is not null
    // and is written as an empty array.
    if (platform::Id value = dictionaryValue(values, entry.member)) out->setObject(std::move(value), entry.key);
  }
  return out;
}

// Keys that are absent leave the constructor's value, not the shared default. The shared defaults
// set acsTokenFetchTimeout to 7, for example, yet an empty dictionary yields whatever the
// constructor gives that member. A null dictionary yields the constructed record unchanged. Keys
// that are not in the table are never looked at.
KVAnalyticsExperimentValues KVAnalyticsExperimentValuesFromDictionary(const platform::Ref<platform::Dictionary>& dictionary) {
  KVAnalyticsExperimentValues values;
  if (!dictionary) return values;
  for (const KeyedMember& entry : keyedMembers()) {
    platform::Id value = dictionary->objectForKey(std::string_view(entry.key));
    if (value) setFromDictionaryValue(values, entry.member, value);
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// Environment functions

double KVAnalyticsEnvironmentCurrentTime() { return platform::Date::now()->timeIntervalSince1970(); }

void KVAnalyticsEnvironmentLogEvent(const std::string& eventName, const std::string& module,
                                    const KVAnalyticsPayloadBlock& payloadBlock) {
  // The local reference keeps the logger alive for the whole call, even if the shared one is
  // replaced meanwhile.
  std::shared_ptr<KVAnalyticsLogging> logger = KVAnalyticsSharedCoreLogger();
  // With no core logger the event is dropped, and its payload block is not run.
  if (!logger) return;
  KVStructuredLogEventMetadata metadata;
  metadata.module = module;
  // The block is handed on without being run here, so building the payload is left to the logger.
  // Apart from the module, the metadata keeps its default values.
  logger->logUntypedEvent(eventName, metadata, payloadBlock);
}

// A result of 0 stands for "no beacons". The shared defaults turn shouldSendBeacon off, so with
// them the answer is 0 whatever beaconSendInterval holds.
int64_t KVAnalyticsEnvironmentBeaconInterval(const KVAnalyticsExperimentValues& values) {
  if (!values.shouldSendBeacon) return 0;
  // Internal builds send beacons only to the default logging host, which is the only host this
  // build can log to.
  return values.beaconSendInterval;
}

// Binary search over the generated rows, which works only while they stay sorted byte by byte, the
// order string_view comparison uses. An event name without a row answers -3, as does an empty
// table.
int64_t KVAnalyticsDefaultSamplingRateForEvent(std::string_view eventName) {
  auto rows = socketRecords<NameNumberRecord>(0x46C4B47B);
  auto found = std::lower_bound(rows.begin(), rows.end(), eventName,
                                [](const NameNumberRecord& row, std::string_view name) { return std::string_view(row.name) < name; });
  // The search stops at the first row that is not less than the name, which need not be a match:
  // with rows "a" and "c", looking for "b" stops at "c", and the name test rejects it. The end
  // test has to come first, because the end iterator must not be dereferenced.
  if (found == rows.end() || std::string_view(found->name) != eventName) return -3;
  return found->number;
}

// Assembles the standard set: clock, logging hook, beacon interval and default rates from this
// library, with two sampling providers beside them. Provider A comes from its socket and is
// without functions while that is empty; provider B is the flexible sampling code linked in here.
KVAnalyticsEnvironmentFunctions KVAnalyticsDefaultEnvironmentFunctions() {
  KVAnalyticsEnvironmentFunctions functions;
  functions.clock = &KVAnalyticsEnvironmentCurrentTime;
  functions.loggingHook = &KVAnalyticsEnvironmentLogEvent;
  functions.beaconInterval = &KVAnalyticsEnvironmentBeaconInterval;
  functions.defaultSamplingRate = &KVAnalyticsDefaultSamplingRateForEvent;
  // The socket is read again on each call, so a set made after a plug-in registers has its
  // functions while an earlier set does not.
  functions.providerA = providerFromSocket();
  // The second and third configuration slots deliberately hold the same release function.
  functions.providerB = KVAnalyticsSamplingProviderFunctions{
      &KVFlexibleSamplingRateForEvent,
      KVAnalyticsGetSamplingConfigFunctions{&KVFlexibleSamplingConfigForIdentities, &KVAnalyticsReleaseSerializedIdentities,
                                            &KVAnalyticsReleaseSerializedIdentities},
      &KVAnalyticsSaveSamplingConfig};
  return functions;
}

// Lays the overrides over a copy of the base, one function at a time, leaving both inputs
// unchanged. Since null means "not overridden", an override can replace a function but cannot
// remove one.
KVAnalyticsEnvironmentFunctions KVAnalyticsEnvironmentFunctionsMerging(const KVAnalyticsEnvironmentFunctions& base,
                                                                        const KVAnalyticsEnvironmentFunctions& overrides) {
  KVAnalyticsEnvironmentFunctions out = base;
  replaceWhereSet(out.clock, overrides.clock);
  replaceWhereSet(out.loggingHook, overrides.loggingHook);
  replaceWhereSet(out.beaconInterval, overrides.beaconInterval);
  replaceWhereSet(out.defaultSamplingRate, overrides.defaultSamplingRate);
  // The pairs hold pointers, so the loop writes into the providers of the result and not into
  // copies. Merging goes down to the single function: an override that sets only providerA.update
  // leaves the base's rate and configuration functions of provider A in place.
  for (auto [target, source] : {std::pair{&out.providerA, &overrides.providerA}, std::pair{&out.providerB, &overrides.providerB}}) {
    replaceWhereSet(target->rate, source->rate);
    replaceWhereSet(target->configuration.first, source->configuration.first);
    replaceWhereSet(target->configuration.second, source->configuration.second);
    replaceWhereSet(target->configuration.third, source->configuration.third);
    replaceWhereSet(target->update, source->update);
  }
  return out;
}
