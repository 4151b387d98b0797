// `KVAnalyticsBatch` and `KVAnalyticsUpload`: the events one upload carries (all of one set of
// identities and one upload domain) with the batch metadata record, and the serialised unit that
// goes over the wire with the metadata needed to account for it afterwards. The payloads built
// from them are in batch_payload.h.
#pragma once

#include <cfloat>
#include <vector>

#include "analytics/analytics_event.h"
#include "analytics/analytics_logging.h"
#include "platform/objects/object.h"

/// Per-batch metadata (`KVStructuredLogBatchMetadata`). The file stores fill only the identities.
struct KVStructuredLogBatchMetadata {
  double batchedTimestamp = 0;  // seconds since 1970; 0 = stamped when the batch is made
  uint64_t numberOfEventsInBatch = 0;
  uint64_t batchByteSize = 0;
  double minimumLatencyInBatch = DBL_MAX;
  platform::Ref<platform::MutableArray> eventsStoreRowIds;
  KVAnalyticsSerializedIdentities serializedIdentities;
  platform::Ref<platform::MutableArray> eventsInBatch;
  uint64_t uploadDomainType = 0;
};

class KVAnalyticsBatch final : public platform::Object {
 public:
  /// An empty batch (`initWithAnalyticsEvent:` with no event): counts reset, the time stamped
  /// when not greater than 0, mutable copies of the two arrays.
  explicit KVAnalyticsBatch(const KVStructuredLogBatchMetadata& metadata);
  /// `initWithAnalyticsEvent:logBatchMetadata:`.
  KVAnalyticsBatch(platform::Ref<KVAnalyticsEvent> firstEvent, const KVStructuredLogBatchMetadata& metadata);

  [[nodiscard]] const KVStructuredLogBatchMetadata& metadata() const { return metadata_; }
  [[nodiscard]] KVStructuredLogBatchMetadata* logBatchMetadata() { return &metadata_; }
  [[nodiscard]] const std::vector<platform::Ref<KVAnalyticsEvent>>& events() const { return events_; }
  [[nodiscard]] uint64_t numberOfAnalyticsEvents() const { return metadata_.numberOfEventsInBatch; }
  [[nodiscard]] uint64_t retryCount() const { return retryCount_; }
  void setRetryCount(uint64_t count) { retryCount_ = count; }
  [[nodiscard]] const platform::Ref<platform::MutableArray>& eventsInBatch() const { return metadata_.eventsInBatch; }
  [[nodiscard]] const std::string& serializedAppIdentity() const { return metadata_.serializedIdentities.appIdentity; }
  [[nodiscard]] const std::string& serializedDeviceIdentity() const {
    return metadata_.serializedIdentities.deviceIdentity;
  }
  [[nodiscard]] const std::string& serializedUserIdentity() const {
    return metadata_.serializedIdentities.userIdentity;
  }

  /// `KVAnalyticsBatchAddEvent`: appends; the count follows the array, the byte size grows by
  /// the event's, the latency keeps the smallest, the name (when set) joins `eventsInBatch`.
  /// A null event is ignored.
  void appendEvent(const platform::Ref<KVAnalyticsEvent>& event);

  /// Same events pairwise and the same metadata (the retry count is not compared).
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string className() const override { return "KVAnalyticsBatch"; }

 private:
  KVStructuredLogBatchMetadata metadata_;
  std::vector<platform::Ref<KVAnalyticsEvent>> events_;
  uint64_t retryCount_ = 0;
};

/// Per-upload metadata (`KVStructuredLogUploadMetadata`).
struct KVStructuredLogUploadMetadata {
  double batchedTimestamp = 0;
  bool isMultiBatch = false;
  uint64_t numberOfEventsInUpload = 0;
  uint64_t numberOfBatchesInUpload = 0;
  uint64_t uploadByteSize = 0;
  uint64_t retryCount = 0;
  double minimumLatencyInUpload = 0;
  uint64_t uploadStatus = 1;  // 1 for a freshly built upload
  int64_t uploadStoreRowId = 0;
  platform::Ref<platform::MutableArray> eventsInUpload;
  double storedTimestamp = 0;
  uint64_t compressionType = 0;
  platform::Ref<platform::String> traceID;
  uint64_t uploadDomainType = 0;
};

class KVAnalyticsUpload final : public platform::Object {
 public:
  /// `initWithSerializedUploadData:` / `initWithSerializedUploadString:`: keeps what is passed
  /// in; the time is stamped unless greater than 0; mutable copies of the names and trace id.
  KVAnalyticsUpload(platform::Ref<platform::Data> data, const KVStructuredLogUploadMetadata& metadata);
  KVAnalyticsUpload(platform::Ref<platform::String> string, const KVStructuredLogUploadMetadata& metadata);

  [[nodiscard]] const platform::Ref<platform::Data>& serializedUploadData() const { return data_; }
  /// The string kept, or the UTF-8 decoding of the data, made once.
  [[nodiscard]] platform::Ref<platform::String> serializedUploadString() const;
  [[nodiscard]] const KVStructuredLogUploadMetadata& metadata() const { return metadata_; }
  [[nodiscard]] KVStructuredLogUploadMetadata* logUploadMetadata() { return &metadata_; }
  [[nodiscard]] uint64_t numberOfAnalyticsEvents() const { return metadata_.numberOfEventsInUpload; }
  [[nodiscard]] uint64_t numberOfAnalyticsBatches() const { return metadata_.numberOfBatchesInUpload; }
  [[nodiscard]] bool isMultiBatch() const { return metadata_.isMultiBatch; }
  [[nodiscard]] uint64_t retryCount() const { return metadata_.retryCount; }
  [[nodiscard]] const platform::Ref<platform::MutableArray>& eventsInUpload() const { return metadata_.eventsInUpload; }
  [[nodiscard]] const platform::Ref<platform::MutableArray>& serializedAnalyticsEventStrings() const {
    return eventStrings_;
  }

  /// Every metadata field agrees (arrays by content) and the string forms are equal.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string className() const override { return "KVAnalyticsUpload"; }

 private:
  platform::Ref<platform::Data> data_;
  mutable platform::Ref<platform::String> string_;
  mutable std::once_flag decoded_;
  KVStructuredLogUploadMetadata metadata_;
  platform::Ref<platform::MutableArray> eventStrings_ = std::make_shared<platform::MutableArray>();
};
