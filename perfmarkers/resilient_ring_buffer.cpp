// The ring-buffer file and the attachment entries kept in it.
#include "perfmarkers/resilient_ring_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/base/mutex.h"
#include "platform/objects/utf8.h"

namespace halvern::perflogger::resilience {
namespace {

constexpr char kMagic[6] = {'M', 'R', 'I', 'N', 'G', 'B'};
constexpr uint16_t kRingVersion = 3;
constexpr size_t kHeadOffset = 8;
constexpr size_t kTailOffset = 12;
constexpr size_t kEntryCountOffset = 16;
constexpr size_t kRingMaxFileSize = 0x40000018;

bool validSize(size_t size) { return size % 4 == 0 && size >= kRingBufferHeaderBytes && size <= kRingMaxFileSize; }

void setRingError(std::string* error) {
  if (error) *error = "err";
}

// Visits each entry from `head` to `tail` of a data area of `capacity` bytes (offset, length),
// checking every step before it is taken: a length word inside the area, an entry that fits the
// area and does not run past `tail`. False when the chain does not arrive exactly at `tail`.
template <class Visit>
bool walkEntries(const unsigned char* data, uint32_t capacity, uint32_t head, uint32_t tail, Visit&& visit) {
  if (capacity == 0) return head == 0 && tail == 0;
  if (head >= capacity || tail >= capacity || head % 4 != 0 || tail % 4 != 0) return false;
  const uint64_t distance = (static_cast<uint64_t>(tail) + capacity - head) % capacity;
  uint64_t travelled = 0;
  uint32_t position = head;
  while (travelled < distance) {
    uint32_t length;
    std::memcpy(&length, data + position, sizeof length);
    if (static_cast<uint64_t>(length) + 4 > capacity) return false;
    const uint64_t step = (static_cast<uint64_t>(length) + 7) & ~uint64_t{3};
    if (travelled + step > distance) return false;
    visit(position, length);
    travelled += step;
    position = static_cast<uint32_t>((position + step) % capacity);
  }
  return true;
}

}  // namespace

MmappedRingBuffer::MmappedRingBuffer(std::unique_ptr<reliability::MmappedFilePosix> file, bool stageThroughBuffer)
    : file_(std::move(file)),
      header_(static_cast<unsigned char*>(file_->data)),
      stageThroughBuffer_(stageThroughBuffer),
      capacity_(static_cast<uint32_t>(file_->size - kRingBufferHeaderBytes)) {}

std::unique_ptr<MmappedRingBuffer> MmappedRingBuffer::create(const std::string& path, size_t size,
                                                             bool stageThroughBuffer, std::string* error) {
  if (!validSize(size)) return setRingError(error), nullptr;
  auto file = reliability::MmappedFilePosix::create(path, size, {error, nullptr}, /*unmapOnDestroy=*/true,
                                                    /*lock=*/true);
  if (!file) return nullptr;  // the file layer's text (a full disk: "No space left on device") stays
  if (file->size != size) return setRingError(error), nullptr;
  std::unique_ptr<MmappedRingBuffer> ring(new (std::nothrow) MmappedRingBuffer(std::move(file), stageThroughBuffer));
  if (!ring) return setRingError(error), nullptr;
  std::memcpy(ring->header_, kMagic, sizeof kMagic);
  std::memcpy(ring->header_ + 6, &kRingVersion, sizeof kRingVersion);
  std::memset(ring->header_ + kHeadOffset, 0, kRingBufferHeaderBytes - kHeadOffset);
  return ring;
}

std::unique_ptr<MmappedRingBuffer> MmappedRingBuffer::open(const std::string& path, std::string* error) {
  auto file = reliability::MmappedFilePosix::openExisting(path, {error, nullptr}, /*unmapOnDestroy=*/true,
                                                          /*lock=*/false);
  if (!file || !validSize(file->size)) return setRingError(error), nullptr;
  std::unique_ptr<MmappedRingBuffer> ring(new (std::nothrow) MmappedRingBuffer(std::move(file), false));
  if (!ring) return setRingError(error), nullptr;
  uint16_t version;
  std::memcpy(&version, ring->header_ + 6, sizeof version);
  if (std::memcmp(ring->header_, kMagic, sizeof kMagic) != 0 || version != kRingVersion) return setRingError(error), nullptr;
  const uint32_t head = ring->field(kHeadOffset), tail = ring->field(kTailOffset);
  if (tail != 0 && head == tail) return setRingError(error), nullptr;
  if (!ring->chainIsConsistent()) return setRingError(error), nullptr;
  return ring;
}

bool MmappedRingBuffer::chainIsConsistent() const {
  return walkEntries(data(), capacity_, field(kHeadOffset), field(kTailOffset), [](uint32_t, uint32_t) {});
}

int32_t MmappedRingBuffer::append(const void* bytes, uint32_t length) {
  if (length == 0) return -2;
  const uint64_t size64 = (static_cast<uint64_t>(length) + 7) & ~uint64_t{3};
  if (size64 >= capacity_) return -1;
  const auto size = static_cast<uint32_t>(size64);
  platform::MutexLock guard(lock_);
  // This is the marker path: offsets stay below the capacity by subtraction, never a division,
  // and each header field is read once and written once.
  const uint32_t capacity = capacity_;
  unsigned char* const area = data();
  uint32_t head = field(kHeadOffset);
  const uint32_t tail = field(kTailOffset);
  // Free space (head - tail) modulo C, and C for an empty ring (head = tail).
  uint32_t freeSpace = head - tail + (head <= tail ? capacity : 0);
  int32_t dropped = 0;
  if (freeSpace <= size) {
    do {
      uint32_t dropLength;
      std::memcpy(&dropLength, area + head, sizeof dropLength);
      if (onDrop && static_cast<uint64_t>(head) + dropLength + 4 < capacity) onDrop(dropLength, area + head + 4);
      const uint64_t step = (static_cast<uint64_t>(dropLength) + 7) & ~uint64_t{3};
      uint64_t next = head + step;
      if (next >= capacity) {
        next -= capacity;
        // Only a length word changed behind our back steps further than the capacity.
        if (next >= capacity) next %= capacity;
      }
      head = static_cast<uint32_t>(next);
      freeSpace = head - tail + (head <= tail ? capacity : 0);
      ++dropped;
    } while (freeSpace <= size);
    // The dropped entries are still intact until the new one is written below, so a reader of a
    // killed run sees either the old head or this one, both at the start of a whole entry.
    setField(kHeadOffset, head);
  }
  if (stageThroughBuffer_ && length + 4 <= kStagingBytes) {
    appendStaged(tail, bytes, length);
  } else {
    // The length word never straddles the end (offsets and capacity are multiples of 4).
    std::memcpy(area + tail, &length, sizeof length);
    // The payload starts at tail + 4, at most C (then it all goes to offset 0).
    const uint32_t at = tail + 4;
    if (length <= capacity - at) {
      std::memcpy(area + at, bytes, length);
    } else {
      const uint32_t first = capacity - at;
      std::memcpy(area + at, bytes, first);
      std::memcpy(area, static_cast<const unsigned char*>(bytes) + first, length - first);
    }
  }
  // bytesWritten counts the length word and the payload, written above; then the new tail
  // publishes the entry.
  setField(kBytesWrittenOffset, field(kBytesWrittenOffset) + length + 4);
  const uint32_t nextTail = tail + size;  // both below the capacity, so below twice it
  setField(kTailOffset, nextTail >= capacity ? nextTail - capacity : nextTail);
  setField(kEntryCountOffset, field(kEntryCountOffset) + 1);
  return dropped;
}

void MmappedRingBuffer::appendStaged(uint32_t tail, const void* bytes, uint32_t length) {
  // Every one of the length + 4 staged bytes is written before the copy, so the buffer needs no
  // zeroing; the copy may wrap to offset 0.
  unsigned char staging[kStagingBytes];
  std::memcpy(staging, &length, sizeof length);
  std::memcpy(staging + 4, bytes, length);
  const uint32_t total = length + 4;
  const uint32_t first = total < capacity_ - tail ? total : capacity_ - tail;
  std::memcpy(data() + tail, staging, first);
  if (first < total) std::memcpy(data(), staging + first, total - first);
}

std::vector<std::string> MmappedRingBuffer::entries() const {
  std::vector<std::string> out;
  // The chain was checked when the file was opened; it is walked with the same checks, so a
  // file changed since then cannot lead a read outside the mapping.
  walkEntries(data(), capacity_, field(kHeadOffset), field(kTailOffset), [&](uint32_t position, uint32_t length) {
    std::string payload(length, '\0');
    const uint32_t start = (position + 4) % capacity_;
    const uint32_t first = std::min(length, capacity_ - start);
    std::memcpy(payload.data(), data() + start, first);
    if (first < length) std::memcpy(payload.data() + first, data(), length - first);
    out.push_back(std::move(payload));
  });
  return out;
}

std::string ResilientMarkersStorageInRingBuffer::serialize(const MarkerAttachmentEntry& entry) {
  std::string payload(13, '\0');
  payload.reserve(13 + 102 * entry.annotations.size());
  std::memcpy(payload.data() + 8, &entry.sequence, sizeof entry.sequence);
  uint8_t pairs = 0;
  for (const MRKAnnotation& annotation : entry.annotations) {
    if (annotation.value.kind() != MRKAnnotationKind::String || pairs == 255) {
      if (annotation.value.kind() != MRKAnnotationKind::String) {
        std::printf("Unknown type of annotation value. This was only built to support strings\n");
      }
      continue;
    }
    const std::string text = mrkAnnotationValueText(annotation.value);
    const size_t k = platform::utf8CutLength(annotation.key, kAttachmentTextLimit);
    const size_t v = platform::utf8CutLength(text, kAttachmentTextLimit);
    payload.push_back(static_cast<char>(k));
    payload.push_back(static_cast<char>(v));
    payload.append(annotation.key, 0, k);
    payload.append(text, 0, v);
    ++pairs;
  }
  payload[12] = static_cast<char>(pairs);
  return payload;
}

std::optional<MarkerAttachmentEntry> ResilientMarkersStorageInRingBuffer::decode(const std::string& payload) {
  if (payload.size() <= 12) return std::nullopt;
  MarkerAttachmentEntry entry;
  std::memcpy(&entry.sequence, payload.data() + 8, sizeof entry.sequence);
  const auto n = static_cast<uint8_t>(payload[12]);
  size_t at = 13;
  for (unsigned i = 0; i < n; ++i) {
    if (at + 2 > payload.size()) break;
    const auto k = static_cast<uint8_t>(payload[at]);
    const auto v = static_cast<uint8_t>(payload[at + 1]);
    at += 2;
    if (at + k + v > payload.size()) continue;
    entry.annotations.emplace_back(payload.substr(at, k), MRKAnnotationValue(payload.substr(at + k, v)));
    at += k + v;
  }
  return entry;
}

void ResilientMarkersStorageInRingBuffer::write(const MarkerAttachmentEntry& entry) {
  if (entry.annotations.empty()) return;
  const std::string payload = serialize(entry);
  (void)ring_->append(payload.data(), static_cast<uint32_t>(payload.size()));
}

std::vector<MarkerAttachmentEntry> ResilientMarkersStorageInRingBuffer::readAll() {
  std::vector<MarkerAttachmentEntry> out;
  for (const std::string& payload : ring_->entries()) {
    if (auto entry = decode(payload)) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace halvern::perflogger::resilience
