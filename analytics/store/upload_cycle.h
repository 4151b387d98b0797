// The unified store's upload cycle and what follows an upload: the one-time set-up that
// registers the four handlers of "KVAnalyticsBatchUploadContext" with the network configurator,
// the cycle that sends one upload at a time, and the handling of the server's answer (sampling
// configuration, client debug configuration, the next cycle).
//
// Nothing leaves the store before the server has it: a cycle moves the events it sends into an
// upload row first (`KVAnalyticsUnifiedStoreMoveEventsIntoUpload`); an accepted upload deletes the
// row, a failed one raises its `retry_count` and is tried again after the retry delay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"

/// The serial queue "com.halvern.analytics.context.requestHandlerQueue", created on first use.
[[nodiscard]] const platform::dispatch::QueuePtr& KVAnalyticsRequestHandlerQueue();

/// Socket 0x6FD7C4E2's listeners: (configuration, owner id or null, current user id, checksum).
using KVAnalyticsSamplingConfigListenerFunction = void(const platform::Ref<platform::Dictionary>& configuration,
                                                       const platform::Ref<platform::String>& ownerID,
                                                       const std::string& userID,
                                                       const platform::Ref<platform::String>& checksum);
/// The upload-response log function handed to socket 0x5E004293's listeners: (event name, module,
/// payload), logged through the environment's logging hook.
using KVAnalyticsUploadResponseLogFunction = std::function<void(
    const std::string& event, const std::string& module, const platform::Ref<platform::Dictionary>& payload)>;
using KVAnalyticsUploadResponseListenerFunction = void(const platform::Id& response,
                                                       const KVAnalyticsUploadResponseLogFunction& log);

/// `KVAnalyticsHandleUploadResponse` (analytics queue): with a checksum and a config text, the
/// sampling-configuration listeners hear the parsed config and the environment's save function
/// keeps it; the upload-response listeners always hear the response. A "client_debug_config" whose
/// "uid" is the current user starts (new token) or stops (empty token) the debug session; one for
/// another user is ignored. Then the next upload cycle runs (or, while uploads are paused, is
/// recorded as requested).
void KVAnalyticsHandleUploadResponse(const platform::Id& response);

/// What upload cycles did in this process: uploads handed to the configurator, accepted and
/// failed (a failure keeps the upload for a retry). `running` while a cycle waits for its answer.
struct KVAnalyticsUploadCycleCounts {
  uint64_t sent = 0;
  uint64_t accepted = 0;
  uint64_t failed = 0;
  /// Why the last failed upload failed, in words: "the endpoint answered status 400", "network
  /// error: ...", "not sent: no client token ...", ...; "" before any failure.
  std::string lastFailure;
};
/// The words of `lastFailure` for an upload-failed answer's error: the status of an
/// NSURLErrorDomain error with an HTTP status as code, the description of a transport error, or
/// an answer that was no JSON object when there is no error.
[[nodiscard]] std::string KVAnalyticsUploadFailureReason(const platform::Ref<platform::Error>& error);
/// A snapshot (analytics queue, or any thread after a sync onto it).
[[nodiscard]] KVAnalyticsUploadCycleCounts KVAnalyticsUploadCycleCountsSoFar();
