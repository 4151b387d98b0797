// The marker record the engine keeps for a marker in flight and hands to its delegates once the
// marker has finished, with its points, health records and metadata-provider data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
  /// In the engine's records this does not own the delegate (the engine keeps every delegate it
  /// was given until it goes), so handing a record on costs no reference counting.
  std::shared_ptr<MRKDelegate> delegate;
  MRKSamplingConfig config;
};

struct MRKMetadataEntry {
  std::string providerName;
  MRKAnnotations annotations;
};

namespace internal {

/// One marker: in flight in the engine's table, then finished and handed to the delegates.
struct QuickEvent {
  int32_t markerId = 0;
  int32_t instanceKey = 0;
  int64_t startTimeNs = 0;
  int64_t durationNs = 0;
  int16_t actionId = 0;
  bool isInstantEvent = false;
  std::string typeName;
  int32_t level = 9;
  std::unordered_set<std::string> traceTags;
  MRKAnnotations annotations;
  std::vector<MRKPoint> points;
  bool restarted = false;
  int16_t markerType = 1;  // 2: a user flow ("is_user_flow" annotated true)
  std::vector<MRKMetadataEntry> metadata;
  std::vector<MRKHealthRecord> healthRecords;
  int64_t droppedHealthRecords = 0;
  bool autoEnd = false;
  bool timeSuppliedByCaller = false;
  std::vector<MRKProviderDataPtr> startProviderData;
  std::vector<MRKProviderDataPtr> latestProviderData;
  uint64_t metadataMask = 0;
  std::vector<std::shared_ptr<MRKListener>> listeners;  // not owning, as the delegate entries
  std::vector<MRKDelegateEntry> delegateEntries;

  /// Link of the event queue's hand-over list; not part of the marker.
  QuickEvent* next = nullptr;

  /// Every member back to its default; containers keep their capacity.
  void reset();
};

}  // namespace internal
}  // namespace halvern::perflogger
