// The extension batch uploader behind socket 0x40D12708 ("AnalyticsForExtensionsBatchUploaderSocket"),
// which the extension logger's flush hands each batch to: the single-batch payload posted as JSON
// to the logging endpoint (upload_endpoint.h), and the judging of the answer.
//
// A batch counts as delivered (completion YES, so the logger deletes it) only when the endpoint
// answered 2xx with a JSON body. Every other outcome is NO. A permanent refusal (a 4xx status other
// than 408 and 429) always carries its status as an NSURLErrorDomain error, and the logger drops
// that batch; after any other failure the events stay for a later flush: no logging host, no app
// id or client token (nothing is sent), a transport failure, another status, an empty or non-JSON
// body. The optional background road (experiment
// "enable_background_url_session_analytics_uploads") sends the same bytes from a 0600 temporary
// file through the background session and is judged the same way, so no batch is deleted unsent.
#pragma once

#include "analytics/analytics_batch.h"
#include "analytics/analytics_logging.h"
#include "analytics/experiment_values.h"
#include "platform/url/url_session_task.h"
#include "platform/urlsession/url_session.h"

/// The uploader's signature: (batch, the logger's settings, completion (success, error)).
using KVAnalyticsExtensionBatchUploadFunction = void(const platform::Ref<KVAnalyticsBatch>& batch,
                                                     const KVAnalyticsExperimentValues* experimentValues,
                                                     const KVAnalyticsFlushCompletion& completion);

/// Registry function 13. The completion runs once, on a URL-session queue after a request, or at
/// once when nothing is sent.
void KVAnalyticsExtensionBatchUpload(const platform::Ref<KVAnalyticsBatch>& batch,
                                     const KVAnalyticsExperimentValues* experimentValues,
                                     const KVAnalyticsFlushCompletion& completion);

/// The request body of one batch: {"message": the single-batch payload's JSON text ("" when it
/// cannot be written), "sent_time", "system_uptime", "multi_batch": false, "format": "json",
/// "sdk": "ios"} as JSON bytes.
[[nodiscard]] platform::Ref<platform::Data> KVAnalyticsExtensionUploadBody(const platform::Ref<KVAnalyticsBatch>& batch,
                                                                          const KVAnalyticsExperimentValues& settings);

/// A status that no retry can change: 4xx other than 408 (request time-out) and 429 (too many
/// requests).
[[nodiscard]] bool KVAnalyticsIsPermanentRejectionStatus(int64_t status);
/// An upload error of such a status (NSURLErrorDomain with the status as code; transport errors
/// of that domain have negative codes).
[[nodiscard]] bool KVAnalyticsIsPermanentUploadRejection(const platform::Id& error);

/// The verdict on one answer: success only for a body that parses as JSON under a 2xx HTTP
/// response. A permanent refusal (above) gives NSURLErrorDomain with the status as code, with
/// or without the flag, since the logger needs the status to drop the batch. Other failures: with `handleInvalidResponsesAsFailedUploads` the error says why (the
/// transport error; "com.halvern.analytics" 1 "Upload failed with no response." without a body
/// or an HTTP response; NSURLErrorDomain with the status as code; the parse error, or
/// "com.halvern.analytics" 2 "Upload failed with invalid JSON response."); without it the error
/// is null except for the parse error of an unparsable 2xx body.
struct KVAnalyticsUploadVerdict {
  bool success = false;
  platform::Ref<platform::Error> error;
};
[[nodiscard]] KVAnalyticsUploadVerdict KVAnalyticsJudgeExtensionUploadResponse(
    const platform::Ref<platform::Data>& data, const platform::Ref<platform::URLResponse>& response,
    const platform::Ref<platform::Error>& transportError, bool handleInvalidResponsesAsFailedUploads);

/// The process-wide background session of analytics uploads ("com.koru.analytics.report.uploader",
/// the "app" group as its shared container, no launch events), made once.
[[nodiscard]] const platform::Ref<platform::URLSession>& KVAnalyticsBackgroundUploadSession();
