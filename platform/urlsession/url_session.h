// URL sessions (`NSURLSession`): data tasks that fetch a URL's bytes and hand them to a
// completion, download tasks that stream them into a file of the container's temporary directory
// instead, so that a large body never sits in memory, and the request tasks of delegate sessions
// (url_request.h). Every transfer of every kind runs over libcurl through one driver
// (request_transfer.cpp); nothing else in the program talks to libcurl.
//
// Where the bytes move: a data or a download task runs in a process of its own, the transfer
// process (the program url-transfer, transfer_process.h), as the phone's system moves an app's
// bytes outside it; the request tasks of delegate and completion sessions run in this process.
// The transfer process runs the same driver under the rules below and hands back the response,
// the body and the end; a download's file is written here. The calling process never loads
// libcurl, nor the TLS, name and compression libraries it brings, for a data or download task: a
// transfer's memory is not the caller's.
//
// What a session guarantees, whoever wrote the URL (push payloads are outside input):
// - Only "https" is spoken, with certificate and host-name verification, on the first request and
//   on every redirect; "http" fails with kURLErrorAppTransportSecurityRequiresSecureConnection and
//   any other scheme ("file", "ftp", ...) with kURLErrorUnsupportedURL, without touching the file
//   system or the network (the scheme rule is platform::isWebURL). Only a test run (the testing
//   flag of ProcessInfo::isTestingEnvironment) may loosen this, through URLSessionTestTransport.
// - Redirects are followed by the session, at most `maximumRedirects` of them (then
//   kURLErrorHTTPTooManyRedirects), each under the rule above. A delegate hears of each one
//   (willPerformHTTPRedirection) and may change or refuse the next request.
// - A response with more than 256 header lines or 64 KB of header fields fails with
//   kURLErrorBadServerResponse. Header fields are read without regard to case (HTTPHeaderFields).
// - A response body larger than the configuration's byte cap fails the task with
//   kURLErrorDataLengthExceedsMaximum; the bytes received so far are dropped, so memory stays
//   bounded by the cap. Data and request tasks take content-coded bodies and count their decoded
//   bytes; a download task asks for none and writes the bytes as received, coded or not.
// - A response that announces two different Content-Length values fails with
//   kURLErrorBadServerResponse.
// - A transfer fails with kURLErrorTimedOut, once, when no byte moves for the request's idle time
//   (`timeoutInterval`; `timeoutIntervalForRequest` for data and download tasks) or when the whole
//   task, redirects included, has not ended within `timeoutIntervalForResource`.
// - The completion runs exactly once, never inside `resume`, on a pool thread.
// - An HTTP error status is not a failure: the task succeeds with the body and the response.
// - A data or download task whose transfer process cannot be started fails with kURLErrorUnknown,
//   saying why (no process to be had, the program missing). `cancel` ends the process; one that
//   tells nothing until kTransferProcessGraceSeconds past the task's total time is ended and the
//   task fails with kURLErrorTimedOut. One that ends without telling its end, or answers out of
//   form, fails the task with kURLErrorUnknown. Its redirects are followed under the rules above
//   (these tasks have no delegate of the caller's to ask).
// - A download task's file ("CFNetworkDownload_<uuid>.tmp", mode 0600) holds the whole body when
//   its completion runs and is removed when the completion returns (a caller that keeps the bytes
//   moves or copies the file). Until the body is complete the file has no name, so a download that
//   fails, is cancelled, runs out of time or is cut off with its process leaves nothing behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"
#include "platform/url/url_session_task.h"
#include "platform/urlsession/url_request.h"

namespace platform {

/// Error domain and codes of URL loading.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
enum URLErrorCode : long long {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorHTTPTooManyRedirects = -1007,
  kURLErrorBadServerResponse = -1011,
  kURLErrorAppTransportSecurityRequiresSecureConnection = -1022,
  kURLErrorRequestBodyStreamExhausted = -1021,
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorDataLengthExceedsMaximum = -1103,
  kURLErrorCannotCreateFile = -3000,
  kURLErrorCannotOpenFile = -3001,
  kURLErrorCannotWriteToFile = -3003,
};

/// Whether `error` is of a transfer that could not start for lack of memory or a thread: its
/// underlying error (Error::kUnderlyingErrorKey) is ENOMEM or EAGAIN of kPOSIXErrorDomain. A caller
/// that names such a lack branches on this, never on the description's words.
[[nodiscard]] bool isLackOfResourcesError(const Error& error);

/// `NSURLSessionConfiguration`: the limits of every task of a session.
struct URLSessionConfiguration {
  /// Seconds a whole transfer may take, redirects included.
  double timeoutIntervalForResource = 60.0;
  /// Idle seconds (no byte moving) after which a data or download task fails.
  double timeoutIntervalForRequest = 60.0;
  /// Largest response body accepted, in bytes.
  size_t maximumResponseBytes = 32u * 1024u * 1024u;
  /// Redirects followed before the task fails.
  long maximumRedirects = 8;

  // Background sessions (`backgroundSessionConfigurationWithIdentifier:`). The stand-in runs
  // their tasks in this process like any other: nothing continues or is relaunched after the
  // process ends, so a caller learns an upload's outcome only from its completion.
  std::string identifier;
  std::string sharedContainerIdentifier;
  bool sessionSendsLaunchEvents = true;
  bool discretionary = false;

  /// A background configuration with `identifier` (launch events on, not discretionary).
  [[nodiscard]] static URLSessionConfiguration backgroundSessionConfiguration(std::string identifier);
  /// The configuration of every background upload session of the app's extensions (analytics
  /// batches, crash and app-exit reports), made here only, so that they cannot drift apart: a
  /// background configuration with `identifier` in the shared container `sharedContainerIdentifier`
  /// (the app group's; empty when there is none), no launch events (an extension is not relaunched
  /// for its uploads), not discretionary (an upload goes when asked), the default redirect limit,
  /// and `maximumResponseBytes` as the largest answer accepted (each caller states its peer's).
  [[nodiscard]] static URLSessionConfiguration backgroundUploadConfiguration(std::string identifier,
                                                                            std::string sharedContainerIdentifier,
                                                                            size_t maximumResponseBytes);
};

/// What a test run may change about the transport rules, for servers it runs itself. Read from the
/// environment when a session is made, and only when ProcessInfo::isTestingEnvironment holds
/// (else every field stays empty and the rules hold unchanged):
/// - KV_TEST_ALLOW_LOOPBACK_HTTP=1: plain http to 127.0.0.1, ::1 or localhost;
/// - KV_TEST_CA_FILE: an extra PEM trust anchor, besides the system's;
/// - KV_TEST_RESOLVE: "host:port:address" entries separated by commas; only loopback addresses
///   are taken.
struct URLSessionTestTransport {
  bool allowLoopbackHTTP = false;
  std::string extraCAFile;
  std::vector<std::string> resolve;

  [[nodiscard]] static URLSessionTestTransport fromEnvironment();
};

/// What data and download tasks share: the URL, the session's limits, and a start that runs the
/// transfer once, as a request task of a session of its own whose bytes move in a transfer process.
class URLSessionTransferTask : public URLSessionTask {
 public:
  /// Starts the transfer; later calls do nothing.
  void resume();
  /// Ends the transfer: the completion runs with kURLErrorCancelled unless the task has already
  /// completed (before `resume`: when it is resumed).
  void cancel();
  [[nodiscard]] const Ref<platform::URL>& originalRequestURL() const { return url_; }

 protected:
  URLSessionTransferTask(uint64_t taskIdentifier, Ref<platform::URL> url, URLSessionConfiguration configuration)
      : URLSessionTask(taskIdentifier), url_(std::move(url)), configuration_(configuration) {}
  /// The delegate that turns the request task's events into this task's completion.
  virtual std::shared_ptr<URLSessionDataDelegate> makeDelegate() = 0;
  /// Whether the body may come content-coded (URLRequest::acceptsContentCoding).
  [[nodiscard]] virtual bool acceptsContentCoding() const { return true; }

  const Ref<platform::URL> url_;
  const URLSessionConfiguration configuration_;

 private:
  platform::Mutex mutex_;
  bool resumed_ KV_GUARDED_BY(mutex_) = false;
  bool cancelled_ KV_GUARDED_BY(mutex_) = false;
  Ref<URLSessionRequestTask> request_ KV_GUARDED_BY(mutex_);  // set by resume
};

/// A task that fetches one URL's bytes (`NSURLSessionDataTask`).
class URLSessionDataTask final : public URLSessionTransferTask {
 public:
  using Completion = std::function<void(const Ref<Data>& data, const Ref<URLResponse>& response,
                                        const Ref<Error>& error)>;

  URLSessionDataTask(uint64_t taskIdentifier, Ref<platform::URL> url, URLSessionConfiguration configuration,
                     Completion completion)
      : URLSessionTransferTask(taskIdentifier, std::move(url), configuration), completion_(std::move(completion)) {}
  [[nodiscard]] std::string className() const override { return "URLSessionDataTask"; }

 private:
  std::shared_ptr<URLSessionDataDelegate> makeDelegate() override;
  Completion completion_;
};

/// A task that streams one URL's body into a file (`NSURLSessionDownloadTask`).
class URLSessionDownloadTask final : public URLSessionTransferTask {
 public:
  /// `location` is the file's path (empty on failure); the file exists until the completion returns.
  /// The completion, and what it holds, is let go only once the task is done with the file (it
  /// removed it, or never named one): its last file call comes before that.
  using Completion = std::function<void(const std::string& location, const Ref<URLResponse>& response,
                                        const Ref<Error>& error)>;

  URLSessionDownloadTask(uint64_t taskIdentifier, Ref<platform::URL> url, URLSessionConfiguration configuration,
                         Completion completion)
      : URLSessionTransferTask(taskIdentifier, std::move(url), configuration), completion_(std::move(completion)) {}
  [[nodiscard]] std::string className() const override { return "URLSessionDownloadTask"; }

 private:
  std::shared_ptr<URLSessionDataDelegate> makeDelegate() override;
  // The file takes the bytes as they arrive, never more than were received.
  [[nodiscard]] bool acceptsContentCoding() const override { return false; }
  Completion completion_;
};

/// `NSURLSession`. Thread-safe; tasks are independent of each other.
class URLSession final : public Object {
 public:
  explicit URLSession(URLSessionConfiguration configuration)
      : configuration_(std::move(configuration)), testTransport_(URLSessionTestTransport::fromEnvironment()) {}
  /// A delegate session (`sessionWithConfiguration:delegate:delegateQueue:`): its request tasks
  /// report to `delegate` on `delegateQueue` (a new serial queue when null). The session holds the
  /// delegate until it has become invalid.
  URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate,
             dispatch::QueuePtr delegateQueue);
  ~URLSession() override;
  /// The process-wide session with the default configuration.
  [[nodiscard]] static Ref<URLSession> sharedSession();

  /// A suspended task for `url`; `resume` starts it. A null URL fails with kURLErrorBadURL.
  [[nodiscard]] Ref<URLSessionDataTask> dataTaskWithURL(const Ref<platform::URL>& url,
                                                        URLSessionDataTask::Completion completion);

  /// A suspended task that downloads `url` into a file; `resume` starts it.
  [[nodiscard]] Ref<URLSessionDownloadTask> downloadTaskWithURL(const Ref<platform::URL>& url,
                                                                URLSessionDownloadTask::Completion completion);

  /// A suspended request task of a delegate session; `resume` starts it. After invalidation the
  /// task completes with kURLErrorCancelled when resumed.
  [[nodiscard]] Ref<URLSessionRequestTask> dataTaskWithRequest(URLRequest request);
  /// A session whose request tasks each report to their own completion
  /// (`dataTaskWithRequest:completionHandler:`): the body collected under the configuration's
  /// byte cap (beyond it the task fails with kURLErrorDataLengthExceedsMaximum and no data), the
  /// final response, and the error; once, on the session's delegate queue.
  [[nodiscard]] static Ref<URLSession> completionSession(URLSessionConfiguration configuration);
  /// A suspended request task of a completion session; `resume` starts it, `cancel` completes
  /// it with kURLErrorCancelled.
  [[nodiscard]] Ref<URLSessionRequestTask> dataTaskWithRequest(URLRequest request,
                                                               URLSessionDataTask::Completion completion);
  /// An upload task of a completion session whose body is the file at `path`, read when the task
  /// is made (so the file may go at once); null with `error` set when the file is not a regular
  /// file of at most 64 MB or cannot be read.
  [[nodiscard]] Ref<URLSessionRequestTask> uploadTaskWithRequest(URLRequest request, const std::string& path,
                                                                 URLSessionDataTask::Completion completion,
                                                                 Ref<Error>* error = nullptr);
  /// No new tasks; once the running ones have completed, the delegate hears
  /// didBecomeInvalidWithError(null) and is released.
  void finishTasksAndInvalidate();
  /// As finishTasksAndInvalidate, cancelling the running tasks first.
  void invalidateAndCancel();

  [[nodiscard]] const URLSessionConfiguration& configuration() const { return configuration_; }
  /// What the test environment changed about the transport rules when the session was made.
  [[nodiscard]] const URLSessionTestTransport& testTransport() const { return testTransport_; }
  [[nodiscard]] const dispatch::QueuePtr& delegateQueue() const { return delegateQueue_; }
  /// The delegate; null for a completion-based session and once the session has become invalid.
  [[nodiscard]] std::shared_ptr<URLSessionDataDelegate> delegate() {
    platform::MutexLock lock(mutex_);
    return delegate_;
  }
  [[nodiscard]] std::string className() const override { return "URLSession"; }

 private:
  friend class URLSessionRequestTask;
  friend class URLSessionTransferTask;
  friend struct RequestTransferEngine;
  friend struct TransferProcessRunner;
  void taskCompleted(const Ref<URLSessionRequestTask>& task, const Ref<Error>& error);
  // Lets the caller's lock go before it delivers; the analysis cannot tie `lock` to mutex_.
  void invalidateIfIdle(platform::UniqueLock& lock) KV_REQUIRES(mutex_) KV_NO_THREAD_SAFETY_ANALYSIS;

  const URLSessionConfiguration configuration_;
  const URLSessionTestTransport testTransport_;
  std::atomic<uint64_t> nextTaskIdentifier_{1};
  dispatch::QueuePtr delegateQueue_;
  platform::Mutex mutex_;
  std::shared_ptr<URLSessionDataDelegate> delegate_ KV_GUARDED_BY(mutex_);        // null once invalid
  std::vector<std::weak_ptr<URLSessionRequestTask>> live_ KV_GUARDED_BY(mutex_);  // resumed, not completed
  bool invalidating_ KV_GUARDED_BY(mutex_) = false;
  // Its request tasks move their bytes in a transfer process (set before it makes any task).
  bool inTransferProcess_ = false;
  // A download's file, open for writing, that the transfer process writes the body into itself
  // (-1: the body comes over the process's pipe to the delegate). Set with inTransferProcess_.
  int transferBodyFile_ = -1;
};

}  // namespace platform
