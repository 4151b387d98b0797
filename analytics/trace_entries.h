// Debug trace entries and upload trace records: the short progress marks of the core logger, the
// batch uploader, the unified event store and the analytics queue, and the records describing an
// upload's outcome. They are built only after the debug switch (debuglog/debug_log.h) said yes and
// are handed to the debug-log listeners of socket 0x10E05F90 (diagnostic_counters.h), which no
// product registry fills: callers hand over a function, never finished text.
//
// Upload contents name the device, the user and their claim. The records carry them with those
// identity members replaced by "<redacted>" so that a debug listener never receives them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "analytics/analytics_logging.h"
#include "analytics/network_configurator.h"
#include "platform/objects/object.h"

/// `KVAnalyticsTraceEntry`.
struct KVAnalyticsTraceEntry {
  std::string message;
  std::string tag;
  platform::Ref<platform::Dictionary> details;  // null = empty
  bool duringStartup = false;  // the core logger's start-up is not completed (the producer fills it)
};

/// The 48 fixed entries of the catalogue (54 with the six functions below), each with its
/// component tag.
enum class KVAnalyticsTrace : uint8_t {
  // "KVAnalyticsCoreLogger"
  FlushTriggered, ProcessedExtensionEvents, KickOffExtensionEvents, InitiatedFlush, SchedulerSetup,
  TriggerUploadOnSchedulerTick, SchedulerTimerTriggered, StreamHandlersSetup, TimespentSetup, InitStarted,
  // "KVAnalyticsBatchUploader"
  UploadInProgressNoTrigger, UploadCompleteTriggerAnother, BatchUploadRequestQueued, UploadPausedNoTrigger,
  PurgeDuplicateEntries, PurgeExcessEntries, PurgeExpiredEntries, SucceededWhilePaused, SetupRequestHandlers,
  ResumeTriggersPendingUpload, ResumeRequested, PauseTimerHit, PauseRequested,
  // "KVAnalyticsUnifiedEventStore"
  SetupExperimentValues, SetupStorePath, FlushHealthCountersAfterUpdate, AddNonZeroEntriesToCounters,
  LoadEventsIntoCounters, FlushHealthCountersBeforeUpdate, CreateIndexes, UpdateUserVersion,
  AddUploadDomainTypeToUploads, AddUploadDomainTypeToEvents, AddTraceIdToEvents, AddCompressionTypeToUploads,
  AddCompressionTypeToEvents, CreatePrivacyContextTables, MigrateTables, CreateTables, ConfigureDB, OpenDB,
  CreateDBFolder, PurgeDuplicateUploadsFailed, PurgeDuplicateUploadsSucceeded, PurgeDuplicateEventsFailed,
  PurgeDuplicateEventsSucceeded,
  // "LogQueue"
  QueueResuming, QueueResumed,
};
inline constexpr size_t kKVAnalyticsFixedTraceCount = 48;

/// A fixed entry: its message and tag, empty details.
[[nodiscard]] KVAnalyticsTraceEntry KVAnalyticsTraceEntryFor(KVAnalyticsTrace trace);
/// "Init - Store Path Setup complete at <path>" of the unified store.
[[nodiscard]] KVAnalyticsTraceEntry KVAnalyticsStorePathSetupTrace(std::string_view storePath);
/// "Setup Started, Priority: High|Low" (started) or "Setup Completed, Priority: ..." of "LogQueue".
[[nodiscard]] KVAnalyticsTraceEntry KVAnalyticsLogQueueSetupTrace(bool started, bool highPriority);
/// "Queue Suspending for %f seconds" (suspending) or "Queue Suspended for %f seconds", from the
/// delay in milliseconds (divided by 1000 in single precision).
[[nodiscard]] KVAnalyticsTraceEntry KVAnalyticsLogQueueSuspensionTrace(bool suspending, int64_t delayMilliseconds);
/// The start-up entry: the captured event's name under the title "Captured Startup event".
[[nodiscard]] KVAnalyticsTraceEntry KVAnalyticsStartupEventTrace(std::string_view capturedEventName);

/// The emitter: when the debug switch is on (and, for a verbose entry, the shared settings enable
/// verbose health logs), runs `entry` and hands it to the listeners: message, tag (prefixed
/// "Startup: " while `duringStartup`), details, default metadata with `loggedDuringStartup`, now.
/// Otherwise `entry` is not run.
void KVAnalyticsEmitTraceEntry(const std::function<KVAnalyticsTraceEntry()>& entry, bool verbose = false);

/// The two notes of the extension logger's flush, through the emitter: "Processed Extension
/// events" once the store has nothing left to send, "Initiated Flush (Upload)" when a batch is
/// handed to the uploader.
void KVAnalyticsNoteProcessedExtensionEvents();
void KVAnalyticsNoteInitiatedFlush();

/// `KVAnalyticsUploadTraceRecord`.
struct KVAnalyticsUploadTraceRecord {
  std::string message;
  std::string tag;
  platform::Ref<platform::Dictionary> details;
  double time = 0;  // seconds since 1970
  KVStructuredLogEventMetadata metadata;
};

/// `KVAnalyticsLogStoreHealthEvent`: when the debug switch is on, runs `record` and hands it to
/// the listeners; otherwise `record` is not run.
void KVAnalyticsLogStoreHealthEvent(const std::function<KVAnalyticsUploadTraceRecord()>& record);

/// "upload success - <n> events, size = <bytes> Bytes", tag "Uploaded", details {"events": the
/// event names (an empty array when none), "upload_content": the redacted payload}.
[[nodiscard]] KVAnalyticsUploadTraceRecord KVAnalyticsUploadSuccessTrace(const KVAnalyticsRequestContext& context);
/// "failed_batch_upload_content", tag "ANALYTICS_HEALTH_DATA", details {"upload_content": the
/// redacted upload text}.
[[nodiscard]] KVAnalyticsUploadTraceRecord KVAnalyticsUploadFailureTrace(std::string_view uploadContent);
/// "SAMPLING_RESPONSE_DATA", tag "samplingConfig_for_user_id_<owner>", details
/// {"sampling_config": configuration} (null configuration: empty details).
[[nodiscard]] KVAnalyticsUploadTraceRecord KVAnalyticsSamplingResponseTrace(std::string_view ownerID,
                                                                            const platform::Id& configuration);

/// Upload text with the device, user and claim members ("device_id", "family_device_id", "uid",
/// "account_id", "actor_id", "app_uid", "analytics_claim", "claim") replaced by "<redacted>" at
/// any depth. JSON text is rewritten compactly; text that is not JSON becomes "<redacted>" whole,
/// since its identity members cannot be found.
[[nodiscard]] std::string KVAnalyticsRedactUploadContent(std::string_view uploadContent);
