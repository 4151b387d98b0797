// Crash-resilient marker storage: the interface every storage implements, the report a storage
// gives of the run that wrote its files, and the proxy the marker listener writes through.
//
// A storage mirrors markers in flight into memory-mapped files, so that the next process can tell
// which markers were running when this one died. One storage object writes the current run's
// files; another, built on the files an earlier process left, reads them back (`readReport`,
// `markerIds`). Storages never report errors: a file they cannot use means less storage.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "perfmarkers/mrk_annotation.h"
#include "platform/base/mutex.h"

namespace halvern::perflogger {

/// One marker instance read back from an earlier run, with the annotations that were kept for it.
struct MRKResilientMarkerRecord {
  int32_t markerId = 0;
  uint32_t instanceKey = 0;
  std::vector<MRKAnnotation> annotations;
};

/// Per critical marker: what its slots held when the earlier run ended.
struct MRKResilientMarkerStatistics {
  int32_t markerId = 0;
  uint16_t slotsInUse = 0;
  uint16_t activeInstances = 0;
  uint16_t peakInstances = 0;
  uint16_t reserved = 0;
};

/// What a storage read back of an earlier run. An empty report is all zero with empty vectors.
struct MRKResilientStorageReport {
  uint16_t recordsRead = 0;
  uint16_t reserved1 = 0;
  uint16_t recordsRecovered = 0;
  uint16_t distinctMarkerIds = 0;
  float lossRatio = 0;  ///< recordsLost / expectedRecords, else 0
  uint16_t recordsLost = 0;
  uint16_t reserved2 = 0;
  uint16_t formatVersion = 0;  ///< 2 in every report that was read from files
  uint16_t expectedRecords = 0;
  uint8_t counterMissing = 0;
  std::vector<MRKResilientMarkerRecord> recoveredMarkers;
  std::vector<MRKResilientMarkerStatistics> markerStatistics;
};

class MRKResilientMarkerStorage {
 public:
  virtual ~MRKResilientMarkerStorage() = default;
  virtual void onMarkerStart(int32_t markerId, uint32_t instanceKey) = 0;
  virtual void onMarkerEnd(int32_t markerId, uint32_t instanceKey) = 0;
  virtual void onMarkerDrop(int32_t markerId, uint32_t instanceKey) = 0;
  virtual void onMarkerAnnotate(int32_t markerId, uint32_t instanceKey, std::vector<MRKAnnotation> annotations) = 0;
  /// Kept so that every storage offers the same operations; no storage acts on it (0).
  virtual int64_t onMarkerReserved(int32_t markerId, uint32_t instanceKey, int64_t first, int64_t second) = 0;
  [[nodiscard]] virtual MRKResilientStorageReport readReport() = 0;
  [[nodiscard]] virtual std::unordered_set<int32_t> markerIds() = 0;
};

/// Forwards to `target` when it is set. The mutating calls hold `lock`; the readers do not. Without
/// a target every call does nothing (0, an empty report, an empty set).
class MRKResilientMarkerStorageProxy final : public MRKResilientMarkerStorage {
 public:
  explicit MRKResilientMarkerStorageProxy(std::shared_ptr<MRKResilientMarkerStorage> target = nullptr);

  void onMarkerStart(int32_t markerId, uint32_t instanceKey) override;
  void onMarkerEnd(int32_t markerId, uint32_t instanceKey) override;
  void onMarkerDrop(int32_t markerId, uint32_t instanceKey) override;
  void onMarkerAnnotate(int32_t markerId, uint32_t instanceKey, std::vector<MRKAnnotation> annotations) override;
  int64_t onMarkerReserved(int32_t markerId, uint32_t instanceKey, int64_t first, int64_t second) override;
  [[nodiscard]] MRKResilientStorageReport readReport() override;
  [[nodiscard]] std::unordered_set<int32_t> markerIds() override;

  [[nodiscard]] bool hasTarget() const { return target_ != nullptr; }

 private:
  std::shared_ptr<MRKResilientMarkerStorage> target_;
  platform::Mutex lock_;
};

}  // namespace halvern::perflogger
