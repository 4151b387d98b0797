// The debug trace catalogue, its emitter and the upload trace records; contracts in
// trace_entries.h. Delivery to the listeners is diagnostic_counters.cpp's.
#include "analytics/trace_entries.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "analytics/debuglog/debug_log.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/experiment_values.h"
#include "platform/formats/json.h"

using platform::Ref;

namespace {

constexpr const char* kCoreLogger = "KVAnalyticsCoreLogger";
constexpr const char* kBatchUploader = "KVAnalyticsBatchUploader";
constexpr const char* kUnifiedStore = "KVAnalyticsUnifiedEventStore";
constexpr const char* kLogQueue = "LogQueue";
// Replaces an identity member's value, and also a whole text that cannot be parsed or written
// back.
constexpr const char* kRedacted = "<redacted>";

struct Fixed {
  const char* message;
  const char* tag;
};

// In the order of KVAnalyticsTrace.
constexpr std::array<Fixed, kKVAnalyticsFixedTraceCount> kCatalogue = {{
    {"Flush (Upload) Triggered", kCoreLogger},
    {"Processed Extension events", kCoreLogger},
    {"Kick off Extension events processing", kCoreLogger},
    {"Initiated Flush (Upload)", kCoreLogger},
    {"Scheduler Setup", kCoreLogger},
    {"Trigger Upload on Scheduler OnTick", kCoreLogger},
    {"Scheduler Timer triggered", kCoreLogger},
    {"EventStreaming Stream Handlers Setup", kCoreLogger},
    {"Timespent setup", kCoreLogger},
    {"Init Started", kCoreLogger},
    {"KVAnalyticsUpload in the middle of upload - do not trigger upload", kBatchUploader},
    {"KVAnalyticsUpload Upload complete: Another upload triggered during uploading, so trigger another upload on "
     "complete current round",
     kBatchUploader},
    {"Batch Upload Request - added to queue", kBatchUploader},
    {"KVAnalyticsUpload Paused - do not trigger upload", kBatchUploader},
    {"Init - Purge Duplicate entries", kBatchUploader},
    {"Init - Purge Excess entries", kBatchUploader},
    {"Init - Purge Expired entries", kBatchUploader},
    {"_KVAnalyticsDidSucceedAnalyticsUpload: but Upload is paused so skip uploading NextAnalyticsBatch until resume",
     kBatchUploader},
    {"Init - setup Request Handlers", kBatchUploader},
    {"KVAnalyticsUpload Resume: upload triggered during pause, so trigger upload on resume", kBatchUploader},
    {"KVAnalyticsUpload Resume upload requested", kBatchUploader},
    {"KVAnalyticsUpload Pause timer hit, resume uploads", kBatchUploader},
    {"KVAnalyticsUpload Paused requested", kBatchUploader},
    {"Init - Setup Experiment values", kUnifiedStore},
    {"Init - Setup Store Path", kUnifiedStore},
    {"Init - Flush health counters - after debug counter update", kUnifiedStore},
    {"Init - Adding non-zero entries in DB into debug counters", kUnifiedStore},
    {"Init - Load events/uploads in DB into debug counters", kUnifiedStore},
    {"Init - Flush health counters - before update counters from DB", kUnifiedStore},
    {"Open DB - Create Indexes", kUnifiedStore},
    {"Open DB - Update DB user version", kUnifiedStore},
    {"Open DB - Add upload_domain_type column in analytics_uploads table", kUnifiedStore},
    {"Open DB - Add upload_domain_type column in analytics_events table", kUnifiedStore},
    {"Open DB - Add trace_id column in analytics_events table", kUnifiedStore},
    {"Open DB - Add compression_type column in analytics_uploads table", kUnifiedStore},
    {"Open DB - Add compression_type column in analytics_events table", kUnifiedStore},
    {"Open DB - Create PrivacyContext Tables", kUnifiedStore},
    {"Open DB - Migrate Tables if needed", kUnifiedStore},
    {"Open DB - Create Tables", kUnifiedStore},
    {"Open DB - configure DB", kUnifiedStore},
    {"Open DB - sqlite3_open_v2", kUnifiedStore},
    {"Open DB - Create DB folder if needed", kUnifiedStore},
    {"KVAnalyticsPurgeDuplicateAnalyticsEntries - Purge Duplicate uploads failed", kUnifiedStore},
    {"KVAnalyticsPurgeDuplicateAnalyticsEntries - Purge Duplicate uploads succesful", kUnifiedStore},
    {"KVAnalyticsPurgeDuplicateAnalyticsEntries - Purge Duplicate events failed", kUnifiedStore},
    {"KVAnalyticsPurgeDuplicateAnalyticsEntries - Purge Duplicate events succesful", kUnifiedStore},
    {"Queue Resuming", kLogQueue},
    {"Queue Resumed", kLogQueue},
}};
// Ties the count to the enum's last value: QueueResumed is 47, so the count is 48. Row order is
// not checked here, so a new entry needs its enumerator and its row at the same position, and the
// count raised with them.
static_assert(static_cast<size_t>(KVAnalyticsTrace::QueueResumed) + 1 == kKVAnalyticsFixedTraceCount);

// Starts each entry with an empty dictionary, not null, and outside start-up; a producer that runs
// during start-up sets `duringStartup` on the result itself.
KVAnalyticsTraceEntry entry(std::string message, std::string tag) {
  return {std::move(message), std::move(tag), platform::Dictionary::make(), false};
}

double now() { return platform::Date::now()->timeIntervalSince1970(); }

bool isIdentityMember(std::string_view key) {
  // The comparison is exact and case-sensitive, so another spelling of an identity member has to
  // be added to this list to be redacted.
  for (std::string_view name : {"device_id", "family_device_id", "uid", "account_id", "actor_id", "app_uid",
                                "analytics_claim", "claim"}) {
    if (key == name) return true;
  }
  return false;
}

// Rebuilds dictionaries and arrays instead of changing them in place, so the caller's objects keep
// their contents. Depth grows by one for each container member and again on entering JSON held in
// a string. For {"uid":"7","batch":"[{\"uid\":\"8\"}]"} the outer "uid" is replaced at depth 0,
// the text is parsed at depth 1, its array is walked at depth 2 and the inner dictionary, whose
// "uid" is replaced too, at depth 3. Numbers and booleans come back as they are.
platform::Id redacted(const platform::Id& value, int depth) {
  // JSON from the store nests a few levels; anything deeper is cut rather than recursed into.
  if (depth > 64) return platform::str(kRedacted);
  if (auto dictionary = platform::cast<platform::Dictionary>(value)) {
    auto copy = platform::MutableDictionary::make();
    auto keys = dictionary->allKeys();
    for (size_t i = 0; i < keys->count(); ++i) {
      const platform::Id key = keys->objectAtIndex(i);
      auto name = platform::cast<platform::String>(key);
      // An identity member is replaced whole, so a dictionary or array under "claim" is not
      // walked. A key that is not a string cannot match, and its value takes the recursive path.
      copy->setObject(name && isIdentityMember(name->utf8()) ? platform::str(kRedacted)
                                                              : redacted(dictionary->objectForKey(key), depth + 1),
                      key);
    }
    return copy;
  }
  if (auto array = platform::cast<platform::Array>(value)) {
    auto copy = platform::marr();
    for (size_t i = 0; i < array->count(); ++i) copy->addObject(redacted(array->objectAtIndex(i), depth + 1));
    return copy;
  }
  if (auto text = platform::cast<platform::String>(value)) {
    // Batches carry their events as JSON text inside the upload: redact inside them as well.
    const std::string& utf8 = text->utf8();
    // Text that starts otherwise is returned as it is, without a parse; a string such as "42"
    // therefore stays a string.
    if (!utf8.empty() && (utf8.front() == '{' || utf8.front() == '[')) {
      if (platform::Id inner = platform::JSONSerialization::JSONObjectWithData(utf8)) {
        // The result is serialised again so that the member keeps its string type and a reader of
        // the upload still finds JSON text there.
        if (auto bytes = platform::JSONSerialization::dataWithJSONObject(redacted(inner, depth + 1))) {
          return platform::str(std::string(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->length()));
        }
      }
    }
  }
  return value;
}

// The time is taken when the record is built, not when it is delivered;
// `KVAnalyticsLogStoreHealthEvent` passes it on unchanged.
KVAnalyticsUploadTraceRecord record(std::string message, std::string tag, Ref<platform::Dictionary> details) {
  KVAnalyticsUploadTraceRecord r;
  r.message = std::move(message);
  r.tag = std::move(tag);
  r.details = std::move(details);
  r.time = now();
  return r;
}

}  // namespace

KVAnalyticsTraceEntry KVAnalyticsTraceEntryFor(KVAnalyticsTrace trace) {
  // The enum value is the row number and is not range-checked, so `trace` must be a named
  // enumerator: BatchUploadRequestQueued is 12 and picks row 12, "Batch Upload Request - added to
  // queue".
  const Fixed& fixed = kCatalogue[static_cast<size_t>(trace)];
  return entry(fixed.message, fixed.tag);
}

KVAnalyticsTraceEntry KVAnalyticsStorePathSetupTrace(std::string_view storePath) {
  return entry("Init - Store Path Setup complete at " + std::string(storePath), kUnifiedStore);
}

KVAnalyticsTraceEntry KVAnalyticsLogQueueSetupTrace(bool started, bool highPriority) {
  return entry(std::string(started ? "Setup Started" : "Setup Completed") + ", Priority: " +
                   (highPriority ? "High" : "Low"),
               kLogQueue);
}

KVAnalyticsTraceEntry KVAnalyticsLogQueueSuspensionTrace(bool suspending, int64_t delayMilliseconds) {
  // Single precision shows in long delays: 1500 ms prints as 1.500000, but 16777216 ms as
  // 16777.216797.
  const float seconds = static_cast<float>(delayMilliseconds) / 1000.0f;
  // The longest text, from the most negative delay, takes 53 characters plus the terminator, so
  // nothing is cut.
  char text[96];
  std::snprintf(text, sizeof text, "Queue %s for %f seconds", suspending ? "Suspending" : "Suspended",
                static_cast<double>(seconds));
  return entry(text, kLogQueue);
}

// The event name becomes the message and the fixed title the tag. `duringStartup` stays false, so
// the emitter adds no "Startup: " prefix unless a producer sets the flag.
KVAnalyticsTraceEntry KVAnalyticsStartupEventTrace(std::string_view capturedEventName) {
  return entry(std::string(capturedEventName), "Captured Startup event");
}

void KVAnalyticsEmitTraceEntry(const std::function<KVAnalyticsTraceEntry()>& produce, bool verbose) {
  // An empty function is refused because calling it would throw. Both gates come before `produce`,
  // so no text is built for an entry they drop, and the shared settings are read just for verbose
  // entries with the switch on.
  if (!produce || !KVAnalyticsDebugEnabled()) return;
  if (verbose && !KVAnalyticsSharedDefaultExperimentValues().enableVerboseDebugHealthLogs) return;
  KVAnalyticsTraceEntry made = produce();
  // The switch is read again because it can go off while `produce` runs; the finished entry is
  // then dropped.
  if (!KVAnalyticsDebugEnabled()) return;
  KVStructuredLogEventMetadata metadata;
  metadata.loggedDuringStartup = made.duringStartup;
  // Start-up shows twice, in the metadata flag and in the tag: "LogQueue" becomes "Startup:
  // LogQueue". The time is taken here, after the entry was produced.
  KVAnalyticsNotifyDebugLogListeners(made.duringStartup ? "Startup: " + made.tag : made.tag, made.message,
                                     made.details, metadata, now());
}

// Differs from the emitter in that the record brings its own time and metadata, gets no tag prefix
// and has no verbose gate.
void KVAnalyticsLogStoreHealthEvent(const std::function<KVAnalyticsUploadTraceRecord()>& produce) {
  if (!produce || !KVAnalyticsDebugEnabled()) return;
  const KVAnalyticsUploadTraceRecord made = produce();
  KVAnalyticsNotifyDebugLogListeners(made.tag, made.message, made.details, made.metadata, made.time);
}

KVAnalyticsUploadTraceRecord KVAnalyticsUploadSuccessTrace(const KVAnalyticsRequestContext& context) {
  const auto& upload = context.uploadMetadata;
  const std::string message = "upload success - " + std::to_string(static_cast<long>(upload.numberOfEventsInUpload)) +
                              " events, size = " + std::to_string(upload.uploadByteSize) + " Bytes";
  // A missing event list gives an empty array, so "events" is present in either case.
  const platform::Id events = upload.eventsInUpload ? upload.eventsInUpload->copy() : platform::Id(platform::arr());
  // No payload gives empty text, while a payload that does not parse gives "<redacted>", so the
  // two can be told apart.
  const std::string content = context.payload ? KVAnalyticsRedactUploadContent(context.payload->utf8()) : std::string();
  return record(message, "Uploaded", platform::dict({{"events", events}, {"upload_content", content}}));
}

KVAnalyticsUploadTraceRecord KVAnalyticsUploadFailureTrace(std::string_view uploadContent) {
  return record("failed_batch_upload_content", "ANALYTICS_HEALTH_DATA",
                platform::dict({{"upload_content", KVAnalyticsRedactUploadContent(uploadContent)}}));
}

KVAnalyticsUploadTraceRecord KVAnalyticsSamplingResponseTrace(std::string_view ownerID, const platform::Id& configuration) {
  auto details = platform::MutableDictionary::make();
  if (configuration) details->setObject(configuration, "sampling_config");
  return record("SAMPLING_RESPONSE_DATA", "samplingConfig_for_user_id_" + std::string(ownerID),
                platform::cast<platform::Dictionary>(details->copy()));
}

// Parses the text, redacts the tree from depth 0 and writes it back, so the spacing of the input
// is lost. When parsing or writing fails the result is "<redacted>", never the input.
std::string KVAnalyticsRedactUploadContent(std::string_view uploadContent) {
  if (uploadContent.empty()) return std::string();
  const platform::Id parsed = platform::JSONSerialization::JSONObjectWithData(uploadContent);
  if (!parsed) return kRedacted;
  auto bytes = platform::JSONSerialization::dataWithJSONObject(redacted(parsed, 0));
  if (!bytes) return kRedacted;
  return std::string(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->length());
}

void KVAnalyticsNoteProcessedExtensionEvents() {
  KVAnalyticsEmitTraceEntry([] { return KVAnalyticsTraceEntryFor(KVAnalyticsTrace::ProcessedExtensionEvents); });
}

void KVAnalyticsNoteInitiatedFlush() {
  KVAnalyticsEmitTraceEntry([] { return KVAnalyticsTraceEntryFor(KVAnalyticsTrace::InitiatedFlush); });
}
