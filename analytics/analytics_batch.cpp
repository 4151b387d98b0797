/*
 * Keeps a batch's metadata in step with the events appended to it, and holds the serialised unit
 * made for an upload. A batch starts with its counters reset, and each append then updates count,
 * bytes, smallest latency and names together. An upload keeps its counts as passed in and derives
 * only its string form, on first request. Constructors of both copy the caller's name arrays, so
 * later changes to a batch or upload do not reach the metadata record it was made from.
 */
#include "analytics/analytics_batch.h"

#include <algorithm>
#include <typeinfo>

#include "analytics/experiment_values.h"

namespace {

using platform::Ref;

// A null array becomes an empty one, which lets `appendEvent` dereference `eventsInBatch` without
// a check.
Ref<platform::MutableArray> mutableCopyOf(const Ref<platform::MutableArray>& array) {
  auto copy = std::make_shared<platform::MutableArray>();
  if (array) copy->setArray(*array);
  return copy;
}

// Null and empty count as the same, so `isEqual` is reached only with two non-empty arrays.
bool sameArray(const Ref<platform::MutableArray>& a, const Ref<platform::MutableArray>& b) {
  if (a == b) return true;
  const bool aEmpty = !a || a->count() == 0;
  const bool bEmpty = !b || b->count() == 0;
  if (aEmpty || bEmpty) return aEmpty && bEmpty;
  return a->isEqual(*b);
}

}  // namespace

KVAnalyticsBatch::KVAnalyticsBatch(const KVStructuredLogBatchMetadata& metadata) : metadata_(metadata) {
  // The negated test also catches NaN, which `<= 0` would let through.
  if (!(metadata_.batchedTimestamp > 0)) metadata_.batchedTimestamp = KVAnalyticsEnvironmentCurrentTime();
  metadata_.eventsStoreRowIds = mutableCopyOf(metadata.eventsStoreRowIds);
  metadata_.eventsInBatch = mutableCopyOf(metadata.eventsInBatch);
  // No events are held yet, so the totals restart whatever was passed in. DBL_MAX lets the first
  // event's latency win the `min`: latencies 5, 2, 9 give 5, 2, 2.
  metadata_.numberOfEventsInBatch = 0;
  metadata_.batchByteSize = 0;
  metadata_.minimumLatencyInBatch = DBL_MAX;
}

KVAnalyticsBatch::KVAnalyticsBatch(Ref<KVAnalyticsEvent> firstEvent, const KVStructuredLogBatchMetadata& metadata)
    : KVAnalyticsBatch(metadata) {
  // A null first event is ignored there and leaves an empty batch.
  appendEvent(firstEvent);
}

void KVAnalyticsBatch::appendEvent(const Ref<KVAnalyticsEvent>& event) {
  if (!event) return;
  events_.push_back(event);
  metadata_.numberOfEventsInBatch = events_.size();
  // The size is read at this moment; serialising the event later can change its `eventByteSize`
  // but not this sum.
  metadata_.batchByteSize += event->metadata().eventByteSize;
  metadata_.minimumLatencyInBatch = std::min(metadata_.minimumLatencyInBatch, event->metadata().requestedLatency);
  // An unnamed event is counted but adds no name, so names and events cannot be paired by index.
  if (!event->eventName()) return;
  // Batches mostly repeat a few names: a name equal to the last one shares its text when that is
  // a plain (immutable) string.
  platform::MutableArray& names = *metadata_.eventsInBatch;
  const platform::Id last = names.lastObject();
  const platform::Object* lastObject = last.get();
  // The null test must come first, and the exact type match is what makes the `static_cast` valid.
  // Names a, a, b, a make three strings, since only the last one is compared.
  const bool share = lastObject != nullptr && typeid(*lastObject) == typeid(platform::String) &&
                     static_cast<const platform::String&>(*lastObject).utf8() == *event->eventName();
  names.addObject(share ? last : platform::str(*event->eventName()));
}

bool KVAnalyticsBatch::isEqual(const platform::Object& other) const {
  const auto* batch = dynamic_cast<const KVAnalyticsBatch*>(&other);
  if (batch == nullptr) return false;
  if (batch == this) return true;
  if (events_.size() != batch->events_.size()) return false;
  for (size_t i = 0; i < events_.size(); ++i) {
    // Neither side is null, because `appendEvent` is the only place that adds events and it skips
    // null.
    if (!events_[i]->isEqual(*batch->events_[i])) return false;
  }
  const auto& a = metadata_;
  const auto& b = batch->metadata_;
  return a.batchedTimestamp == b.batchedTimestamp && a.numberOfEventsInBatch == b.numberOfEventsInBatch &&
         a.batchByteSize == b.batchByteSize && a.minimumLatencyInBatch == b.minimumLatencyInBatch &&
         a.serializedIdentities == b.serializedIdentities && sameArray(a.eventsStoreRowIds, b.eventsStoreRowIds) &&
         sameArray(a.eventsInBatch, b.eventsInBatch) && a.uploadDomainType == b.uploadDomainType;
}

// Equal batches hold equally many events, so this agrees with `isEqual`. Appending changes the
// hash, so do not append to a batch while it is a key in a hashed container.
size_t KVAnalyticsBatch::hash() const { return events_.size(); }

KVAnalyticsUpload::KVAnalyticsUpload(Ref<platform::Data> data, const KVStructuredLogUploadMetadata& metadata)
    : data_(std::move(data)), metadata_(metadata) {
  if (!(metadata_.batchedTimestamp > 0)) metadata_.batchedTimestamp = KVAnalyticsEnvironmentCurrentTime();
  metadata_.eventsInUpload = mutableCopyOf(metadata.eventsInUpload);
  if (metadata.traceID) metadata_.traceID = platform::str(metadata.traceID->utf8());
}

KVAnalyticsUpload::KVAnalyticsUpload(Ref<platform::String> string, const KVStructuredLogUploadMetadata& metadata)
    : KVAnalyticsUpload(Ref<platform::Data>(), metadata) {
  // Set before the object can be used, so the decoding step finds a string and leaves it alone.
  string_ = std::move(string);
}

Ref<platform::String> KVAnalyticsUpload::serializedUploadString() const {
  // Concurrent first callers wait here until `string_` is written. With neither string nor data
  // the result stays null.
  std::call_once(decoded_, [this] {
    if (string_ || !data_) return;
    std::string text(data_->bytes().begin(), data_->bytes().end());
    string_ = platform::str(std::move(text));
  });
  return string_;
}

bool KVAnalyticsUpload::isEqual(const platform::Object& other) const {
  const auto* upload = dynamic_cast<const KVAnalyticsUpload*>(&other);
  if (upload == nullptr) return false;
  if (upload == this) return true;
  const auto& a = metadata_;
  const auto& b = upload->metadata_;
  const bool sameTrace = (!a.traceID && !b.traceID) || (a.traceID && b.traceID && a.traceID->isEqual(*b.traceID));
  if (!(a.batchedTimestamp == b.batchedTimestamp && a.isMultiBatch == b.isMultiBatch &&
        a.numberOfEventsInUpload == b.numberOfEventsInUpload && a.numberOfBatchesInUpload == b.numberOfBatchesInUpload &&
        a.uploadByteSize == b.uploadByteSize && a.retryCount == b.retryCount &&
        a.minimumLatencyInUpload == b.minimumLatencyInUpload && a.uploadStatus == b.uploadStatus &&
        a.uploadStoreRowId == b.uploadStoreRowId && sameArray(a.eventsInUpload, b.eventsInUpload) &&
        a.storedTimestamp == b.storedTimestamp && a.compressionType == b.compressionType && sameTrace &&
        a.uploadDomainType == b.uploadDomainType)) {
    return false;
  }
  // Left until last, so a metadata mismatch avoids decoding the data.
  auto mine = serializedUploadString();
  auto theirs = upload->serializedUploadString();
  return (!mine && !theirs) || (mine && theirs && mine->isEqual(*theirs));
}

size_t KVAnalyticsUpload::hash() const { return static_cast<size_t>(metadata_.numberOfEventsInUpload); }
