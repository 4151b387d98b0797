// The ring-buffer file of the crash-resilient marker storage ("_ringbuffer.bin"): variable-length
// entries in a shared file mapping that keeps the newest entries and drops the oldest when full,
// and the attachment store that keeps string annotations of markers in flight in it.
//
// File (little-endian; 2,048 bytes by default): "MRINGB", uint16 version 3, uint32 head (offset of
// the oldest entry in the data area), uint32 tail (where the next entry goes), uint32 entryCount
// (entries ever appended), uint32 bytesWritten (bytes ever written to the data area, modulo 2^32);
// then the data area of C = size - 24 bytes. Entry: uint32 length L and L payload bytes, starting
// at a multiple of 4 and taking (L + 7) & ~3 bytes; the payload may wrap to offset 0. Empty when
// head = tail.
//
// Attachment entry payload: 8 reserved bytes (zero), int32 sequence of the marker instance, uint8
// n, then n pairs of uint8 key length, uint8 value length (each at most 50), key bytes, value
// bytes (no terminators). Only string annotations are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "perfmarkers/mrk_annotation.h"
#include "platform/base/mutex.h"
#include "support/reliability/mmapped_file_posix.h"

namespace halvern::perflogger::resilience {

inline constexpr size_t kResilientRingBufferFileSize = 2048;
inline constexpr size_t kRingBufferHeaderBytes = 24;
inline constexpr size_t kAttachmentTextLimit = 50;

class MmappedRingBuffer {
 public:
  /// Creates (or truncates) the current run's file of `size` bytes and writes an empty header.
  /// Null ("err") unless the size is a multiple of 4 between 24 and 0x40000018.
  static std::unique_ptr<MmappedRingBuffer> create(const std::string& path, size_t size, bool stageThroughBuffer,
                                                   std::string* error);
  /// Opens an earlier run's file and checks it before any entry is read: size as above, magic and
  /// version, head and tail inside the data area and multiples of 4, and a chain of lengths from
  /// head that arrives exactly at tail. Null ("err") for anything else.
  static std::unique_ptr<MmappedRingBuffer> open(const std::string& path, std::string* error);

  /// Appends one entry. -2 for an empty entry, -1 for one whose rounded size is not below the
  /// capacity; otherwise the number of oldest entries dropped to make room.
  int32_t append(const void* bytes, uint32_t length);
  /// The payloads from head to tail, in order.
  [[nodiscard]] std::vector<std::string> entries() const;

  [[nodiscard]] uint32_t capacity() const { return capacity_; }
  /// Called for each dropped entry whose payload does not wrap (length, payload).
  std::function<void(uint32_t, const unsigned char*)> onDrop;

 private:
  MmappedRingBuffer(std::unique_ptr<reliability::MmappedFilePosix> file, bool stageThroughBuffer);
  static constexpr size_t kBytesWrittenOffset = 20;
  // Defined here so that the marker path inlines them.
  [[nodiscard]] uint32_t field(size_t offset) const {
    uint32_t value;
    std::memcpy(&value, header_ + offset, sizeof value);
    return value;
  }
  void setField(size_t offset, uint32_t value) { std::memcpy(header_ + offset, &value, sizeof value); }
  [[nodiscard]] unsigned char* data() const { return header_ + kRingBufferHeaderBytes; }
  // Entries up to this size (length word included) are staged on the stack when staging is on;
  // larger ones are written as two copies, so a large entry cannot exhaust the stack.
  static constexpr size_t kStagingBytes = 1024;
  /// Writes the length word and payload from `tail` as one copy of a staging buffer. Kept out of
  /// line so that the usual two-copy append needs no large stack frame.
  [[gnu::noinline]] void appendStaged(uint32_t tail, const void* bytes, uint32_t length);
  [[nodiscard]] bool chainIsConsistent() const;

  std::unique_ptr<reliability::MmappedFilePosix> file_;
  unsigned char* header_ = nullptr;
  bool stageThroughBuffer_ = false;
  uint32_t capacity_ = 0;
  platform::Mutex lock_;
};

/// Annotations of one marker instance, as one ring entry carries them.
struct MarkerAttachmentEntry {
  int32_t sequence = 0;
  std::vector<MRKAnnotation> annotations;
  int8_t firstIndex = 0;  ///< annotations of the instance stored before this entry (0 when read back)
};

class ResilientAttachmentsStorage {
 public:
  virtual ~ResilientAttachmentsStorage() = default;
  virtual void write(const MarkerAttachmentEntry& entry) = 0;
  [[nodiscard]] virtual std::vector<MarkerAttachmentEntry> readAll() = 0;
  virtual void removeAttachments(int32_t sequence, int32_t count) = 0;
};

class ResilientMarkersStorageInRingBuffer final : public ResilientAttachmentsStorage {
 public:
  explicit ResilientMarkersStorageInRingBuffer(std::unique_ptr<MmappedRingBuffer> ring) : ring_(std::move(ring)) {}

  /// Appends one entry with the entry's string annotations, key and text each cut to 50 bytes (at
  /// a UTF-8 character boundary); other values are left out (n counts the pairs written). Nothing
  /// for an entry without annotations.
  void write(const MarkerAttachmentEntry& entry) override;
  /// Decodes every entry; pairs that do not fit their entry are skipped.
  [[nodiscard]] std::vector<MarkerAttachmentEntry> readAll() override;
  /// Entries leave the ring only by being dropped when it is full.
  void removeAttachments(int32_t, int32_t) override {}

  /// The attachment entry payload of `entry`: 13 bytes and the pairs.
  [[nodiscard]] static std::string serialize(const MarkerAttachmentEntry& entry);
  /// The entry in `payload`; nullopt for payloads of 12 bytes or fewer.
  [[nodiscard]] static std::optional<MarkerAttachmentEntry> decode(const std::string& payload);

 private:
  std::unique_ptr<MmappedRingBuffer> ring_;
};

}  // namespace halvern::perflogger::resilience
