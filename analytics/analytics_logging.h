// The analytics logger interface every subsystem logs structured events through, the per-event
// metadata record, and the extension logger that app extensions share. The event pipeline with
// sampling, the SQLite store and batched upload is not part of this build yet: until it is, the
// extension logger writes each event as one JSON line to a file (see `KVAnalyticsForExtensions`),
// so callers already log through the interface they will keep. Reliability values and crash
// annotations are in reliability_store.h and crash_annotation_broadcaster.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/object.h"

/// The app, device and user identity strings an event is attributed to (each joined with "^";
/// empty when unknown).
struct KVAnalyticsSerializedIdentities {
  std::string appIdentity;
  std::string deviceIdentity;
  std::string userIdentity;

  bool operator==(const KVAnalyticsSerializedIdentities&) const = default;
};

/// What an event may tell about the privacy rules it falls under. Every member is optional
/// (null when not set).
struct KVAnalyticsPrivacyContext {
  /// Free-form context of the caller, e.g. {"pfhId": <application identifier>}.
  platform::Ref<platform::Dictionary> experimentalPrivacyContext;
  platform::Ref<platform::Number> ipfProduct;    // unsigned 32-bit product tag
  platform::Ref<platform::Number> mcpProductId;  // product id

  /// Member-wise: both null, or `isEqual`.
  bool operator==(const KVAnalyticsPrivacyContext& other) const;
  /// True when the event JSON carries a "privacy_context": a non-empty experimental context or
  /// either product value.
  [[nodiscard]] bool hasContent() const;
};

/// What the sampling step decided for an event.
struct KVAnalyticsSamplingResult {
  uint64_t appliedSampleRate = 1;
  uint64_t eventTag = 0;
  uint64_t collectionControlChecksum = 0;
  int64_t collectionControlConfigTimeInMs = 0;
  uint64_t collectionControlStatus = 0;

  bool operator==(const KVAnalyticsSamplingResult&) const = default;
};

/// Per-event metadata, in the order the pipeline keeps it. Callers fill what they know (module,
/// event tag, requested latency, privacy context); the logger, the stores and the uploader fill
/// the rest as the event moves on. A default-constructed record is the default metadata every
/// fresh event starts from: requested latency 300 s, raw configured latency -1, sample rates 1,
/// everything else zero or empty. Copyable value.
struct KVStructuredLogEventMetadata {
  std::string mappedVelmarEventName;
  std::string subEventName;
  std::string module;
  double timestamp = 0;              // seconds since 1970; 0 = not set (the logger stamps it)
  double requestedLatency = 300;     // seconds
  int64_t rawConfiguredLatencyInMs = -1;
  uint64_t eventTag = 0;             // bits ORed together; bit 32 marks single-batch uploads
  uint64_t appliedSampleRate = 1;    // "sampling_rate" of the event JSON
  uint64_t eventByteSize = 0;        // payload text length, later the serialised event's bytes
  int64_t eventStoreRowId = 0;       // 0 until stored
  bool loggedDuringStartup = false;
  KVAnalyticsSerializedIdentities serializedIdentities;
  KVAnalyticsPrivacyContext privacyContext;
  KVAnalyticsSamplingResult samplingResult;
  double storedTimestamp = 0;
  uint64_t compressionType = 0;
  std::string traceID;
  uint64_t uploadDomainType = 0;     // 0 = the default upload domain

  /// {"module", "event_tag", "requested_latency", ...}: the fields that are set, for the JSON
  /// line the extension logger writes.
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const;
};

/// Per-call log options, applied to a metadata record by
/// `KVStructuredLogEventMetadataApplyLogOptions`. A default-constructed config applied to a
/// default metadata record leaves it the default record.
struct KVStructuredLogEventConfig {
  std::string subEventName;
  std::string module;
  uint64_t eventTag = 0;
  double requestedLatency = 300;  // seconds
  double timestamp = 0;           // 0 (or less) keeps the record's time
  bool loggedDuringStartup = false;
  KVAnalyticsSerializedIdentities serializedIdentities;
  /// Copied into the record only when it has at least one entry.
  platform::Ref<platform::Dictionary> experimentalPrivacyContext;
  /// The product tag; applied only when engaged.
  std::optional<uint32_t> ipfProduct;
  /// Carried with the options but not applied to the record.
  int64_t mcpProductId = 0;
};

/// Applies the options to `metadata`: sub-event name, module, requested latency, start-up flag
/// and identities replace the record's; tag bits are ORed in; the time replaces only when greater
/// than 0; the experimental privacy context only when non-empty; the product tag only when
/// engaged.
void KVStructuredLogEventMetadataApplyLogOptions(KVStructuredLogEventMetadata& metadata,
                                                 const KVStructuredLogEventConfig& options);

/// Builds an event's payload when (and if) the logger builds the event; may return null.
using KVAnalyticsPayloadBlock = std::function<platform::Ref<platform::Dictionary>()>;

/// The logger protocol (`KVAnalyticsLogging`). An object "conforms" when it derives from this
/// class; callers holding a `platform::Id` test conformance with `KVAnalyticsLoggingCast`.
class KVAnalyticsLogging {
 public:
  virtual ~KVAnalyticsLogging() = default;
  /// Queues one event. The payload block runs at most once, on a thread of the logger's choosing,
  /// possibly after this call has returned; a null block or a null payload logs an empty payload.
  /// Callable from any thread.
  virtual void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                               KVAnalyticsPayloadBlock payloadBlock) = 0;
};

/// The object as an analytics logger, or null when it does not conform (or is null).
[[nodiscard]] inline KVAnalyticsLogging* KVAnalyticsLoggingCast(const platform::Id& object) {
  return dynamic_cast<KVAnalyticsLogging*>(object.get());
}

/// The process-wide core logger that analytics' own helpers log through (the environment's
/// logging hook, application-level events); null until a program installs one, and then those
/// helpers drop their events.
[[nodiscard]] std::shared_ptr<KVAnalyticsLogging> KVAnalyticsSharedCoreLogger();
/// Installs (or, with null, removes) the process-wide core logger.
void KVAnalyticsSetSharedCoreLogger(std::shared_ptr<KVAnalyticsLogging> logger);

/// Completion of a flush: (success, error or null).
using KVAnalyticsFlushCompletion = std::function<void(bool success, const platform::Id& error)>;

/// The shared logger of app extensions (`KVAnalyticsForExtensions`).
///
/// Until the event store exists, each event is written synchronously, in call order, as one
/// line of compact JSON {"name": ..., "metadata": {...}, "payload": {...}} appended to
/// `eventFilePath()`, by default "<app-group container>/Library/Caches/analytics_events.jsonl" of
/// the host app's group ("app"), or "<program container>/Library/Caches/analytics_events.jsonl"
/// when the program belongs to no group (the directory is created on first write).
/// With echo on (`setEchoToStandardError`, off by default) the same line also goes to standard
/// error, so a program run shows its events. A payload that cannot be written as JSON is logged
/// with "payload": null rather than dropped; a file that cannot be opened drops the line.
class KVAnalyticsForExtensions final : public platform::Object, public KVAnalyticsLogging {
 public:
  /// The process-wide instance, created on first use; never null in this build.
  [[nodiscard]] static std::shared_ptr<KVAnalyticsForExtensions> sharedAnalytics();

  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override;
  /// Events are on disk when they are logged, so a flush has nothing to hand over: it calls the
  /// completion at once with (true, null).
  void flushWithCompletion(const KVAnalyticsFlushCompletion& completion);

  void setEchoToStandardError(bool echo);
  [[nodiscard]] bool echoToStandardError() const;
  /// Where events go; setting it (tests, tools) takes effect for the next event.
  void setEventFilePath(std::string path);
  [[nodiscard]] std::string eventFilePath() const;

  [[nodiscard]] std::string className() const override { return "KVAnalyticsForExtensions"; }

  KVAnalyticsForExtensions();

 private:
  mutable std::mutex mutex_;
  std::string path_;   // guarded by mutex_; empty = the default path
  bool echo_ = false;  // guarded by mutex_
};

// Registry functions of the extension logger.

/// Function 27 (socket 0x400A843E, the structured logger of the delivery-logging mutator): the
/// shared extension logger as an object.
platform::Id KVAnalyticsSharedExtensionLogger();

/// Function 9 (socket 0x2E6BC759, called at content completion): the extension's direct-delivery
/// flush. Hops onto the serial queue "KVAnalyticsForExtensionsDirectDeliveryPluginQueue" and
/// flushes the shared logger there; the completion runs once, on that queue, with (true, null).
/// Returns at once.
void KVAnalyticsForExtensionsDirectDelivery(const KVAnalyticsFlushCompletion& completion);
