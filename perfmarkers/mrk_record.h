// The marker record the engine keeps for a marker in flight and hands to its delegates once the
// marker has finished, with its points, health records and metadata-provider data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "perfmarkers/mrk_annotation.h"
#include "perfmarkers/mrk_sampling.h"

namespace halvern::perflogger {

class MRKDelegate;
class MRKListener;

/// Data a metadata provider captures at a start, point, end or instant event.
class MRKProviderData {
 public:
  virtual ~MRKProviderData() = default;
};
using MRKProviderDataPtr = std::shared_ptr<const MRKProviderData>;

/// Adds per-marker metadata (e.g. resource figures) for markers whose metadata mask has its bit.
class MRKMetadataProvider {
 public:
  virtual ~MRKMetadataProvider() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  /// Its bit number in the mask, 1 to 64.
  [[nodiscard]] virtual int bit() const = 0;
  [[nodiscard]] virtual MRKProviderDataPtr capture(int32_t markerId, int32_t instanceKey) = 0;
  [[nodiscard]] virtual MRKAnnotations build(const MRKProviderDataPtr& start, const MRKProviderDataPtr& latest) = 0;
};

struct MRKPoint {
  std::string name;
  MRKAnnotations annotations;
  int32_t level = 0;
  int64_t timeNs = 0;  // monotonic nanoseconds
  std::vector<MRKProviderDataPtr> providerData;  // the latest provider data when captured
  bool timeSuppliedByCaller = false;
};

/// The engine's timing of one of its own calls.
struct MRKHealthRecord {
  /// Marker id sign-extended, OR (flags << 32). Flags: bit 0 delegate entries, bit 1 listeners,
  /// bit 2 a non-zero metadata mask, bit 3 the main thread.
  int64_t key = 0;
  int32_t metric = 0;  // 1 start, 2 end, 3 point, 4 annotate, 5 instant event
  int64_t valueNs = 0;
};

struct MRKDelegateEntry {
  /// Not owned: the engine keeps every delegate it was given until it goes. A plain pointer costs
  /// no reference counting when a record is handed on, and clearing the list reads none of it.
  MRKDelegate* delegate = nullptr;
  MRKSamplingConfig config;
};

struct MRKMetadataEntry {
  std::string providerName;
  MRKAnnotations annotations;
};

namespace internal {

/// The members a record holds by value, in one trivially copyable block: a record is reset, copied
/// into a slot of the event queue and packed for its overflow list by a few wide moves rather than
/// member by member.
struct QuickEventValues {
  int32_t markerId = 0;
  int32_t instanceKey = 0;
  int64_t startTimeNs = 0;
  int64_t durationNs = 0;
  int16_t actionId = 0;
  bool isInstantEvent = false;
  bool restarted = false;
  bool autoEnd = false;
  bool timeSuppliedByCaller = false;
  int16_t markerType = 1;  // 2: a user flow ("is_user_flow" annotated true)
  int32_t level = 9;
  uint64_t metadataMask = 0;
  int64_t droppedHealthRecords = 0;
};
static_assert(std::is_trivially_copyable_v<QuickEventValues>);

/// A light record by value (see `QuickEvent::packInto`): what the event queue keeps of a record it
/// cannot take at once, so the record goes back to its caller.
struct PackedQuickEvent : QuickEventValues {
  static constexpr size_t kEntries = 2;
  uint8_t delegateCount;
  uint8_t listenerCount;
  std::array<MRKDelegateEntry, kEntries> delegateEntries;
  std::array<MRKListener*, kEntries> listeners;
};

/// One marker: in flight in the engine's table, then finished and handed to the delegates.
///
/// The members every marker writes come first, on the record's first two cache lines: a record
/// goes from the caller's thread to the record processor's and back through the pool, and the
/// fewer lines each hop moves the cheaper a marker is.
struct QuickEvent : QuickEventValues {
  std::vector<MRKDelegateEntry> delegateEntries;
  std::vector<MRKListener*> listeners;  // not owned, as the delegate entries

  std::string typeName;
  std::unordered_set<std::string> traceTags;
  MRKAnnotations annotations;
  std::vector<MRKPoint> points;
  std::vector<MRKMetadataEntry> metadata;
  std::vector<MRKHealthRecord> healthRecords;
  std::vector<MRKProviderDataPtr> startProviderData;
  std::vector<MRKProviderDataPtr> latestProviderData;

  /// Every member back to its default; containers keep their capacity.
  void reset();
  /// The same for a record `release` emptied already (one from the pool).
  [[gnu::always_inline]] void resetReleased();
  /// Destroys what the record holds (annotations, points, tags, provider data, ...) and keeps the
  /// rest for `reset`, which completes it. Writes only to containers that hold something, so the
  /// record processor's thread, which calls it, leaves the lines of the members every marker
  /// writes unwritten for the caller's thread that takes the record next.
  [[gnu::always_inline]] void release();
  /// Drops what the record holds beyond its delegate entries and listeners, memory included: the
  /// event queue trims each record it processed, and gives it back so.
  void trim();

  using Packed = PackedQuickEvent;
  /// Packs the record when it holds nothing on the heap but its delegate entries and listeners
  /// (which point to what the engine keeps), at most `Packed::kEntries` of each; false for any
  /// other (and `packed` is then unspecified).
  [[nodiscard]] bool packInto(Packed& packed) const;
  /// Becomes the packed record; what it held beyond the packed members must have been released.
  void unpack(const Packed& packed);

  QuickEventValues& values() { return *this; }
  [[nodiscard]] const QuickEventValues& values() const { return *this; }
};

// Inline: a record is reset as it is taken and released as it is given back on every marker.
inline void QuickEvent::resetReleased() {
  values() = QuickEventValues{};
  delegateEntries.clear();  // neither list owns what it points to
  listeners.clear();
}

inline void QuickEvent::release() {
  if (!typeName.empty()) typeName.clear();
  if (!traceTags.empty()) traceTags.clear();
  if (!annotations.empty()) annotations.clear();
  if (!points.empty()) points.clear();
  if (!metadata.empty()) metadata.clear();
  if (!healthRecords.empty()) healthRecords.clear();
  if (!startProviderData.empty()) startProviderData.clear();
  if (!latestProviderData.empty()) latestProviderData.clear();
}

namespace detail {

// True when the record holds nothing on the heap but its delegate entries and listeners, which
// point to what the engine keeps.
inline bool onlyLists(const QuickEvent& r) {
  return r.typeName.empty() && r.traceTags.empty() && r.annotations.empty() && r.points.empty() &&
         r.metadata.empty() && r.healthRecords.empty() && r.startProviderData.empty() &&
         r.latestProviderData.empty();
}

// The members a record holds by value; a record and its packed form share them.
inline void copyValues(const QuickEventValues& from, QuickEventValues& to) { to = from; }

}  // namespace detail

/// True when the record holds nothing on the heap but its delegate entries and listeners: the event
/// queue leaves such a record in its slot, to be trimmed and given back at the slot's next use, and
/// hands any other over itself, so that it keeps its buffers for its next marker.
inline bool isLight(const QuickEvent& record) { return detail::onlyLists(record); }

}  // namespace internal
}  // namespace halvern::perflogger
