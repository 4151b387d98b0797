/*
 * Carries a unit's events from the code that reads parameters to a client that delivers or queues
 * them. A read step decodes the info word, fetches the logging id from the store, and informs
 * first the listener, then the logger. The logger drops pairs it has already seen, adds the unit's
 * fields and hands the event to its client, unless it is disabled. Errors take the same last step,
 * whereas marker calls go straight to the marker client. The aggregation logger is one such
 * client: it queues records while it has no live target, and its snapshot can be turned into JSON
 * lines.
 */
#include "rezadivuzizu/storage/logger.h"

#include <functional>

#include "platform/base/mutex.h"
#include "platform/formats/json.h"

namespace rezadivuzizu {

// --- Aggregation logger ----------------------------------------------------------------------

std::unique_ptr<KVRezadiVuzizuLoggerClientBase> KVRezadiVuzizuAggregationLogger::create() {
  // The new logger starts with empty queues and no target; nothing is taken over from this one.
  return std::make_unique<KVRezadiVuzizuAggregationLogger>();
}

template <typename Queue, typename Record>
void KVRezadiVuzizuAggregationLogger::enqueue(Queue& queue, Record&& record) {
  platform::MutexLock lock(mutex_);
  // Making room before the push keeps the bound exact: a queue of 1000 shrinks to 999 and is back
  // at 1000 after the push. All four queues add to the same drop counter.
  if (queue.size() >= kMaxQueuedRecords) {
    queue.pop_front();
    ++dropped_;
  }
  queue.push_back(std::forward<Record>(record));
}

void KVRezadiVuzizuAggregationLogger::logCount(const std::string& name, uint32_t value) {
  if (auto target = target_.lock()) return target->logCount(name, value);
  enqueue(counts_, CountRecord{name, value});
}

void KVRezadiVuzizuAggregationLogger::logEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields) {
  if (auto target = target_.lock()) return target->logEvent(name, fields);
  enqueue(events_, EventRecord{name, fields});
}

void KVRezadiVuzizuAggregationLogger::logRealtimeEvent(const std::string& name,
                                                       const KVRezadiVuzizuEventFields& fields) {
  if (auto target = target_.lock()) return target->logRealtimeEvent(name, fields);
  enqueue(realtimeEvents_, EventRecord{name, fields});
}

void KVRezadiVuzizuAggregationLogger::logEventWithExtras(const std::string& name,
                                                         const KVRezadiVuzizuEventFields& fields,
                                                         const KVRezadiVuzizuEventFields& extras) {
  if (auto target = target_.lock()) return target->logEventWithExtras(name, fields, extras);
  enqueue(eventsWithExtras_, ExtrasRecord{name, fields, extras});
}

void KVRezadiVuzizuAggregationLogger::setTarget(const std::shared_ptr<KVRezadiVuzizuLoggerClientBase>& target) {
  platform::MutexLock lock(mutex_);
  // Only a weak reference is kept, so the caller must own the target. Once it is gone, or after a
  // null target is set, records are queued again.
  target_ = target;
}

KVRezadiVuzizuAggregationLogger::Snapshot KVRezadiVuzizuAggregationLogger::snapshot() const {
  // One lock spans all four copies and the drop counter, so they describe the same moment.
  platform::MutexLock lock(mutex_);
  return Snapshot{{counts_.begin(), counts_.end()},
                  {events_.begin(), events_.end()},
                  {realtimeEvents_.begin(), realtimeEvents_.end()},
                  {eventsWithExtras_.begin(), eventsWithExtras_.end()},
                  dropped_};
}

std::vector<std::string> eventJSONLines(const KVRezadiVuzizuAggregationLogger::Snapshot& snapshot) {
  using namespace platform;
  auto shown = [](std::string_view text) { return str(utf8Repaired(text)); };
  std::vector<std::string> lines;
  auto add = [&](const KVRezadiVuzizuAggregationLogger::EventRecord& record, bool realtime) {
    auto fields = MutableDictionary::make();
    for (const auto& [key, value] : record.fields) fields->setObject(shown(value), shown(key));
    // Sorted keys make the line independent of the unordered map's iteration order, so equal
    // records give equal lines.
    lines.push_back(JSONSerialization::stringWithJSONObject(
        dict({{"event", shown(record.name)}, {"realtime", boolean(realtime)}, {"fields", fields}}),
        JSONSerialization::kWritingSortedKeys | JSONSerialization::kWritingWithoutEscapingSlashes));
  };
  // Counts, events with extras and the drop counter get no line. Realtime events come last
  // whatever their time of arrival, as records carry no common order across queues.
  for (const auto& record : snapshot.events) add(record, false);
  for (const auto& record : snapshot.realtimeEvents) add(record, true);
  return lines;
}

// --- Logger ------------------------------------------------------------------------------------

size_t KVRezadiVuzizuLogger::PairHash::operator()(const std::pair<std::string, std::string>& p) const {
  size_t h = std::hash<std::string>{}(p.first);
  // The standard library has no hash for pairs. Mixing shifted copies of the first hash into the
  // second makes order matter; a plain XOR would give (a, b) and (b, a) the same value, and 0 for
  // two equal strings.
  return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Both clients may be null: events are then dropped, or marker calls ignored.
KVRezadiVuzizuLogger::KVRezadiVuzizuLogger(std::string unitId, int32_t unitType, std::string universe,
                                           std::string managerName,
                                           std::unique_ptr<KVRezadiVuzizuLoggerClientBase> client,
                                           std::unique_ptr<KVRezadiVuzizuMarkerClient> markerClient,
                                           bool logAccessWithoutExposure)
    : unitId_(std::move(unitId)),
      unitType_(unitType),
      universe_(std::move(universe)),
      managerName_(std::move(managerName)),
      client_(std::move(client)),
      markerClient_(std::move(markerClient)),
      logAccessWithoutExposure_(logAccessWithoutExposure) {
  loggedKeys_.max_load_factor(1.0f);
  extraIds_.max_load_factor(1.0f);
}

KVRezadiVuzizuLogger::~KVRezadiVuzizuLogger() = default;

void KVRezadiVuzizuLogger::logError(const std::string& errName, const std::string& callPath,
                                    const std::string& message) {
  // Going through logEvent means that a disabled logger drops errors as well, and that a subclass
  // overriding logEvent receives them.
  logEvent(kRezadiVuzizuErrorEvent, {{"err_name", errName},
                                     {"call_path", callPath},
                                     {"err_message", message},
                                     {"manager_name", managerName_}});
}

void KVRezadiVuzizuLogger::logEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields) {
  // An event without a name or fields is dropped silently. The acquire load pairs with the release
  // store in setDisabled, so a thread that sees the flag also sees what was written before it was
  // set.
  if (name.empty() || fields.empty() || !client_ || disabled_.load(std::memory_order_acquire)) return;
  client_->logEvent(name, fields);
}

void KVRezadiVuzizuLogger::logRealtimeEvent(const std::string& name, const KVRezadiVuzizuEventFields& fields) {
  if (name.empty() || fields.empty() || !client_ || disabled_.load(std::memory_order_acquire)) return;
  client_->logRealtimeEvent(name, fields);
}

void KVRezadiVuzizuLogger::markerStart(int32_t markerId, int32_t instanceKey) {
  // Marker calls do not consult disabled_, so they are still forwarded when events are switched
  // off.
  if (markerClient_) markerClient_->markerStart(markerId, instanceKey);
}
void KVRezadiVuzizuLogger::markerEnd(int32_t markerId, int32_t instanceKey, int16_t action) {
  if (markerClient_) markerClient_->markerEnd(markerId, instanceKey, action);
}
void KVRezadiVuzizuLogger::markerPoint(int32_t markerId, int32_t instanceKey, const std::string& name,
                                       int64_t timestamp) {
  if (markerClient_) markerClient_->markerPoint(markerId, instanceKey, name, timestamp);
}
void KVRezadiVuzizuLogger::markerAnnotate(int32_t markerId, int32_t instanceKey,
                                          const KVRezadiVuzizuMarkerAnnotations& annotations) {
  if (markerClient_) markerClient_->markerAnnotate(markerId, instanceKey, annotations);
}
void KVRezadiVuzizuLogger::markerValue(int32_t markerId, const std::string& name, int64_t value, int64_t timestamp) {
  if (markerClient_) markerClient_->markerValue(markerId, name, value, timestamp);
}
int32_t KVRezadiVuzizuLogger::newInstanceKey() { return markerClient_ ? markerClient_->newInstanceKey() : 0; }

bool KVRezadiVuzizuLogger::firstTime(const std::string& a, const std::string& b) {
  platform::MutexLock lock(loggedKeysMutex_);
  // emplace tests and marks in one step under the lock, so of two threads bringing the same pair
  // only one gets true. Pairs are not removed again, so the set grows with each distinct pair for
  // the logger's lifetime.
  return loggedKeys_.emplace(a, b).second;
}

void KVRezadiVuzizuLogger::setExtraId(const std::string& key, const std::string& value) {
  platform::MutexLock lock(extraIdsMutex_);
  // A repeated key takes the new value, which shows up only in exposures logged from then on.
  extraIds_[key] = value;
}

void KVRezadiVuzizuLogger::logExposure(const std::string& loggingId, const std::string& source,
                                       const std::string& stackTrace, const std::string& stableSpec,
                                       const std::string& unitId) {
  // The unit id is not part of the pair, so the same logging id and source under another unit id
  // is not logged again. The pair is marked before logEvent looks at disabled_, so an exposure met
  // while disabled is not sent later.
  if (loggingId.empty() || !firstTime(loggingId, source)) return;
  KVRezadiVuzizuEventFields fields{{"logging_id", loggingId},
                                   {"unit_id", unitId.empty() ? unitId_ : unitId},
                                   {"unit_type", std::to_string(unitType_)}};
  {
    // The block releases the lock before the client is called, so a slow client does not hold up
    // setExtraId.
    platform::MutexLock lock(extraIdsMutex_);
    if (!extraIds_.empty()) {
      std::string joined;
      // Ids a=1 and b=2 become "a:1,b:2" or "b:2,a:1", as the map's order is unspecified.
      for (const auto& [key, value] : extraIds_) {
        if (!joined.empty()) joined += ",";
        joined += key + ":" + value;
      }
      fields["extra_ids"] = std::move(joined);
    }
  }
  // Optional fields are left out when empty, not sent as empty text.
  if (!stackTrace.empty()) fields["stack_trace"] = stackTrace;
  if (!universe_.empty()) fields["universe"] = universe_;
  if (!stableSpec.empty()) fields["stable_spec"] = stableSpec;
  // "ab12_rt" goes out as realtime and "ab12" as a normal event; the suffix stays in the logged
  // id.
  bool realtime = loggingId.size() > 2 && loggingId.ends_with("_rt");
  if (realtime)
    logRealtimeEvent(kRezadiVuzizuExposureEvent, fields);
  else
    logEvent(kRezadiVuzizuExposureEvent, fields);
}

void KVRezadiVuzizuLogger::logAccessWithoutExposure(const std::string& loggingId, const std::string& unitId) {
  // The fixed source shares the set used by exposures, so an id can be logged once here and once
  // more for each exposure source. The switch is tested first, so a logger that does not log
  // accesses marks nothing.
  if (!logAccessWithoutExposure_ || loggingId.empty() || !firstTime(loggingId, "no_exposure")) return;
  logEvent(kRezadiVuzizuAccessWithoutExposureEvent, {{"logging_id", loggingId},
                                                     {"unit_id", unitId.empty() ? unitId_ : unitId},
                                                     {"unit_type", std::to_string(unitType_)}});
}

// --- Read steps ----------------------------------------------------------------------------------

void logReadExposure(const KVRezadiVuzizuExposureContext& context, uint32_t info, const std::string& source,
                     uint64_t specifier) {
  // For info 0x50A, bits 1 and 3 are set: the kind is 1, bit 3 adds 0x80, the flags are 0x81, and
  // the logging id index is 0x50A >> 8 = 5.
  uint32_t flags = exposureFlagsOfInfo(info);
  if (flags == 0 || !context.store) return;
  std::string loggingId = context.store->getLoggingId(info >> 8);
  if (loggingId.empty()) return;
  std::string unitId = context.store->getFirstUnitId();
  auto listener = context.listener.lock();
  auto logger = context.logger.lock();
  // Both weak references are resolved before the trace is taken, so no trace is captured when
  // nobody would receive it. The strong references keep both objects alive through the calls
  // below.
  if (!listener && !logger) return;
  std::string trace;
  if (context.stackTraceProvider && context.stackTraceProvider->wantsStackTrace(flags))
    trace = context.stackTraceProvider->stackTrace();
  // The listener hears every exposure that gets this far, repeats included; only the logger
  // filters them.
  if (listener) listener->onExposure(loggingId, source, specifier, trace, unitId);
  // The stable spec is passed empty, so events from this path have no "stable_spec" field.
  if (logger) logger->logExposure(loggingId, source, trace, {}, unitId);
}

void logReadWithoutExposure(const KVRezadiVuzizuExposureContext& context, uint32_t info) {
  // The mask covers bits 1-3, the same bits that exposureFlagsOfInfo reads: 0x501 stops here,
  // while 0x502 goes on with index 5.
  if ((info & 0xEu) == 0 || !context.store) return;
  std::string loggingId = context.store->getLoggingId(info >> 8);
  if (loggingId.empty()) return;
  std::string unitId = context.store->getFirstUnitId();
  // The listener is told whether or not the logger was built to log such accesses.
  if (auto listener = context.listener.lock()) listener->onAccessWithoutExposure(loggingId, unitId);
  if (auto logger = context.logger.lock()) logger->logAccessWithoutExposure(loggingId, unitId);
}

}  // namespace rezadivuzizu
