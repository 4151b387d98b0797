// The non-critical crash-resilient marker storage: every marker instance that starts gets a record
// in the record file, up to five of its string annotations go to the ring-buffer file, and a
// 4-byte counter file ("_memmappedfile.bin", uint32, little-endian) holds how many instances were
// in flight after the last start or end. Built on an earlier run's files, it reads them back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "perfmarkers/resilient_record_storage.h"
#include "perfmarkers/resilient_ring_buffer.h"
#include "perfmarkers/resilient_storage.h"
#include "platform/base/mutex.h"

namespace halvern::perflogger::resilience {

class ResilientStorageCounter {
 public:
  virtual ~ResilientStorageCounter() = default;
  virtual void set(uint32_t value) = 0;
  [[nodiscard]] virtual uint32_t get() const = 0;
};

/// The counter in a file of exactly 4 bytes; a file of another length is kept open but never
/// written, and reads 0.
class ResilientStorageCounterMemMapFile final : public ResilientStorageCounter {
 public:
  explicit ResilientStorageCounterMemMapFile(std::unique_ptr<reliability::MmappedFilePosix> file);
  void set(uint32_t value) override;
  [[nodiscard]] uint32_t get() const override;

 private:
  std::unique_ptr<reliability::MmappedFilePosix> file_;
  unsigned char* value_ = nullptr;
};

/// The paths of one run's files.
struct ResilientRunFiles {
  std::string directory;
  std::string records;   ///< "_cuckoohashfile.bin"
  std::string ring;      ///< "_ringbuffer.bin"
  std::string counter;   ///< "_memmappedfile.bin"
  std::string critical;  ///< "_critical.bin"
};

/// File sizes of the current run's storage.
struct ResilientCapacities {
  uint64_t recordSlotsPerTable = kResilientRecordSlotsPerTable;
  size_t ringBufferBytes = kResilientRingBufferFileSize;
  bool stageThroughBuffer = false;
};

class ResilientMarkerWithAttachmentsStorage final : public MRKResilientMarkerStorage {
 public:
  static constexpr uint16_t kMaxAttachments = 5;

  ResilientMarkerWithAttachmentsStorage(std::shared_ptr<ResilientMarkerRecordStorage> records,
                                        std::shared_ptr<ResilientAttachmentsStorage> attachments,
                                        std::shared_ptr<ResilientStorageCounter> inFlightCounter);

  /// The current run's storage on fresh files in `files.directory` (created, 0700). Null when the
  /// directory, the record file or the ring-buffer file cannot be created; a record file refused
  /// after creation leaves the storage without records, a failed counter file without a counter.
  static std::shared_ptr<ResilientMarkerWithAttachmentsStorage> createForCurrentRun(const ResilientRunFiles& files,
                                                                                    const ResilientCapacities& sizes);
  /// An earlier run's storage on the files as found. Null when the ring-buffer file is missing or
  /// refused; a refused record file or a missing counter file leaves that part out.
  static std::shared_ptr<ResilientMarkerWithAttachmentsStorage> openPreviousRun(const ResilientRunFiles& files,
                                                                                uint64_t recordSlotsPerTable);

  /// Gives the instance the next sequence number and a record without attachments (a restart of
  /// the same instance overwrites its record), then updates the counter file.
  void onMarkerStart(int32_t markerId, uint32_t instanceKey) override;
  void onMarkerEnd(int32_t markerId, uint32_t instanceKey) override;
  void onMarkerDrop(int32_t markerId, uint32_t instanceKey) override;
  /// Copies the instance's string annotations to the ring-buffer file until it has five.
  void onMarkerAnnotate(int32_t markerId, uint32_t instanceKey, std::vector<MRKAnnotation> annotations) override;
  int64_t onMarkerReserved(int32_t, uint32_t, int64_t, int64_t) override { return 0; }
  /// The records of the files with their annotations, in start order; empty without records or
  /// attachments.
  [[nodiscard]] MRKResilientStorageReport readReport() override;
  [[nodiscard]] std::unordered_set<int32_t> markerIds() override;

 private:
  void endInstance(int32_t markerId, uint32_t instanceKey);

  std::shared_ptr<ResilientMarkerRecordStorage> records_;
  platform::Mutex lock_;
  int32_t sequenceCounter_ = 0;
  uint16_t maxAttachments_ = kMaxAttachments;
  std::shared_ptr<ResilientAttachmentsStorage> attachments_;
  std::shared_ptr<ResilientStorageCounter> inFlightCounter_;
};

}  // namespace halvern::perflogger::resilience
