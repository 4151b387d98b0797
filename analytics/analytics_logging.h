// The analytics logger interface every subsystem logs structured events through, the per-event
// metadata record, and the extension logger that app extensions share, which keeps events in the
// file stores of file_event_store.h. The core logger, which implements this interface over the
// unified SQLite store, is in corelogger/core_logger.h (store in store/unified_event_store.h).
// Reliability values and crash annotations are in reliability_store.h and
// crash_annotation_broadcaster.h.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"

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
/// logging hook, application-level events); null until a program installs one, and until then
/// those helpers drop their events.
[[nodiscard]] std::shared_ptr<KVAnalyticsLogging> KVAnalyticsSharedCoreLogger();
/// Installs (or, with null, removes) the process-wide core logger.
void KVAnalyticsSetSharedCoreLogger(std::shared_ptr<KVAnalyticsLogging> logger);

/// Completion of a flush: (success, error or null).
using KVAnalyticsFlushCompletion = std::function<void(bool success, const platform::Id& error)>;

struct KVAnalyticsExperimentValues;
class KVAnalyticsIdentityBasedFileStore;
class KVAnalyticsRetryBackoff;
class KVAnalyticsBatch;
namespace foundation {
class KVUserDefaultsInterface;
}

/// The app-group analytics directory: "<"app" group container>/kva_extentions_event_store/<containing
/// app id>" ("(unknown)" for a missing identifier), where the extension stores and the settings
/// file "experiment_values_for_extensions.plist" live; empty when the program belongs to no such
/// group. Computed once.
[[nodiscard]] std::string KVAnalyticsAppGroupAnalyticsDirectory();

/// The defaults extension experiments are read from: the "app" group's suite when the program
/// belongs to it, else the standard defaults. Made once.
[[nodiscard]] const std::shared_ptr<foundation::KVUserDefaultsInterface>& KVAnalyticsExtensionExperimentDefaults();
/// `KVAnalyticsCurrentUserID`: the app uid of the current user identity when non-empty, else its
/// user id ("" when neither is set).
[[nodiscard]] std::string KVAnalyticsCurrentUserID();
/// The same of an identity already read.
struct KVAnalyticsUserIdentity;
[[nodiscard]] std::string KVAnalyticsUserIDOf(const KVAnalyticsUserIdentity& identity);
namespace platform::dispatch {
class Queue;
}

/// The shared logger of app extensions (`KVAnalyticsForExtensions`).
///
/// Each event that passes the filter plug-in and the per-user sampling is stamped (time, tag bit
/// 0x80000000, sample rate, identities), built into a `KVAnalyticsEvent` on the caller's thread,
/// then written on the serial queue "com.halvern.analytics_for_extensions.context.processingQueue"
/// into the identity-based file store under `defaultStoreRoot()`, and a flush follows: batches of
/// "nse_event_batch_upload_count" events (default 5) go to the batch uploader plug-in (socket
/// 0x40D12708) until every store is empty or held back. After each answer:
///   - YES: the batch is deleted (and the retry back-off starts over);
///   - a permanent refusal (`KVAnalyticsIsPermanentUploadRejection`: 4xx other than 408 and 429):
///     the batch is deleted unsent, counted ("extension.event.upload.rejected" per event name,
///     `rejectedBatchCount`) and reported as one diagnostic line with the status, since sending
///     it again would be refused again and would keep the events behind it from ever leaving;
///   - any other NO (time-out, no network, 5xx, no configuration): the batch stays and its store
///     is held back, so the flush goes on with the other stores and ends with (NO, that error).
///     The held-back stores wait out the retry back-off (retry_backoff.h: 10 s, doubling, reset by
///     an accepted batch; from 600 s on they wait for the next flush instead), then a flush tries
///     them again. A new process starts with every store.
/// A NO without an error counts as not delivered (the events stay), and a failed batch does not end
/// the flush at once: both so that no event is deleted unsent and no batch blocks the others.
/// With echo on (`setEchoToStandardError`, off by default) every accepted event's JSON also goes to
/// standard error as one line, so a program run shows its events.
class KVAnalyticsForExtensions final : public platform::Object, public KVAnalyticsLogging {
 public:
  /// The process-wide instance over `defaultStoreRoot()`, created on first use; never null.
  [[nodiscard]] static std::shared_ptr<KVAnalyticsForExtensions> sharedAnalytics();
  /// "<container of the app group "app">/kva_extentions_event_store/<containing app id>/<own
  /// id>_event_store_identity_based" ("(unknown)" for a missing identifier); empty when the
  /// program belongs to no such group. Computed once.
  [[nodiscard]] static std::string defaultStoreRoot();

  /// `initWithStorePath:`: reads "experiment_values_for_extensions.plist" beside the root's
  /// folder once; an empty path keeps no store (events are then dropped as persist failures).
  explicit KVAnalyticsForExtensions(const std::string& storePath);
  ~KVAnalyticsForExtensions() override;

  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override;
  /// `flushWithCompletion:` with no completion.
  void flush();
  /// Drains the store inside the background activity "FlushLogsInExtension".
  void flushWithCompletion(const KVAnalyticsFlushCompletion& completion);
  void flushWithCompletion(const KVAnalyticsFlushCompletion& completion, bool needsBackgroundTask);
  /// `_shouldSampleEvent:`: true means drop (per-user modulus over the sampling configuration).
  [[nodiscard]] bool shouldSampleEvent(const std::string& name);

  [[nodiscard]] const std::shared_ptr<platform::dispatch::Queue>& processingQueue() const { return processingQueue_; }
  /// Null when there is no store root.
  [[nodiscard]] const std::shared_ptr<KVAnalyticsIdentityBasedFileStore>& extensionStoreProvider() const {
    return store_;
  }
  [[nodiscard]] const KVAnalyticsExperimentValues& experimentValues() const { return *experimentValues_; }

  /// Batches deleted unsent after a permanent refusal, since the process started.
  [[nodiscard]] uint64_t rejectedBatchCount() const { return rejectedBatches_; }

  void setEchoToStandardError(bool echo);
  [[nodiscard]] bool echoToStandardError() const;

  [[nodiscard]] std::string className() const override { return "KVAnalyticsForExtensions"; }

 private:
  void flushOnQueue(const KVAnalyticsFlushCompletion& completion, bool needsBackgroundTask);
  void flushPass(const KVAnalyticsFlushCompletion& completion);
  // The answer on one batch (processing queue); the flush goes on with the next pass.
  void batchAnswered(const platform::Ref<KVAnalyticsBatch>& batch, bool success, const platform::Id& error,
                     const KVAnalyticsFlushCompletion& completion);
  // The flush found nothing more to send: its completion, and a later retry when a batch failed.
  void endFlush(const KVAnalyticsFlushCompletion& completion);

  std::unique_ptr<KVAnalyticsExperimentValues> experimentValues_;
  bool isFlushing_ = false;  // on processingQueue_ only
  platform::RecursiveMutex samplingMutex_;
  platform::Ref<platform::Dictionary> samplingConfig_ KV_GUARDED_BY(samplingMutex_);
  bool isSamplingEnabled_ KV_GUARDED_BY(samplingMutex_) = false;
  std::optional<std::string> userID_ KV_GUARDED_BY(samplingMutex_);
  std::shared_ptr<platform::dispatch::Queue> processingQueue_;
  std::shared_ptr<KVAnalyticsIdentityBasedFileStore> store_;  // used on processingQueue_ only
  std::atomic<bool> echo_{false};
  // The flush in progress (processing queue): whether a batch failed and was kept, and its error.
  bool flushFailed_ = false;
  platform::Id flushError_;
  std::unique_ptr<KVAnalyticsRetryBackoff> retryBackoff_;  // processing queue
  std::atomic<uint64_t> rejectedBatches_{0};
};

// Registry functions of the extension logger.

/// Function 27 (socket 0x400A843E, the structured logger of the delivery-logging mutator): the
/// shared extension logger as an object.
platform::Id KVAnalyticsSharedExtensionLogger();

/// Function 9 (socket 0x2E6BC759, called at content completion): the extension's direct-delivery
/// flush. On the serial queue "KVAnalyticsForExtensionsDirectDeliveryPluginQueue" it sets the
/// more-data flag and queues a second step; the first second step that still sees the flag clears
/// it and flushes the shared logger (the completion gets the flush's answer), later ones complete
/// with (true, null), so calls in a row coalesce into one flush. Returns at once.
void KVAnalyticsForExtensionsDirectDelivery(const KVAnalyticsFlushCompletion& completion);
