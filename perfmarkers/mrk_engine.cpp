// The marker engine: sampling at start, the table of markers in flight, the record processor and
// the instances registry. The record pool is mrk_record_pool.h, with the per-thread cache ahead of
// it in mrk_thread_records.h; the health queue is mrk_health_queue.h; the operation counters are
// mrk_operation_counters.cpp.
#include "perfmarkers/mrk_engine.h"

#include <algorithm>
#include <random>
#include <thread>

#include "perfmarkers/mrk_factory.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/thread_name.h"
#include "registry/socket_records.h"

namespace halvern::perflogger {

namespace {

using internal::QuickEvent;

// Counting is off in most processes: check the switch here, inline, before the call.
inline void countOperation(int32_t markerId, int operation, uint32_t n = 1) {
  if (internal::gOperationCounting.load(std::memory_order_relaxed)) mrkCountOperation(markerId, operation, n);
}

// For a non-negative marker id the low 32 bits are the id and the high 32 bits the instance key:
// marker 5, instance 2 gives 0x200000005. The instance key passes through uint32_t first, so that
// a negative one is moved as plain bits: marker 5, instance -1 gives 0xFFFFFFFF00000005.
int64_t tableKey(int32_t markerId, int32_t instanceKey) {
  return static_cast<int64_t>(markerId) |
         static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(instanceKey)) << 32);
}

// Monotonic, so differences between two readings are not disturbed by changes to the wall clock.
int64_t nowNs() { return static_cast<int64_t>(platform::monotonicNanos()); }

// A time on the engine's clock, and whether the caller passed it; listeners and stored points
// receive both.
struct EngineTime {
  int64_t ns;
  bool suppliedByCaller;
};

// `readNs`: the clock as the call read it already for timing itself (0: not read), so that a call
// reads it once.
EngineTime convert(int64_t timestampMs, uint64_t readNs) {
  // -1 means that the caller gave no time. Other values are milliseconds and become nanoseconds:
  // 1500 gives 1500000000. The clock read for timing is reused when there is one, so the marker's
  // time and the overhead measurement share a starting moment.
  if (timestampMs == -1) return {readNs != 0 ? static_cast<int64_t>(readNs) : nowNs(), false};
  return {timestampMs * 1000000, true};
}

// A per-thread generator in place of the C library's rand(), which takes a lock. Same range:
// non-negative 31-bit values.
int32_t draw() {
  // Per thread: a shared generator would need a lock on every draw.
  thread_local std::minstd_rand generator(static_cast<uint32_t>(
      platform::monotonicNanos() ^ std::hash<std::thread::id>{}(std::this_thread::get_id())));
  // minstd_rand yields 1 to 2147483646, so the mask leaves its values as they are and the result
  // is positive. That keeps `draw() % rate` free of negative remainders.
  return static_cast<int32_t>(generator() & 0x7FFFFFFF);
}

// The bits add up: a record with a delegate and a listener but no metadata, on the main thread,
// gives 1 + 2 + 8 = 11. With a null record the main-thread bit alone can be set. Bit 1 also picks
// the rate in measureOverhead. Call it while the record still belongs to the caller, since it
// reads the record's lists.
uint32_t healthFlags(const QuickEvent* record) {
  uint32_t flags = 0;
  if (record) {
    if (!record->delegateEntries.empty()) flags |= 1;
    if (!record->listeners.empty()) flags |= 2;
    if (record->metadataMask != 0) flags |= 4;
  }
  if (platform::isMainThread()) flags |= 8;
  return flags;
}

// Tests the type code, so both a native bool and a retained bool number count, while the integer 1
// or the string "true" does not.
bool isTrueBool(const MRKAnnotationValue& value) {
  return (value.code() == MRKAnnotationValue::kBool || value.code() == MRKAnnotationValue::kBoolNumber) &&
         value.boolValue();
}

}  // namespace

namespace internal {

// --- Event logger.

EventLogger::EventLogger(std::shared_ptr<HealthMetricStorage> storage)
    : healthMetricStorage_(std::move(storage)) {
  // Empty snapshots are published from the start, so readers can follow the two pointers without a
  // null check.
  delegateSnapshots_.push_back(std::make_unique<const Delegates>());
  listenerSnapshots_.push_back(std::make_unique<const Listeners>());
  delegates_.store(delegateSnapshots_.back().get());
  listeners_.store(listenerSnapshots_.back().get());
}

EventLogger::~EventLogger() = default;

// Copy on write: the new list is built aside and then published, so markers being sampled on other
// threads read a complete list without a lock. The delegate must not be null, because the sampling
// loop dereferences each entry.
void EventLogger::addDelegate(std::shared_ptr<MRKDelegate> delegate) {
  platform::MutexLock lock(writersLock_);
  auto next = std::make_unique<Delegates>(*delegates_.load());
  next->items.push_back(std::move(delegate));
  delegates_.store(next.get(), std::memory_order_release);
  // Older snapshots are kept as well, because a reader may still be walking one. They also hold
  // the shared pointers behind the raw delegate pointers in records, so dropping a snapshot's last
  // reference to a delegate could leave a record pointing at freed memory.
  delegateSnapshots_.push_back(std::move(next));
}

// Publishes a new snapshot in the same way as addDelegate. The entry is prepared before the lock
// is taken, to keep the locked part short.
void EventLogger::addListener(std::shared_ptr<MRKListener> listener, const std::vector<int32_t>& markerIds) {
  if (!listener) return;
  ListenerEntry entry{std::move(listener), false, markerIds};
  // Id 0 stands for every marker: the list {5, 0} follows all of them, {5} follows marker 5 alone,
  // and an empty list follows none.
  for (int32_t id : markerIds) entry.listensToAll |= id == 0;
  platform::MutexLock lock(writersLock_);
  auto next = std::make_unique<Listeners>(*listeners_.load());
  next->items.push_back(std::move(entry));
  listeners_.store(next.get(), std::memory_order_release);
  listenerSnapshots_.push_back(std::move(next));
}

// Reaches the delegates registered at this moment; one added later is not told of the setting.
void EventLogger::setForceSampling(bool force) {
  for (const auto& delegate : delegates_.load(std::memory_order_acquire)->items) delegate->setForceSampling(force);
}

namespace {

// How a delegate's answer decides a marker.
enum class Decision { kOut, kIn, kForced, kForcedWithoutMask };

// One in `rate`: by the sampling basis when there is one, else by a random draw. Out of line, so
// that the loop over the delegates stays small.
[[gnu::noinline]] Decision drawDecides(int32_t rate, std::string_view key) {
  // With a key the choice is repeatable: the same key at the same rate gets the same answer. A
  // checksum of 300 at rate 100 is in (remainder 0), 301 is out. The rate must be above 1 here;
  // decide has already settled 1 and below, so the remainder never divides by zero.
  if (!key.empty()) {
    return mrkCrc32(key.data(), key.size()) % static_cast<uint32_t>(rate) == 0 ? Decision::kIn : Decision::kOut;
  }
  return draw() % rate == 0 ? Decision::kIn : Decision::kOut;
}

// Reads the answer field by field: copying it whole right after the call that wrote it would wait
// for the store to reach the load.
inline Decision decide(const MRKDelegate& delegate, const MRKSamplingConfig& config, bool force, std::string_view key) {
  // The order of these tests matters. A forcing delegate wins over everything but a block list,
  // and `force` helps only a marker without a configuration. Per-user answers are settled before
  // any draw, a rate below 1 is out, and a rate of 1 is in without spending a draw. For example,
  // rate 0 is out, rate 1 is in, and rate 100 goes on to drawDecides.
  if (delegate.forceSampling && config.method != kMRKBlockListed) return Decision::kForced;
  if (config.method == kMRKMissingConfig && force) return Decision::kForcedWithoutMask;
  if (config.method == kMRKPerUser) return config.sampleRate >= 1 ? Decision::kIn : Decision::kOut;
  if (config.sampleRate < 1) return Decision::kOut;
  if (config.method == kMRKOutsideSampling || config.sampleRate == 1) return Decision::kIn;
  return drawDecides(config.sampleRate, key);
}

}  // namespace

// The record is the caller's until it enters the table, is finished or goes back to the pool.
inline QuickEvent* EventLogger::newRecord(int32_t markerId, int32_t instanceKey) {
  QuickEvent* record = takeRecord(pool_);
  record->markerId = markerId;
  record->instanceKey = instanceKey;
  return record;
}

inline void EventLogger::addDelegateEntry(QuickEvent*& record, int32_t markerId, int32_t instanceKey,
                                          MRKDelegate* delegate, const MRKSamplingConfig& decided, size_t delegates) {
  // The record is made for the first delegate that wants the marker, and later calls add to the
  // same one; this is why the pointer is passed by reference.
  if (!record) record = newRecord(markerId, instanceKey);
  // A record from the pool most often has the room already: the check stays inline, the growth not.
  if (record->delegateEntries.capacity() < delegates) record->delegateEntries.reserve(delegates);
  // Field by field, each read as wide as the field (relaxed atomic reads are never merged): a
  // wider read across fields the delegate stored one by one could not take them from the store
  // buffer, and would wait for every earlier store to reach the cache, those whose lines are on
  // another core included.
  MRKSamplingConfig config;
  config.method = __atomic_load_n(&decided.method, __ATOMIC_RELAXED);
  config.sampleRate = __atomic_load_n(&decided.sampleRate, __ATOMIC_RELAXED);
  config.sampleSource = __atomic_load_n(&decided.sampleSource, __ATOMIC_RELAXED);
  config.metadataMask = __atomic_load_n(&decided.metadataMask, __ATOMIC_RELAXED);
  // The entry keeps the configuration as decided at start, so a policy change while the marker
  // runs does not alter what logMarker receives at the end.
  record->delegateEntries.push_back({delegate, config});
  // The switch first: counting is off in most processes, and the delegate's answer costs a call.
  if (internal::gOperationCounting.load(std::memory_order_relaxed) && delegate->countsSampledMarkers()) {
    // Counted once per counting delegate: a marker sampled in by two of them adds two.
    mrkCountOperation(markerId, kMRKOpSampledStart);
  }
}

// The out-of-line form, used by logInstantEvent; start calls the inline one directly.
QuickEvent* EventLogger::selectSamplers(int32_t markerId, int32_t instanceKey, bool force, std::string_view key) {
  return selectSamplersHere(markerId, instanceKey, force, key);
}

inline QuickEvent* EventLogger::selectSamplersHere(int32_t markerId, int32_t instanceKey, bool force,
                                                   std::string_view key) {
  // A marker every delegate samples out and no listener follows is the common case: it takes no
  // record and calls nothing here beyond the delegates' answers.
  const Delegates* delegates = delegates_.load(std::memory_order_acquire);
  // Delegates are asked in order until one gives an answer that matters. Its index, answer and
  // decision then go to selectFrom, so that no delegate is asked twice and a random draw is not
  // repeated.
  const size_t count = delegates->items.size();
  for (size_t i = 0; i < count; ++i) {
    MRKDelegate& delegate = *delegates->items[i];
    const MRKSamplingConfig config = delegate.samplingConfig(markerId);
    if (config.method == kMRKBlockListed) return nullptr;  // even a forcing delegate's block list holds
    const Decision decision = decide(delegate, config, force, key);
    // An answer that blocks listeners has to reach selectFrom even when its delegate samples the
    // marker out, since it decides the listeners' part for the whole marker.
    if (decision != Decision::kOut || config.method == kMRKBlockListeners) {
      return selectFrom(*delegates, i, config, static_cast<int>(decision), markerId, instanceKey, force, key);
    }
  }
  // Every delegate sampled the marker out and none blocked the listeners, so a listener can still
  // be the reason to make a record.
  if (listeners_.load(std::memory_order_acquire)->items.empty()) return nullptr;
  return selectListeners(nullptr, markerId, instanceKey);
}

// Continues the round from the delegate at `first`. With answers out, in, block-listed from three
// delegates, the first is passed over in selectSamplersHere, the second gets an entry here, and
// the third sends the record back to the pool, so nothing is started. The returned record belongs
// to the caller; null means that nobody wants the marker.
inline QuickEvent* EventLogger::selectFrom(const Delegates& delegates, size_t first,
                                           const MRKSamplingConfig& firstConfig, int firstDecision, int32_t markerId,
                                           int32_t instanceKey, bool force, std::string_view key) {
  QuickEvent* record = nullptr;
  bool blocksListeners = false;
  for (size_t i = first; i < delegates.items.size(); ++i) {
    MRKDelegate* delegate = delegates.items[i].get();
    MRKSamplingConfig asked;
    if (i != first) asked = delegate->samplingConfig(markerId);
    const MRKSamplingConfig& config = i == first ? firstConfig : asked;
    // Noted before the decision is looked at, so it holds whether this delegate samples the marker
    // in or out. The delegate itself can still get an entry.
    if (config.method == kMRKBlockListeners) blocksListeners = true;
    if (config.method == kMRKBlockListed) {  // even a forcing delegate's block list holds
      pool_.give(record);
      return nullptr;
    }
    // Decision is local to this source file, so the first answer crosses the member's signature as
    // an int and is turned back here.
    const Decision decision =
        i == first ? static_cast<Decision>(firstDecision) : decide(*delegate, config, force, key);
    if (decision == Decision::kOut) continue;
    // The answer is passed on by reference and copied into the entry field by field.
    MRKSamplingConfig forced;
    // A forced delegate gets a replacement configuration with rate 1 and the forced source. A
    // delegate that forces by itself keeps its metadata mask, while forcing a marker without a
    // configuration uses mask 0, so that entry asks for no provider data.
    const MRKSamplingConfig* decided = &config;
    if (decision == Decision::kForced) forced = {kMRKAlwaysOn, 1, kMRKSampleSourceForced, config.metadataMask};
    if (decision == Decision::kForcedWithoutMask) forced = {kMRKAlwaysOn, 1, kMRKSampleSourceForced, 0};
    if (decision != Decision::kIn) decided = &forced;
    addDelegateEntry(record, markerId, instanceKey, delegate, *decided, delegates.items.size());
  }
  if (blocksListeners || listeners_.load(std::memory_order_acquire)->items.empty()) return record;
  return selectListeners(record, markerId, instanceKey);
}

// Adds the listeners that follow this marker and makes a record if the delegates made none. When
// no listener follows, `record` comes back as it was, null included. The raw pointers stay valid
// because the event logger keeps its listener snapshots.
QuickEvent* EventLogger::selectListeners(QuickEvent* record, int32_t markerId, int32_t instanceKey) {
  const Listeners* listeners = listeners_.load(std::memory_order_acquire);
  for (const auto& entry : listeners->items) {
    bool follows = entry.listensToAll;
    for (size_t i = 0; !follows && i < entry.markerIds.size(); ++i) follows = entry.markerIds[i] == markerId;
    if (!follows) continue;
    if (!record) record = newRecord(markerId, instanceKey);
    // Room for all listeners at once; for later matches the call finds the room already there.
    record->listeners.reserve(listeners->items.size());
    record->listeners.push_back(entry.listener.get());
  }
  return record;
}

// Replaces the module's whole set rather than merging into it. The key is the low 16 bits of the
// module id, the same form that appendModuleAnnotations derives from a marker id.
void EventLogger::setModuleAnnotations(int moduleId, const std::map<std::string, std::string>& annotations) {
  platform::MutexLock lock(moduleLock_);
  moduleAnnotations_[static_cast<uint16_t>(moduleId & 0xFFFF)] = annotations;
  // Set after the map is filled and while the lock is held; a reader that sees the flag then takes
  // the same lock and finds the data.
  anyModuleAnnotations_.store(true, std::memory_order_release);
}

// Leaves anyModuleAnnotations_ set, so later records still take the lock and find an empty set.
void EventLogger::clearModuleAnnotations(int moduleId) {
  platform::MutexLock lock(moduleLock_);
  moduleAnnotations_[static_cast<uint16_t>(moduleId & 0xFFFF)].clear();
}

void EventLogger::appendModuleAnnotations(QuickEvent& record) {
  // Most processes set none; their records skip the lock.
  if (!anyModuleAnnotations_.load(std::memory_order_acquire)) return;
  platform::MutexLock lock(moduleLock_);
  // Marker 0x00120034 belongs to module 0x12. The mask removes the sign bits that the shift brings
  // in for a negative id, so it matches the key used by setModuleAnnotations.
  auto found = moduleAnnotations_.find(static_cast<uint16_t>((record.markerId >> 16) & 0xFFFF));
  if (found == moduleAnnotations_.end()) return;
  // Added after the marker's own annotations without looking for equal keys, so a key can appear
  // twice in the record.
  for (const auto& [key, value] : found->second) record.annotations.emplace_back(key, MRKAnnotationValue(value));
}

// --- Table of markers in flight.

InFlightTable::InFlightTable() : slots_(64), mask_(63) {}

// Doubles the slots and inserts every record again, since a key's place depends on the mask.
void InFlightTable::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  // After the swap `old` holds the former slots and slots_ the new, empty ones.
  old.swap(slots_);
  // The mask works only for a power of two. Starting at 64 and doubling keeps it so: 128 slots
  // give mask 127.
  mask_ = slots_.size() - 1;
  size_ = 0;
  for (const Slot& slot : old)
    if (slot.record) (void)insertOrReplace(slot.key, slot.record);
}

// --- Markers manager.

MarkersManager::MarkersManager(std::shared_ptr<EventLogger> logger, std::unique_ptr<MRKExecutor> executor)
    : eventLogger(std::move(logger)) {
  // A supplied executor gets the general queue and leaves serialQueue null. Without one, the
  // serial queue is also kept as a raw pointer, which finish uses to pick the hand-over path;
  // `queue` remains the owner.
  if (executor) {
    queue = std::make_unique<ExecutorAsyncDataQueue<QuickEvent, MarkersManager>>(&MarkersManager::process,
                                                                                  &MarkersManager::dispose, *this,
                                                                                  std::move(executor));
  } else {
    auto serial = std::make_unique<GCDAsyncDataQueue<QuickEvent, MarkersManager>>(&MarkersManager::process,
                                                                                   &MarkersManager::dispose, *this);
    serialQueue = serial.get();
    queue = std::move(serial);
  }
}

// The queue must drain while the manager's other members still exist, because process and dispose
// are handed this manager.
MarkersManager::~MarkersManager() {
  serialQueue = nullptr;
  queue.reset();  // waits for every queued record
  // Markers still in flight are freed without being logged and without an end or drop callback.
  table.forEach([](QuickEvent* record) { delete record; });
}

// A later call is ignored. The fixed list matters because process matches captured data to
// providers by their order.
void MarkersManager::setMetadataProviders(std::vector<std::shared_ptr<MRKMetadataProvider>> providers) {
  if (providers_) return;  // set once
  providers_ = std::make_unique<std::vector<std::shared_ptr<MRKMetadataProvider>>>(std::move(providers));
}

// Returns one entry per selected provider, in provider order, with no gaps for the others. If the
// mask is 0b101, the providers with bits 1 and 3 give entries 0 and 1. process repeats the same
// selection to pair the data up again, so the two tests must stay alike.
std::vector<MRKProviderDataPtr> MarkersManager::capture(const QuickEvent& record) const {
  std::vector<MRKProviderDataPtr> out;
  if (!providers_) return out;
  for (const auto& provider : *providers_) {
    const int bit = provider->bit();
    // Bits count from 1: bit 1 is the lowest and bit 64 the highest. The range is tested before
    // the shift, because shifting a 64-bit value by 64 or more, or by a negative amount, is
    // undefined.
    if (bit < 1 || bit > 64 || !(record.metadataMask & (uint64_t{1} << (bit - 1)))) continue;
    out.push_back(provider->capture(record.markerId, record.instanceKey));
  }
  return out;
}

// Turns an ended record into its final form and hands it to the delegates: provider metadata,
// module annotations, health records, marker type, then logMarker. It runs on the queue, or on the
// ending thread when the engine is not asynchronous.
void MarkersManager::process(QuickEvent& event, MarkersManager& manager) {
  QuickEvent* record = &event;
  EventLogger& logger = *manager.eventLogger;
  if (manager.hasProviders() && record->metadataMask != 0) {
    // Counts the selected providers, not all of them, to match the gapless lists made by capture.
    size_t i = 0;
    for (const auto& provider : *manager.providers_) {
      const int bit = provider->bit();
      if (bit < 1 || bit > 64 || !(record->metadataMask & (uint64_t{1} << (bit - 1)))) continue;
      // A capture that was not taken is passed to build as null, so providers must accept a null
      // start or latest.
      MRKProviderDataPtr start = i < record->startProviderData.size() ? record->startProviderData[i] : nullptr;
      MRKProviderDataPtr latest = i < record->latestProviderData.size() ? record->latestProviderData[i] : nullptr;
      record->metadata.push_back({provider->name(), provider->build(start, latest)});
      ++i;
    }
    // The raw captures are released once the metadata is built, and the zero mask marks the record
    // as having nothing left to build.
    record->startProviderData.clear();
    record->latestProviderData.clear();
    record->metadataMask = 0;
  }

  // Held to the end of the method, logMarker calls included, so one logger processes one record at
  // a time past this point. Provider builds above run outside it. The module lock is taken inside
  // this one, so code holding the module lock must not ask for this one.
  platform::MutexLock processing(logger.processingLock());
  logger.appendModuleAnnotations(*record);

  // Health records travel on ordinary markers, at most 64 to a record. The size is tested before
  // the pop, so a full record does not take one out of the queue and lose it.
  HealthMetricStorage& health = logger.healthMetricStorage();
  MRKHealthRecord taken;
  while (record->healthRecords.size() < 64 && health.pop(taken)) record->healthRecords.push_back(taken);
  if (record->droppedHealthRecords != 0) record->droppedHealthRecords = 0;
  if (!health.empty() && health.backlog() >= 427) {
    const int64_t target = health.backlog() - 426;
    while (record->droppedHealthRecords < target && health.pop(taken)) record->droppedHealthRecords += 2;
  }

  // Runs after the module annotations are added, but those are strings and cannot pass isTrueBool.
  // A false value does not stop the search: false followed by true under the same key still gives
  // type 2.
  for (const auto& annotation : record->annotations) {
    if (annotation.key == "is_user_flow" && isTrueBool(annotation.value)) {
      record->markerType = 2;
      break;
    }
  }

  for (const auto& entry : record->delegateEntries) entry.delegate->logMarker(*record, entry.config);
}

// Comes after process. The record is then open to reuse by another marker, so a delegate must not
// keep the reference it got in logMarker.
void MarkersManager::dispose(QuickEvent* record, MarkersManager& manager) {
  manager.eventLogger->pool().giveHere(record);
}

}  // namespace internal

// --- Instances registry.

namespace {

// Weak pointers, so that being listed does not keep an engine alive.
struct InstancesRegistry {
  platform::Mutex mutex;
  std::vector<std::weak_ptr<MRK>> engines KV_GUARDED_BY(mutex);
};

InstancesRegistry& instancesRegistry() {
  // Allocated once and never destroyed, so that it stays usable while other static objects are
  // being torn down at exit.
  static auto* registry = new InstancesRegistry;
  return *registry;
}

}  // namespace

// The returned pointers keep their engines alive while the caller walks the list, and the lock is
// already released by then. Engines that are gone are passed over.
std::vector<std::shared_ptr<MRK>> mrkEngineInstances() {
  auto& registry = instancesRegistry();
  platform::MutexLock lock(registry.mutex);
  std::vector<std::shared_ptr<MRK>> out;
  for (const auto& weak : registry.engines) {
    if (auto engine = weak.lock()) out.push_back(std::move(engine));
  }
  return out;
}

// The way into the registry: an engine made through the constructor directly is not listed by
// mrkEngineInstances.
std::shared_ptr<MRK> MRK::create(std::unique_ptr<MRKExecutor> executor) {
  auto engine = std::make_shared<MRK>(std::move(executor));
  auto& registry = instancesRegistry();
  platform::MutexLock lock(registry.mutex);
  registry.engines.push_back(engine);
  // Each creation clears out expired entries, so the list does not grow with engines long gone.
  std::erase_if(registry.engines, [](const std::weak_ptr<MRK>& weak) { return weak.expired(); });
  return engine;
}

std::shared_ptr<MRK> mrkSharedLoggerOnce() {
  // The language runs this initializer once, and other threads asking meanwhile wait for it. The
  // holder is never freed, so the shared engine lives until the process ends.
  static auto* engine = [] {
    internal::SharedLoggerSetUpScope scope;
    auto* made = new std::shared_ptr<MRK>(MRK::create());
    // The registry's set-up completes the engine before anyone else gets it.
    auto records = socketRecordsIfDeclared<FunctionRecord>(0x5F882B8E);
    // An index of -1 means that no function is set. The function receives the engine as an
    // argument and must not fetch it through mrkSharedLoggerOnce: entering a static's initializer
    // again from within itself is undefined.
    if (!records.empty() && records.front().function != -1) {
      XPluginsInvokeFunctionIndex<MRKSetUpEngineFunction>(records.front().function, made->get());
    }
    return made;
  }();
  return *engine;
}

// --- Engine.

MRK::MRK(std::unique_ptr<MRKExecutor> executor)
    : healthMetricStorage(std::make_shared<internal::HealthMetricStorage>()),
      eventLogger(std::make_shared<internal::EventLogger>(healthMetricStorage)),
      markersManager(std::make_unique<internal::MarkersManager>(eventLogger, std::move(executor))) {}

MRK::~MRK() = default;

void MRK::addDelegate(std::shared_ptr<MRKDelegate> delegate) { eventLogger->addDelegate(std::move(delegate)); }

void MRK::addListener(std::shared_ptr<MRKListener> listener, const std::vector<int32_t>& markerIds) {
  eventLogger->addListener(std::move(listener), markerIds);
}

void MRK::setForceSampling(bool force) { eventLogger->setForceSampling(force); }

// Set this before other threads log: the marker calls read the pointer without taking a lock.
void MRK::setInstrumentationListener(std::shared_ptr<MRKInstrumentationListener> listener) {
  instrumentationListener = std::move(listener);
}

void MRK::setMetadataProviders(std::vector<std::shared_ptr<MRKMetadataProvider>> providers) {
  markersManager->setMetadataProviders(std::move(providers));
}

// Concerns ended markers handed to the queue; those still in flight are in the table, not in the
// queue.
void MRK::synchronize() { markersManager->queue->synchronize(); }

// Records how long one engine call took, for one call in `rate` on average. `metric` names the
// call: 1 start, 2 end, 3 point, 4 annotate, 5 instant event. Bit 1 of the flags says that a
// delegate sampled the marker in, which selects the sampled rate.
void MRK::measureOverhead(uint64_t startNs, int32_t metric, int32_t markerId, uint32_t flags) {
  const int32_t rate = (flags & 1) ? sampledOverheadRate : unsampledOverheadRate;
  // Rate 0 turns the measurement off and is tested first, since the remainder by zero would be
  // undefined.
  if (rate == 0 || draw() % rate != 0) return;
  const auto elapsed = static_cast<int64_t>(platform::monotonicNanos() - startNs);
  // The id and the flags share one 64-bit field: marker 5 with flags 9 gives 0x900000005.
  healthMetricStorage->push(
      {static_cast<int64_t>(markerId) | static_cast<int64_t>(static_cast<uint64_t>(flags) << 32), metric, elapsed});
}

inline bool MRK::start(int32_t markerId, int autoEnd, int32_t instanceKey, int64_t timestamp, std::string_view key) {
  // 0 means that this call is not timed; the later steps use it both as the switch and as the
  // start time.
  const uint64_t callStart = timingOn() ? platform::monotonicNanos() : 0;
  countOperation(markerId, kMRKOpStart);
  QuickEvent* record = eventLogger->selectSamplersHere(markerId, instanceKey, false, key);
  // A marker nothing selected, in an engine nothing watches or times: the common case ends here,
  // in a small frame.
  if (record == nullptr && callStart == 0 && instrumentationListener == nullptr) return false;
  return startSelected(record, markerId, autoEnd, instanceKey, timestamp, callStart);
}

// Fills in the record, tells listeners and delegates, captures provider data, and puts the record
// in the table last. Until the insertion this thread alone holds the record; afterwards another
// thread may end the marker and recycle it, so everything needed from the record is read before.
inline bool MRK::startSelected(QuickEvent* record, int32_t markerId, int autoEnd, int32_t instanceKey,
                               int64_t timestamp, uint64_t callStart) {
  uint32_t flags = 0;
  bool started = false;
  if (record) {
    const EngineTime time = convert(timestamp, callStart);
    record->startTimeNs = time.ns;
    record->autoEnd = autoEnd != 0;
    record->timeSuppliedByCaller = time.suppliedByCaller;
    for (const auto& listener : record->listeners) {
      listener->onMarkerStart(markerId, instanceKey, time.ns, time.suppliedByCaller);
    }
    for (const auto& entry : record->delegateEntries) entry.delegate->onMarkerStart(*record);
    if (!record->delegateEntries.empty() && markersManager->hasProviders()) {
      // The union of what the delegates ask for: masks 0b001 and 0b100 give 0b101, and each
      // selected provider is captured once for all of them.
      for (const auto& entry : record->delegateEntries) record->metadataMask |= entry.config.metadataMask;
      if (record->metadataMask != 0) record->startProviderData = markersManager->capture(*record);
    }
    // Worked out here, with `flags` below, because the record must not be read once the table lock
    // is released.
    started = !record->delegateEntries.empty() || !record->listeners.empty();
    if (callStart) flags = healthFlags(record);
    QuickEvent* replaced = nullptr;
    {
      internal::BiasedLock::Guard lock(markersManager->tableLock);
      replaced = markersManager->table.insertOrReplace(tableKey(markerId, instanceKey), record);
      // Starting a marker again under the same id and instance replaces the running one. The
      // number in flight then stays the same, and the new record is marked as restarted while the
      // lock still keeps others away from it.
      if (replaced) {
        record->restarted = true;
      } else {
        markersManager->adjustInFlight(1);
      }
    }
    // The replaced run goes back to the pool without being logged and without an end or drop
    // callback. This happens outside the lock to keep the locked part short.
    if (replaced) eventLogger->pool().give(replaced);
  }
  if (auto* instrumentation = instrumentationListener.get()) instrumentation->onStart(*this, markerId, instanceKey);
  // A selected record has a delegate or a listener, so its flags are not zero. Zero therefore
  // means that there was no record, and the main-thread bit is worked out alone.
  if (callStart) measureOverhead(callStart, 1, markerId, flags ? flags : healthFlags(nullptr));
  return started;
}

// As the base's, one call shorter: started with the auto-end flag.
bool MRK::markerStart(int32_t markerId, int32_t instanceKey, int64_t timestamp) {
  // The flag makes the marker one that endFlaggedMarkers will end.
  return start(markerId, 1, instanceKey, timestamp, {});
}

bool MRK::markerStartWithAutoEnd(int32_t markerId, int autoEnd, int32_t instanceKey, int64_t timestamp) {
  return start(markerId, autoEnd, instanceKey, timestamp, {});
}

bool MRK::markerStartWithSamplingBasis(int32_t markerId, int autoEnd, const std::string& samplingBasis,
                                       int32_t instanceKey, int64_t timestamp) {
  const bool started = start(markerId, autoEnd, instanceKey, timestamp, samplingBasis);
  // Added after the start, through a fresh table lookup; if another thread has ended the marker in
  // between, the annotation is dropped.
  if (started) annotateBatch(markerId, instanceKey, {{"sampling_basis", MRKAnnotationValue(samplingBasis)}});
  return started;
}

bool MRK::markerStartForJoin(int32_t markerId, const std::string& joinId, int autoEnd, int32_t instanceKey,
                             int64_t timestamp) {
  // The join id doubles as the sampling key, so markers that share an id and a rate are sampled in
  // or out together.
  const bool started = start(markerId, autoEnd, instanceKey, timestamp, joinId);
  if (started) {
    annotateBatch(markerId, instanceKey,
                  {{"join_id", MRKAnnotationValue(joinId)}, {"source", MRKAnnotationValue("client")}});
  }
  return started;
}

bool MRK::markerStartForJoinWithClock(int32_t markerId, const MRKJoinRecord& join, int autoEnd, int32_t instanceKey,
                                      int64_t timestamp) {
  // The join id is the sampling basis here, so the marker carries it under both "sampling_basis"
  // and "join_id".
  const bool started = markerStartWithSamplingBasis(markerId, autoEnd, join.joinId, instanceKey, timestamp);
  if (!started) return false;
  // "reliable" stays as it is, an empty clock becomes "unreliable", and any other name is kept as
  // a suffix: "abc" gives "unreliable_abc".
  std::string clock = join.sourceClock == "reliable" ? "reliable"
                      : join.sourceClock.empty()     ? "unreliable"
                                                     : "unreliable_" + join.sourceClock;
  // -1 means that the origin is unknown, and the present wall-clock time takes its place. The
  // marker's own times stay on the monotonic clock.
  const int64_t origin = join.absoluteTimeOriginMs == -1 ? platform::wallMillis() : join.absoluteTimeOriginMs;
  MRKAnnotations annotations;
  annotations.emplace_back("join_id", MRKAnnotationValue(join.joinId));
  annotations.emplace_back("mrk_join__source_clock", MRKAnnotationValue(std::move(clock)));
  annotations.emplace_back("mrk_join__absolute_time_origin_ms", MRKAnnotationValue(origin));
  annotations.emplace_back("mrk_join__source_is_primary", MRKAnnotationValue(join.isPrimary));
  // -1 means not set, and the key is left out altogether; 0 is a real value and is written.
  if (join.closeSessionAfterSeconds != -1) {
    annotations.emplace_back("mrk_join__close_session_after_seconds",
                             MRKAnnotationValue(static_cast<int64_t>(join.closeSessionAfterSeconds)));
  }
  annotateBatch(markerId, instanceKey, std::move(annotations));
  return true;
}

// Applies a whole batch under one table lookup. The lock is held through the callbacks, so that no
// other thread can end and recycle the record midway. A marker that is not in flight makes the
// call do nothing.
void MRK::annotateBatch(int32_t markerId, int32_t instanceKey, MRKAnnotations annotations) {
  // A look without the lock spares the common case of no markers in flight. A thread's own earlier
  // start is visible to it even with a relaxed load.
  if (markersManager->inFlight.load(std::memory_order_relaxed) == 0) return;
  internal::BiasedLock::Guard lock(markersManager->tableLock);
  QuickEvent* record = markersManager->table.find(tableKey(markerId, instanceKey));
  if (!record) return;
  // Listeners come first, because the loop below moves the annotations into the record and leaves
  // them empty.
  for (const auto& listener : record->listeners) {
    for (const auto& annotation : annotations) {
      listener->onMarkerAnnotate(markerId, instanceKey, annotation.key, annotation.value);
    }
  }
  // A record with listeners only is never logged, so it stores no annotations.
  if (record->delegateEntries.empty()) return;
  for (auto& annotation : annotations) record->annotations.push_back(std::move(annotation));
  // Once per batch, not once per annotation; the delegate finds the new ones at the end of the
  // record's list.
  for (const auto& entry : record->delegateEntries) entry.delegate->onMarkerAnnotate(*record);
}

void MRK::markerAnnotate(int32_t markerId, std::string_view key, MRKAnnotationValue value, int32_t instanceKey) {
  const uint64_t callStart = timingOn() ? platform::monotonicNanos() : 0;
  MRKAnnotations annotations;
  annotations.emplace_back(std::string(key), std::move(value));
  annotateBatch(markerId, instanceKey, std::move(annotations));
  // Told of the call whether or not the marker was found.
  if (auto* instrumentation = instrumentationListener.get()) {
    instrumentation->onAnnotate(*this, markerId, instanceKey, key);
  }
  if (callStart) measureOverhead(callStart, 4, markerId, healthFlags(nullptr));
}

void MRK::markerAnnotateWithBlock(int32_t markerId, int32_t instanceKey, const MRKAnnotationsBlock& block) {
  const uint64_t callStart = timingOn() ? platform::monotonicNanos() : 0;
  // The block runs without the table lock, since isMarkerActive has released it, so a block may
  // use the engine itself. If the marker ends while the block runs, annotateBatch finds no record
  // and drops the result.
  if (block && isMarkerActive(markerId, instanceKey)) annotateBatch(markerId, instanceKey, block());
  if (auto* instrumentation = instrumentationListener.get()) {
    // The listener sees the block's keys whether or not the marker is in flight.
    MRKAnnotations annotations = block ? block() : MRKAnnotations{};
    std::string keys;
    for (const auto& annotation : annotations) {
      if (!keys.empty()) keys += ",";
      keys += annotation.key;
    }
    // Keys a and b are reported as "a,b"; an empty result is reported under this fixed name
    // instead of an empty string.
    if (annotations.empty()) keys = "emptyAnnotationsBlock";
    instrumentation->onAnnotate(*this, markerId, instanceKey, keys);
  }
  if (callStart) measureOverhead(callStart, 4, markerId, healthFlags(nullptr));
}

// A tag takes one of two forms: an annotation with the tag as key and the value true, or an entry
// in the record's tag set. Listeners hear of it through onMarkerAnnotate in the first case and
// onMarkerTag in the second.
void MRK::markerTag(int32_t markerId, const std::string& tag, int32_t instanceKey) {
  if (tagsAsAnnotations) {
    annotateBatch(markerId, instanceKey, {{tag, MRKAnnotationValue(true)}});
  } else if (markersManager->inFlight.load(std::memory_order_relaxed) != 0) {
    internal::BiasedLock::Guard lock(markersManager->tableLock);
    if (QuickEvent* record = markersManager->table.find(tableKey(markerId, instanceKey))) {
      for (const auto& listener : record->listeners) listener->onMarkerTag(markerId, instanceKey, tag);
      if (!record->delegateEntries.empty()) record->traceTags.insert(tag);
    }
  }
  if (auto* instrumentation = instrumentationListener.get()) instrumentation->onTag(*this, markerId, instanceKey);
}

void MRK::setModuleAnnotations(int moduleId, const std::map<std::string, std::string>& annotations) {
  eventLogger->setModuleAnnotations(moduleId, annotations);
}

void MRK::clearModuleAnnotations(int moduleId) { eventLogger->clearModuleAnnotations(moduleId); }

// Takes over a record that is no longer, or never was, in the table, and sees it to the pool by
// one of several paths. The caller must not touch the record afterwards, because it may already be
// in use elsewhere.
inline void MRK::finish(QuickEvent* record) {
  if (record->delegateEntries.empty()) {
    eventLogger->pool().give(record);
    return;
  }
  if (markersManager->hasProviders() && record->metadataMask != 0) {
    // Captured on the ending thread, before any queueing, so that the data describes the end of
    // the marker and not the later moment of processing.
    record->latestProviderData = markersManager->capture(*record);
  }
  if (markersManager->asynchronous) {
    if (auto* serial = markersManager->serialQueue) {
      // The record the slot gives back was trimmed by the drain task: it goes to the pool as it is.
      if (QuickEvent* back = serial->handOver(record)) eventLogger->pool().giveReleased(back);
    } else {
      // An executor's queue has no hand-over slot, so each record goes through the general call.
      markersManager->queue->enqueue(record);
    }
  } else {
    // Without asynchronous processing the delegates' logMarker runs inside the call that ended the
    // marker, and the caller waits for it.
    internal::MarkersManager::process(*record, *markersManager);
    internal::MarkersManager::dispose(record, *markersManager);
  }
}

void MRK::markerEnd(int32_t markerId, int16_t actionId, int32_t instanceKey, int64_t timestamp) {
  // No marker in flight, and nothing counts, watches or times the calls: one look and back.
  if (markersManager->inFlight.load(std::memory_order_relaxed) == 0 &&
      !internal::gOperationCounting.load(std::memory_order_relaxed) && !timingOn() &&
      instrumentationListener == nullptr) {
    return;
  }
  end(markerId, actionId, instanceKey, timestamp);
}

// Removal under the lock decides who owns the record: of two threads ending the same marker, one
// gets it and the other gets null. The callbacks can then run without the lock.
void MRK::end(int32_t markerId, int16_t actionId, int32_t instanceKey, int64_t timestamp) {
  const uint64_t callStart = timingOn() ? platform::monotonicNanos() : 0;
  countOperation(markerId, kMRKOpEnd);
  QuickEvent* record = nullptr;
  if (markersManager->inFlight.load(std::memory_order_relaxed) != 0) {
    internal::BiasedLock::Guard lock(markersManager->tableLock);
    record = markersManager->table.remove(tableKey(markerId, instanceKey));
    if (record) markersManager->adjustInFlight(-1);
  }
  uint32_t flags = 0;
  if (record) {
    const EngineTime time = convert(timestamp, callStart);
    record->actionId = actionId;
    // Both times must be on the same clock, so a caller that passes its own timestamp has to use
    // the monotonic one. Start 1000 ms and end 1250 ms give 250000000 ns.
    record->durationNs = time.ns - record->startTimeNs;
    for (const auto& listener : record->listeners) {
      listener->onMarkerEnd(markerId, instanceKey, actionId, time.ns, time.suppliedByCaller);
    }
    for (const auto& entry : record->delegateEntries) entry.delegate->onMarkerEnd(*record);
    // Read before finish, which gives the record away.
    if (callStart) flags = healthFlags(record);
    finish(record);
  }
  if (auto* instrumentation = instrumentationListener.get()) {
    instrumentation->onEnd(*this, markerId, instanceKey, actionId);
  }
  if (callStart) measureOverhead(callStart, 2, markerId, flags ? flags : healthFlags(nullptr));
}

namespace {

// Removes from the table, in table order, every record `matches` accepts.
template <typename Matches>
std::vector<QuickEvent*> takeRecords(internal::MarkersManager& manager, Matches matches) {
  std::vector<QuickEvent*> records;
  internal::BiasedLock::Guard lock(manager.tableLock);
  // Records are collected first and removed in a second pass, so the table does not change while
  // forEach walks it. The lock covers both passes, and each record taken belongs to the caller.
  manager.table.forEach([&](QuickEvent* record) {
    if (matches(*record)) records.push_back(record);
  });
  for (QuickEvent* record : records) (void)manager.table.remove(tableKey(record->markerId, record->instanceKey));
  // Converted to a signed type before the minus; negating the unsigned size would wrap round.
  manager.adjustInFlight(-static_cast<int64_t>(records.size()));
  return records;
}

}  // namespace

// Ends records already taken out of the table, with one end time for all of them. It uses up the
// list: finish gives each record away, and the vector is cleared so that no stale pointers remain.
void MRK::endRecords(std::vector<QuickEvent*>& records, int16_t actionId, int64_t endNs) {
  std::vector<std::pair<int32_t, int32_t>> ended;
  ended.reserve(records.size());
  for (QuickEvent* record : records) {
    // The ids are copied because the instrumentation loop below runs after the records are gone.
    ended.emplace_back(record->markerId, record->instanceKey);
    record->actionId = actionId;
    record->durationNs = endNs - record->startTimeNs;
    for (const auto& listener : record->listeners) {
      listener->onMarkerEnd(record->markerId, record->instanceKey, actionId, endNs, false);
    }
    for (const auto& entry : record->delegateEntries) entry.delegate->onMarkerEnd(*record);
    finish(record);
  }
  records.clear();
  for (auto [markerId, instanceKey] : ended) {
    if (auto* instrumentation = instrumentationListener.get()) {
      instrumentation->onEnd(*this, markerId, instanceKey, actionId);
    }
  }
}

void MRK::endFlaggedMarkers(int16_t actionId) {
  // Read before the table is searched, so that the search and the callbacks do not lengthen the
  // durations.
  const int64_t now = nowNs();
  std::vector<QuickEvent*> records = takeRecords(*markersManager, [](const QuickEvent& r) { return r.autoEnd; });
  for (QuickEvent* record : records) countOperation(record->markerId, kMRKOpEnd);
  endRecords(records, actionId, now);
}

void MRK::markerEndAllInstances(int32_t markerId, int16_t actionId) {
  const int64_t now = nowNs();
  std::vector<QuickEvent*> records =
      takeRecords(*markersManager, [markerId](const QuickEvent& r) { return r.markerId == markerId; });
  // One count for each instance ended: three running instances add 3. When none was running,
  // nothing is counted.
  if (!records.empty()) countOperation(markerId, kMRKOpEnd, static_cast<uint32_t>(records.size()));
  endRecords(records, actionId, now);
}

// Ends a marker without logging it: listeners and delegates are told, and the record goes straight
// back to the pool without reaching process. The call is counted even when the marker is not in
// flight.
void MRK::markerDrop(int32_t markerId, int32_t instanceKey) {
  countOperation(markerId, kMRKOpDrop);
  QuickEvent* record = nullptr;
  if (markersManager->inFlight.load(std::memory_order_relaxed) != 0) {
    internal::BiasedLock::Guard lock(markersManager->tableLock);
    record = markersManager->table.remove(tableKey(markerId, instanceKey));
    if (record) markersManager->adjustInFlight(-1);
  }
  if (record) {
    for (const auto& listener : record->listeners) listener->onMarkerDrop(markerId, instanceKey);
    for (const auto& entry : record->delegateEntries) entry.delegate->onMarkerDrop(*record);
    eventLogger->pool().give(record);
  }
  if (auto* instrumentation = instrumentationListener.get()) instrumentation->onDrop(*this, markerId, instanceKey);
}

// Tells the state at the moment of the look; another thread can end the marker before the caller
// acts on the answer.
bool MRK::isMarkerActive(int32_t markerId, int32_t instanceKey) {
  if (markersManager->inFlight.load(std::memory_order_relaxed) == 0) return false;
  internal::BiasedLock::Guard lock(markersManager->tableLock);
  return markersManager->table.find(tableKey(markerId, instanceKey)) != nullptr;
}

void MRK::point(int32_t markerId, std::string_view name, MRKAnnotations&& annotations, int32_t level,
                int captureProviderData, int32_t instanceKey, int64_t timestamp) {
  const uint64_t callStart = timingOn() ? platform::monotonicNanos() : 0;
  uint32_t flags = 0;
  if (markersManager->inFlight.load(std::memory_order_relaxed) != 0) {
    // Taken before the lock, so that waiting for it does not move the point's time.
    const EngineTime time = convert(timestamp, callStart);
    internal::BiasedLock::Guard lock(markersManager->tableLock);
    if (QuickEvent* record = markersManager->table.find(tableKey(markerId, instanceKey))) {
      std::vector<MRKProviderDataPtr> pointData;
      // Provider data is captured for a point only on request and below level 8, the level from
      // which points go to listeners alone. The point keeps its own copy of the list, since finish
      // may overwrite latestProviderData when the marker ends.
      if (captureProviderData != 0 && level < 8 && markersManager->hasProviders()) {
        record->latestProviderData = markersManager->capture(*record);
        pointData = record->latestProviderData;
      }
      if (!record->listeners.empty()) {
        // Built once for all listeners, and not at all when there are none.
        const std::string pointName(name);
        for (const auto& listener : record->listeners) {
          listener->onMarkerPoint(markerId, pointName, annotations, level, instanceKey, time.ns, time.suppliedByCaller);
        }
      }
      // Stored last, as this moves the annotations that the listeners have just read. A level 7
      // point is stored; a level 8 point is not.
      if (level < 8 && !record->delegateEntries.empty()) {
        // Built member by member (braces, which clang also takes for an aggregate): a
        // default-constructed point would be zeroed whole first.
        record->points.push_back(MRKPoint{std::string(name), std::move(annotations), level, time.ns,
                                          std::move(pointData), time.suppliedByCaller});
        for (const auto& entry : record->delegateEntries) entry.delegate->onMarkerPoint(*record);
      }
      if (callStart) flags = healthFlags(record);
    }
  }
  if (auto* instrumentation = instrumentationListener.get()) instrumentation->onPoint(*this, markerId, instanceKey, name);
  if (callStart) measureOverhead(callStart, 3, markerId, flags ? flags : healthFlags(nullptr));
}

void MRK::markerPointWithAnnotations(int32_t markerId, std::string_view name, MRKAnnotations annotations,
                                     int32_t level, int captureProviderData, int32_t instanceKey,
                                     int64_t timestamp) {
  if (pointMatters()) point(markerId, name, std::move(annotations), level, captureProviderData, instanceKey, timestamp);
}

void MRK::markerPoint(int32_t markerId, std::string_view name, int32_t level, int32_t instanceKey, int64_t timestamp) {
  // A point on a marker no delegate sampled in, with nothing watching: one load and back.
  if (pointMatters()) point(markerId, name, {}, level, 0, instanceKey, timestamp);
}

void MRK::markerPointJoinRequest(int32_t markerId, const std::string& joinId, int32_t instanceKey,
                                 int64_t timestamp) {
  // Level 7 is the highest level that is still stored for delegates. Join id "ab" gives the point
  // name "join_request_ab".
  point(markerId, "join_request_" + joinId, {}, 7, 0, instanceKey, timestamp);
}

void MRK::markerPointJoinResponse(int32_t markerId, const std::string& joinId, int32_t instanceKey,
                                  int64_t timestamp) {
  point(markerId, "join_response_" + joinId, {}, 7, 0, instanceKey, timestamp);
}

void MRK::markerPointJoin(int32_t markerId, uint32_t direction, const std::string& joinId, int32_t instanceKey,
                          int64_t timestamp) {
  // 0 and 1 are requests and everything above is a response. The parameter is unsigned, so a
  // caller's -1 arrives as 4294967295 and counts as a response.
  if (direction <= 1) {
    markerPointJoinRequest(markerId, joinId, instanceKey, timestamp);
  } else {
    markerPointJoinResponse(markerId, joinId, instanceKey, timestamp);
  }
}

// A marker with no duration: sampled, filled in and finished in one call. Its record never enters
// the table, so instance key 0 cannot clash with a running marker, and markerEnd or markerAnnotate
// cannot reach it. It is counted as both a start and an end. Delegates get logMarker without the
// start and end callbacks.
void MRK::logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level, int16_t actionId,
                          MRKAnnotations annotations) {
  const uint64_t callStart = timingOn() ? platform::monotonicNanos() : 0;
  countOperation(markerId, kMRKOpStart);
  countOperation(markerId, kMRKOpEnd);
  uint32_t flags = 0;
  if (QuickEvent* record = eventLogger->selectSamplers(markerId, 0, false, {})) {
    const int64_t now = callStart != 0 ? static_cast<int64_t>(callStart) : nowNs();
    // Before the annotations are moved into the record below.
    for (const auto& listener : record->listeners) {
      listener->onInstantEvent(markerId, typeName, level, annotations, now);
    }
    record->typeName = typeName;
    record->level = level;
    record->isInstantEvent = true;
    record->actionId = actionId;
    record->startTimeNs = now;
    record->durationNs = 0;
    record->annotations = std::move(annotations);
    if (level <= 7) {
      if (!record->delegateEntries.empty() && markersManager->hasProviders()) {
        // As at a normal start, the delegates' masks are joined before the capture; finish then
        // captures the latest data for the same mask.
        for (const auto& entry : record->delegateEntries) record->metadataMask |= entry.config.metadataMask;
        if (record->metadataMask != 0) record->startProviderData = markersManager->capture(*record);
      }
      // Read first, because finish hands the record over.
      if (callStart) flags = healthFlags(record);
      finish(record);
    } else {
      // Level 8 and above is for listeners only.
      if (callStart) flags = healthFlags(record);
      eventLogger->pool().give(record);
    }
  }
  if (callStart) measureOverhead(callStart, 5, markerId, flags ? flags : healthFlags(nullptr));
}

void MRK::logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level, MRKAnnotations annotations) {
  logInstantEvent(markerId, typeName, level, 51, std::move(annotations));
}

void MRK::logInstantEventWithBlock(int32_t markerId, const std::string& typeName, int32_t level,
                                   const MRKAnnotationsBlock& block) {
  // The block runs before sampling is decided, so its cost is paid even for a marker that is
  // sampled out. A null block gives no annotations.
  logInstantEvent(markerId, typeName, level, 51, block ? block() : MRKAnnotations{});
}

}  // namespace halvern::perflogger
