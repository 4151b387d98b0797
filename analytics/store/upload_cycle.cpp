// The upload set-up, the upload cycle and the upload-response handling; contracts in
// upload_cycle.h and unified_event_store.h.
#include "analytics/store/upload_cycle.h"

#include <atomic>

#include "analytics/batch_payload.h"
#include "analytics/core_settings.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/identities.h"
#include "analytics/network_configurator.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/trace_entries.h"
#include "platform/formats/json.h"
#include "registry/socket_records.h"
#include "session/tarnel.h"

using platform::Ref;

namespace {

// Sends stored analytics events to the server one upload at a time and acts on each answer. A
// cycle picks or builds an upload row and hands its payload to the network configurator on the
// request handler queue. The configurator's handlers post the outcome back to the shared analytics
// queue, where the counts are kept. A failure is passed to the store with its row, while a success
// removes the row, applies the configuration in the answer and starts the next cycle unless
// uploads are paused. Set-up has to come first, because it registers those handlers.
KVAnalyticsUploadCycleCounts& counts() {  // analytics queue only
  static auto* c = new KVAnalyticsUploadCycleCounts();
  return *c;
}

void trace(KVAnalyticsTrace entry) {
  KVAnalyticsEmitTraceEntry([entry] { return KVAnalyticsTraceEntryFor(entry); });
}

// Raises the counter once per event in the upload, keyed by the event's description, so an entry
// listed twice counts twice. Metadata without an event list counts nothing.
void countPerEvent(const char* counter, const KVStructuredLogUploadMetadata& metadata) {
  if (!metadata.eventsInUpload) return;
  for (size_t i = 0; i < metadata.eventsInUpload->count(); ++i) {
    KVAnalyticsIncrementDebugCounter(counter, platform::describe(metadata.eventsInUpload->objectAtIndex(i)));
  }
}

// A failed attempt: the upload row stays with a higher retry count, and a retry is scheduled.
void uploadFailed(const KVAnalyticsRequestContext& context, std::string reason) {
  ++counts().failed;
  counts().lastFailure = std::move(reason);
  KVAnalyticsLogStoreHealthEvent([&context] {
    return KVAnalyticsUploadFailureTrace(context.payload ? std::string_view(context.payload->utf8()) : std::string_view());
  });
  (void)KVAnalyticsUnifiedStoreUploadFailed(context.uploadMetadata.uploadStoreRowId,
                                            context.uploadMetadata.minimumLatencyInUpload);
}

// The row goes before the response is handled: handling may start the next cycle, which can fetch
// stored upload rows and would otherwise be able to send this one again.
void uploadSucceeded(const KVAnalyticsRequestContext& context, const platform::Id& response) {
  ++counts().accepted;
  KVAnalyticsLogStoreHealthEvent([&context] { return KVAnalyticsUploadSuccessTrace(context); });
  (void)KVAnalyticsUnifiedStoreUploadSucceeded(context.uploadMetadata.uploadStoreRowId);
  // A success ends the back-off: later failures start again from the shortest delay instead of
  // running out of retries for the rest of the process.
  KVAnalyticsUnifiedStoreResetRetryBackoff();
  KVAnalyticsHandleUploadResponse(response);
}

// Calls of the four handlers so far: a request that none answered while the configurator had it
// was never made.
std::atomic<uint64_t> gHandlerCalls{0};

// The handlers touch no upload state where they are called. They raise the atomic call count and
// post the work to the analytics queue, capturing context and reason or response by value because
// the references may be gone when the block runs.
KVAnalyticsRequestHandlers uploadHandlers() {
  KVAnalyticsRequestHandlers handlers;
  handlers.schedulingFailed = [](const KVAnalyticsRequestContext& context, const Ref<platform::Error>& error) {
    ++gHandlerCalls;
    std::string reason = "the request could not be scheduled: " + KVAnalyticsUploadFailureReason(error);
    KVAnalyticsSharedQueue()->async([context, reason] { uploadFailed(context, reason); });
  };
  // Only the count matters here. Without it, an upload that was scheduled but not yet answered
  // would look to the cycle like a request never made, and would be failed while still under way.
  handlers.schedulingSucceeded = [](const KVAnalyticsRequestContext&) { ++gHandlerCalls; };
  handlers.uploadFailed = [](const KVAnalyticsRequestContext& context, const Ref<platform::Error>& error, bool) {
    ++gHandlerCalls;
    std::string reason = KVAnalyticsUploadFailureReason(error);
    KVAnalyticsSharedQueue()->async([context, reason] { uploadFailed(context, reason); });
  };
  handlers.uploadSucceeded = [](const KVAnalyticsRequestContext& context, const platform::Id& response) {
    ++gHandlerCalls;
    KVAnalyticsSharedQueue()->async([context, response] { uploadSucceeded(context, response); });
  };
  return handlers;
}

// One upload's worth of stored events, moved into an upload row; null when there are none (then
// `readAny` tells whether batches were read at all).
Ref<KVAnalyticsUpload> uploadFromStoredEvents(bool& readAny) {
  // A second fetch with the other flag value is tried only when the first finds nothing, so one
  // upload never mixes the results of the two.
  auto batches = KVAnalyticsUnifiedStoreFetchEventBatches(true);
  if (batches.empty()) batches = KVAnalyticsUnifiedStoreFetchEventBatches(false);
  readAny = !batches.empty();
  if (batches.empty()) return nullptr;
  Ref<KVAnalyticsUpload> upload =
      KVAnalyticsMultiBatchUpload(batches, KVAnalyticsUnifiedStoreSettings(), *KVAnalyticsCoreEnvironmentFunctions());
  // Null with `readAny` true means that batches were found but could not be built into an upload
  // or moved into a row.
  if (!upload || !KVAnalyticsUnifiedStoreMoveEventsIntoUpload(batches, *upload)) return nullptr;
  return upload;
}

// Skips values that are unset or empty: with appUID unset, actorID "" and accountID "42" the
// result is "42". When no value is usable it is "0", so callers always get a non-empty id.
std::string firstNonEmpty(std::initializer_list<const std::optional<std::string>*> values) {
  for (const auto* value : values) {
    if (*value && !(*value)->empty()) return **value;
  }
  return "0";
}

Ref<platform::String> textMember(const platform::Dictionary& dictionary, const char* key) {
  return platform::cast<platform::String>(dictionary.objectForKey(key));
}

// The member is itself JSON text inside the JSON answer, so it is parsed a second time. Text that
// is missing or does not parse to a dictionary, or a config without a uid, leaves the debug
// session untouched.
void applyClientDebugConfig(const platform::Dictionary& response, const std::string& userID) {
  auto text = textMember(response, "client_debug_config");
  if (!text) return;
  auto config = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(text->utf8()));
  if (!config) return;
  auto uid = config->objectForKey("uid");
  if (!uid) return;
  // Only the current user's debug session may be started or stopped by an answer.
  if (platform::describe(uid) != userID) return;
  auto token = platform::cast<platform::String>(config->objectForKey("debug_token"));
  Tarnel& tarnel = Tarnel::shared();
  // An empty token ends the session and a token other than the current one starts a new session.
  // The current token again, or no token at all, changes neither the session nor the real-time
  // upload.
  if (token && token->utf8().empty()) {
    (void)tarnel.stopSession();
    (void)tarnel.disableRTUpload();
  } else if (token && tarnel.getToken() != std::optional<std::string>(token->utf8())) {
    (void)tarnel.startSessionWithToken(token->utf8());
    (void)tarnel.enableRTUpload();
  }
  tarnel.setRequestDebugConfig(false);
}

}  // namespace

const platform::dispatch::QueuePtr& KVAnalyticsRequestHandlerQueue() {
  static const platform::dispatch::QueuePtr queue =
      platform::dispatch::Queue::createSerial("com.halvern.analytics.context.requestHandlerQueue");
  return queue;
}

KVAnalyticsUploadCycleCounts KVAnalyticsUploadCycleCountsSoFar() { return counts(); }

void KVAnalyticsUploadSetUp() {
  KVAnalyticsUnifiedStoreResetRetryBackoff();
  KVAnalyticsUploadTrigger() = KVAnalyticsUploadTriggerState();
  trace(KVAnalyticsTrace::SetupRequestHandlers);
  // Registration goes through the same serial queue on which the cycle performs its request, so a
  // cycle run after set-up finds the handlers in place.
  KVAnalyticsRequestHandlerQueue()->async([] {
    KVAnalyticsSharedNetworkConfigurator()->registerHandlers(kKVAnalyticsBatchUploadContext, uploadHandlers());
  });
}

// Must run on the analytics queue, since it changes the counts and trigger state without a lock.
// After handing over a request it returns with `uploadInProgress` still true, because the outcome
// arrives later through the handlers.
void KVAnalyticsRunUploadCycle() {
  KVAnalyticsUploadTriggerState& trigger = KVAnalyticsUploadTrigger();
  trigger.uploadInProgress = true;
  Ref<KVAnalyticsUpload> upload;
  bool readAny = false;
  // Oldest first means that upload rows already stored go before events not yet in a row.
  // Otherwise fresh events go first, and a stored row is fetched only if no batches were read at
  // all.
  if (KVAnalyticsUnifiedStoreSettings().uploadOldestEventsFirst) {
    upload = KVAnalyticsUnifiedStoreFetchUpload();
    if (!upload) upload = uploadFromStoredEvents(readAny);
  } else {
    upload = uploadFromStoredEvents(readAny);
    if (!upload && !readAny) upload = KVAnalyticsUnifiedStoreFetchUpload();
  }
  if (!upload) {
    trigger.uploadInProgress = false;
    // Both flags are lowered before the new trigger, so that it starts from an idle state and the
    // pending request is used up once.
    if (trigger.uploadPendingAfterCurrent) {
      trace(KVAnalyticsTrace::UploadCompleteTriggerAnother);
      trigger.uploadPendingAfterCurrent = false;
      KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
    }
    return;
  }
  Ref<platform::String> payload = upload->serializedUploadString();
  // Without a payload the cycle ends before `sent` is raised, and each event of the upload is
  // counted under the null-payload counter.
  if (!payload) {
    countPerEvent("event.not_processed.upload.payload.null.unified.sql", upload->metadata());
    trigger.uploadInProgress = false;
    return;
  }
  trace(KVAnalyticsTrace::BatchUploadRequestQueued);
  countPerEvent("debug.event.upload.started", upload->metadata());
  KVAnalyticsRequestContext context;
  context.requestKind = 0;
  context.uploadMetadata = upload->metadata();
  context.payload = payload;
  // Raised before the hand-over, so a request that is never made counts as both sent and failed.
  ++counts().sent;
  const uint64_t callsBefore = gHandlerCalls.load();
  // The sync call lets the block use the local context by reference and makes the call count
  // comparable afterwards: 7 before and 7 after means no handler answered. Calling this function
  // from the request handler queue itself would deadlock.
  KVAnalyticsRequestHandlerQueue()->sync([&] { (void)KVAnalyticsPerformUploadRequest(context); });
  // A request the configurator could not even make (no host, no app id, no token) is answered by
  // no handler: it fails at once, and the upload stays stored for a later attempt.
  if (gHandlerCalls.load() == callsBefore) {
    const std::string missing = KVAnalyticsSharedNetworkConfigurator()->unsentReason(context);
    uploadFailed(context, "not sent: " + (missing.empty() ? std::string("the network configurator made no request") : missing));
  }
}

std::string KVAnalyticsUploadFailureReason(const Ref<platform::Error>& error) {
  if (!error) return "the endpoint's answer was no JSON object (or no upload was made)";
  // Codes 100 to 999 are read as HTTP statuses, which cannot clash with the domain's own negative
  // codes: 503 gives "the endpoint answered status 503", while -1009 is described as a network
  // error.
  if (error->domain() == "NSURLErrorDomain" && error->code() >= 100 && error->code() <= 999) {
    return "the endpoint answered status " + std::to_string(error->code());
  }
  return "network error: " + platform::describe(error);
}

void KVAnalyticsHandleUploadResponse(const platform::Id& response) {
  // An answer that is no dictionary skips all configuration handling but still leads on to the
  // next cycle.
  if (auto dictionary = platform::cast<platform::Dictionary>(response)) {
    const KVAnalyticsUserIdentity user = KVAnalyticsLoggedInUser::shared().identity();
    const std::string userID = firstNonEmpty({&user.appUID, &user.actorID, &user.accountID, &user.userID});
    const Ref<platform::String> checksum = textMember(*dictionary, "checksum");
    const Ref<platform::String> configText = textMember(*dictionary, "config");
    const Ref<platform::String> owner = textMember(*dictionary, "config_owner_id");
    // An empty config text stands for an empty configuration, which still reaches the listeners
    // and the update function. Text that does not parse to a dictionary is dropped, so nothing is
    // told or saved.
    if (checksum && configText && !checksum->utf8().empty()) {
      Ref<platform::Dictionary> config = configText->utf8().empty()
                                             ? platform::Dictionary::make()
                                             : platform::cast<platform::Dictionary>(
                                                   platform::JSONSerialization::JSONObjectWithData(configText->utf8()));
      if (config) {
        XPluginsCallEachListedFunction<KVAnalyticsSamplingConfigListenerFunction>(
            socketRecordsIfDeclared<FunctionRecord>(0x6FD7C4E2), config, owner, userID, checksum);
        if (config->count() > 0) {
          KVAnalyticsLogStoreHealthEvent([&] {
            return KVAnalyticsSamplingResponseTrace(owner ? std::string_view(owner->utf8()) : std::string_view(), config);
          });
        }
        const auto* functions = KVAnalyticsCoreEnvironmentFunctions();
        if (functions->providerB.update) (void)functions->providerB.update(config, owner, checksum);
      }
    }
    const KVAnalyticsUploadResponseLogFunction log = [](const std::string& event, const std::string& module,
                                                        const Ref<platform::Dictionary>& payload) {
      const auto* functions = KVAnalyticsCoreEnvironmentFunctions();
      if (functions->loggingHook) functions->loggingHook(event, module, [payload] { return payload; });
    };
    // Runs for every dictionary answer, whether or not it carried a sampling configuration.
    XPluginsCallEachListedFunction<KVAnalyticsUploadResponseListenerFunction>(
        socketRecordsIfDeclared<FunctionRecord>(0x5E004293), response, log);
    applyClientDebugConfig(*dictionary, userID);
  }
  KVAnalyticsUploadTriggerState& trigger = KVAnalyticsUploadTrigger();
  // While paused, the wish for another cycle is only recorded. Otherwise the cycle is called
  // directly; the stack does not grow from upload to upload, because each answer comes back as a
  // new block on the queue.
  if (trigger.uploadsPaused) {
    trace(KVAnalyticsTrace::SucceededWhilePaused);
    trigger.uploadRequestedWhilePaused = true;
  } else {
    KVAnalyticsRunUploadCycle();
  }
}
