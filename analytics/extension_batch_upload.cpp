/*
 * Sends one analytics batch from an app extension as a JSON POST and reports the outcome through a
 * completion. The entry point at the end of the upload path settles which settings apply, checks
 * credentials and endpoint, builds the body, then hands the request either to an in-memory data
 * task or to a file-backed background task. Both routes wrap the caller's completion in the same
 * response judge, so success and errors mean the same on either. The latest settings and two
 * lazily made sessions are shared by the whole process.
 */
#include "analytics/extension_batch_upload.h"

#include <optional>

#include "analytics/batch_payload.h"
#include "analytics/shared_routines.h"
#include "analytics/upload_endpoint.h"
#include "foundation/data_compression.h"
#include "foundation/host_app_identity.h"
#include "foundation/ordered_dictionary.h"
#include "foundation/process_environment.h"
#include "platform/app/container_folders.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/objects/uuid.h"
#include "platform/urlsession/url_session.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/extension_experiments.h"

namespace {

using platform::Ref;

constexpr const char* kAnalyticsErrorDomain = "com.halvern.analytics";
constexpr const char* kBackgroundSessionIdentifier = "com.koru.analytics.report.uploader";
constexpr double kUploadTimeoutSeconds = 10;
constexpr unsigned kReloadIgnoringLocalCacheData = 1;

/// The settings of the latest call, kept for the whole process.
platform::Mutex gSettingsMutex;
// Empty until a call first supplies settings; keepSettings reads and writes it under the mutex.
std::optional<KVAnalyticsExperimentValues> gSettings KV_GUARDED_BY(gSettingsMutex);

// A non-null argument replaces the kept record; null reuses the last one, or the
// default-constructed record when none was ever given. The result is a copy, so the caller can go
// on using it after the lock is released while another call replaces the kept record.
KVAnalyticsExperimentValues keepSettings(const KVAnalyticsExperimentValues* values) {
  platform::MutexLock lock(gSettingsMutex);
  if (values) gSettings = *values;
  return gSettings ? *gSettings : KVAnalyticsDefaultConstructedExperimentValues();
}

Ref<platform::Error> analyticsError(long long code, const char* message) {
  return platform::Error::make(kAnalyticsErrorDomain, code, platform::dict({{"Error Message", message}}));
}

Ref<platform::Error> notSentError(const char* reason) {
  return platform::Error::make("KVAnalyticsForExtensions", 1, platform::dict({{"NSUnderlyingErrorKey", reason}}));
}

using UserAgentFunction = platform::Id();

// Gives an empty string when the socket has no record, when its function index is negative, or
// when the function's answer is not a string. The caller then leaves the User-Agent header out.
std::string userAgent() {
  auto environment = socketRecordsIfDeclared<FunctionTripleRecord>(0x53F23ABC);
  if (environment.empty() || environment.front().second < 0) return {};
  auto text = platform::cast<platform::String>(XPluginsInvokeFunctionIndex<UserAgentFunction>(environment.front().second));
  return text ? text->utf8() : std::string();
}

// 4,194,304 bytes, applied to both the normal and the background session.
constexpr size_t kMaximumResponseBytes = 4u * 1024u * 1024u;

/// The process-wide session of the normal road.
const Ref<platform::URLSession>& sharedSession() {
  // Allocated once and never deleted, so no destructor runs at process exit while a task may still
  // be using the session.
  static const auto* session = new Ref<platform::URLSession>([] {
    platform::URLSessionConfiguration configuration;
    configuration.maximumResponseBytes = kMaximumResponseBytes;
    return platform::URLSession::completionSession(std::move(configuration));
  }());
  return *session;
}

// The returned closure holds its own copies of the flag and the completion, because it runs after
// the upload call has returned. An empty completion is allowed, and the verdict is then dropped.
platform::URLSessionDataTask::Completion judged(bool handleInvalid, const KVAnalyticsFlushCompletion& completion) {
  return [handleInvalid, completion](const Ref<platform::Data>& data, const Ref<platform::URLResponse>& response,
                                     const Ref<platform::Error>& error) {
    KVAnalyticsUploadVerdict verdict = KVAnalyticsJudgeExtensionUploadResponse(data, response, error, handleInvalid);
    if (completion) completion(verdict.success, verdict.error);
  };
}

/// Sends the body from a new 0600 file in the temporary directory; the task reads the file when
/// it is made, so the file goes at once.
void sendInBackground(platform::URLRequest request, const Ref<platform::Data>& body, bool handleInvalid,
                      const KVAnalyticsFlushCompletion& completion) {
  const std::string path = platform::fs::appendPathComponent(platform::fs::temporaryDirectory(), platform::newUUIDString());
  // This view borrows the bytes of `body`, which must stay alive until the write is done.
  const std::string_view bytes(reinterpret_cast<const char*>(body->bytes().data()), body->length());
  Ref<platform::Error> error;
  // A failed write ends the upload here and passes the file error to the completion; no task is
  // made.
  if (!platform::fs::writeNewFile(path, bytes, &error, 0600)) {
    if (completion) completion(false, error);
    return;
  }
  Ref<platform::URLSessionRequestTask> task =
      KVStartBackgroundFileUpload(std::move(request), path, judged(handleInvalid, completion), &error);
  if (!task) {
    (void)platform::fs::removeItem(path);
    if (completion) completion(false, error);
    return;
  }
  task->resume();
}

}  // namespace

// The batch payload is serialised first and then placed as a string under "message", so the
// receiver has to parse JSON twice. "multi_batch" is false because the payload holds a single
// batch. The uptime is cast to an integer, which drops any fraction.
Ref<platform::Data> KVAnalyticsExtensionUploadBody(const Ref<KVAnalyticsBatch>& batch,
                                                   const KVAnalyticsExperimentValues& settings) {
  Ref<platform::Data> payload = KVAnalyticsJSONData(KVAnalyticsSingleBatchPayload(batch, settings));
  std::string message = payload ? std::string(payload->bytes().begin(), payload->bytes().end()) : std::string();
  auto body = KORUMutableOrderedDictionary::dictionaryWithCapacity(6);
  body->setObject(platform::str(std::move(message)), "message");
  body->setObject(platform::num(KVAnalyticsEnvironmentCurrentTime()), "sent_time");
  body->setObject(platform::num(static_cast<long long>(KVAnalyticsSystemUptime())), "system_uptime");
  body->setObject(platform::boolean(false), "multi_batch");
  body->setObject(platform::str("json"), "format");
  body->setObject(platform::str("ios"), "sdk");
  return KVAnalyticsJSONData(body);
}

// True for client errors that a retry would not change: 400 and 404 qualify, while 408 (timeout)
// and 429 (too many requests) do not, nor does 503.
bool KVAnalyticsIsPermanentRejectionStatus(int64_t status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

// Recognises the errors the response judge builds from an HTTP status. Genuine URL loading errors
// in this domain have negative codes, so a timeout (-1001) is not mistaken for a rejection.
bool KVAnalyticsIsPermanentUploadRejection(const platform::Id& error) {
  auto e = platform::cast<platform::Error>(error);
  return e && e->domain() == "NSURLErrorDomain" && KVAnalyticsIsPermanentRejectionStatus(e->code());
}

// Success needs a 2xx status, a non-empty body that parses as JSON and no transport error.
// Otherwise the order of checks picks the error: with `handleInvalid` set, 404 gives code 404 even
// without a body, 503 with a body gives 503, and 503 or 200 with an empty body gives the "no
// response" error.
KVAnalyticsUploadVerdict KVAnalyticsJudgeExtensionUploadResponse(const Ref<platform::Data>& data,
                                                                 const Ref<platform::URLResponse>& response,
                                                                 const Ref<platform::Error>& transportError,
                                                                 bool handleInvalid) {
  auto http = platform::cast<platform::HTTPURLResponse>(response);
  const bool success2xx = http && http->statusCode() >= 200 && http->statusCode() <= 299;
  Ref<platform::Error> parseError;
  if (data && data->length() > 0 && success2xx && !transportError) {
    platform::Id parsed = platform::JSONSerialization::JSONObjectWithData(*data, 0, &parseError);
    if (parsed && !parseError) return {true, nullptr};
    if (!handleInvalid) return {false, parseError};
    return {false, parseError ? parseError : analyticsError(2, "Upload failed with invalid JSON response.")};
  }
  // A refusal that no retry can change is told by its status whatever the flag says (and with or
  // without a body), so the logger can drop the batch instead of sending it again at every flush.
  if (http && !transportError && KVAnalyticsIsPermanentRejectionStatus(http->statusCode())) {
    return {false, platform::Error::make("NSURLErrorDomain", http->statusCode())};
  }
  // With the flag off, the remaining failures carry no error at all, so a caller must look at the
  // success value and not at whether an error is present.
  if (!handleInvalid) return {false, nullptr};
  if (transportError) return {false, transportError};
  if (!http || !data || data->length() == 0) return {false, analyticsError(1, "Upload failed with no response.")};
  return {false, platform::Error::make("NSURLErrorDomain", http->statusCode())};
}

void KVAnalyticsExtensionBatchUpload(const Ref<KVAnalyticsBatch>& batch, const KVAnalyticsExperimentValues* experimentValues,
                                     const KVAnalyticsFlushCompletion& completion) {
  // Done before the checks below, so the settings are kept even when this call sends nothing.
  const KVAnalyticsExperimentValues settings = keepSettings(experimentValues);
  const std::string appID = foundation::KVLoggingAppIDFromInfoPlist();
  const std::optional<std::string> token = KVAnalyticsClientToken();
  // This and the next two early exits call the completion synchronously, before the function
  // returns.
  if (appID.empty() || !token) {
    if (completion) completion(false, notSentError("No app id or client token: nothing is sent."));
    return;
  }
  std::optional<KVAnalyticsEndpoint> endpoint =
      KVAnalyticsEndpointFor(KVAnalyticsEndpointKind::Logging, kKVAnalyticsLoggingPath);
  if (!endpoint) {
    if (completion) completion(false, notSentError("No logging host is configured: nothing is sent."));
    return;
  }
  Ref<platform::Data> body = KVAnalyticsExtensionUploadBody(batch, settings);
  if (!body) {
    if (completion) completion(false, notSentError("The upload body cannot be written."));
    return;
  }

  const std::string userID = KVAnalyticsCurrentUserID();
  bool compress = false, background = false;
  // Without a user id there is nobody to look the experiments up for, so the body stays
  // uncompressed and the normal session is used.
  if (!userID.empty()) {
    const auto& defaults = KVAnalyticsExtensionExperimentDefaults();
    compress = QMExperimentBoolValue(defaults, userID, "enable_analytics_upload_body_compression", false);
    background = QMExperimentBoolValue(defaults, userID, "enable_background_url_session_analytics_uploads", false);
  }

  platform::URLRequest request;
  request.url = endpoint->url;
  request.httpMethod = "POST";
  request.timeoutInterval = kUploadTimeoutSeconds;
  request.cachePolicy = kReloadIgnoringLocalCacheData;
  request.headerFields.emplace_back("Content-Type", "application/json");
  if (compress) {
    // When compression yields nothing, the plain body goes out and no Content-Encoding header is
    // added, so header and body still agree.
    if (auto compressed = foundation::newDataByCompressingWithGZIP(*body)) {
      body = compressed;
      request.headerFields.emplace_back("Content-Encoding", "gzip");
    }
  }
  request.headerFields.emplace_back("Authorization", "OAuth " + appID + "|" + *token);
  // Must come after the compression step, since it states the length of the bytes actually sent.
  request.headerFields.emplace_back("Content-Length", std::to_string(body->length()));
  if (std::string agent = userAgent(); !agent.empty()) request.headerFields.emplace_back("User-Agent", agent);

  const bool handleInvalid = settings.handleInvalidResponsesAsFailedUploadsInNSE;
  if (background) {
    sendInBackground(std::move(request), body, handleInvalid, completion);
    return;
  }
  request.httpBody = body;
  sharedSession()->dataTaskWithRequest(std::move(request), judged(handleInvalid, completion))->resume();
}

// Kept to one instance because URLSession expects a single session per background identifier in a
// process. The app group is looked up on the first call only, and its identifier stays with the
// session from then on.
const Ref<platform::URLSession>& KVAnalyticsBackgroundUploadSession() {
  static const auto* session = new Ref<platform::URLSession>([] {
    auto group = foundation::KORUAppGroupCreate("app");
    return platform::URLSession::completionSession(platform::URLSessionConfiguration::backgroundUploadConfiguration(
        kBackgroundSessionIdentifier, group ? group->identifier() : std::string(), kMaximumResponseBytes));
  }());
  return *session;
}
