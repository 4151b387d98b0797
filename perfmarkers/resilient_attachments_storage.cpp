// The marker storage with attachments over the record, ring-buffer and counter files.
#include "perfmarkers/resilient_attachments_storage.h"

#include <cstring>
#include <map>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/process/diagnostics.h"

namespace halvern::perflogger::resilience {

// Keeps marker instances that are in flight in mapped files, so that a later run can read which
// ones had not ended. A start puts a record under a fresh sequence number; annotations go to the
// ring buffer under the same number and are counted in the record, which is how the end of the
// instance finds what to remove. readReport joins records and attachments by that number and
// compares the records found with the counter file. Calls that touch records, attachments or
// counter hold one lock. createForCurrentRun makes the files, openPreviousRun takes those of an
// earlier run.
ResilientStorageCounterMemMapFile::ResilientStorageCounterMemMapFile(
    std::unique_ptr<reliability::MmappedFilePosix> file)
    : file_(std::move(file)) {
  // The exact size is what lets set and get copy four bytes without a bound of their own. value_
  // points into the mapping that file_ owns and is valid only as long as file_ is kept.
  if (file_ && file_->size == sizeof(uint32_t)) value_ = static_cast<unsigned char*>(file_->data);
}

void ResilientStorageCounterMemMapFile::set(uint32_t value) {
  if (value_) std::memcpy(value_, &value, sizeof value);
}

uint32_t ResilientStorageCounterMemMapFile::get() const {
  uint32_t value = 0;
  if (value_) std::memcpy(&value, value_, sizeof value);
  return value;
}

ResilientMarkerWithAttachmentsStorage::ResilientMarkerWithAttachmentsStorage(
    std::shared_ptr<ResilientMarkerRecordStorage> records, std::shared_ptr<ResilientAttachmentsStorage> attachments,
    std::shared_ptr<ResilientStorageCounter> inFlightCounter)
    : records_(std::move(records)), attachments_(std::move(attachments)), inFlightCounter_(std::move(inFlightCounter)) {}

namespace {

// One line for a file of the current run that cannot be made (a full disk among the reasons): the
// run goes on with less storage, and the person running it learns why.
void reportUnmade(const std::string& path, const std::string& reason, const char* consequence) {
  platform::reportDiagnostic("the crash-resilient marker file " + path + " cannot be made (" + reason + "): " +
                             consequence);
}

}  // namespace

std::shared_ptr<ResilientMarkerWithAttachmentsStorage> ResilientMarkerWithAttachmentsStorage::createForCurrentRun(
    const ResilientRunFiles& files, const ResilientCapacities& sizes) {
  // All four paths are needed before anything is made on disk. files.critical is not looked at,
  // because this storage does not use it.
  if (files.directory.empty() || files.records.empty() || files.ring.empty() || files.counter.empty()) return nullptr;
  constexpr const char* kNoStorage = "markers in flight are not kept";
  // The error is declared in the condition so that it is still there for the report, and it may be
  // null after a failure.
  if (platform::Ref<platform::Error> made;
      !platform::fs::createDirectory(files.directory, /*intermediates=*/true, &made, 0700)) {
    reportUnmade(files.directory, made ? made->localizedDescription() : "not a folder", kNoStorage);
    return nullptr;
  }
  std::string error;
  // A record file that cannot be created means no storage; one refused after creation (too small,
  // no memory) means a storage without records.
  std::shared_ptr<ResilientMarkerRecordStorage> records =
      RecordStorageCuckooHashMap::create(files.records, sizes.recordSlotsPerTable, &error);
  // The decision rests on the exact texts that RecordStorageCuckooHashMap::create sets. If their
  // wording changes there, a run that could go on without records gets no storage at all.
  if (!records && error != "file too small" && error != "alloc fail") {
    reportUnmade(files.records, error, kNoStorage);
    return nullptr;
  }
  auto ring = MmappedRingBuffer::create(files.ring, sizes.ringBufferBytes, sizes.stageThroughBuffer, &error);
  if (!ring) {
    reportUnmade(files.ring, error, kNoStorage);
    return nullptr;
  }
  auto attachments = std::make_shared<ResilientMarkersStorageInRingBuffer>(std::move(ring));
  std::shared_ptr<ResilientStorageCounter> counter;
  // A failure here costs only the count: the storage is still returned, and its readReport sets
  // counterMissing.
  if (auto file = reliability::MmappedFilePosix::create(files.counter, sizeof(uint32_t), {&error, nullptr}, true,
                                                        /*lock=*/true)) {
    counter = std::make_shared<ResilientStorageCounterMemMapFile>(std::move(file));
  } else {
    reportUnmade(files.counter, error, "the count of markers in flight is not kept");
  }
  return std::make_shared<ResilientMarkerWithAttachmentsStorage>(std::move(records), std::move(attachments),
                                                                 std::move(counter));
}

std::shared_ptr<ResilientMarkerWithAttachmentsStorage> ResilientMarkerWithAttachmentsStorage::openPreviousRun(
    const ResilientRunFiles& files, uint64_t recordSlotsPerTable) {
  std::string error;
  std::shared_ptr<ResilientMarkerRecordStorage> records;
  // A refused record file leaves records_ null, which the methods below check before they use it;
  // only the ring buffer decides whether there is a storage.
  if (!files.records.empty()) records = RecordStorageCuckooHashMap::open(files.records, recordSlotsPerTable, &error);
  if (files.ring.empty()) return nullptr;
  auto ring = MmappedRingBuffer::open(files.ring, &error);
  if (!ring) return nullptr;
  auto attachments = std::make_shared<ResilientMarkersStorageInRingBuffer>(std::move(ring));
  std::shared_ptr<ResilientStorageCounter> counter;
  if (!files.counter.empty()) {
    if (auto file = reliability::MmappedFilePosix::openExisting(files.counter, {&error, nullptr}, true, false)) {
      counter = std::make_shared<ResilientStorageCounterMemMapFile>(std::move(file));
    }
  }
  return std::make_shared<ResilientMarkerWithAttachmentsStorage>(std::move(records), std::move(attachments),
                                                                 std::move(counter));
}

void ResilientMarkerWithAttachmentsStorage::onMarkerStart(int32_t markerId, uint32_t instanceKey) {
  platform::MutexLock guard(lock_);
  if (!records_) return;
  // The first instance gets 1. A restart also takes a new number, so annotations written under the
  // old one match no record any more and readReport skips them.
  ++sequenceCounter_;
  ResilientMarkerRecord record;
  record.markerId = markerId;
  record.instanceKey = instanceKey;
  record.sequence = sequenceCounter_;
  records_->put(record);
  // The count is taken from the records instead of being raised by one, so a restart is not
  // counted twice: starting A, B and A again leaves 2.
  if (inFlightCounter_) inFlightCounter_->set(static_cast<uint32_t>(records_->size()));
}

void ResilientMarkerWithAttachmentsStorage::endInstance(int32_t markerId, uint32_t instanceKey) {
  platform::MutexLock guard(lock_);
  if (!records_) return;
  // The record has to be read before it is removed, since its sequence number and attachment count
  // are the only way to the instance's attachments. An instance without a record removes nothing.
  if (auto record = records_->get(markerId, instanceKey)) {
    if (attachments_ && record->attachmentCount >= 1) {
      attachments_->removeAttachments(record->sequence, record->attachmentCount);
    }
    records_->remove(*record);
  }
  if (inFlightCounter_) inFlightCounter_->set(static_cast<uint32_t>(records_->size()));
}

void ResilientMarkerWithAttachmentsStorage::onMarkerEnd(int32_t markerId, uint32_t instanceKey) {
  endInstance(markerId, instanceKey);
}

void ResilientMarkerWithAttachmentsStorage::onMarkerDrop(int32_t markerId, uint32_t instanceKey) {
  endInstance(markerId, instanceKey);
}

void ResilientMarkerWithAttachmentsStorage::onMarkerAnnotate(int32_t markerId, uint32_t instanceKey,
                                                             std::vector<MRKAnnotation> annotations) {
  platform::MutexLock guard(lock_);
  if (!records_ || !attachments_) return;
  auto record = records_->get(markerId, instanceKey);
  if (!record) return;
  const int attached = record->attachmentCount;
  if (attached >= maxAttachments_) return;
  MarkerAttachmentEntry entry;
  entry.sequence = record->sequence;
  // Numbering goes on where the last entry stopped: with two annotations attached, the next entry
  // starts at index 2.
  entry.firstIndex = static_cast<int8_t>(attached);
  for (MRKAnnotation& annotation : annotations) {
    if (annotation.value.kind() == MRKAnnotationKind::String) entry.annotations.push_back(std::move(annotation));
    // With three attached and four strings arriving, two are taken and the count becomes 5; later
    // calls return at the check above.
    if (attached + static_cast<int>(entry.annotations.size()) >= maxAttachments_) break;
  }
  if (entry.annotations.empty()) return;
  attachments_->write(entry);
  // The raised count has to reach the record file, because the next annotate takes firstIndex from
  // it and endInstance the number of attachments to remove.
  record->attachmentCount = static_cast<int8_t>(attached + static_cast<int>(entry.annotations.size()));
  records_->put(*record);
}

MRKResilientStorageReport ResilientMarkerWithAttachmentsStorage::readReport() {
  platform::MutexLock guard(lock_);
  MRKResilientStorageReport report;
  if (!records_ || !attachments_) return report;
  const std::vector<ResilientMarkerRecord> read = records_->readAll();
  report.formatVersion = 2;
  report.recordsRead = report.recordsRecovered = static_cast<uint16_t>(read.size());
  std::unordered_set<int32_t> distinct;
  for (const ResilientMarkerRecord& record : read) distinct.insert(record.markerId);
  report.distinctMarkerIds = static_cast<uint16_t>(distinct.size());
  if (inFlightCounter_) {
    report.expectedRecords = static_cast<uint16_t>(inFlightCounter_->get());
    const int expected = static_cast<int16_t>(report.expectedRecords);
    // With a counter of 10 and 8 records read, 2 are lost and the ratio is 0.2. The comparison
    // also keeps the division from a zero divisor, since expected is at least 1 here.
    if (expected > static_cast<int>(read.size())) {
      report.recordsLost = static_cast<uint16_t>(expected - static_cast<int>(read.size()));
      report.lossRatio = static_cast<float>(report.recordsLost) / static_cast<float>(report.expectedRecords);
    }
  } else {
    report.counterMissing = 1;
  }
  // The ordered map gives start order, because sequence numbers rise with each start; the order of
  // the record file does not matter.
  std::map<int32_t, MRKResilientMarkerRecord> bySequence;
  for (const ResilientMarkerRecord& record : read) {
    bySequence[record.sequence] = MRKResilientMarkerRecord{record.markerId, record.instanceKey, {}};
  }
  for (MarkerAttachmentEntry& entry : attachments_->readAll()) {
    auto found = bySequence.find(entry.sequence);
    // An entry whose number belongs to no record is left out.
    if (found == bySequence.end()) continue;
    for (MRKAnnotation& annotation : entry.annotations) found->second.annotations.push_back(std::move(annotation));
  }
  for (auto& [sequence, record] : bySequence) report.recoveredMarkers.push_back(std::move(record));
  return report;
}

std::unordered_set<int32_t> ResilientMarkerWithAttachmentsStorage::markerIds() {
  platform::MutexLock guard(lock_);
  std::unordered_set<int32_t> ids;
  if (!records_) return ids;
  // Only the records are needed, so this answers even when the storage has no attachments and
  // readReport would be empty.
  for (const ResilientMarkerRecord& record : records_->readAll()) ids.insert(record.markerId);
  return ids;
}

}  // namespace halvern::perflogger::resilience
