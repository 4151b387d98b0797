// The critical marker file and the combined critical / non-critical storage.
#include "perfmarkers/resilient_critical_storage.h"

#include <cstring>
#include <new>
#include <unordered_set>

#include "perfmarkers/mrk_sampling.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/objects/utf8.h"
#include "platform/process/diagnostics.h"

namespace halvern::perflogger::resilience {
namespace {

// Keeps the in-flight instances of allow-listed markers in one mapped file of fixed layout, and
// routes marker calls between it and a non-critical storage. Sizes, offsets and the hash at the
// front of the file are computed from the schema, so a file can be opened only with the schema it
// was created with. A start claims a slot, annotations fill its fields, the end clears it, and
// readReport turns the slots still in use into records. Each marker has its own lock for its
// slots, counters and in-flight map.
constexpr size_t kHashBytes = 8;
// 2147483648 bytes; a schema that needs exactly this much is still accepted.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 31;

void setError(std::string* error, const char* text) {
  if (error) *error = text;
}

// An integer takes 8 bytes whatever its maxLength. A text gets one byte more than maxLength for a
// closing zero, so a limit of 36 takes 37 bytes.
uint64_t fieldSize(const AnnotationFieldSpec& field) {
  return field.fieldType == AnnotationFieldSpec::kInteger ? 8 : static_cast<uint64_t>(field.maxLength) + 1;
}

// One bit for the slot itself and one for each field, rounded up to whole bytes: 7 fields need 1
// byte, 8 fields need 2.
size_t presenceBytes(size_t fieldCount) { return (fieldCount + 1 + 7) / 8; }

// Bits count from the high end of a byte: bit 0 is 0x80, bit 7 is 0x01, and bit 8 is 0x80 of the
// next byte. setBit has to keep the same order, since the bits are read back from the file.
bool bitIsSet(const unsigned char* bytes, size_t bit) { return (bytes[bit / 8] & (0x80u >> (bit % 8))) != 0; }
void setBit(unsigned char* bytes, size_t bit) { bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] | (0x80u >> (bit % 8))); }

int16_t readInt16(const unsigned char* at) {
  int16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
void writeInt16(unsigned char* at, int16_t value) { std::memcpy(at, &value, sizeof value); }

}  // namespace

std::vector<CrashResilientMarkerSpec> crashResilientAllowList() {
  using F = AnnotationFieldSpec;
  // The order of the fields is part of the file format, because it sets their offsets and presence
  // bits. Changing a key, limit, type or the order is meant to change the schema hash, and open
  // then refuses files written before.
  return {CrashResilientMarkerSpec{4,
                                   0x089835C4,
                                   {{"localCallId", 36, F::kText},
                                    {"signaling_id", 10, F::kText},
                                    {"shared_call_id", 80, F::kText},
                                    {"call_trigger", 60, F::kText},
                                    {"is_connected", 1, F::kText},
                                    {"isOutgoing", 1, F::kInteger},
                                    {"is_first_call_after_initialization", 1, F::kInteger}}}};
}

uint32_t criticalSchemaCombine(uint32_t x, uint32_t y) { return mrkCrc32ExtendZeros(x, y, 1); }

// The slot count is left out here and added by criticalSchemaHash. Since readReport gives this
// hash as "schema_ver", a change of the slot count alone leaves that value as it was, though the
// file hash takes the count in.
uint32_t criticalEntryHash(const CrashResilientMarkerSpec& entry) {
  uint32_t hash = mrkCrc32OfInt32(entry.markerId);
  for (const AnnotationFieldSpec& field : entry.fields) {
    const uint32_t k = mrkCrc32(field.key.data(), field.key.size());
    const uint32_t m = criticalSchemaCombine(k, mrkCrc32OfInt32(field.maxLength));
    const uint32_t t = criticalSchemaCombine(m, mrkCrc32(&field.fieldType, 1));
    hash = criticalSchemaCombine(hash, t);
  }
  return hash;
}

uint32_t criticalSchemaHash(const std::vector<CrashResilientMarkerSpec>& schema) {
  uint32_t hash = 0;
  for (const CrashResilientMarkerSpec& entry : schema) {
    hash = criticalSchemaCombine(hash, mrkCrc32OfInt32(entry.slotCount));
    hash = criticalSchemaCombine(hash, criticalEntryHash(entry));
  }
  return hash;
}

uint64_t criticalSlotSize(const CrashResilientMarkerSpec& entry) {
  uint64_t size = presenceBytes(entry.fields.size()) + 4;
  for (const AnnotationFieldSpec& field : entry.fields) {
    // 0 stands for an unusable entry. It cannot be mistaken for a real size, as a slot without
    // fields already takes 5 bytes: 1 for presence and 4 for the instance key.
    if (field.maxLength < 0) return 0;
    size += fieldSize(field);
  }
  return size;
}

uint64_t criticalFileSize(const std::vector<CrashResilientMarkerSpec>& schema) {
  // After the hash comes one 4-byte pair of 16-bit counters for each entry, then the slots. The
  // allow list gives slots of 1 + 4 + 208 = 213 bytes, so its four slots make a file of 8 + 4 +
  // 852 = 864 bytes.
  uint64_t size = kHashBytes + 4 * schema.size();
  for (const CrashResilientMarkerSpec& entry : schema) {
    const uint64_t slot = criticalSlotSize(entry);
    if (slot == 0 || entry.slotCount < 0) return 0;
    size += slot * static_cast<uint64_t>(entry.slotCount);
    if (size > kMaxFileSize) return 0;
  }
  return size;
}

// Lays views over the mapping without writing to it. The file must be non-null and exactly
// criticalFileSize(schema) bytes long, which create and open check first, because the pointers are
// advanced here without bounds.
ResilientCriticalStorage::ResilientCriticalStorage(std::vector<CrashResilientMarkerSpec> schema,
                                                   std::unique_ptr<reliability::MmappedFilePosix> file)
    : schema_(std::move(schema)), file_(std::move(file)), base_(static_cast<unsigned char*>(file_->data)) {
  unsigned char* counters = base_ + kHashBytes;
  unsigned char* slot = counters + 4 * schema_.size();
  for (const CrashResilientMarkerSpec& entry : schema_) {
    Marker& marker = slots_[entry.markerId];
    marker.spec = entry;
    marker.entryHash = criticalEntryHash(entry);
    marker.counters = counters;
    marker.lock = std::make_shared<platform::Mutex>();
    counters += 4;
    const size_t keyOffset = presenceBytes(entry.fields.size());
    const uint64_t slotSize = criticalSlotSize(entry);
    // The slot pointer is not reset between entries, so the slots of one marker follow directly on
    // those of the marker before it.
    for (int32_t i = 0; i < entry.slotCount; ++i, slot += slotSize) {
      SlotView view{slot, keyOffset, {}};
      unsigned char* at = slot + keyOffset + 4;
      // The views keep pointers to these specs, so they are taken from the marker's own copy, and
      // marker.spec.fields must not change afterwards.
      for (const AnnotationFieldSpec& field : marker.spec.fields) {
        view.fields.push_back({&field, at});
        at += fieldSize(field);
      }
      marker.slots.push_back(std::move(view));
    }
  }
}

std::unique_ptr<ResilientCriticalStorage> ResilientCriticalStorage::create(
    const std::vector<CrashResilientMarkerSpec>& schema, const std::string& directory, const std::string& path,
    std::string* error) {
  const uint64_t size = criticalFileSize(schema);
  if (size == 0) return setError(error, "file too small"), nullptr;
  // The result is ignored, since a folder that is missing shows up as a failure to create the file
  // below.
  if (!directory.empty()) (void)platform::fs::createDirectory(directory, /*intermediates=*/true, nullptr, 0700);
  std::string reason;
  auto file = reliability::MmappedFilePosix::create(path, size, {&reason, nullptr}, /*unmapOnDestroy=*/true,
                                                    /*lock=*/true);
  if (!file) {
    // The run goes on with the non-critical storage alone; one line says why (a full disk among
    // the reasons).
    platform::reportDiagnostic("the critical marker file " + path + " cannot be made (" + reason +
                               "): critical markers in flight are kept with the others");
    return setError(error, "null file"), nullptr;
  }
  if (file->size != size) return setError(error, "file too small"), nullptr;
  std::unique_ptr<ResilientCriticalStorage> storage(new (std::nothrow) ResilientCriticalStorage(schema, std::move(file)));
  if (!storage) return setError(error, "alloc fail"), nullptr;
  // The 32-bit hash is widened to fill the 8-byte field, and open reads all 8 bytes back.
  const uint64_t hash = criticalSchemaHash(schema);
  std::memcpy(storage->base_, &hash, sizeof hash);
  // Zeroes mean free slots, absent fields and counters at 0, the state that start expects.
  std::memset(storage->base_ + kHashBytes, 0, size - kHashBytes);
  return storage;
}

std::unique_ptr<ResilientCriticalStorage> ResilientCriticalStorage::open(
    const std::vector<CrashResilientMarkerSpec>& schema, const std::string& path, std::string* error) {
  const uint64_t size = criticalFileSize(schema);
  auto file = reliability::MmappedFilePosix::openExisting(path, {}, /*unmapOnDestroy=*/true, /*lock=*/false);
  if (!file) return setError(error, "null file"), nullptr;
  // The size check comes first, so that the 8 bytes of the hash can be read.
  if (size == 0 || file->size != size) return setError(error, "file too small"), nullptr;
  uint64_t stored;
  std::memcpy(&stored, file->data, sizeof stored);
  // Equal length is not enough: two text fields in swapped order give the same file size but other
  // offsets.
  if (stored != criticalSchemaHash(schema)) return setError(error, "invalid schema"), nullptr;
  std::unique_ptr<ResilientCriticalStorage> storage(new (std::nothrow) ResilientCriticalStorage(schema, std::move(file)));
  if (!storage) return setError(error, "alloc fail"), nullptr;
  // The slots keep what the earlier run left, but the in-flight map starts empty. So end and
  // annotate do nothing for the instances found in the file, while readReport lists them.
  return storage;
}

uint32_t ResilientCriticalStorage::instanceKeyOf(const SlotView& slot) {
  uint32_t key;
  std::memcpy(&key, slot.bytes + slot.keyOffset, sizeof key);
  return key;
}

void ResilientCriticalStorage::clearSlot(SlotView& slot) {
  // The last field ends the slot; without fields it ends after the 4-byte key. Clearing from the
  // first byte also drops the in-use bit, which frees the slot.
  unsigned char* end = slot.fields.empty() ? slot.bytes + slot.keyOffset + 4
                                           : slot.fields.back().bytes + fieldSize(*slot.fields.back().spec);
  std::memset(slot.bytes, 0, static_cast<size_t>(end - slot.bytes));
}

namespace {
int64_t inFlightKey(int32_t markerId, uint32_t instanceKey) {
  // The marker id goes through uint32_t so that a negative one does not spread its sign over the
  // instance key: marker -1 with key 2 gives 0x00000002FFFFFFFF.
  return static_cast<int64_t>((static_cast<uint64_t>(instanceKey) << 32) | static_cast<uint32_t>(markerId));
}
}  // namespace

void ResilientCriticalStorage::start(int32_t markerId, uint32_t instanceKey) {
  // The map is filled only in the constructor, so the lookup needs no lock; the marker's lock
  // covers what follows.
  auto found = slots_.find(markerId);
  if (found == slots_.end()) return;
  Marker& marker = found->second;
  platform::MutexLock guard(*marker.lock);
  SlotView* freeSlot = nullptr;
  bool held = false;
  // The search goes on after a free slot is found, because the instance may hold a later one.
  // Stopping early would give a restarted instance two slots.
  for (SlotView& slot : marker.slots) {
    if (inUse(slot)) {
      if (instanceKeyOf(slot) == instanceKey) {
        held = true;
        break;
      }
    } else if (!freeSlot) {
      freeSlot = &slot;
    }
  }
  if (!held && freeSlot) {
    setBit(freeSlot->bytes, 0);
    std::memcpy(freeSlot->bytes + freeSlot->keyOffset, &instanceKey, sizeof instanceKey);
  }
  // Counted once per instance, and also when no slot was free: a fifth instance beside four full
  // slots raises the counter to 5 but leaves no record. The second counter keeps the highest value
  // reached and is not lowered by end.
  if (marker.inFlight.emplace(inFlightKey(markerId, instanceKey), 1).second) {
    const auto active = static_cast<int16_t>(readInt16(marker.counters) + 1);
    writeInt16(marker.counters, active);
    if (readInt16(marker.counters + 2) < active) writeInt16(marker.counters + 2, active);
  }
}

void ResilientCriticalStorage::end(int32_t markerId, uint32_t instanceKey) {
  auto found = slots_.find(markerId);
  if (found == slots_.end()) return;
  Marker& marker = found->second;
  platform::MutexLock guard(*marker.lock);
  // A second end, or one without a start, stops here and does not lower the counter.
  if (marker.inFlight.erase(inFlightKey(markerId, instanceKey)) == 0) return;
  const int16_t active = readInt16(marker.counters);
  writeInt16(marker.counters, active < 2 ? int16_t{0} : static_cast<int16_t>(active - 1));
  for (SlotView& slot : marker.slots) {
    if (inUse(slot) && instanceKeyOf(slot) == instanceKey) clearSlot(slot);
  }
}

void ResilientCriticalStorage::annotate(int32_t markerId, uint32_t instanceKey,
                                        const std::vector<MRKAnnotation>& annotations) {
  auto found = slots_.find(markerId);
  if (found == slots_.end()) return;
  Marker& marker = found->second;
  platform::MutexLock guard(*marker.lock);
  if (marker.inFlight.count(inFlightKey(markerId, instanceKey)) == 0) return;
  for (SlotView& slot : marker.slots) {
    if (!inUse(slot) || instanceKeyOf(slot) != instanceKey) continue;
    for (const MRKAnnotation& annotation : annotations) {
      for (size_t i = 0; i < slot.fields.size(); ++i) {
        const FieldView& field = slot.fields[i];
        if (field.spec->key != annotation.key) continue;
        const MRKAnnotationKind kind = annotation.value.kind();
        // A value is stored only when its kind fits the field. An integer field also takes an
        // annotation without a value, which is stored as 0 and marked present.
        if (field.spec->fieldType == AnnotationFieldSpec::kText && kind == MRKAnnotationKind::String) {
          const std::string text = mrkAnnotationValueText(annotation.value);
          const size_t length = platform::utf8CutLength(text, static_cast<size_t>(field.spec->maxLength));
          // Cleared first so that a shorter value leaves no tail of the one before: "in" after
          // "outgoing" would otherwise read "intgoing".
          std::memset(field.bytes, 0, fieldSize(*field.spec));
          std::memcpy(field.bytes, text.data(), length);
          // Bit 0 marks the slot as in use, so field i has bit i + 1.
          setBit(slot.bytes, i + 1);
        } else if (field.spec->fieldType == AnnotationFieldSpec::kInteger &&
                   (kind == MRKAnnotationKind::None || kind == MRKAnnotationKind::Int)) {
          const int64_t value = kind == MRKAnnotationKind::Int ? annotation.value.intValue() : 0;
          std::memcpy(field.bytes, &value, sizeof value);
          setBit(slot.bytes, i + 1);
        }
        // The key has been found, so no other field is tried, even when the kind did not fit.
        break;
      }
    }
  }
}

MRKResilientStorageReport ResilientCriticalStorage::readReport() {
  MRKResilientStorageReport report;
  for (const CrashResilientMarkerSpec& entry : schema_) {
    Marker& marker = slots_.at(entry.markerId);
    // Locked marker by marker, so with several markers the report is not a picture of one single
    // moment.
    platform::MutexLock guard(*marker.lock);
    uint16_t inUseCount = 0;
    for (const SlotView& slot : marker.slots) {
      if (!inUse(slot)) continue;
      ++inUseCount;
      MRKResilientMarkerRecord record{entry.markerId, instanceKeyOf(slot), {}};
      for (size_t i = 0; i < slot.fields.size(); ++i) {
        if (!bitIsSet(slot.bytes, i + 1)) continue;
        const FieldView& field = slot.fields[i];
        if (field.spec->fieldType == AnnotationFieldSpec::kInteger) {
          int64_t value;
          std::memcpy(&value, field.bytes, sizeof value);
          record.annotations.emplace_back(field.spec->key, MRKAnnotationValue(value));
        } else {
          // The terminator is not trusted: the text ends at the first zero or at maxLength.
          const auto* text = reinterpret_cast<const char*>(field.bytes);
          const size_t limit = static_cast<size_t>(field.spec->maxLength);
          record.annotations.emplace_back(field.spec->key, MRKAnnotationValue(std::string(text, strnlen(text, limit))));
        }
      }
      record.annotations.emplace_back("schema_ver", MRKAnnotationValue(std::to_string(marker.entryHash)));
      report.recoveredMarkers.push_back(std::move(record));
    }
    // The first count comes from the slots, the other two from the counters, so they can differ:
    // five instances on four slots give 4, 5 and 5.
    report.markerStatistics.push_back({entry.markerId, inUseCount, static_cast<uint16_t>(readInt16(marker.counters)),
                                       static_cast<uint16_t>(readInt16(marker.counters + 2)), 0});
  }
  return report;
}

ResilientCriticalAndNonCriticalStorage::ResilientCriticalAndNonCriticalStorage(
    std::shared_ptr<MRKResilientMarkerStorage> nonCritical, std::shared_ptr<ResilientCriticalStorage> critical)
    : nonCritical_(std::move(nonCritical)), critical_(std::move(critical)) {}

void ResilientCriticalAndNonCriticalStorage::onMarkerStart(int32_t markerId, uint32_t instanceKey) {
  // critical_ is used without a null check, so isCritical may be true only while it is set. A
  // critical start does not reach the other storage.
  if (isCritical(markerId)) return critical_->start(markerId, instanceKey);
  if (nonCritical_) nonCritical_->onMarkerStart(markerId, instanceKey);
}

void ResilientCriticalAndNonCriticalStorage::onMarkerEnd(int32_t markerId, uint32_t instanceKey) {
  if (isCritical(markerId)) return critical_->end(markerId, instanceKey);
  if (nonCritical_) nonCritical_->onMarkerEnd(markerId, instanceKey);
}

void ResilientCriticalAndNonCriticalStorage::onMarkerDrop(int32_t markerId, uint32_t instanceKey) {
  if (isCritical(markerId)) return critical_->end(markerId, instanceKey);
  if (nonCritical_) nonCritical_->onMarkerDrop(markerId, instanceKey);
}

void ResilientCriticalAndNonCriticalStorage::onMarkerAnnotate(int32_t markerId, uint32_t instanceKey,
                                                              std::vector<MRKAnnotation> annotations) {
  // Unlike a start or an end, an annotation goes to both storages.
  // ResilientMarkerWithAttachmentsStorage ignores it when it has no record of the instance. The
  // critical call has to come first, because the next line moves the annotations away.
  if (isCritical(markerId)) critical_->annotate(markerId, instanceKey, annotations);
  if (nonCritical_) nonCritical_->onMarkerAnnotate(markerId, instanceKey, std::move(annotations));
}

int64_t ResilientCriticalAndNonCriticalStorage::onMarkerReserved(int32_t markerId, uint32_t instanceKey,
                                                                 int64_t first, int64_t second) {
  if (isCritical(markerId) || !nonCritical_) return 0;
  return nonCritical_->onMarkerReserved(markerId, instanceKey, first, second);
}

MRKResilientStorageReport ResilientCriticalAndNonCriticalStorage::readReport() {
  MRKResilientStorageReport critical = critical_ ? critical_->readReport() : MRKResilientStorageReport{};
  if (!nonCritical_) return critical;
  // The header describes the record file, which only the non-critical storage reads; the
  // critical file adds its records in front and its per-marker statistics.
  MRKResilientStorageReport report = nonCritical_->readReport();
  for (MRKResilientMarkerRecord& record : report.recoveredMarkers) critical.recoveredMarkers.push_back(std::move(record));
  report.recoveredMarkers = std::move(critical.recoveredMarkers);
  // The statistics are replaced, not merged: those of the non-critical report are dropped.
  report.markerStatistics = std::move(critical.markerStatistics);
  return report;
}

std::unordered_set<int32_t> ResilientCriticalAndNonCriticalStorage::markerIds() {
  std::unordered_set<int32_t> ids;
  if (critical_) {
    // The loop names a member of the temporary report directly, which keeps the whole report alive
    // until the loop ends. Only instances that hold a slot are seen here.
    for (const MRKResilientMarkerRecord& record : critical_->readReport().recoveredMarkers) ids.insert(record.markerId);
  }
  if (nonCritical_) ids.merge(nonCritical_->markerIds());
  return ids;
}

}  // namespace halvern::perflogger::resilience
