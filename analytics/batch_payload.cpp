/*
 * Turns batches of analytics events into upload bodies of two shapes. The single-batch writer
 * returns a dictionary that joins values fixed for the process with each event's serialized bytes
 * as text. The multi-batch writer merges each batch's app, device and user identities with its
 * events, adds a config block drawn from the first batch and a registry function, and serializes
 * the result to JSON with totals for the upload. Its numbering uses an in-memory batch counter and
 * a persisted event counter guarded by a mutex; the event counter is read before a batch's events
 * are added and advanced afterwards.
 */
#include "analytics/batch_payload.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "analytics/diagnostic_counters.h"
#include "analytics/environment_values.h"
#include "analytics/flexible_sampling.h"
#include "foundation/device_info.h"
#include "foundation/ordered_dictionary.h"
#include "foundation/process_environment.h"
#include "platform/app/bundle.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"
#include "registry/socket_records.h"

namespace {

using platform::Ref;

// Bit 32, OR-ed into an event's tag, so the bits already there survive and tagging the same event
// twice changes nothing.
constexpr uint64_t kSingleBatchTag = 1ULL << 32;
constexpr const char* kEventSequenceNumberKey = "KVAnalyticsEventSequenceNumberStorageKey";

Ref<KORUMutableOrderedDictionary> orderedDictionary(size_t capacity) {
  return KORUMutableOrderedDictionary::dictionaryWithCapacity(capacity);
}

/// The per-process values of the single-batch payload.
struct SingleBatchConstants {
  std::string deviceID;
  std::string bundleID;
  std::string sessionID;
  std::string appID;
  std::string appVersion;
  std::string osBuild;
};

using DeviceIDFunction = std::string();

// Built once, on the first call; the language makes that initialisation thread-safe. The values
// are frozen from then on: the session id is one UUID for the whole process, and a device id that
// is empty at the first payload stays empty in later ones.
const SingleBatchConstants& singleBatchConstants() {
  static const SingleBatchConstants constants = [] {
    SingleBatchConstants values;
    auto environment = socketRecordsIfDeclared<FunctionTripleRecord>(0x53F23ABC);
    if (!environment.empty() && environment.front().first >= 0) {
      values.deviceID = XPluginsInvokeFunctionIndex<DeviceIDFunction>(environment.front().first);
    }
    auto bundle = platform::Bundle::mainBundle();
    values.bundleID = bundle && !bundle->bundleIdentifier().empty() ? bundle->bundleIdentifier() : "(unknown)";
    values.sessionID = platform::newUUIDString();
    values.appID = foundation::KVLoggingAppIDFromInfoPlist();
    auto version = KVAppVersionAndBuild();
    values.appVersion = version ? version->utf8() : std::string();
    values.osBuild = foundation::KVOperatingSystemBuild().value_or(std::string());
    return values;
  }();
  return constants;
}

int32_t gMicroBatchSequence = 0;  // advanced by the single-batch writer only, one queue at a time
// Counts batch objects across all multi-batch uploads of the process, starting at 1 because it is
// incremented before use; atomic, so concurrent uploads do not take the same number.
std::atomic<uint64_t> gMultiBatchSequence{0};

platform::Mutex gEventSequenceMutex;
uint64_t gEventSequenceNumber KV_GUARDED_BY(gEventSequenceMutex) = 0;
Ref<platform::UserDefaults> gEventSequenceDefaults KV_GUARDED_BY(gEventSequenceMutex);  // null: standard

Ref<platform::UserDefaults> eventSequenceDefaultsLocked() KV_REQUIRES(gEventSequenceMutex) {
  return gEventSequenceDefaults ? gEventSequenceDefaults : platform::UserDefaults::standard();
}

// Zero doubles as "not loaded yet", so the defaults are read again on each call while the number
// is 0. Once it is non-zero the value in memory rules, and a change made to the stored one
// elsewhere goes unseen. A stored object that is not a Number reads as 0.
uint64_t loadEventSequenceNumberLocked() KV_REQUIRES(gEventSequenceMutex) {
  if (gEventSequenceNumber == 0) {
    auto stored = platform::cast<platform::Number>(eventSequenceDefaultsLocked()->objectForKey(kEventSequenceNumberKey));
    gEventSequenceNumber = stored ? stored->unsignedLongLongValue() : 0;
  }
  return gEventSequenceNumber;
}

/// The platform's integer reading of a string: optional leading white space and sign, then
/// decimal digits; 0 when no number begins the text.
long long integerReading(const std::string& text) { return platform::String(text).longLongValue(); }

/// Normalises "consent_state" in place (see the header of the multi-batch payload).
void normaliseConsentState(platform::MutableDictionary& identity) {
  // The text "2" becomes the number 2, while "0" and "abc" both read as 0 and drop the key. An
  // empty string, or a value that is not a string, stays as it was.
  auto consent = platform::cast<platform::String>(identity.objectForKey("consent_state"));
  if (!consent || consent->empty()) return;
  const long long value = integerReading(consent->utf8());
  if (value != 0) {
    identity.setObject(platform::num(value), "consent_state");
  } else {
    identity.removeObjectForKey("consent_state");
  }
}

using FieldProviderFunction = platform::Id();

// Records without a name or function, and providers that return null, add nothing. When two
// records share a name the later one wins.
void addBatchFieldProviders(platform::MutableDictionary& into) {
  for (const NamedFunctionRecord& record : socketRecordsIfDeclared<NamedFunctionRecord>(0x295C13AD)) {
    if (record.name == nullptr || record.function < 0) continue;
    platform::Id value = XPluginsInvokeFunctionIndex<FieldProviderFunction>(record.function);
    if (value) into.setObject(value, record.name);
  }
}

// A key present on both sides takes the value of `from`, so the order of the calls decides which
// source wins.
void mergeInto(platform::MutableDictionary& into, const Ref<platform::Dictionary>& from) {
  if (!from) return;
  from->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    into.setObject(value, key);
  });
}

void countClaim(const KVAnalyticsBatch& batch) {
  const KVAnalyticsUserIdentity identity = KVAnalyticsLoggedInUserIdentity(batch.serializedUserIdentity());
  // An id of "0" counts as unset: with accountID "0" and the other two missing, the batch is
  // counted as logged out, whatever its claim holds.
  auto set = [](const std::optional<std::string>& value) { return value && !value->empty() && *value != "0"; };
  // The outcome that remains when a user id is set and a claim exists, but its text does not
  // contain "hmac".
  const char* counter = "debug.batch.hmac_claim.invalid";
  if (!set(identity.appUID) && !set(identity.accountID) && !set(identity.userID)) {
    counter = "debug.batch.hmac_claim.loggedout_user";
  } else if (!identity.analyticsClaim) {
    counter = "debug.batch.hmac_claim.null";
  } else if (identity.analyticsClaim->find("hmac") != std::string::npos) {
    counter = "debug.batch.hmac_claim.valid";
  }
  KVAnalyticsIncrementDebugCounter(counter, std::string_view());
}

}  // namespace

Ref<platform::Dictionary> KVAnalyticsSingleBatchPayload(const Ref<KVAnalyticsBatch>& batch,
                                                        const KVAnalyticsExperimentValues&) {
  // A null batch still yields a full payload, with an empty data array and an event_count of 0,
  // and it uses up a sequence number too.
  auto data = std::make_shared<platform::MutableArray>();
  if (batch) {
    // The bit is set on the events themselves, before any of them is asked for its serialized
    // data, and it stays set after this call.
    for (const auto& event : batch->events()) event->logEventMetadata()->eventTag |= kSingleBatchTag;
    for (const auto& event : batch->events()) {
      Ref<platform::Data> bytes = event->serializedEventData();
      if (!bytes) continue;
      // Each event enters the array as one string holding its serialized bytes, not as a nested
      // object.
      data->addObject(platform::str(std::string(bytes->bytes().begin(), bytes->bytes().end())));
    }
  }
  const SingleBatchConstants& constants = singleBatchConstants();
  auto payload = orderedDictionary(15);
  payload->setObject(platform::num(++gMicroBatchSequence), "seq");
  payload->setObject(platform::num(KVAnalyticsEnvironmentCurrentTime()), "time");
  payload->setObject(platform::str(constants.appID), "app_id");
  payload->setObject(platform::str(constants.deviceID), "device_id");
  payload->setObject(platform::str(constants.sessionID), "session_id");
  payload->setObject(platform::str("client_event"), "log_type");
  payload->setObject(platform::str("micro_batch"), "channel");
  payload->setObject(platform::num(static_cast<unsigned long long>(batch ? batch->numberOfAnalyticsEvents() : 0)),
                     "event_count");
  payload->setObject(platform::num(0), "protocol_ver");
  payload->setObject(data, "data");
  payload->setObject(platform::str("v2"), "config_version");
  payload->setObject(platform::str(constants.bundleID), "bundle_id");
  payload->setObject(platform::str(platform::newUUIDString()), "analytics_id");
  payload->setObject(platform::str(constants.appVersion), "app_ver");
  payload->setObject(platform::str(constants.osBuild), "os_build_number");
  return payload;
}

uint64_t KVAnalyticsEventSequenceNumber() {
  platform::MutexLock lock(gEventSequenceMutex);
  return loadEventSequenceNumberLocked();
}

// Returns the number from before the advance: with 40 stored and a count of 3 it returns 40 and
// stores 43. Load, addition and store share one lock, so two callers cannot be given the same
// range.
uint64_t KVAnalyticsAdvanceEventSequenceNumber(uint64_t count) {
  platform::MutexLock lock(gEventSequenceMutex);
  const uint64_t before = loadEventSequenceNumberLocked();
  gEventSequenceNumber = before + count;
  eventSequenceDefaultsLocked()->setObject(platform::Number::withUnsignedLongLong(gEventSequenceNumber),
                                           kEventSequenceNumberKey);
  return before;
}

void KVAnalyticsUseEventSequenceNumberDefaultsForTesting(Ref<platform::UserDefaults> defaults) {
  platform::MutexLock lock(gEventSequenceMutex);
  gEventSequenceDefaults = std::move(defaults);
  // Zero forces the next read to load from the new defaults; without it the number cached from the
  // old ones would live on.
  gEventSequenceNumber = 0;
}

Ref<KVAnalyticsUpload> KVAnalyticsMultiBatchUpload(const std::vector<Ref<KVAnalyticsBatch>>& batches,
                                                   const KVAnalyticsExperimentValues& settings,
                                                   const KVAnalyticsEnvironmentFunctions& environment) {
  if (batches.empty()) return nullptr;
  auto configRecords = socketRecordsIfDeclared<FunctionPairRecord>(0x5A64705F);
  if (configRecords.empty() || configRecords.front().second < 0) {
    // A registry without it is a broken build, not a condition to work around.
    platform::reportDiagnostic("analytics: the upload configuration socket 5A64705F is empty");
    std::abort();
  }
  const double now = KVAnalyticsEnvironmentCurrentTime();
  // Without the function the interval is 0, which leaves out event_seq and also stops the event
  // counter from advancing.
  const int64_t beaconInterval = environment.beaconInterval ? environment.beaconInterval(settings) : 0;
  auto payload = orderedDictionary(3);
  auto names = std::make_shared<platform::MutableArray>();
  payload->setObject(platform::dict({{"channel", "unified_micro_batch"}}), "request_info");
  auto batchObjects = std::make_shared<platform::MutableArray>();
  // The array goes in empty and is filled by the loop below, which relies on the dictionary
  // holding this same array and not a copy.
  payload->setObject(batchObjects, "batches");

  uint64_t events = 0, bytes = 0, count = 0;
  double minimumLatency = DBL_MAX;
  // Empty until the first batch has been handled, so that batch is not compared with a domain that
  // does not exist.
  std::optional<uint64_t> previousDomain;
  uint64_t domain = 0;
  for (const auto& batch : batches) {
    auto object = orderedDictionary(16);
    object->setObject(platform::str("client_event"), "log_type");
    object->setObject(platform::str("unified_micro_batch"), "channel");
    double time = 0;
    // The batch's time is its latest event's: timestamps 100 and 250 give 250. With no events, or
    // none above 0, the time of this upload stands in.
    for (const auto& event : batch->events()) time = std::max(time, event->metadata().timestamp);
    object->setObject(platform::num(time == 0 ? now : time), "time");
    addBatchFieldProviders(*object);
    if (beaconInterval >= 1) {
      // Read before the advance further down, so it numbers the batch's first event: at 40 with 3
      // events this batch says 40 and, if nothing else advances the counter, the next says 43.
      object->setObject(platform::Number::withUnsignedLongLong(KVAnalyticsEventSequenceNumber()), "event_seq");
    }
    // Copied because the next steps rewrite consent_state and add seq, which must not alter the
    // parsed identity.
    auto app = platform::cast<platform::MutableDictionary>(
        KVAnalyticsParseAppIdentity(batch->serializedAppIdentity())->mutableCopy());
    normaliseConsentState(*app);
    app->setObject(platform::Number::withUnsignedLongLong(++gMultiBatchSequence), "seq");
    // From here later merges win: device members replace app members, and user members replace
    // both. The data and event_count keys are set after the merges, so no identity can replace
    // them, whereas log_type, channel, time and event_seq can be replaced.
    mergeInto(*object, app);
    mergeInto(*object, KVAnalyticsParseDeviceIdentity(batch->serializedDeviceIdentity()));
    mergeInto(*object, KVAnalyticsRequestIdentity(batch->serializedUserIdentity(), settings));
    auto data = std::make_shared<platform::MutableArray>();
    for (const auto& event : batch->events()) {
      if (auto json = event->eventJSON()) data->addObject(json);
    }
    object->setObject(data, "data");
    object->setObject(platform::Number::withUnsignedLongLong(batch->numberOfAnalyticsEvents()), "event_count");
    if (beaconInterval >= 1) KVAnalyticsAdvanceEventSequenceNumber(batch->numberOfAnalyticsEvents());
    batchObjects->addObject(object);

    countClaim(*batch);
    events += batch->numberOfAnalyticsEvents();
    bytes += batch->metadata().batchByteSize;
    ++count;
    minimumLatency = std::min(minimumLatency, batch->metadata().minimumLatencyInBatch);
    if (batch->eventsInBatch()) names->addObjectsFromArray(*batch->eventsInBatch());
    // The upload carries a single domain, that of the last batch. Domains 1, 2, 1 bump the mixed
    // counter twice and upload as 1, since each batch is compared only with the one before it.
    domain = batch->metadata().uploadDomainType;
    if (previousDomain && *previousDomain != domain) {
      KVAnalyticsIncrementDebugCounter("debug.upload.mixed.batch.domain", std::string_view());
    }
    previousDomain = domain;
  }

  // The first batch's identities stand for the whole upload in the config block, whatever the
  // other batches hold.
  const auto& first = batches.front();
  auto config = orderedDictionary(8);
  addBatchFieldProviders(*config);
  auto firstApp = KVAnalyticsParseAppIdentity(first->serializedAppIdentity());
  if (auto appID = firstApp->objectForKey("app_id")) config->setObject(appID, "app_id");
  if (auto appVersion = firstApp->objectForKey("app_ver")) config->setObject(appVersion, "app_ver");
  // The batches' identity members, by the same builder, so both blocks name the same user.
  mergeInto(*config, KVAnalyticsRequestIdentityMembers(KVAnalyticsLoggedInUserIdentity(first->serializedUserIdentity())));
  // Merged last, so the registry function's members override equal keys from the field providers,
  // the app identity and the user members.
  mergeInto(*config, XPluginsInvokeFunctionIndex<KVAnalyticsBatchConfigFunction>(
                         configRecords.front().second, first->serializedAppIdentity(),
                         first->serializedDeviceIdentity(), first->serializedUserIdentity(), first));
  payload->setObject(config, "config");

  Ref<platform::Data> json = KVAnalyticsJSONData(payload);
  if (!json) {
    // One bump per collected event name, so the loss can be traced to each event; entries that are
    // not strings are passed over. The sequence numbers taken in the loop are not given back.
    for (const auto& name : *names) {
      if (auto text = platform::cast<platform::String>(name)) {
        KVAnalyticsIncrementDebugCounter("event.not_processed.upload.serialization.failed", text->utf8());
      }
    }
    return nullptr;
  }
  KVStructuredLogUploadMetadata metadata;
  metadata.batchedTimestamp = now;
  metadata.isMultiBatch = true;
  metadata.numberOfEventsInUpload = events;
  metadata.numberOfBatchesInUpload = count;
  // The sum of the sizes recorded in the batches' metadata, not the length of the JSON built here.
  metadata.uploadByteSize = bytes;
  metadata.minimumLatencyInUpload = minimumLatency;
  metadata.uploadStatus = 1;
  metadata.eventsInUpload = names;
  metadata.uploadDomainType = domain;
  return std::make_shared<KVAnalyticsUpload>(json, metadata);
}

Ref<platform::Dictionary> KVAnalyticsSamplingConfigForBatch(const std::string& appIdentity,
                                                            const std::string& deviceIdentity,
                                                            const std::string& userIdentity,
                                                            const Ref<KVAnalyticsBatch>&) {
  auto configuration = platform::cast<platform::Dictionary>(
      KVFlexibleSamplingConfigForIdentities({appIdentity, deviceIdentity, userIdentity}));
  auto checksum = configuration ? platform::cast<platform::String>(
                                      configuration->objectForKey("quorl_reserved_keyword_config_checksum"))
                                : nullptr;
  // A missing configuration, or a checksum that is not a string, gives an empty checksum, so the
  // result has both keys in every case.
  return platform::dict({{"config_checksum", checksum ? checksum : platform::str("")}, {"config_version", "v2"}});
}
