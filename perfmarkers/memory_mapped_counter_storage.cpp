// The memory-mapped counter table, over the platform layer's descriptor and mapping calls.
#include "perfmarkers/memory_mapped_counter_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/process/diagnostics.h"

namespace {

// Keeps a fixed number of counters in a shared file mapping, so an update is a plain store into
// memory. The constructor creates the directory, opens, sizes and maps the file, and decides
// whether the old records can stay; if that fails the pointer stays null and the operations return
// early. The updating calls ask offsetFor for a record and then write through the mapping.
constexpr int kRecordWords = 3;

// The bounds are tested by subtraction, because overflow of the signed sum itself would be
// undefined. With value 2147483640 and delta 10 the room left is 7, so the result is 2147483647.
// Operands of opposite sign, or a value of 0, cannot overflow.
int32_t saturatingAdd(int32_t value, int32_t delta) {
  if (value > 0 && delta > std::numeric_limits<int32_t>::max() - value) return std::numeric_limits<int32_t>::max();
  if (value < 0 && delta < std::numeric_limits<int32_t>::min() - value) return std::numeric_limits<int32_t>::min();
  return value + delta;
}

}  // namespace

KVMemoryMappedCounterStorage::KVMemoryMappedCounterStorage(int32_t numCounters, const std::string& filePath,
                                                           int32_t fileVersion)
    : fileVersion_(fileVersion), numCounters_(numCounters) {
  // Zero is accepted and gives a file of 4 bytes that holds the version alone.
  if (numCounters_ >= 0) setupMemoryMappedFileWithPath(filePath);
}

KVMemoryMappedCounterStorage::~KVMemoryMappedCounterStorage() {
  // The length is the one that was mapped, since it derives from numCounters_, which is const.
  if (mMappedByteArray_ != nullptr) (void)platform::fs::unmap(mMappedByteArray_, byteLength());
}

size_t KVMemoryMappedCounterStorage::byteLength() const {
  return sizeof(int32_t) + size_t{static_cast<uint32_t>(numCounters_)} * kRecordWords * sizeof(int32_t);
}

void KVMemoryMappedCounterStorage::setupMemoryMappedFileWithPath(const std::string& path) {
  if (mMappedByteArray_ != nullptr) return;
  const std::string directory = platform::fs::deletingLastPathComponent(path);
  // A failure here shows as the open's failure below.
  if (!directory.empty()) (void)platform::fs::createDirectory(directory, /*intermediates=*/true, nullptr, 0700);
  int error = 0;
  const int fd = platform::fs::openReadWrite(path, /*create=*/true, &error);
  if (fd >= 0) error = setupMemoryMappedFileWithFileDescriptor(fd);
  if (error == 0) return;
  mMappedByteArray_ = nullptr;
  // The storage goes on without a file (every operation a no-op); the program says so once.
  if (!path.empty()) {
    platform::reportDiagnostic("the counter file " + path + " cannot be made (" + platform::fs::errnoText(error) +
                               "): its counts are not kept");
  }
}

// Returns 0 or an errno value, and closes a valid descriptor on each path. The old size is read
// before the file is resized, since it later decides which records are kept.
int KVMemoryMappedCounterStorage::setupMemoryMappedFileWithFileDescriptor(int fd) {
  if (fd < 0) return EBADF;
  int error = 0;
  const int64_t size = platform::fs::fileSizeOf(fd, &error);
  const size_t length = byteLength();
  if (size < 0 || !platform::fs::setFileLength(fd, length, &error)) {
    (void)platform::fs::closeDescriptor(fd);
    return error;
  }
  const size_t oldSize = static_cast<size_t>(size);
  // Every counter is stored through the mapping, which gives its bytes blocks first. Without
  // them the file goes back to the records it had.
  void* data = platform::fs::mapReadWriteShared(fd, length, &error);
  // A longer file has already been cut to length, so the smaller size is the one to go back to. No
  // error pointer is passed, which leaves the mapping's own error for the return.
  if (data == nullptr) (void)platform::fs::setFileLength(fd, std::min(oldSize, length));
  (void)platform::fs::closeDescriptor(fd);
  if (data == nullptr) return error;
  // Must be set before clear runs below, since clear does nothing while the pointer is null.
  mMappedByteArray_ = static_cast<int32_t*>(data);

  // The test for fewer than 4 bytes comes first so that the unsigned subtraction cannot wrap. A
  // size of 28 leaves 24, two whole records; 30 leaves 26, and 26 % 12 = 2 marks it as corrupt.
  const bool corruptSize = oldSize < sizeof(int32_t) || (oldSize - sizeof(int32_t)) % (kRecordWords * sizeof(int32_t)) != 0;
  if (oldSize == 0 || mMappedByteArray_[0] != fileVersion_ || corruptSize || oldSize > length) {
    clear();
  } else if (oldSize < length) {
    // Growing from 2 to 4 records turns 28 bytes into 52, so the 24 bytes from offset 28 are
    // zeroed and the new records read as free.
    const size_t from = oldSize / sizeof(int32_t) * sizeof(int32_t);
    std::memset(reinterpret_cast<uint8_t*>(mMappedByteArray_) + from, 0, length - from);
  }
  return 0;
}

// Returns the element index of the record's primary id, not the record number. The search stops at
// the first free record, so a pair stored behind a gap would not be found. Callers check first
// that the table is mapped.
int KVMemoryMappedCounterStorage::offsetFor(int32_t primaryId, int32_t secondaryId) const {
  for (int32_t i = 0; i < numCounters_; ++i) {
    const int offset = kRecordWords * i + 1;
    const int32_t primary = mMappedByteArray_[offset];
    if (primary == 0 || (primary == primaryId && mMappedByteArray_[offset + 1] == secondaryId)) return offset;
  }
  return -1;
}

int KVMemoryMappedCounterStorage::offsetFor(int32_t primaryId, int32_t secondaryId,
                                            const platform::Ref<platform::Dictionary>& funnels) const {
  const int offset = offsetFor(primaryId, secondaryId);
  if (offset >= 0) return offset;
  // Full table: give up the first counter that is neither primary id 1 nor a listed funnel.
  for (int32_t i = 0; i < numCounters_; ++i) {
    const int candidate = kRecordWords * i + 1;
    const int32_t primary = mMappedByteArray_[candidate];
    if (primary == 1) continue;
    if (funnels && funnels->objectForKey(platform::num(primary))) continue;
    return candidate;
  }
  // Reached when each record is protected or the table has none; the callers then drop the update.
  return -1;
}

void KVMemoryMappedCounterStorage::bumpCounter(int32_t primaryId, int32_t secondaryId, int32_t delta) {
  if (byteArrayNull()) return;
  const int offset = offsetFor(primaryId, secondaryId);
  if (offset < 0) return;
  mMappedByteArray_[offset] = primaryId;
  mMappedByteArray_[offset + 1] = secondaryId;
  mMappedByteArray_[offset + 2] = saturatingAdd(mMappedByteArray_[offset + 2], delta);
}

void KVMemoryMappedCounterStorage::bumpCounter(int32_t primaryId, int32_t secondaryId, int32_t delta,
                                               const platform::Ref<platform::Dictionary>& datalossEnabledFunnels) {
  if (byteArrayNull()) return;
  const int offset = offsetFor(primaryId, secondaryId, datalossEnabledFunnels);
  if (offset < 0) return;
  // Read before the ids are overwritten, as the comparison needs the record's former primary id.
  // If 7 takes over a record of 5 with delta 3, the count becomes 3.
  const int32_t start = mMappedByteArray_[offset] == primaryId ? mMappedByteArray_[offset + 2] : 0;
  mMappedByteArray_[offset] = primaryId;
  mMappedByteArray_[offset + 1] = secondaryId;
  mMappedByteArray_[offset + 2] = saturatingAdd(start, delta);
}

void KVMemoryMappedCounterStorage::setCounter(int32_t primaryId, int32_t secondaryId, int32_t count,
                                              const platform::Ref<platform::Dictionary>& datalossEnabledFunnels) {
  if (byteArrayNull()) return;
  const int offset = offsetFor(primaryId, secondaryId, datalossEnabledFunnels);
  if (offset < 0) return;
  mMappedByteArray_[offset] = primaryId;
  mMappedByteArray_[offset + 1] = secondaryId;
  mMappedByteArray_[offset + 2] = count;
}

std::optional<std::vector<KVReliabilityStatisticsCounter>> KVMemoryMappedCounterStorage::allCounters() const {
  if (byteArrayNull()) return std::nullopt;
  std::vector<KVReliabilityStatisticsCounter> counters;
  for (int32_t i = 0; i < numCounters_; ++i) {
    const int32_t* record = mMappedByteArray_ + kRecordWords * i + 1;
    if (record[0] != 0) counters.push_back({record[0], record[1], record[2]});
  }
  return counters;
}

void KVMemoryMappedCounterStorage::overwriteStorageWithCounters(const std::vector<KVReliabilityStatisticsCounter>& counters) {
  // The null test comes first: without a mapping numCounters_ may be negative, and the cast would
  // make it huge.
  if (byteArrayNull() || counters.size() > static_cast<size_t>(numCounters_)) return;
  int32_t* record = mMappedByteArray_ + 1;
  for (const KVReliabilityStatisticsCounter& counter : counters) {
    record[0] = counter.primaryId;
    record[1] = counter.secondaryId;
    record[2] = counter.value;
    record += kRecordWords;
  }
  // The pointer now stands just past the last record written. With 1 counter given to a table of
  // 4, 3 x 3 x 4 = 36 bytes are zeroed.
  std::memset(record, 0, (static_cast<size_t>(numCounters_) - counters.size()) * kRecordWords * sizeof(int32_t));
}

void KVMemoryMappedCounterStorage::clear() {
  if (byteArrayNull()) return;
  // The zeroing covers element 0 too, so the version has to be written after it.
  std::memset(mMappedByteArray_, 0, byteLength());
  mMappedByteArray_[0] = fileVersion_;
}
