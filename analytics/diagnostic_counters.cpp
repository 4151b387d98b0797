// The counter sink and debug-log channel behind their sockets, the lifecycle counter names and
// the aggregate counter store.
#include "analytics/diagnostic_counters.h"

#include "analytics/experiment_values.h"
#include "platform/base/mutex.h"
#include "registry/socket_records.h"

namespace {

// Looked up by position through `KVAnalyticsLifecycleCounterName`: index 0 is "event.logged",
// index 3 "event.captured". Entries must therefore keep the order of the counter values, and an
// insertion in the middle shifts every later name. If the count constant exceeds the names listed,
// the tail holds empty names, whose increments are dropped without a sign.
constexpr std::array<std::string_view, kKVAnalyticsLifecycleCounterCount> kLifecycleCounterNames = {
    "event.logged",
    "event.filters.sampling",
    "event.filters.throttling",
    "event.captured",
    "event.queued",
    "event.deidentified",
    "event.filters.privacy",
    "event.not_processed.payload.null",
    "event.not_processed.payload.serialization.failed",
    "event.payload.serialized",
    "event.not_processed.upload.serialization.failed",
    "event.not_processed.serialization.failed",
    "event.not_processed.deserialization.failed",
    "event.not_processed.serialized.payload.null",
    "event.not_processed.compressed.payload.null",
    "event.not_processed.zlib_compressed.payload.null",
    "event.not_processed.zstd_compressed.payload.null",
    "event.serialized",
    "event.deserialized",
    "event.not_processed.persist.failed.lite.file",
    "event.not_processed.persist.failed.legacy.sql.prepare",
    "event.not_processed.persist.failed.legacy.sql.insert",
    "event.not_processed.persist.failed.unified.sql.prepare",
    "event.not_processed.persist.failed.unified.sql.insert",
    "event.persisted",
    "event.not_processed.batch.serialization.failed.legacy.file",
    "event.not_processed.batch.persist.failed.legacy.file",
    "event.not_retried.upload.serialized.payload.null",
    "event.not_retried.upload.compressed.payload.null",
    "event.not_retried.upload.zlib_compressed.payload.null",
    "event.not_retried.upload.zstd_compressed.payload.null",
    "event.not_processed.upload.persist.failed.unified.sql.prepare",
    "event.not_processed.upload.persist.failed.unified.sql.insert",
    "event.not_processed.purged.expired",
    "event.not_processed.purged.excess",
    "event.not_processed.purged.expired.from.upload.store",
    "event.not_processed.purged.excess.from.upload.store",
    "event.not_processed.upload.payload.null.unified.sql",
    "event.not_processed.upload.payload.invalid.legacy.file",
    "event.uploaded",
    "event.captured.on_platform_layer",
    "event.filters.throttling.by_size",
};

// The sink's record, or null when socket 0x35F04654 has none.
const CounterSinkRecord* debugSink() {
  // `KVAnalyticsDebugEnabled` accepts a registry without this socket; this lookup uses the strict
  // form, so the key must be declared. Only a declared socket with no record gives null.
  auto records = socketRecords<CounterSinkRecord>(0x35F04654);
  return records.empty() ? nullptr : &records.front();
}


const KVAnalyticsSerializedIdentities& noIdentities() {
  // Made once and never destroyed, so the reference stays valid for every overload that has no
  // identities to pass.
  static const auto* none = new KVAnalyticsSerializedIdentities();
  return *none;
}

}  // namespace

// The form that all other overloads end in, and the only one that reaches the sink. An empty
// counter name or a missing sink makes the call do nothing. A `count` of 0 is passed on as it is;
// `KVAnalyticsIncrementCounterIfNonZero` is the variant that filters it.
void KVAnalyticsIncrementDebugCounter(std::string_view counterName, std::string_view eventName, uint64_t count,
                                      std::string_view traceID, const platform::Ref<platform::Dictionary>& extras,
                                      const KVAnalyticsSerializedIdentities& identities) {
  if (counterName.empty()) return;
  const CounterSinkRecord* sink = debugSink();
  if (sink == nullptr) return;
  XPluginsInvokeFunctionIndex<void(std::string_view, std::string_view, uint64_t, std::string_view,
                                   const platform::Ref<platform::Dictionary>&, const KVAnalyticsSerializedIdentities&, int)>(
      sink->incrementCounter, counterName, eventName, count, traceID, extras, identities, 0);
}

void KVAnalyticsIncrementDebugCounter(std::string_view counterName, std::string_view eventName) {
  KVAnalyticsIncrementDebugCounter(counterName, eventName, 1, {}, nullptr, noIdentities());
}

void KVAnalyticsIncrementDebugCounter(std::string_view counterName, const KVAnalyticsSerializedIdentities& identities,
                                      std::string_view eventName) {
  KVAnalyticsIncrementDebugCounter(counterName, eventName, 1, {}, nullptr, identities);
}

void KVAnalyticsIncrementDebugCounter(std::string_view counterName, std::string_view eventName, uint64_t count,
                                      const KVAnalyticsSerializedIdentities& identities) {
  KVAnalyticsIncrementDebugCounter(counterName, eventName, count, {}, nullptr, identities);
}

void KVAnalyticsIncrementDebugCounter(std::string_view counterName, const KVAnalyticsSerializedIdentities& identities,
                                      std::string_view eventName, std::string_view traceID,
                                      const platform::Ref<platform::Dictionary>& extras) {
  KVAnalyticsIncrementDebugCounter(counterName, eventName, 1, traceID, extras, identities);
}

void KVAnalyticsIncrementCounterIfNonZero(std::string_view counterName, uint64_t count) {
  // Lets callers hand over a tally unchecked: 0 makes no sink call, while 7 makes one call with
  // count 7, not seven calls.
  if (count == 0) return;
  KVAnalyticsIncrementDebugCounter(counterName, {}, count, {}, nullptr, noIdentities());
}

std::string_view KVAnalyticsLifecycleCounterName(size_t index) {
  // An index past the table gives an empty name, which the increment then ignores, so an unknown
  // counter is dropped instead of reading out of bounds.
  return index < kLifecycleCounterNames.size() ? kLifecycleCounterNames[index] : std::string_view();
}

void KVAnalyticsIncrementLifecycleCounter(KVAnalyticsLifecycleCounter counter, std::string_view eventName) {
  KVAnalyticsIncrementDebugCounter(KVAnalyticsLifecycleCounterName(counter), eventName);
}

void KVAnalyticsDebugLog(const std::function<KVAnalyticsDebugLogMessage()>& message, bool verbose) {
  // Checked before `message` runs, so a line costs nothing to build while the switch is off.
  if (!message || !KVAnalyticsDebugEnabled()) return;
  // Verbose lines need this experiment value as well as the debug switch; other lines need only
  // the switch.
  if (verbose && !KVAnalyticsSharedDefaultExperimentValues().enableVerboseDebugHealthLogs) return;
  KVAnalyticsDebugLogMessage line = message();
  const std::string text = line.duringStartup ? "Startup: " + line.text : line.text;
  // The switch is read afresh on every call and may have gone off while the block ran; in that
  // case the finished line is discarded.
  if (!KVAnalyticsDebugEnabled()) return;
  KVAnalyticsNotifyDebugLogListeners(line.tag, text, line.dictionary, KVStructuredLogEventMetadata(),
                                     platform::Date::now()->timeIntervalSince1970());
}

// Does not look at the debug switch itself: a caller that wants the line to depend on it must ask
// first, as `KVAnalyticsDebugLog` does.
void KVAnalyticsNotifyDebugLogListeners(const std::string& tag, const std::string& text,
                                        const platform::Ref<platform::Dictionary>& dictionary,
                                        const KVStructuredLogEventMetadata& metadata, double time) {
  // Listeners get an empty dictionary in place of null.
  const platform::Ref<platform::Dictionary> details = dictionary ? dictionary : platform::Dictionary::make();
  XPluginsCallEachListedFunction<void(const std::string&, const std::string&, const platform::Ref<platform::Dictionary>&,
                                      const KVStructuredLogEventMetadata&, double)>(socketRecords<FunctionRecord>(0x10E05F90), tag,
                                                                                     text, details, metadata, time);
}

// ---------------------------------------------------------------------------------------------
// Aggregate counters

KVAnalyticsCounter::KVAnalyticsCounter(double value, std::string eventName) : eventName_(std::move(eventName)), sum_(value) {}

// `count_` rises by one for each call whatever the value: adding 3.5 to a sum of 2 gives 5.5 and
// one more count. No lock is taken here; `logCounter` calls this while holding the store's mutex.
void KVAnalyticsCounter::add(double value) {
  ++count_;
  sum_ += value;
}

platform::Ref<platform::Dictionary> KVAnalyticsCounter::jsonObject() const {
  return platform::dict({{"count", platform::num(static_cast<unsigned long long>(count_))}, {"sum", platform::num(sum_)}});
}

KVAnalyticsAggregateCounterStore::KVAnalyticsAggregateCounterStore(SamplingRate samplingRate)
    : samplingRate_(std::move(samplingRate)) {}

void KVAnalyticsAggregateCounterStore::logCounter(const std::string& counterName, double value, const std::string& eventName,
                                                  const KVStructuredLogEventMetadata& metadata) {
  const std::string event = eventName.empty() ? std::string(kDefaultEventName) : eventName;
  // Sampling sees the event name after the default is filled in. It runs before the mutex is
  // taken, so the callback never executes under the store's lock. A result of 0 drops the value;
  // any other rate admits it unscaled. A store without a callback admits everything.
  if (samplingRate_ && samplingRate_(event, metadata) == 0) return;
  if (counterName.empty()) return;
  platform::MutexLock lock(mutex_);
  // Counters are kept apart by user identity alone; nothing else in `metadata` is stored.
  auto& counters = counters_[metadata.serializedIdentities.userIdentity];
  auto found = counters.find(counterName);
  if (found != counters.end()) {
    found->second->add(value);
  } else {
    // The first value fixes the counter's event name until the next `takeEvents`. If "taps" is
    // logged with 2 for event A and then with 3 for event B under the same identity, the sum of 5
    // is reported under A.
    counters.emplace(counterName, std::make_shared<KVAnalyticsCounter>(value, event));
  }
}

// Turns the stored counters into one event for each pair of user identity and event name. With
// counters a and b under event E and c under event F, one identity yields two events, the first
// with a and b in its data. An empty store yields no events.
std::vector<KVAnalyticsAggregateCounterEvent> KVAnalyticsAggregateCounterStore::takeEvents(double now) {
  decltype(counters_) taken;
  {
    platform::MutexLock lock(mutex_);
    // The swap empties the store in one step under the lock, so each stored value is taken once,
    // and values logged from now on start new counters for the next call. The events are then
    // built without blocking `logCounter`.
    taken.swap(counters_);
  }
  std::vector<KVAnalyticsAggregateCounterEvent> events;
  for (const auto& [identity, counters] : taken) {
    std::map<std::string, platform::Ref<platform::MutableDictionary>> groups;  // event name -> data
    for (const auto& [name, counter] : counters) {
      auto& group = groups[counter->eventName()];
      // The first counter of an event name finds a null entry, which `operator[]` has just
      // inserted.
      if (!group) group = platform::MutableDictionary::make();
      group->setObject(counter->jsonObject(), name);
    }
    for (const auto& [eventName, data] : groups) {
      KVAnalyticsAggregateCounterEvent event;
      event.eventName = eventName;
      event.payload = platform::dict({{"data", data->copy()},
                                      {"quorl_reserved_keyword_module", "app"},
                                      {"quorl_reserved_keyword_uuid", platform::null()}});
      // Every event of one call carries the same time, the moment of taking and not that of the
      // logged values.
      event.metadata.timestamp = now;
      // Puts back the identity the counters were grouped under, so the event is attributed to the
      // user who was current in the logged metadata.
      event.metadata.serializedIdentities.userIdentity = identity;
      events.push_back(std::move(event));
    }
  }
  return events;
}

std::map<std::string, platform::Ref<KVAnalyticsCounter>> KVAnalyticsAggregateCounterStore::countersForUserIdentity(
    const std::string& userIdentity) const {
  platform::MutexLock lock(mutex_);
  auto found = counters_.find(userIdentity);
  // The map is a copy made under the lock, but its counters are shared with the store: a later
  // `logCounter` for the same name shows through until `takeEvents` empties the store. An unknown
  // identity gives an empty map and adds no entry.
  return found == counters_.end() ? std::map<std::string, platform::Ref<KVAnalyticsCounter>>{} : found->second;
}
