// The cuckoo-hash record file over one shared file mapping.
#include "perfmarkers/resilient_record_storage.h"

#include <bit>
#include <cstring>
#include <new>

namespace halvern::perflogger::resilience {
namespace {

// Keeps fixed-size marker records in a two-table cuckoo hash laid directly over a mapped file. The
// two factories check the slot count and the file, then hand the mapping to the constructor.
// Storing, removing and looking up a record each build a key from the marker and instance, then
// turn it into one candidate slot per table. Reading everything back walks the slots in the
// mapping instead, so it also works on a file from an earlier run. The in-memory key set serves
// only the size count and is not rebuilt from the file.
constexpr size_t kHeaderBytes = 4;
constexpr size_t kSlotBytes = 24;
constexpr size_t kValueBytes = 16;
constexpr size_t kComparedValueBytes = 14;  // markerId, instanceKey, sequence, reserved, attachmentCount
constexpr int kMaxPlacements = 5;
constexpr uint16_t kVersion = 1;

// Mixes all key bits before an index is taken. The low 32 key bits are the marker id alone, so
// with 128 slots an unmixed key would send every instance of one marker to the same slot of table
// 0.
uint64_t fmix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Copies the key out because slots start 4 bytes into the mapping and are 24 bytes long, which
// leaves their int64 keys off 8-byte alignment.
int64_t slotKey(const unsigned char* slot) {
  int64_t key;
  std::memcpy(&key, slot, sizeof key);
  return key;
}

void setRecordError(std::string* error, const char* text) {
  if (error) *error = text;
}

// A table needs at least one slot per table, and its size must fit the address space.
bool validSlotCount(uint64_t slotsPerTable) {
  // Dividing the limit, rather than multiplying the count, keeps the check itself from
  // overflowing.
  return slotsPerTable > 0 && slotsPerTable <= (SIZE_MAX - kHeaderBytes) / (2 * kSlotBytes);
}

}  // namespace

// The base pointer is read through the member, not the moved-from parameter, so the file must stay
// declared before it in the class.
RecordStorageCuckooHashMap::RecordStorageCuckooHashMap(std::unique_ptr<reliability::MmappedFilePosix> file,
                                                       uint64_t slotsPerTable, ResilientMarkerRecord emptyRecord)
    : file_(std::move(file)),
      base_(static_cast<unsigned char*>(file_->data)),
      emptyRecord_(emptyRecord),
      slotsPerTable_(slotsPerTable) {
  // 128 slots give a shift of 7; any other kind of count leaves -1, which makes slots() divide.
  if (std::has_single_bit(slotsPerTable_)) slotShift_ = std::countr_zero(slotsPerTable_);
}

std::unique_ptr<RecordStorageCuckooHashMap> RecordStorageCuckooHashMap::create(const std::string& path,
                                                                               uint64_t slotsPerTable,
                                                                               std::string* error) {
  if (!validSlotCount(slotsPerTable)) return setRecordError(error, "file too small"), nullptr;
  const size_t size = resilientRecordFileSize(slotsPerTable);
  auto file = reliability::MmappedFilePosix::create(path, size, {error, nullptr}, /*unmapOnDestroy=*/true,
                                                    /*lock=*/true);
  if (!file) return nullptr;
  if (file->size < size) return setRecordError(error, "file too small"), nullptr;
  std::unique_ptr<RecordStorageCuckooHashMap> storage(
      new (std::nothrow) RecordStorageCuckooHashMap(std::move(file), slotsPerTable, ResilientMarkerRecord{}));
  if (!storage) return setRecordError(error, "alloc fail"), nullptr;
  unsigned char* base = storage->base_;
  base[0] = 'D';
  base[1] = 'L';
  std::memcpy(base + 2, &kVersion, sizeof kVersion);
  // A zero key marks a free slot, so zeroing everything after the header yields an empty table.
  std::memset(base + kHeaderBytes, 0, storage->file_->size - kHeaderBytes);
  return storage;
}

std::unique_ptr<RecordStorageCuckooHashMap> RecordStorageCuckooHashMap::open(const std::string& path,
                                                                             uint64_t slotsPerTable,
                                                                             std::string* error) {
  if (!validSlotCount(slotsPerTable)) return setRecordError(error, "file too small"), nullptr;
  auto file = reliability::MmappedFilePosix::openExisting(path, {error, nullptr}, /*unmapOnDestroy=*/true,
                                                          /*lock=*/false);
  if (!file) return nullptr;
  // Must precede the header reads below, which need those bytes mapped. The file does not record
  // its slot count, so the caller has to pass the one it was created with.
  if (file->size < resilientRecordFileSize(slotsPerTable)) return setRecordError(error, "file too small"), nullptr;
  const auto* bytes = static_cast<const unsigned char*>(file->data);
  if (bytes[0] != 'D' || bytes[1] != 'L') return setRecordError(error, "magic num"), nullptr;
  uint16_t version;
  std::memcpy(&version, bytes + 2, sizeof version);
  if (version != kVersion) return setRecordError(error, "bad version"), nullptr;
  std::unique_ptr<RecordStorageCuckooHashMap> storage(
      new (std::nothrow) RecordStorageCuckooHashMap(std::move(file), slotsPerTable, ResilientMarkerRecord{}));
  if (!storage) return setRecordError(error, "alloc fail"), nullptr;
  return storage;
}

// Marker 5 with instance 2 gives 0x0000000200000005.
int64_t RecordStorageCuckooHashMap::keyOf(int32_t markerId, uint32_t instanceKey) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(markerId)) |
                              (static_cast<uint64_t>(instanceKey) << 32));
}

// Must agree with slots(). For a hash of 1000 and 128 slots, table 0 gets 1000 % 128 = 104 and
// table 1 gets 1000 / 128 = 7.
uint64_t RecordStorageCuckooHashMap::slotIndex(int64_t key, int table, uint64_t slotsPerTable) {
  const uint64_t h = fmix64(static_cast<uint64_t>(key));
  return table == 0 ? h % slotsPerTable : (h / slotsPerTable) % slotsPerTable;
}

RecordStorageCuckooHashMap::Slots RecordStorageCuckooHashMap::slots(int64_t key) const {
  const uint64_t h = fmix64(static_cast<uint64_t>(key));
  uint64_t first, second;
  if (slotShift_ >= 0) {  // a power of two: the same indexes without a division
    first = h & (slotsPerTable_ - 1);
    second = (h >> slotShift_) & (slotsPerTable_ - 1);
  } else {
    first = h % slotsPerTable_;
    second = (h / slotsPerTable_) % slotsPerTable_;
  }
  unsigned char* tables = base_ + kHeaderBytes;
  // Table 1 follows table 0 directly: with 128 slots, its index 7 is slot 135, at byte 4 + 135 *
  // 24 = 3244.
  return {{tables + first * kSlotBytes, tables + (slotsPerTable_ + second) * kSlotBytes}};
}

void RecordStorageCuckooHashMap::put(const ResilientMarkerRecord& record) {
  int64_t key = keyOf(record.markerId, record.instanceKey);
  keys_.insert(key);
  unsigned char inHand[kSlotBytes];
  std::memcpy(inHand, &key, sizeof key);
  std::memcpy(inHand + 8, &record, kValueBytes);
  int table = 0;
  for (int placements = 0; placements < kMaxPlacements; ++placements) {
    // Read again on each round, since after a displacement the pair in hand is the evicted one.
    key = slotKey(inHand);
    const Slots candidates = slots(key);
    // Both tables are searched before anything is displaced; otherwise a key already in table 1
    // would get a second copy in table 0.
    for (unsigned char* existing : candidates) {
      if (slotKey(existing) == key) {
        std::memcpy(existing, inHand, kSlotBytes);
        return;
      }
    }
    unsigned char* target = candidates[table];
    unsigned char taken[kSlotBytes];
    std::memcpy(taken, target, kSlotBytes);
    std::memcpy(target, inHand, kSlotBytes);
    // The slot was free, so nothing was evicted and the chain ends.
    if (slotKey(taken) == 0) return;
    std::memcpy(inHand, taken, kSlotBytes);
    // The evicted pair came from this table, so its other possible slot is in the opposite one.
    table ^= 1;
  }
  // Out of placements: the pair in hand is lost.
}

void RecordStorageCuckooHashMap::remove(const ResilientMarkerRecord& record) {
  const int64_t key = keyOf(record.markerId, record.instanceKey);
  for (unsigned char* existing : slots(key)) {
    if (slotKey(existing) == key) {
      std::memset(existing, 0, sizeof key);
      break;
    }
  }
  // Runs even when no slot matched, so a key whose pair was lost during insertion stops counting
  // too.
  keys_.erase(key);
}

std::optional<ResilientMarkerRecord> RecordStorageCuckooHashMap::get(int32_t markerId, uint32_t instanceKey) const {
  const int64_t key = keyOf(markerId, instanceKey);
  // Starting from the empty record lets an absent key and a stored empty value end in the same
  // comparison below.
  ResilientMarkerRecord value = emptyRecord_;
  for (const unsigned char* existing : slots(key)) {
    if (slotKey(existing) == key) {
      std::memcpy(&value, existing + 8, kValueBytes);
      break;
    }
  }
  if (std::memcmp(&value, &emptyRecord_, kComparedValueBytes) == 0) return std::nullopt;
  return value;
}

std::vector<ResilientMarkerRecord> RecordStorageCuckooHashMap::readAll() const {
  std::vector<ResilientMarkerRecord> records;
  const unsigned char* s = base_ + kHeaderBytes;
  // One pass covers both tables because they are contiguous; records come out in slot order, not
  // in the order they were started.
  for (uint64_t i = 0; i < 2 * slotsPerTable_; ++i, s += kSlotBytes) {
    if (slotKey(s) == 0) continue;
    ResilientMarkerRecord value;
    std::memcpy(&value, s + 8, kValueBytes);
    records.push_back(value);
  }
  return records;
}

}  // namespace halvern::perflogger::resilience
