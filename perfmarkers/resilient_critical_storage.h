// The critical marker file ("_critical.bin") and the storage that routes allow-listed ("critical")
// markers to it and every other marker to the non-critical storage.
//
// The file holds, for each marker of a compiled schema, a fixed number of slots, each keeping one
// instance in flight with fixed-size annotation fields. Layout (little-endian, E schema entries):
// uint64 schema hash (a CRC-32, upper half zero); per entry int16 activeInstances, int16
// peakInstances; then per entry its slots. Slot of F fields: ceil((F + 1) / 8) presence bytes (bit 0
// = in use, bit i + 1 = field i set; most significant bit first), uint32 instance key, then each
// field: text maxLength + 1 bytes (zero-terminated), integer 8 bytes (int64). A file written under
// another schema has another hash or size and is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "perfmarkers/resilient_storage.h"
#include "platform/base/mutex.h"
#include "support/reliability/mmapped_file_posix.h"

namespace halvern::perflogger::resilience {

struct AnnotationFieldSpec {
  static constexpr uint8_t kText = 1;
  static constexpr uint8_t kInteger = 2;
  std::string key;
  int32_t maxLength = 0;
  uint8_t fieldType = kText;
};

struct CrashResilientMarkerSpec {
  int32_t slotCount = 0;
  int32_t markerId = 0;
  std::vector<AnnotationFieldSpec> fields;
};

/// The compiled crash-resilience allow-list, built afresh on each call: marker 0x089835C4 with 4
/// slots and its seven call fields.
[[nodiscard]] std::vector<CrashResilientMarkerSpec> crashResilientAllowList();

/// zlib's crc32_combine(x, y, 1), the step every schema hash is built from.
[[nodiscard]] uint32_t criticalSchemaCombine(uint32_t x, uint32_t y);
[[nodiscard]] uint32_t criticalEntryHash(const CrashResilientMarkerSpec& entry);
[[nodiscard]] uint32_t criticalSchemaHash(const std::vector<CrashResilientMarkerSpec>& schema);
/// Bytes of one slot of `entry`, and of the whole file; 0 for a schema no file can hold (a
/// negative count or length, or a size past 2^31).
[[nodiscard]] uint64_t criticalSlotSize(const CrashResilientMarkerSpec& entry);
[[nodiscard]] uint64_t criticalFileSize(const std::vector<CrashResilientMarkerSpec>& schema);

class ResilientCriticalStorage {
 public:
  /// Creates the run directory (0700) and the current run's file with exactly the schema's size,
  /// writes the hash and zeroes the rest. Null with "null file" or "file too small" in `*error`.
  static std::unique_ptr<ResilientCriticalStorage> create(const std::vector<CrashResilientMarkerSpec>& schema,
                                                          const std::string& directory, const std::string& path,
                                                          std::string* error);
  /// Opens an earlier run's file: null with "null file", "file too small" (any length but the
  /// schema's), "alloc fail" or "invalid schema" (another hash).
  static std::unique_ptr<ResilientCriticalStorage> open(const std::vector<CrashResilientMarkerSpec>& schema,
                                                        const std::string& path, std::string* error);

  [[nodiscard]] bool lists(int32_t markerId) const { return slots_.count(markerId) != 0; }
  /// Claims a free slot for the instance (none when every slot is in use) and counts it.
  void start(int32_t markerId, uint32_t instanceKey);
  /// Forgets an instance in flight and zeroes its slots.
  void end(int32_t markerId, uint32_t instanceKey);
  /// Writes the annotations that match a field of the instance's slot by key and kind: a string
  /// into a text field (cut to maxLength bytes at a UTF-8 character boundary), null or an integer
  /// into an integer field.
  void annotate(int32_t markerId, uint32_t instanceKey, const std::vector<MRKAnnotation>& annotations);
  /// One record per slot in use (its set fields, then "schema_ver") and one statistics element
  /// per marker; the header fields stay zero.
  [[nodiscard]] MRKResilientStorageReport readReport();

 private:
  struct FieldView {
    const AnnotationFieldSpec* spec;
    unsigned char* bytes;
  };
  struct SlotView {
    unsigned char* bytes;  ///< presence bits, then the instance key
    size_t keyOffset;
    std::vector<FieldView> fields;
  };
  struct Marker {
    CrashResilientMarkerSpec spec;
    uint32_t entryHash = 0;
    unsigned char* counters = nullptr;  ///< int16 activeInstances, int16 peakInstances
    std::map<int64_t, int32_t> inFlight;
    std::vector<SlotView> slots;
    std::shared_ptr<platform::Mutex> lock;
  };

  ResilientCriticalStorage(std::vector<CrashResilientMarkerSpec> schema,
                           std::unique_ptr<reliability::MmappedFilePosix> file);
  static bool inUse(const SlotView& slot) { return (slot.bytes[0] & 0x80) != 0; }
  static uint32_t instanceKeyOf(const SlotView& slot);
  void clearSlot(SlotView& slot);

  std::vector<CrashResilientMarkerSpec> schema_;
  std::unique_ptr<reliability::MmappedFilePosix> file_;
  unsigned char* base_ = nullptr;
  std::map<int32_t, Marker> slots_;
};

/// Critical markers go to the critical file, every other marker to the non-critical storage.
/// Annotations of a critical marker go to both.
class ResilientCriticalAndNonCriticalStorage final : public MRKResilientMarkerStorage {
 public:
  ResilientCriticalAndNonCriticalStorage(std::shared_ptr<MRKResilientMarkerStorage> nonCritical,
                                         std::shared_ptr<ResilientCriticalStorage> critical);

  void onMarkerStart(int32_t markerId, uint32_t instanceKey) override;
  void onMarkerEnd(int32_t markerId, uint32_t instanceKey) override;
  void onMarkerDrop(int32_t markerId, uint32_t instanceKey) override;
  void onMarkerAnnotate(int32_t markerId, uint32_t instanceKey, std::vector<MRKAnnotation> annotations) override;
  int64_t onMarkerReserved(int32_t markerId, uint32_t instanceKey, int64_t first, int64_t second) override;
  /// The critical file's records followed by the non-critical storage's, the critical file's
  /// statistics, and the header of the non-critical storage's report (all zero without one).
  [[nodiscard]] MRKResilientStorageReport readReport() override;
  [[nodiscard]] std::unordered_set<int32_t> markerIds() override;

 private:
  [[nodiscard]] bool isCritical(int32_t markerId) const { return critical_ && critical_->lists(markerId); }

  std::shared_ptr<MRKResilientMarkerStorage> nonCritical_;
  std::shared_ptr<ResilientCriticalStorage> critical_;
};

}  // namespace halvern::perflogger::resilience
