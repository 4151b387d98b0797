// The record file of the crash-resilient marker storage ("_cuckoohashfile.bin"): one fixed-size
// record per marker instance in flight, in a two-table cuckoo hash kept in a shared file mapping,
// so that every write is in the file at once and survives a kill of the process.
//
// File (little-endian, N slots per table, 4 + 48 x N bytes; 6,148 with N = 128): 'D', 'L',
// uint16 version 1, then table 0 and table 1 of N slots each. Slot (24 bytes): int64 key (0: empty)
// and the 16-byte `ResilientMarkerRecord`. Key = markerId sign-extended | instanceKey << 32. Slot
// index: fmix64(key) mod N in table 0, (fmix64(key) / N) mod N in table 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/reliability/mmapped_file_posix.h"

namespace halvern::perflogger::resilience {

/// One marker instance in flight, as the record file holds it (16 bytes).
struct ResilientMarkerRecord {
  int32_t markerId = 0;
  uint32_t instanceKey = 0;
  int32_t sequence = 0;        ///< start sequence number of the instance
  uint8_t reserved = 0;
  int8_t attachmentCount = 0;  ///< annotations already copied to the ring-buffer file
  uint8_t padding[2] = {0, 0};
};
static_assert(sizeof(ResilientMarkerRecord) == 16);

/// The record table's operations, so that the storage above can run on a double.
class ResilientMarkerRecordStorage {
 public:
  virtual ~ResilientMarkerRecordStorage() = default;
  virtual void put(const ResilientMarkerRecord& record) = 0;
  /// Reads only `markerId` and `instanceKey`.
  virtual void remove(const ResilientMarkerRecord& record) = 0;
  [[nodiscard]] virtual uint64_t size() const = 0;
  [[nodiscard]] virtual std::optional<ResilientMarkerRecord> get(int32_t markerId, uint32_t instanceKey) const = 0;
  [[nodiscard]] virtual std::vector<ResilientMarkerRecord> readAll() const = 0;
};

inline constexpr uint64_t kResilientRecordSlotsPerTable = 128;

/// The record file's size for `slotsPerTable` slots per table.
[[nodiscard]] constexpr uint64_t resilientRecordFileSize(uint64_t slotsPerTable) { return 4 + 48 * slotsPerTable; }

class RecordStorageCuckooHashMap final : public ResilientMarkerRecordStorage {
 public:
  /// Creates (or truncates) the current run's file at `path` and writes an empty table. Null on
  /// failure, with "null file", "file too small" or "alloc fail" in `*error` where one applies.
  static std::unique_ptr<RecordStorageCuckooHashMap> create(const std::string& path, uint64_t slotsPerTable,
                                                            std::string* error);
  /// Opens an earlier run's file as it is. Null for a file that cannot be opened, is shorter than
  /// the table ("file too small"), has another magic ("magic num") or version ("bad version").
  static std::unique_ptr<RecordStorageCuckooHashMap> open(const std::string& path, uint64_t slotsPerTable,
                                                          std::string* error);

  RecordStorageCuckooHashMap(std::unique_ptr<reliability::MmappedFilePosix> file, uint64_t slotsPerTable,
                             ResilientMarkerRecord emptyRecord);

  /// Cuckoo insertion with at most 5 placements: a key already in either table is overwritten in
  /// place; otherwise the pair in hand displaces the occupant of its slot, alternating tables.
  /// When the placements run out the pair in hand is lost. The key counts in `size` either way.
  void put(const ResilientMarkerRecord& record) override;
  /// Clears the key of the first slot holding it (the value bytes stay) and forgets the key.
  void remove(const ResilientMarkerRecord& record) override;
  /// Keys this object stored and did not remove; 0 for a storage opened on an earlier file.
  [[nodiscard]] uint64_t size() const override { return keys_.size(); }
  /// The value under the key; nothing when absent or when its first 14 bytes are all zero.
  [[nodiscard]] std::optional<ResilientMarkerRecord> get(int32_t markerId, uint32_t instanceKey) const override;
  /// The value of every slot with a non-zero key, table 0 then table 1.
  [[nodiscard]] std::vector<ResilientMarkerRecord> readAll() const override;

  [[nodiscard]] static int64_t keyOf(int32_t markerId, uint32_t instanceKey);
  /// The slot index of `key` in `table` (0 or 1) among `slotsPerTable`.
  [[nodiscard]] static uint64_t slotIndex(int64_t key, int table, uint64_t slotsPerTable);

 private:
  /// The key's slot in table 0 and in table 1.
  using Slots = std::array<unsigned char*, 2>;
  [[nodiscard]] Slots slots(int64_t key) const;

  std::unique_ptr<reliability::MmappedFilePosix> file_;
  unsigned char* base_ = nullptr;
  ResilientMarkerRecord emptyRecord_;
  uint64_t slotsPerTable_ = 0;
  int slotShift_ = -1;  ///< log2 of slotsPerTable_ when it is a power of two
  std::unordered_set<int64_t> keys_;
};

}  // namespace halvern::perflogger::resilience
