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
#include <string>

#include "platform/core/object.h"

/// Per-event metadata. Callers fill what they know (module, event tag, requested latency, privacy
/// context); the logger fills the rest when it builds the event. Copyable value.
struct KVStructuredLogEventMetadata {
  std::string mappedVelmarEventName;
  std::string subEventName;
  std::string module;
  double timestamp = 0;             // seconds since 1970; 0 = not set (the logger stamps it)
  double requestedLatency = 0;      // seconds
  int64_t rawConfiguredLatencyInMs = -1;
  uint64_t eventTag = 0;            // bits ORed together
  uint64_t appliedSampleRate = 1;
  bool loggedDuringStartup = false;
  /// Privacy context: text keys to text values (e.g. {"pfhId": ...}); empty when none.
  std::map<std::string, std::string> privacyContext;

  /// {"module", "event_tag", "requested_latency", ...}: the fields that are set, for the JSON
  /// line the extension logger writes.
  [[nodiscard]] platform::Ref<platform::Dictionary> dictionaryRepresentation() const;
};

/// Per-call log options, applied to a fresh metadata record by
/// `KVStructuredLogEventMetadataApplyLogOptions`.
struct KVStructuredLogEventConfig {
  std::string subEventName;
  std::string module;
  uint64_t eventTag = 0;
  double requestedLatency = 0;  // seconds; 0 keeps the record's value
  double timestamp = 0;         // 0 keeps the record's value
  bool loggedDuringStartup = false;
  std::map<std::string, std::string> privacyContext;
};

/// Copies the options into `metadata`: event tag bits ORed in, requested latency, sub-event name,
/// module, timestamp and privacy context where the options set them; other fields keep their
/// defaults.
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
