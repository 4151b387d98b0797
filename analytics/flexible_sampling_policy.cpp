// The flexible sampling policy and its model; contracts in flexible_sampling_policy.h. The
// download statistics are sampling_stats_collector.cpp.
#include "analytics/flexible_sampling_policy.h"

#include <limits>
#include <map>
#include <mutex>

#include "analytics/sampling_stats_collector.h"
#include "platform/app/user_defaults.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/base/mutex.h"
#include "platform/formats/json.h"

using platform::Id;
using platform::Ref;

namespace {

// The constructor reads and `persist` writes under these two keys. Changing either makes an
// existing entry look absent, so that owner starts again with checksum "0" or with the delegate's
// defaults.
constexpr const char* kChecksumKey = "kKVFlexibleSamplingPolicyChecksumKey";
constexpr const char* kModelKey = "kKVFlexibleSamplingPolicyModelKey";
// Both the starting checksum and the test in `samplingFrequencyForEvent` for "nothing downloaded
// yet". A response whose checksum is "0" therefore counts as unchanged on a fresh policy.
constexpr const char* kNoChecksum = "0";

// The root of a stored model archive must be the model; its fields admit only the strings,
// numbers, sets and dictionaries they hold (the field table's coding classes).
const std::vector<std::string>& modelClasses() {
  static const std::vector<std::string> classes = {KVFlexibleSamplingPolicyModel::kClassName};
  return classes;
}

struct ClassState {
  platform::Mutex lock;
  std::shared_ptr<KVFlexibleSamplingConfigurationDelegate> delegate KV_GUARDED_BY(lock);
  std::map<std::string, std::shared_ptr<KVFlexibleSamplingPolicy>, std::less<>> policies KV_GUARDED_BY(lock);
};

ClassState& classState() {
  // Never deleted, so the lock and the map stay usable while other static objects are destroyed at
  // exit.
  static auto* state = new ClassState();
  return *state;
}

// Root object of a keyed archive among `classes`; null for null data or anything undecodable.
Id unarchive(const Ref<platform::Data>& data, const std::vector<std::string>& classes) {
  if (!data) return nullptr;
  return platform::KeyedUnarchiver::unarchivedObjectOfClasses(classes, *data);
}

// A 32-bit configured value, sign-extended and seen as unsigned (a negative value becomes a very
// large frequency, as callers of the frequency have always received it).
uint64_t frequencyOf(const Id& value) {
  // The cast to 32 bits keeps the low half: 4294967297 gives 1, and both -1 and 4294967295 give
  // 18446744073709551615. Null or a value that is not a number gives 0.
  auto number = platform::cast<platform::Number>(value);
  if (!number) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(number->longLongValue())));
}

}  // namespace

// --- Model ---------------------------------------------------------------------------------------

Ref<KVFlexibleSamplingPolicyModel> KVFlexibleSamplingPolicyModel::make(const Ref<platform::Set>& eventBlacklist,
                                                                      const Ref<platform::Dictionary>& frequencyConfig) {
  auto model = std::make_shared<KVFlexibleSamplingPolicyModel>();
  // The update path passes a mutable set and a mutable dictionary; copying them keeps later
  // changes to those objects out of the model.
  model->eventBlacklist_ = eventBlacklist ? platform::cast<platform::Set>(eventBlacklist->copy()) : nullptr;
  model->frequencyConfig_ = frequencyConfig ? platform::cast<platform::Dictionary>(frequencyConfig->copy()) : nullptr;
  return model;
}

const foundation::FieldTable& KVFlexibleSamplingPolicyModel::fieldTable() const {
  static const auto table = foundation::FieldTable::of<KVFlexibleSamplingPolicyModel>(
      {foundation::field("eventBlacklist", &KVFlexibleSamplingPolicyModel::eventBlacklist_, {"NSSet", "NSString"}),
       foundation::field("frequencyConfig", &KVFlexibleSamplingPolicyModel::frequencyConfig_,
                         {"NSDictionary", "NSString", "NSNumber"})});
  return table;
}

void KVFlexibleSamplingPolicyModel::registerForCoding() {
  // Every policy constructor calls this, possibly on several threads at once, so the registration
  // itself runs under a once flag.
  static std::once_flag once;
  std::call_once(once, [] { KVValueObject::registerForCoding<KVFlexibleSamplingPolicyModel>(kClassName); });
}

// --- Class-wide state ----------------------------------------------------------------------------

void KVFlexibleSamplingPolicy::setSamplingConfigurationDelegate(
    std::shared_ptr<KVFlexibleSamplingConfigurationDelegate> delegate) {
  ClassState& state = classState();
  platform::MutexLock guard(state.lock);
  // Existing policies keep the frequency configuration they were built with, because
  // `defaultFreqConfig` is read only in the constructor. `defaultSamplingFreq` is asked at query
  // time, so a new delegate affects that answer at once.
  state.delegate = std::move(delegate);
}

std::shared_ptr<KVFlexibleSamplingConfigurationDelegate> KVFlexibleSamplingPolicy::samplingConfigurationDelegate() {
  ClassState& state = classState();
  platform::MutexLock guard(state.lock);
  // Returns a strong reference, so the caller can use the delegate after the lock is released even
  // if another thread replaces it meanwhile.
  return state.delegate;
}

std::shared_ptr<KVFlexibleSamplingPolicy> KVFlexibleSamplingPolicy::samplingPolicyForOwner(const std::string& ownerID) {
  ClassState& state = classState();
  {
    platform::MutexLock guard(state.lock);
    if (auto found = state.policies.find(ownerID); found != state.policies.end()) return found->second;
  }
  // Built outside the lock: the constructor asks for the delegate. Two threads racing for a new
  // owner both build one; the first stored wins, so every caller shares one policy.
  auto made = std::make_shared<KVFlexibleSamplingPolicy>(ownerID);
  platform::MutexLock guard(state.lock);
  return state.policies.try_emplace(ownerID, std::move(made)).first->second;
}

bool KVFlexibleSamplingPolicy::updateFromServerResponse(const Ref<platform::Dictionary>& response) {
  auto owner = response ? platform::cast<platform::String>(response->objectForKey("config_owner_id")) : nullptr;
  if (!owner) return false;
  // Stops here because an empty owner would otherwise create and cache a policy stored under the
  // bare key "sampling_policy:".
  if (owner->utf8().empty()) return true;
  return samplingPolicyForOwner(owner->utf8())->updatePolicyFromServerResponse(response);
}

void KVFlexibleSamplingPolicy::resetOnceToken() {
  ClassState& state = classState();
  platform::MutexLock guard(state.lock);
  // Callers that still hold a policy keep a working object, but it is no longer the one later
  // requests for that owner receive.
  state.policies.clear();
}

std::string KVFlexibleSamplingPolicy::storageKey(std::string_view ownerID) {
  return "sampling_policy:" + std::string(ownerID);
}

// --- One policy ----------------------------------------------------------------------------------

KVFlexibleSamplingPolicy::KVFlexibleSamplingPolicy(std::string ownerID) : ownerID_(std::move(ownerID)) {
  // Must come before the model archive is decoded below, since decoding needs the class to be
  // registered.
  KVFlexibleSamplingPolicyModel::registerForCoding();
  const Ref<platform::Dictionary> stored = platform::UserDefaults::standard()->dictionaryForKey(storageKey(ownerID_));
  const Id checksumEntry = stored ? stored->objectForKey(kChecksumKey) : nullptr;
  const Id modelEntry = stored ? stored->objectForKey(kModelKey) : nullptr;
  // An entry that is present but is not data, or does not decode, leaves the checksum null rather
  // than "0". The default frequency is then 1, and the next response with a non-empty checksum is
  // treated as new.
  checksum_ = checksumEntry ? platform::cast<platform::String>(unarchive(platform::cast<platform::Data>(checksumEntry),
                                                                        {"NSString"}))
                            : platform::str(kNoChecksum);
  if (modelEntry) {
    model_ = platform::cast<KVFlexibleSamplingPolicyModel>(unarchive(platform::cast<platform::Data>(modelEntry),
                                                                     modelClasses()));
    // Returns even when decoding gave null. Such a policy does not fall back to the delegate's
    // configuration: it blocks nothing and has no configured frequencies until an update succeeds.
    return;
  }
  const auto delegate = samplingConfigurationDelegate();
  Ref<platform::Dictionary> defaults = delegate ? delegate->defaultFreqConfig() : nullptr;
  model_ = KVFlexibleSamplingPolicyModel::make(std::make_shared<platform::Set>(),
                                               defaults ? defaults : platform::dict());
}

bool KVFlexibleSamplingPolicy::updatePolicyFromServerResponse(const Ref<platform::Dictionary>& response) {
  KVAnalyticsSamplingStatsCollector* stats = KVAnalyticsSamplingStatsCollector::sharedStatsCollectorForNewSamplingLibrary();
  // Runs before the response is examined, so the collector gets its chance to flush even when the
  // response is rejected or unchanged.
  if (stats) stats->maybeFlushStats();
  auto fresh = response ? platform::cast<platform::String>(response->objectForKey("checksum")) : nullptr;
  auto config = response ? platform::cast<platform::String>(response->objectForKey("config")) : nullptr;
  const Ref<platform::String> old = checksum_;
  if (!fresh || !config) return false;
  if (fresh->utf8().empty() || (old && old->utf8() == fresh->utf8())) return true;

  // Counted after the checksum test, so an unchanged configuration is not a download, but before
  // parsing, so text that turns out not to be a JSON object still is.
  if (stats) {
    stats->recordSamplingConfigDownloadCount();
    const size_t length = config->length();
    // The length is capped at 2147483647 because the collector takes a signed 32-bit size; a plain
    // cast of a longer length would change its value.
    stats->recordSamplingConfigDownloadSize(
        static_cast<int32_t>(std::min<size_t>(length, std::numeric_limits<int32_t>::max())));
  }
  // Empty text is not valid JSON, so it is mapped to an empty dictionary and accepted as a
  // configuration without blocked names or frequencies.
  Id parsed = config->utf8().empty() ? platform::dict() : platform::JSONSerialization::JSONObjectWithData(config->utf8());
  auto configuration = platform::cast<platform::Dictionary>(parsed);
  if (!configuration) return false;  // the checksum was not changed yet: old stays in force

  // The set starts empty on each update, so a configuration without a "blacklist" array clears the
  // earlier block list instead of keeping it.
  auto blockSet = std::make_shared<platform::MutableSet>();
  if (auto blocked = platform::cast<platform::Array>(configuration->objectForKey("blacklist"))) {
    for (size_t i = 0; i < blocked->count(); ++i) blockSet->addObject(blocked->objectAtIndex(i));
  }
  auto frequencies = platform::cast<platform::MutableDictionary>(configuration->mutableCopy());
  // What remains must hold event names only. For example {"blacklist":["a"],"b":10} becomes the
  // block set {a} and the frequencies {b: 10}; left in, "blacklist" would be looked up like an
  // event.
  frequencies->removeObjectForKey("blacklist");
  checksum_ = fresh;
  model_ = KVFlexibleSamplingPolicyModel::make(blockSet, frequencies);
  // `persist` archives the members, so both must already hold the new values.
  persist();
  if (stats) stats->recordSamplingConfigPersistenceCount();
  return true;
}

void KVFlexibleSamplingPolicy::persist() {
  auto checksumArchive = platform::KeyedArchiver::archivedDataWithRootObject(checksum_);
  auto modelArchive = platform::KeyedArchiver::archivedDataWithRootObject(model_);
  // Checksum and model go out in one dictionary with one write. If a new checksum were stored
  // beside an old model, the next identical response would be skipped as unchanged and the old
  // model would remain in force.
  auto stored = platform::MutableDictionary::make();
  if (checksumArchive) stored->setObject(checksumArchive, kChecksumKey);
  if (modelArchive) stored->setObject(modelArchive, kModelKey);
  platform::UserDefaults::standard()->setObject(stored, storageKey(ownerID_));
}

bool KVFlexibleSamplingPolicy::shouldLogEvent(std::string_view eventName) const {
  // A null model or a null set blocks nothing.
  const auto& blocked = model_ ? model_->eventBlacklist() : nullptr;
  return !(blocked && blocked->containsObject(platform::str(std::string(eventName))));
}

uint64_t KVFlexibleSamplingPolicy::samplingFrequencyForEvent(std::string_view eventName,
                                                             std::optional<std::string_view> subEventName) const {
  // Once a configuration has been downloaded, an event it does not mention is kept every time. A
  // null checksum also ends up here, because only the text "0" brings in the delegate.
  uint64_t fallback = 1;
  if (checksum_ && checksum_->utf8() == kNoChecksum) {
    const auto delegate = samplingConfigurationDelegate();
    fallback = delegate ? delegate->defaultSamplingFreq().value_or(0) : 0;
  }
  const auto& frequencies = model_ ? model_->frequencyConfig() : nullptr;
  const Id entry = frequencies ? frequencies->objectForKey(eventName) : nullptr;
  if (!entry) return fallback;
  if (platform::isKind<platform::Number>(entry)) return frequencyOf(entry);
  if (auto bySubEvent = platform::cast<platform::Dictionary>(entry)) {
    // With {"x": 5, "*": 20}, sub-event "x" gives 5, while "y" or no sub-event gives 20. An entry
    // found for the sub-event is final: if it is not a number the answer is 0, not the value of
    // "*".
    if (subEventName) {
      if (Id sub = bySubEvent->objectForKey(*subEventName)) return frequencyOf(sub);
    }
    return frequencyOf(bySubEvent->objectForKey("*"));
  }
  // Reached when the entry is neither a number nor a dictionary; it is treated like a missing one.
  return fallback;
}

std::string KVFlexibleSamplingPolicy::structuredSamplingConfigForEvent(std::string_view eventName) const {
  const auto& frequencies = model_ ? model_->frequencyConfig() : nullptr;
  const Id entry = frequencies ? frequencies->objectForKey(eventName) : nullptr;
  // Uses the number's own text, without the 32-bit conversion of `samplingFrequencyForEvent`: 10
  // gives {"*":10}.
  if (auto number = platform::cast<platform::Number>(entry)) return "{\"*\":" + number->stringValue() + "}";
  if (platform::isKind<platform::Dictionary>(entry)) {
    if (auto text = platform::JSONSerialization::dataWithJSONObject(entry, platform::JSONSerialization::kWritingPrettyPrinted)) {
      // The length is passed explicitly because the data's bytes need not end in a zero byte.
      return std::string(reinterpret_cast<const char*>(text->bytes().data()), text->length());
    }
  }
  // The delegate's default plays no part here, so an event without an entry reads as 1 even while
  // the checksum is "0". A dictionary that cannot be written as JSON ends here too.
  return "{\"*\":1}";
}

Ref<platform::Dictionary> KVFlexibleSamplingPolicy::metadata() const {
  auto result = platform::MutableDictionary::make();
  if (checksum_) result->setObject(checksum_, "config_checksum");
  result->setObject(platform::str("v2"), "config_version");
  return platform::cast<platform::Dictionary>(result->copy());
}
