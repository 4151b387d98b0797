// `KVAnalyticsEvent`: one analytics event as it travels through the pipeline (name, payload,
// payload JSON text and metadata record), its event JSON, and the event-transform plug-in that may
// rewrite or drop an event at creation.
//
// The event JSON is the object that goes into multi-batch uploads and, written as bytes, what
// single batches and the stores keep:
//   {"name", "time", "tags", "sampling_rate", ["trace_id"], ["privacy_context"], ["extra"]}
// where "extra" is the payload as JSON text (a string inside the JSON, not a nested object).
//
// Creation never reports errors: a refused event is a null result and a diagnostic counter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/analytics_logging.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

/// What the event-transform plug-in (socket 0x42E57278) receives and returns by value.
struct KVAnalyticsEventTransformRecord {
  std::optional<std::string> eventName;
  KVStructuredLogEventMetadata metadata;
  platform::Ref<platform::Dictionary> payload;
  /// Null on input; a transform may answer the payload text itself.
  platform::Ref<platform::String> serializedPayload;
};

/// Function 124, the transform of socket 0x42E57278 in Pushmend: answers the record unchanged.
KVAnalyticsEventTransformRecord KVAnalyticsEventTransformPassThrough(KVAnalyticsEventTransformRecord record);

/// The JSON text of a JSON object graph written with default options (no pretty printing, no key
/// sorting); null for anything that is not a valid JSON object graph.
[[nodiscard]] platform::Ref<platform::Data> KVAnalyticsJSONData(const platform::Id& object);
/// The same as text; nullopt where KVAnalyticsJSONData answers null.
[[nodiscard]] std::optional<std::string> KVAnalyticsJSONText(const platform::Id& object);

class KVAnalyticsEvent final : public platform::Object {
 public:
  /// From a live payload (`initWithName:payload:logEventMetadata:`). Null when the payload is null
  /// ("event.not_processed.payload.null"), when the transform drops it ("event.filters.privacy")
  /// or when the payload is not JSON ("event.not_processed.payload.serialization.failed"); then
  /// `refusal`, when given, receives that counter's name. A null name is counted
  /// ("event.initiation.name.nil") and tolerated. `eventByteSize` becomes the payload text's
  /// length in UTF-16 units.
  [[nodiscard]] static platform::Ref<KVAnalyticsEvent> withPayload(const std::optional<std::string>& name,
                                                                   const platform::Ref<platform::Dictionary>& payload,
                                                                   const KVStructuredLogEventMetadata& metadata,
                                                                   std::string* refusal = nullptr);
  /// From payload JSON bytes (`initWithName:serializedPayloadData:logEventMetadata:`); never null.
  /// A zero `eventByteSize` becomes the byte length of `payloadData`.
  [[nodiscard]] static platform::Ref<KVAnalyticsEvent> withSerializedPayloadData(
      const std::optional<std::string>& name, const platform::Ref<platform::Data>& payloadData,
      const KVStructuredLogEventMetadata& metadata);
  /// Rebuilt from event JSON an extension stored (`initWithName:serializedEventData:`); never null.
  /// The JSON's "name" wins over `name`; "time", "tags", "sampling_rate", "latency" and
  /// "privacy_context" fill the metadata; "extra" becomes the payload text (a value that is not
  /// text is kept as it is, counted, and leaves `eventByteSize` 0). Members of the wrong kind are
  /// ignored. The bytes themselves are not kept.
  [[nodiscard]] static platform::Ref<KVAnalyticsEvent> withSerializedEventData(
      const std::optional<std::string>& name, const platform::Ref<platform::Data>& eventData);
  /// The same from the bytes themselves (read where they stand, without a copy).
  [[nodiscard]] static platform::Ref<KVAnalyticsEvent> withSerializedEventData(const std::optional<std::string>& name,
                                                                               std::string eventBytes);

  [[nodiscard]] const std::optional<std::string>& eventName() const { return eventName_; }
  /// Null for events rebuilt from stored forms.
  [[nodiscard]] const platform::Ref<platform::Dictionary>& eventPayload() const { return eventPayload_; }
  /// The payload text ("extra"); for a rebuilt event whose "extra" was not text, that value.
  [[nodiscard]] const platform::Id& serializedEventPayloadString() const { return serializedEventPayloadString_; }
  /// The embedded record; callers update fields in place (row id, stored time, tag bits). Later
  /// changes do not reach an event JSON already built.
  [[nodiscard]] KVStructuredLogEventMetadata* logEventMetadata() { return &metadata_; }
  [[nodiscard]] const KVStructuredLogEventMetadata& metadata() const { return metadata_; }
  [[nodiscard]] const std::string& serializedAppIdentity() const { return metadata_.serializedIdentities.appIdentity; }
  [[nodiscard]] const std::string& serializedDeviceIdentity() const {
    return metadata_.serializedIdentities.deviceIdentity;
  }
  [[nodiscard]] const std::string& serializedUserIdentity() const { return metadata_.serializedIdentities.userIdentity; }

  /// The event JSON bytes, built on first use and cached; null when they cannot be written. The
  /// first build sets `eventByteSize` to their length (0 on failure) and counts
  /// "event.serialized" (or "event.not_processed.serialization.failed"). The cache has no lock:
  /// serialise an event on one queue at a time.
  [[nodiscard]] platform::Ref<platform::Data> serializedEventData() const;
  /// The event JSON object, built on first use (from cached bytes when there are some).
  [[nodiscard]] platform::Ref<platform::Dictionary> eventJSON() const;
  /// The cached event JSON object, or null (read under the shared lock).
  [[nodiscard]] platform::Ref<platform::Dictionary> atomicEventJSON() const;
  /// Replaces the cached event JSON object (under the exclusive lock).
  void setAtomicEventJSON(platform::Ref<platform::Dictionary> json) const;

  [[nodiscard]] std::string className() const override { return "KVAnalyticsEvent"; }
  /// Names, metadata (except the sampling result's collection-control status), serialised bytes
  /// and event JSON objects all equal. Builds both events' serialised forms.
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;

  KVAnalyticsEvent() = default;

 private:
  /// Fills name, metadata and payload text from an event JSON object (see withSerializedEventData).
  void readEventJSON(const platform::Dictionary& json);
  /// Hands the event JSON's members, in order, to `sink(key, value)`: "name" and "trace_id" as
  /// text, "time" as a double, "tags" and "sampling_rate" as unsigned integers, "privacy_context"
  /// and "extra" as objects. The event JSON object and its bytes are both made from it.
  template <class Sink>
  void eachEventMember(Sink& sink) const;

  std::optional<std::string> eventName_;
  // Mutable only for `eventByteSize`, which the first serialisation writes.
  mutable KVStructuredLogEventMetadata metadata_;
  platform::Ref<platform::Dictionary> eventPayload_;
  platform::Id serializedEventPayloadString_;
  platform::Ref<platform::String> serializedPrivacyContext_;  // reserved; nothing fills it yet
  // Caches; `metadata_.eventByteSize` is written with the serialised bytes.
  mutable platform::Ref<platform::Data> serializedEventData_;
  mutable bool serializationAttempted_ = false;
  mutable platform::SharedMutex atomicEventJSONMutex_;
  mutable platform::Ref<platform::Dictionary> atomicEventJSON_ KV_GUARDED_BY(atomicEventJSONMutex_);
};

/// What the core logger's capture step hands its observers about one event.
struct KVAnalyticsEventSnapshotRecord {
  std::optional<std::string> eventName;
  std::string module;
  platform::Ref<platform::Dictionary> payload;
  double timestamp = 0;
  KVStructuredLogEventMetadata metadata;
  platform::Ref<platform::Dictionary> eventJSON;
};
[[nodiscard]] KVAnalyticsEventSnapshotRecord KVAnalyticsEventSnapshot(const KVAnalyticsEvent& event);

/// Logs an event through the shared core logger (`KVAnalyticsSharedCoreLogger`): a default
/// metadata record receives the options, then the logger's `logUntypedEvent` gets the name, that
/// record and the payload block. Nothing happens while no core logger is installed.
void KVAnalyticsLogEventWithConfig(const std::string& eventName, const KVStructuredLogEventConfig& config,
                                   KVAnalyticsPayloadBlock payloadBlock);

class KVAnalyticsCoreLogger;
/// Re-logs the events extensions stored (socket 0x52E8164D) through the core logger. Defined by
/// the core logger, which is the only caller.
void KVAnalyticsRelogExtensionEvents(KVAnalyticsCoreLogger& logger);
