/*
 * Sends one HTTP request through a URL session created for it alone and turns the session's events
 * into callbacks. The layer makes a task and starts it; the task builds the platform request under
 * mutex_, announces the start outside the lock and then resumes the transfer. Progress events
 * update atomic counters that a summary can read from another thread. Completion, refusal and
 * cancellation compete for finished_, and the first to set it reports the outcome. A completed
 * transfer invalidates its session, and the invalidation event drops the task's reference to it.
 */
#include "networking/qm_url_connection_layer.h"

#include "networking/generic_error_text.h"
#include "platform/files/file_system.h"
#include "registry/socket_records.h"

using platform::Ref;

platform::URLSessionConfiguration QMNetworkingSessionConfiguration() {
  platform::URLSessionConfiguration configuration;
  // The redirect limit is the one value set here; the other fields, the response body cap among
  // them, keep the defaults of the configuration type.
  configuration.maximumRedirects = 8;
  return configuration;
}

QMURLConnectionCallbackTask::QMURLConnectionCallbackTask(Ref<QMURLRequest> request, Ref<QMRequestPolicy> policy,
                                                         std::shared_ptr<QMNetworkCallbacks> callbacks,
                                                         platform::URLSessionConfiguration configuration)
    : request_(std::move(request)),
      policy_(std::move(policy)),
      callbacks_(std::move(callbacks)),
      configuration_(std::move(configuration)) {}

Ref<platform::Error> QMURLConnectionCallbackTask::failureError(long long code, const std::string& reason) const {
  auto userInfo = platform::MutableDictionary::make();
  userInfo->setObject(platform::str(reason), platform::Error::kLocalizedDescriptionKey);
  // Without a URL the key is left out, so the error can still be built.
  if (request_ && request_->URL) userInfo->setObject(request_->URL, "NSErrorFailingURLKey");
  return platform::Error::make(platform::kURLErrorDomain, code, userInfo);
}

void QMURLConnectionCallbackTask::reportFailure(const Ref<platform::Error>& error) {
  // exchange sets the flag and returns its old value in one step: when a cancel and a completion
  // meet on two threads, one sees false and reports, the other sees true and returns. The flag is
  // up before the callback runs, which also mutes later progress events.
  if (finished_.exchange(true)) return;
  if (callbacks_) callbacks_->failure(error, requestSummary());
}

void QMURLConnectionCallbackTask::start() {
  Ref<platform::Error> refused;
  Ref<platform::URLSessionRequestTask> dataTask;
  {
    platform::MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
    // After an early cancel no session is made and startHandler is not called; cancel reports the
    // failure itself. started_ is already set, so a second start returns above.
    if (cancelled_) return;

    platform::URLRequest request;
    request.url = request_->URL;
    request.timeoutInterval = policy_ ? policy_->timeoutInterval() : 60.0;
    request.httpMethod = QMURLRequest::_stringForHTTPMethod(request_->HTTPMethod);
    request_->allHTTPHeaderFields()->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
      request.headerFields.emplace_back(platform::describe(key), platform::describe(value));
    });
    // A failed compression leaves a data body without data, so match below picks the null empty
    // block and this error stands.
    if (request_->bodyError) refused = request_->bodyError;
    request_->body->match(
        nullptr, [&](const Ref<platform::Data>& data) { request.httpBody = data; },
        [&](const QMHTTPBody::Generator& generator) { request.httpBodyStream = generator(); },
        [&](const Ref<platform::URL>& fileURL) {
          // The body is sent from memory: a regular file of at most the cap (uploads are photos,
          // reports and batches), never a FIFO or a device, which could hold the request for ever.
          constexpr uint64_t kMaxBodyFileBytes = 256ull << 20;
          // The cap is 256 * 2^20 = 268435456 bytes. A failed read becomes a refusal, so the
          // request does not go out with an empty body.
          auto bytes = platform::fs::readFile(fileURL->path(), {.maxBytes = kMaxBodyFileBytes});
          if (bytes) {
            request.httpBody = platform::dataOf(std::string_view(*bytes));
          } else {
            refused = failureError(platform::kURLErrorCannotOpenFile, "The request body file cannot be read");
          }
        },
        [&](const Ref<platform::URL>&, uint64_t, uint64_t, uint64_t, uint64_t) {
          refused = failureError(platform::kURLErrorCannotOpenFile, "A tailing-file body cannot be sent by this layer");
        });

    // Session and data task are created under the same lock that cancel takes, so a cancel either
    // comes first and is seen above, or comes later and finds dataTask_ to cancel. The local
    // dataTask keeps the task alive for resume after cancel has reset the member.
    if (!refused) {
      auto self = shared_from_this();
      session_ = std::make_shared<platform::URLSession>(configuration_, self,
                                                        platform::dispatch::Queue::createSerial("QMURLConnection"));
      dataTask = dataTask_ = session_->dataTaskWithRequest(std::move(request));
    }
  }
  // The start callback comes first: the data task is resumed only after it, or its events (a
  // refused URL fails at once) could reach the callbacks before it on the delegate queue. A cancel
  // in between has already cancelled the task, and resuming it then does nothing.
  if (callbacks_) callbacks_->startHandler();
  // A refused request has no session and so gets no completion event; this call supplies its
  // terminal event.
  if (refused) reportFailure(refused);
  if (dataTask) dataTask->resume();
}

void QMURLConnectionCallbackTask::cancel() {
  Ref<platform::URLSession> session;
  {
    platform::MutexLock lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    if (dataTask_) dataTask_->cancel();
    dataTask_.reset();
    session = session_;
  }
  // Runs after the lock is released, because a callback that calls cancel again would otherwise
  // lock mutex_ twice on one thread. If the transfer finished earlier, finished_ is set and
  // nothing is reported.
  reportFailure(failureError(platform::kURLErrorCancelled, QMErrorTitleText()));
  if (session) session->invalidateAndCancel();
}

QMNetworkRequestSummary QMURLConnectionCallbackTask::requestSummary() const {
  // Takes no lock: each counter is atomic, but they are read one after another, so during a
  // transfer the values may stem from slightly different moments.
  QMNetworkRequestSummary summary;
  summary.bytesExpectedToDownload = static_cast<uint64_t>(bytesExpectedToReceive_.load());
  summary.totalBytesDownloaded = summary.totalBytesResponseSize = bytesDownloaded_.load();
  summary.totalBytesExpectedToUpload = bytesExpectedToSend_.load();
  summary.totalBytesUploaded = totalBytesSent_.load();
  return summary;
}

void QMURLConnectionCallbackTask::didReceiveResponse(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                                                     const Ref<platform::HTTPURLResponse>& response, long long expected) {
  // Stored before the callback, so a summary taken inside responseReceived already has the
  // expected size.
  bytesExpectedToReceive_ = expected;
  // The callbacks get a rebuilt response, which falls back to the request's URL when the session's
  // response has none.
  auto reported = std::make_shared<platform::HTTPURLResponse>(response->URL() ? response->URL() : request_->URL,
                                                              response->statusCode(), response->allHeaderFields());
  if (callbacks_ && !finished_) callbacks_->responseReceived(reported);
}

void QMURLConnectionCallbackTask::didReceiveData(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                                                 const std::vector<Ref<platform::Data>>& ranges) {
  for (const auto& range : ranges) {
    // Counting goes on after a terminal event; just the callback is muted. finished_ is read again
    // for each range, so a cancel between two ranges holds back the second. Ranges of 1000 and 500
    // bytes give two callbacks and add 1500.
    bytesDownloaded_ += range->length();
    if (callbacks_ && !finished_) {
      callbacks_->bytesReceived(range->bytes().data(), range->length(), bytesExpectedToReceive_.load());
    }
  }
}

void QMURLConnectionCallbackTask::willPerformHTTPRedirection(
    platform::URLSession*, const Ref<platform::URLSessionTask>&, const Ref<platform::HTTPURLResponse>& response,
    const platform::URLRequest& newRequest, std::function<void(std::optional<platform::URLRequest>)> completionHandler) {
  if (auto observer = std::dynamic_pointer_cast<QMURLConnectionRedirectObserver>(callbacks_); observer && !finished_) {
    observer->willFollowRedirect(response, newRequest.url);
  }
  // Runs whether or not an observer was told, and passes the new request on unchanged: an observer
  // can watch a redirect but not alter or stop it.
  completionHandler(newRequest);
}

void QMURLConnectionCallbackTask::didSendBodyData(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                                                  long long sent, long long totalSent, long long totalExpected) {
  // The session passes running totals, so they are stored, not added: totals of 400 and then 1000
  // leave 1000.
  totalBytesSent_ = static_cast<uint64_t>(totalSent);
  bytesExpectedToSend_ = static_cast<uint64_t>(totalExpected);
  if (callbacks_ && !finished_) callbacks_->bytesSent(sent, totalSent, totalExpected);
}

void QMURLConnectionCallbackTask::didCompleteWithError(platform::URLSession* session,
                                                       const Ref<platform::URLSessionTask>&,
                                                       const Ref<platform::Error>& error) {
  bool cancelled = false;
  {
    // cancelled_ is a plain bool guarded by mutex_; it is copied out so that no callback runs
    // under the lock.
    platform::MutexLock lock(mutex_);
    cancelled = cancelled_;
  }
  if (cancelled) {
    // `cancel` reports the one failure itself; the session's completion of the transfer it
    // cancelled may run on the delegate queue before that report, and must not take its place.
  } else if (error) {
    reportFailure(error);
  } else if (!finished_.exchange(true) && callbacks_) {
    callbacks_->success(requestSummary());
  }
  {
    platform::MutexLock lock(mutex_);
    dataTask_.reset();
  }
  // The session serves this one task, so it can be invalidated as soon as the task completes,
  // after failure as well as success.
  if (session) session->finishTasksAndInvalidate();
}

void QMURLConnectionCallbackTask::didBecomeInvalidWithError(platform::URLSession*, const Ref<platform::Error>&) {
  platform::MutexLock lock(mutex_);
  // The session was created with this task as its delegate and the task holds the session in turn;
  // dropping session_ here ends the task's side of that link.
  session_.reset();
}

std::shared_ptr<QMNetworkRequestTask> QMURLConnectionLayer::startRequest(
    const Ref<QMURLRequest>& request, const Ref<QMRequestPolicy>& policy,
    const std::shared_ptr<QMNetworkCallbacks>& callbacks) const {
  // Without a configuration of its own the layer relies on the constructor's default argument,
  // QMNetworkingSessionConfiguration(). The task must be owned by a shared_ptr, since start calls
  // shared_from_this.
  auto task = configuration_ ? std::make_shared<QMURLConnectionCallbackTask>(request, policy, callbacks, *configuration_)
                             : std::make_shared<QMURLConnectionCallbackTask>(request, policy, callbacks);
  task->start();
  return task;
}

Ref<QMURLConnectionLayer> QMURLConnectionLayer::fromRegistry() {
  const auto records = socketRecords<FunctionRecord>(0x77B4B861);
  if (records.empty()) return nullptr;
  // The first record decides, and its function is invoked on each call; the result is not cached
  // here.
  return platform::cast<QMURLConnectionLayer>(XPluginsInvokeFunctionIndex<platform::Id()>(records.front().function));
}

platform::Id QMURLConnectionLayerMake() { return std::make_shared<QMURLConnectionLayer>(); }
