// The state of one running request task and the limits every transfer works under, shared by the
// three files that drive request tasks (not for use outside this folder): the engine and its
// libcurl callbacks (request_transfer.cpp), the libcurl set-up of each hop under the session's
// rules (transfer_configuration.cpp), and the next request a redirect leads to
// (transfer_redirects.cpp).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/urlsession/url_session.h"
#include "platform/urlsession/transfer_process.h"
#include "platform/urlsession/url_session_internal.h"

namespace platform {

namespace urlsession_internal {

// --- Limits ------------------------------------------------------------------------------------

/// Header lines (interim responses included) and header bytes one response may have; a response
/// over either fails with kURLErrorBadServerResponse.
inline constexpr size_t kMaximumHeaderLines = 256;
inline constexpr size_t kMaximumHeaderBytes = 64 * 1024;

/// Received bytes (decoded, when the body is content-coded) a transfer may have on their way to
/// its delegate before its reading pauses.
inline constexpr size_t kMaximumQueuedBodyBytes = 256 * 1024;

/// Body bytes of a redirect response kept for a delegate that refuses to follow it.
inline constexpr size_t kRedirectBodyLimit = 64 * 1024;

/// How long bytes-sent progress may be held back at most while nothing else happens (progress
/// callbacks come at least once a second, so a held report waits about that long at worst).
inline constexpr std::chrono::milliseconds kSentProgressInterval{100};

/// Progress (bytes sent, or received byte ranges) posted to the delegate queue and still open:
/// until the delegate queue runs it, the worker adds further progress of the same kind to it
/// instead of posting another block. A fast transfer thus costs a few delegate blocks (and
/// thread wake-ups) rather than one per chunk; the events keep their order, since any other event
/// closes the open one first.
struct OpenProgress {
  enum Kind { kSent, kReceived };
  OpenProgress(Kind k, std::shared_ptr<std::atomic<size_t>> queued) : kind(k), queuedBytes(std::move(queued)) {}
  const Kind kind;
  // The transfer's count of received bytes handed to the delegate queue and not yet taken.
  const std::shared_ptr<std::atomic<size_t>> queuedBytes;
  platform::Mutex mutex;
  bool taken KV_GUARDED_BY(mutex) = false;  // the delegate queue has run it
  long long sent KV_GUARDED_BY(mutex) = 0;
  long long total KV_GUARDED_BY(mutex) = 0;
  long long expected KV_GUARDED_BY(mutex) = -1;
  std::vector<Ref<Data>> ranges KV_GUARDED_BY(mutex);
};

}  // namespace urlsession_internal

struct URLSessionRequestTask::Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  Ref<URLSessionRequestTask> task;  // held while the transfer runs
  /// What the current hop sends: the task's request, or the one a redirect led to.
  URLRequest request;
  Ref<InputStream> stream;
  std::atomic<bool> cancelled{false};
  bool streamFailed = false;
  bool capExceeded = false;
  bool tooManyHeaderLines = false;   // more than kMaximumHeaderLines
  bool headerBytesTooLarge = false;  // more than kMaximumHeaderBytes
  bool conflictingLength = false;  // the response announced two different lengths
  std::optional<std::string> contentLength;  // the current response's Content-Length, as sent
  bool responseSent = false;
  size_t received = 0;
  size_t cap = 0;
  // Received bytes on their way to the delegate (queued, not yet taken by its queue). Past
  // kMaximumQueuedBodyBytes the worker pauses the transfer's reading until the delegate has
  // caught up, so a body that arrives faster than the delegate takes it does not pile up in memory.
  std::shared_ptr<std::atomic<size_t>> queuedBytes = std::make_shared<std::atomic<size_t>>(0);
  bool receivePaused = false;  // the worker's
  size_t headerLines = 0;  // of the current hop, interim responses included
  size_t headerBytes = 0;
  long long expectedUp = -1;
  curl_off_t lastSent = 0;
  // The whole task ends by this time, redirects and the delegate's answers to them included.
  std::chrono::steady_clock::time_point deadline;
  long redirects = 0;
  // A 3xx with a Location ends the hop: its response waits for the delegate's decision, and its
  // body (kept up to kRedirectBodyLimit) is delivered only when the delegate refuses to follow.
  Ref<HTTPURLResponse> redirectResponse;
  Ref<platform::URL> redirectURL;
  std::string redirectBody;
  // Bytes sent that the worker holds back: they go out with the transfer's next event, or on
  // their own once kSentProgressInterval has passed since the last report, so a request whose
  // body goes out in one piece wakes no delegate thread while it waits for the response.
  long long heldSent = 0;
  curl_off_t heldTotal = 0;
  std::chrono::steady_clock::time_point lastSentReport = std::chrono::steady_clock::now();
  std::shared_ptr<urlsession_internal::OpenProgress> openProgress;  // the worker's; null when none is open
  Ref<HTTPHeaderFields> headers = std::make_shared<HTTPHeaderFields>();
  char errorText[CURL_ERROR_SIZE] = {0};
  // Set when the transfer runs in a transfer process (transfer_process.h), from the start: no
  // libcurl handle is made here then.
  std::shared_ptr<urlsession_internal::TransferChild> child;

  /// Lets go of the current hop's libcurl handle and lists.
  void releaseHop() {
    if (easy == nullptr && headerList == nullptr && resolveList == nullptr) return;
    const urlsession_internal::CurlLibrary& lib = urlsession_internal::curlLibrary();
    if (easy != nullptr) lib.cleanup(easy);
    if (headerList != nullptr) lib.slistFreeAll(headerList);
    if (resolveList != nullptr) lib.slistFreeAll(resolveList);
    easy = nullptr;
    headerList = resolveList = nullptr;
  }

  // Each of these exists only once libcurl has been opened.
  ~Transfer() { releaseHop(); }
};

namespace urlsession_internal {

using Transfer = URLSessionRequestTask::Transfer;

// --- The libcurl callbacks of a hop (request_transfer.cpp) -------------------------------------

size_t onHeader(char* bytes, size_t size, size_t count, void* context);
size_t onBody(char* bytes, size_t size, size_t count, void* context);
size_t onReadBody(char* buffer, size_t size, size_t count, void* context);
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t sentNow);

/// Runs `event` of `task` on its session's delegate queue, with the delegate the session has then.
void postTaskEvent(const Ref<URLSessionRequestTask>& task,
                   std::function<void(URLSessionDataDelegate&, URLSession*, const Ref<URLSessionTask>&)> event);

// --- The transfer process (transfer_process.cpp) ------------------------------------------------

/// Runs `transfer` (its request admitted, its deadline set) in a transfer process.
void startInTransferProcess(const std::shared_ptr<Transfer>& transfer);

// --- The session's rules (transfer_configuration.cpp) -------------------------------------------

/// The session's rules for a URL, applied to the first request and to every redirect: null when
/// it may be fetched, else the error that refuses it.
[[nodiscard]] Ref<Error> admit(const Ref<platform::URL>& url, const URLSession& session);
/// Sets up libcurl for one hop of `transfer` under the session's rules; an error when they refuse it.
[[nodiscard]] Ref<Error> configure(Transfer& transfer, URLRequest request, const URLSession& session);

// --- Redirects (transfer_redirects.cpp) ---------------------------------------------------------

/// What a redirect of `transfer`'s current hop asks for next; nullopt (with `refused`) when it
/// cannot be sent.
[[nodiscard]] std::optional<URLRequest> redirectRequest(const Transfer& transfer, Ref<Error>& refused);

/// ASCII lower case (scheme, host and header names are compared without regard to case).
[[nodiscard]] std::string lowercase(std::string text);

}  // namespace urlsession_internal

}  // namespace platform
