// The marker engine: the table of markers in flight, sampling at start, listeners told of every
// step, and finished records handed over the event queue to the delegates.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "perfmarkers/mrk.h"
#include "perfmarkers/mrk_health_queue.h"
#include "perfmarkers/mrk_listener.h"
#include "perfmarkers/mrk_queue.h"
#include "perfmarkers/mrk_record_pool.h"
#include "platform/base/mutex.h"

namespace halvern::perflogger {

namespace internal {

/// Whether marker operations are counted (mrk_operation_counters.cpp): read inline on every
/// marker, so that a process that counts nothing makes no call for it.
extern std::atomic<bool> gOperationCounting;

struct ListenerEntry {
  std::shared_ptr<MRKListener> listener;
  bool listensToAll = false;
  std::vector<int32_t> markerIds;  // few ids: a linear scan beats hashing
};

/// Delegates, listeners, module annotations and the record pool.
class EventLogger {
 public:
  explicit EventLogger(std::shared_ptr<HealthMetricStorage> storage);
  ~EventLogger();

  void addDelegate(std::shared_ptr<MRKDelegate> delegate);
  void addListener(std::shared_ptr<MRKListener> listener, const std::vector<int32_t>& markerIds);
  void setForceSampling(bool force);

  /// The record that follows the marker (its delegate entries and listeners chosen), or null when
  /// nothing wants it. `key` empty: a random draw decides.
  QuickEvent* selectSamplers(int32_t markerId, int32_t instanceKey, bool force, std::string_view key);
  /// The same, inlined where it is called (in this library only).
  [[gnu::always_inline]] inline QuickEvent* selectSamplersHere(int32_t markerId, int32_t instanceKey, bool force,
                                                               std::string_view key);

  void setModuleAnnotations(int moduleId, const std::map<std::string, std::string>& annotations);
  void clearModuleAnnotations(int moduleId);
  /// Appends the module's annotations to the record as strings.
  void appendModuleAnnotations(QuickEvent& record);

  RecordPool& pool() { return pool_; }

 private:
  struct Delegates;
  // The rest of `selectSamplers` from delegate `first` on, whose answer `config` (decided
  // `decision`) was more than "out", then the listeners; inlined into the start, whose frame the
  // loop over the delegates sets up already, so that a sampled-in start makes no call for it.
  [[gnu::always_inline]] inline QuickEvent* selectFrom(const Delegates& delegates, size_t first,
                                                       const MRKSamplingConfig& config, int decision, int32_t markerId,
                                                       int32_t instanceKey, bool force, std::string_view key);
  [[gnu::noinline]] QuickEvent* selectListeners(QuickEvent* record, int32_t markerId, int32_t instanceKey);
  // Inlined into the selection above, so that a marker a delegate samples in takes its record and
  // fills its entry without a call per step.
  [[gnu::always_inline]] inline QuickEvent* newRecord(int32_t markerId, int32_t instanceKey);
  [[gnu::always_inline]] inline void addDelegateEntry(QuickEvent*& record, int32_t markerId, int32_t instanceKey,
                                                      MRKDelegate* delegate, const MRKSamplingConfig& decided,
                                                      size_t delegates);

 public:
  platform::Mutex& processingLock() { return processingLock_; }
  HealthMetricStorage& healthMetricStorage() { return *healthMetricStorage_; }

 private:
  // The lists are read on every start; they change only while the engine is set up. Each change
  // publishes a new immutable snapshot, and readers load the current one without a lock. Old
  // snapshots are kept until the logger goes, so a reader never sees one freed.
  // Records hold plain pointers to them: a marker then costs no reference-count traffic on a
  // line the record processor's thread also writes.
  struct Delegates {
    std::vector<std::shared_ptr<MRKDelegate>> items;
  };
  struct Listeners {
    std::vector<ListenerEntry> items;
  };

  RecordPool pool_;
  std::unordered_map<uint16_t, std::map<std::string, std::string>> moduleAnnotations_ KV_GUARDED_BY(moduleLock_);
  platform::Mutex moduleLock_;
  std::atomic<bool> anyModuleAnnotations_{false};  // set with the first module's map; never cleared
  std::atomic<const Delegates*> delegates_;
  std::atomic<const Listeners*> listeners_;
  platform::Mutex writersLock_;  // serialises publication of new snapshots
  std::vector<std::unique_ptr<const Delegates>> delegateSnapshots_ KV_GUARDED_BY(writersLock_);
  std::vector<std::unique_ptr<const Listeners>> listenerSnapshots_ KV_GUARDED_BY(writersLock_);
  platform::Mutex processingLock_;
  std::shared_ptr<HealthMetricStorage> healthMetricStorage_;
};

/// The markers in flight keyed by (instance key << 32 | marker id): open addressing with linear
/// probing and backward-shift deletion, so a start or an end allocates nothing until the table
/// must grow (at half full; it never shrinks). Not synchronised: the owner holds its lock.
class InFlightTable {
 public:
  InFlightTable();
  [[nodiscard]] QuickEvent* find(int64_t key) const;
  /// Inserts `record`, or puts it in place of the record under `key` and returns that one.
  [[gnu::always_inline]] QuickEvent* insertOrReplace(int64_t key, QuickEvent* record);
  /// Removes and returns the record under `key`, or null.
  [[gnu::always_inline]] QuickEvent* remove(int64_t key);
  [[nodiscard]] size_t size() const { return size_; }
  /// Calls `f(record)` for every record, in slot order.
  template <typename F>
  void forEach(F f) const {
    for (const Slot& slot : slots_)
      if (slot.record) f(slot.record);
  }

 private:
  struct Slot {
    int64_t key = 0;
    QuickEvent* record = nullptr;
  };
  [[nodiscard]] size_t home(int64_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  void grow();
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Inline: a marker's start and end each take one step of the table under the lock.
inline QuickEvent* InFlightTable::find(int64_t key) const {
  for (size_t i = home(key);; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (!slot.record) return nullptr;
    if (slot.key == key) return slot.record;
  }
}

inline QuickEvent* InFlightTable::insertOrReplace(int64_t key, QuickEvent* record) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  for (size_t i = home(key);; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (!slot.record) {
      slot = {key, record};
      ++size_;
      return nullptr;
    }
    if (slot.key == key) return std::exchange(slot.record, record);
  }
}

inline QuickEvent* InFlightTable::remove(int64_t key) {
  size_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    if (!slots_[i].record) return nullptr;
    if (slots_[i].key == key) break;
  }
  QuickEvent* removed = slots_[i].record;
  // Backward shift: move up every later entry of the run that may live in the freed slot, so that
  // lookups never meet a hole before their entry.
  for (size_t j = (i + 1) & mask_; slots_[j].record; j = (j + 1) & mask_) {
    const size_t want = home(slots_[j].key);
    // The entry at j may move to i when its home is not in the cyclic range (i, j].
    const bool homeInRange = i <= j ? (i < want && want <= j) : (i < want || want <= j);
    if (!homeInRange) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --size_;
  return removed;
}

/// The table of markers in flight and the event queue.
class MarkersManager {
 public:
  MarkersManager(std::shared_ptr<EventLogger> eventLogger, std::unique_ptr<MRKExecutor> executor);
  ~MarkersManager();

  /// Set once by the set-up, before markers flow.
  void setMetadataProviders(std::vector<std::shared_ptr<MRKMetadataProvider>> providers);
  [[nodiscard]] bool hasProviders() const { return providers_ != nullptr && !providers_->empty(); }
  /// Captures one data value per provider selected by the record's mask.
  [[nodiscard]] std::vector<MRKProviderDataPtr> capture(const QuickEvent& record) const;

  /// The record processor run on the event queue.
  static void process(QuickEvent& record, MarkersManager& manager);
  /// Gives a record handed to the event queue back to the pool.
  static void dispose(QuickEvent* record, MarkersManager& manager);

  // On a line of their own: the markers' callers write them on every call, and the record
  // processor's thread only reads the members below.
  alignas(64) BiasedLock tableLock;
  InFlightTable table KV_GUARDED_BY(tableLock);
  /// Records in the table; lets calls on an empty table skip the lock.
  std::atomic<int64_t> inFlight{0};
  /// Changes `inFlight` by `n`; the caller holds `tableLock`. Only holders of the lock write the
  /// count, so a plain load and store suffice (a read-modify-write would cost a locked instruction
  /// on every start and end); readers without the lock only ask whether it is zero.
  void adjustInFlight(int64_t n) KV_REQUIRES(tableLock) { inFlight.store(inFlight.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  alignas(64) std::shared_ptr<EventLogger> eventLogger;
  std::unique_ptr<std::vector<std::shared_ptr<MRKMetadataProvider>>> providers_;
  bool asynchronous = true;
  std::unique_ptr<IAsyncDataQueue<QuickEvent, MarkersManager>> queue;
  /// `queue` when it is the serial queue's form (no executor given), else null: finished records
  /// are handed to it by a direct call.
  GCDAsyncDataQueue<QuickEvent, MarkersManager>* serialQueue = nullptr;
};

}  // namespace internal

/// The marker engine.
class MRK final : public MRKBase {
 public:
  /// A new engine, registered with the instances registry. Without an executor finished records
  /// go to the serial queue "halvern.perflogger.queue"; with one, to tasks handed to it.
  static std::shared_ptr<MRK> create(std::unique_ptr<MRKExecutor> executor = nullptr);
  explicit MRK(std::unique_ptr<MRKExecutor> executor = nullptr);
  ~MRK() override;

  void addDelegate(std::shared_ptr<MRKDelegate> delegate);
  /// Ids containing 0 follow every marker; an empty list follows none. A null listener is ignored.
  void addListener(std::shared_ptr<MRKListener> listener, const std::vector<int32_t>& markerIds);
  void setForceSampling(bool force);
  /// Installed by the set-up before markers flow.
  void setInstrumentationListener(std::shared_ptr<MRKInstrumentationListener> listener);
  void setMetadataProviders(std::vector<std::shared_ptr<MRKMetadataProvider>> providers);
  /// Returns when every record finished before the call has been handed to the delegates.
  void synchronize();

  bool markerStart(int32_t markerId, int32_t instanceKey, int64_t timestamp) override;
  bool markerStartWithAutoEnd(int32_t markerId, int autoEnd, int32_t instanceKey, int64_t timestamp) override;
  bool markerStartWithSamplingBasis(int32_t markerId, int autoEnd, const std::string& samplingBasis,
                                    int32_t instanceKey, int64_t timestamp) override;
  void markerAnnotate(int32_t markerId, std::string_view key, MRKAnnotationValue value, int32_t instanceKey) override;
  void endFlaggedMarkers(int16_t actionId) override;
  void markerAnnotateWithBlock(int32_t markerId, int32_t instanceKey, const MRKAnnotationsBlock& block) override;
  void markerTag(int32_t markerId, const std::string& tag, int32_t instanceKey) override;
  void setModuleAnnotations(int moduleId, const std::map<std::string, std::string>& annotations) override;
  void clearModuleAnnotations(int moduleId) override;
  void markerEnd(int32_t markerId, int16_t actionId, int32_t instanceKey, int64_t timestamp) override;
  void markerDrop(int32_t markerId, int32_t instanceKey) override;
  bool isMarkerActive(int32_t markerId, int32_t instanceKey) override;
  void markerPoint(int32_t markerId, std::string_view name, int32_t level, int32_t instanceKey,
                   int64_t timestamp) override;
  void markerPointWithAnnotations(int32_t markerId, std::string_view name, MRKAnnotations annotations, int32_t level,
                                  int captureProviderData, int32_t instanceKey, int64_t timestamp) override;
  void logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level, int16_t actionId,
                       MRKAnnotations annotations) override;
  void logInstantEvent(int32_t markerId, const std::string& typeName, int32_t level,
                       MRKAnnotations annotations) override;
  void logInstantEventWithBlock(int32_t markerId, const std::string& typeName, int32_t level,
                                const MRKAnnotationsBlock& block) override;
  bool markerStartForJoin(int32_t markerId, const std::string& joinId, int autoEnd, int32_t instanceKey,
                          int64_t timestamp) override;
  void markerPointJoinRequest(int32_t markerId, const std::string& joinId, int32_t instanceKey,
                              int64_t timestamp) override;
  void markerPointJoinResponse(int32_t markerId, const std::string& joinId, int32_t instanceKey,
                               int64_t timestamp) override;
  bool markerStartForJoinWithClock(int32_t markerId, const MRKJoinRecord& join, int autoEnd, int32_t instanceKey,
                                   int64_t timestamp) override;
  void markerPointJoin(int32_t markerId, uint32_t direction, const std::string& joinId, int32_t instanceKey,
                       int64_t timestamp) override;
  void markerEndAllInstances(int32_t markerId, int16_t actionId) override;

  /// When true, tags are recorded as bool-true annotations keyed by the tag.
  bool tagsAsAnnotations = false;
  /// 1-in-N rates of timing the engine's own calls (0 = off), for markers no delegate sampled
  /// and for sampled ones. Set before markers flow.
  int32_t unsampledOverheadRate = 0;
  int32_t sampledOverheadRate = 0;
  std::shared_ptr<internal::HealthMetricStorage> healthMetricStorage;
  std::shared_ptr<internal::EventLogger> eventLogger;
  std::unique_ptr<internal::MarkersManager> markersManager;
  std::shared_ptr<MRKInstrumentationListener> instrumentationListener;

 private:
  // Inlined into each entry point, so that a start without a sampling basis runs a loop made for it.
  [[gnu::always_inline]] inline bool start(int32_t markerId, int autoEnd, int32_t instanceKey, int64_t timestamp,
                                           std::string_view key);
  // The rest of a start once sampling chose `record` (or null, when the call is timed or watched).
  [[gnu::always_inline]] inline bool startSelected(internal::QuickEvent* record, int32_t markerId, int autoEnd,
                                                   int32_t instanceKey, int64_t timestamp, uint64_t callStart);
  [[gnu::noinline]] void end(int32_t markerId, int16_t actionId, int32_t instanceKey, int64_t timestamp);
  void annotateBatch(int32_t markerId, int32_t instanceKey, MRKAnnotations annotations);
  void point(int32_t markerId, std::string_view name, MRKAnnotations&& annotations, int32_t level,
             int captureProviderData, int32_t instanceKey, int64_t timestamp);
  // Whether a point has anything to do: a marker in flight, an instrumentation listener or timing.
  [[nodiscard]] bool pointMatters() const {
    return markersManager->inFlight.load(std::memory_order_relaxed) != 0 || instrumentationListener || timingOn();
  }
  void endRecords(std::vector<internal::QuickEvent*>& records, int16_t actionId, int64_t nowNs);
  [[gnu::always_inline]] inline void finish(internal::QuickEvent* record);
  void measureOverhead(uint64_t startNs, int32_t metric, int32_t markerId, uint32_t flags);
  [[nodiscard]] bool timingOn() const { return unsampledOverheadRate != 0 || sampledOverheadRate != 0; }
};

/// The process-wide engine, created on first use (concurrent first calls wait) and never
/// destroyed; its creation runs the set-up function of socket 0x5F882B8E on it, on the creating
/// thread, before anyone else gets it.
[[nodiscard]] std::shared_ptr<MRK> mrkSharedLoggerOnce();

/// The engines of this process (weak pointers; expired ones are pruned as engines are added).
[[nodiscard]] std::vector<std::shared_ptr<MRK>> mrkEngineInstances();

// Marker operation counters: three process-wide tables (100, 200 and 400 markers) of six words per
// marker (the id, then operations 0 start, 1 sampled-in start of a counting delegate, 2 end, 3 drop
// and 4, unused). Off until switched on.
enum MRKOperation : int { kMRKOpStart = 0, kMRKOpSampledStart = 1, kMRKOpEnd = 2, kMRKOpDrop = 3 };
void mrkSetOperationCounting(bool on);
/// At most 100 chooses the 100-marker table, above 200 the 400-marker table, else 200 (default).
void mrkSetOperationCounterSize(int size);
/// Adds `n` to the operation's count for a positive marker id.
void mrkCountOperation(int32_t markerId, int operation, uint32_t n = 1);
struct MRKOperationCounters {
  size_t markers = 0;  // 100, 200 or 400
  std::vector<uint64_t> cells;  // markers * 6 words: id, then (count << 32 | id) per operation
  uint64_t overflow = 0;
};
/// A copy of the table in use.
[[nodiscard]] MRKOperationCounters mrkOperationCounters();
[[nodiscard]] bool mrkOperationCountingOn();
[[nodiscard]] int mrkOperationCounterSize();
/// One drained slot: its marker id and the counts of operations 0 to 4.
struct MRKDrainedCounters {
  int32_t markerId = 0;
  std::array<int32_t, 5> counts{};
};
struct MRKCounterDrain {
  size_t markers = 0;  // the table drained: 100, 200 or 400
  std::vector<MRKDrainedCounters> slots;  // every slot taken from its marker, in slot order
  uint64_t overflow = 0;  // the overflow count, reset to 0
};
/// Empties the table in use without a lock, with the compare-and-swap discipline the counting
/// uses: each claimed slot is freed (skipped when its marker id changed meanwhile, so it keeps its
/// new owner), each counter word that belongs to that marker is zeroed and its count taken (one of
/// another marker reads as 0), and the overflow count is exchanged with 0. Nothing when counting
/// is off.
[[nodiscard]] MRKCounterDrain mrkDrainOperationCounters();

}  // namespace halvern::perflogger
