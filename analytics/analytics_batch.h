// `KVAnalyticsBatch`: the events one upload carries, all of one set of identities, with the batch
// metadata record. This is the part of the batch the file stores fill and the extension uploader
// reads; the upload payloads built from it come with the uploader.
#pragma once

#include <vector>

#include "analytics/analytics_event.h"
#include "analytics/analytics_logging.h"
#include "platform/core/object.h"

/// Per-batch metadata. The file stores fill only the identities; every other field is zero.
struct KVStructuredLogBatchMetadata {
  KVAnalyticsSerializedIdentities serializedIdentities;
  uint64_t batchTag = 0;
  uint64_t compressionType = 0;
  uint64_t uploadDomainType = 0;
};

class KVAnalyticsBatch final : public platform::Object {
 public:
  explicit KVAnalyticsBatch(KVStructuredLogBatchMetadata metadata) : metadata_(std::move(metadata)) {}

  [[nodiscard]] const KVStructuredLogBatchMetadata& metadata() const { return metadata_; }
  [[nodiscard]] const std::vector<platform::Ref<KVAnalyticsEvent>>& events() const { return events_; }
  void appendEvent(platform::Ref<KVAnalyticsEvent> event) { events_.push_back(std::move(event)); }

  [[nodiscard]] std::string className() const override { return "KVAnalyticsBatch"; }

 private:
  KVStructuredLogBatchMetadata metadata_;
  std::vector<platform::Ref<KVAnalyticsEvent>> events_;
};
