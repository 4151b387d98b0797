// Request tasks of delegate sessions: one libcurl multi handle on one worker thread drives every
// transfer; each event hops to its session's delegate queue. See url_request.h.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/urlsession/url_session.h"
#include "platform/urlsession/url_session_internal.h"

namespace platform {

using urlsession_internal::codeForCurlResult;
using urlsession_internal::CurlLibrary;
using urlsession_internal::curlLibrary;
using urlsession_internal::libraryMissingError;
using urlsession_internal::urlError;

long long DataInputStream::read(uint8_t* buffer, size_t maxLength) {
  if (status_ == kNotOpen || status_ == kClosed) return -1;
  const size_t length = data_ ? data_->length() : 0;
  const size_t n = std::min(maxLength, length - offset_);
  if (n > 0) std::copy_n(data_->bytes().data() + offset_, n, buffer);
  offset_ += n;
  status_ = offset_ == length ? kAtEnd : kReading;
  return static_cast<long long>(n);
}

namespace {

/// Progress (bytes sent, or received byte ranges) posted to the delegate queue and still open:
/// until the delegate queue runs it, the worker adds further progress of the same kind to it
/// instead of posting another block. A fast transfer thus costs a few delegate blocks (and
/// thread wake-ups) rather than one per chunk; the events keep their order, since any other event
/// closes the open one first.
struct OpenProgress {
  enum Kind { kSent, kReceived };
  explicit OpenProgress(Kind k) : kind(k) {}
  const Kind kind;
  std::mutex mutex;
  bool taken = false;  // guarded by mutex: the delegate queue has run it
  long long sent = 0, total = 0, expected = -1;  // guarded by mutex
  std::vector<Ref<Data>> ranges;                 // guarded by mutex
};

}  // namespace

struct URLSessionRequestTask::Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  Ref<URLSessionRequestTask> task;  // held while the transfer runs
  Ref<InputStream> stream;
  std::atomic<bool> cancelled{false};
  bool streamFailed = false;
  bool capExceeded = false;
  bool responseSent = false;
  size_t received = 0;
  size_t cap = 0;
  long long expectedUp = -1;
  curl_off_t lastSent = 0;
  // Bytes sent that the worker holds back: they go out with the transfer's next event, or on
  // their own once kSentProgressInterval has passed since the last report, so a request whose
  // body goes out in one piece wakes no delegate thread while it waits for the response.
  long long heldSent = 0;
  curl_off_t heldTotal = 0;
  std::chrono::steady_clock::time_point lastSentReport = std::chrono::steady_clock::now();
  std::shared_ptr<OpenProgress> openProgress;  // the worker's; null when none is open
  Ref<MutableDictionary> headers = MutableDictionary::make();
  char errorText[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
    // Each of these exists only once libcurl has been opened.
    const CurlLibrary& lib = curlLibrary();
    if (easy != nullptr) lib.cleanup(easy);
    if (headerList != nullptr) lib.slistFreeAll(headerList);
    if (resolveList != nullptr) lib.slistFreeAll(resolveList);
  }
};

using Transfer = URLSessionRequestTask::Transfer;

namespace {

void post(const Ref<URLSessionRequestTask>& task,
          std::function<void(URLSessionDataDelegate&, URLSession*, const Ref<URLSessionTask>&)> event);
void deliver(const Ref<URLSession>& session, std::function<void()> block);
void flushWorkerRound();

/// Delegate blocks that the worker produced during one round of the multi handle, in order;
/// null on every other thread.
thread_local std::vector<std::pair<Ref<URLSession>, std::function<void()>>>* workerRound = nullptr;

/// How long bytes-sent progress may be held back at most while nothing else happens (progress
/// callbacks come at least once a second, so a held report waits about that long at worst).
constexpr std::chrono::milliseconds kSentProgressInterval{100};

bool addToOpenProgress(Transfer& transfer, OpenProgress::Kind kind, const std::function<void(OpenProgress&)>& add);
void postProgress(Transfer& transfer, OpenProgress::Kind kind, const std::function<void(OpenProgress&)>& add);

/// Reports the bytes sent that are held back, if any.
void reportHeldSent(Transfer& transfer) {
  if (transfer.heldSent == 0) return;
  const long long sent = transfer.heldSent;
  const long long total = transfer.heldTotal;
  const long long expected = transfer.expectedUp;
  transfer.heldSent = 0;
  transfer.lastSentReport = std::chrono::steady_clock::now();
  auto add = [&](OpenProgress& open) {
    open.sent += sent;
    open.total = total;
    open.expected = expected;
  };
  if (!addToOpenProgress(transfer, OpenProgress::kSent, add)) postProgress(transfer, OpenProgress::kSent, add);
}

/// Posts an event of the running transfer (on the worker) after the progress before it.
void postEvent(Transfer& transfer,
               std::function<void(URLSessionDataDelegate&, URLSession*, const Ref<URLSessionTask>&)> event) {
  reportHeldSent(transfer);
  transfer.openProgress.reset();
  post(transfer.task, std::move(event));
}

/// Adds to the open progress of `kind` when the delegate queue has not run it yet; else false.
bool addToOpenProgress(Transfer& transfer, OpenProgress::Kind kind,
                       const std::function<void(OpenProgress&)>& add) {
  const std::shared_ptr<OpenProgress>& open = transfer.openProgress;
  if (!open || open->kind != kind) return false;
  std::lock_guard lock(open->mutex);
  if (open->taken) return false;
  add(*open);
  return true;
}

/// Opens a new progress record of `kind` with `add` applied and posts the block that reports it.
void postProgress(Transfer& transfer, OpenProgress::Kind kind, const std::function<void(OpenProgress&)>& add) {
  auto open = std::make_shared<OpenProgress>(kind);
  add(*open);
  transfer.openProgress = open;
  post(transfer.task, [open](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
    long long sent, total, expected;
    std::vector<Ref<Data>> ranges;
    {
      std::lock_guard lock(open->mutex);
      open->taken = true;
      sent = open->sent, total = open->total, expected = open->expected;
      ranges.swap(open->ranges);
    }
    if (open->kind == OpenProgress::kSent) {
      delegate.didSendBodyData(session, task, sent, total, expected);
    } else {
      delegate.didReceiveData(session, task, ranges);
    }
  });
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

bool isLoopbackHost(const std::string& host) {
  const std::string lower = lowercase(host);
  return lower == "127.0.0.1" || lower == "::1" || lower == "[::1]" || lower == "localhost";
}

Ref<HTTPURLResponse> responseOf(Transfer& transfer, const Ref<platform::URL>& fallback) {
  const CurlLibrary& lib = curlLibrary();
  long status = 0;
  lib.getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  lib.getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
  Ref<platform::URL> url = effective ? platform::URL::withString(effective) : nullptr;
  return std::make_shared<HTTPURLResponse>(url ? url : fallback, status, transfer.headers);
}

size_t onHeader(char* bytes, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  const std::string line(bytes, length);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer.headers = MutableDictionary::make();
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    transfer.headers->setObject(str(trim(line.substr(colon + 1))), trim(line.substr(0, colon)));
  } else if (trim(line).empty()) {
    const CurlLibrary& lib = curlLibrary();
    long status = 0;
    lib.getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;  // interim response
    Ref<HTTPURLResponse> response = responseOf(transfer, transfer.task->originalRequest().url);
    char* redirect = nullptr;
    lib.getinfo(transfer.easy, CURLINFO_REDIRECT_URL, &redirect);
    if (status >= 300 && status < 400 && redirect != nullptr) {
      Ref<platform::URL> next = platform::URL::withString(redirect);
      postEvent(transfer, [response, next](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
        delegate.willPerformHTTPRedirection(session, task, response, next);
      });
      return length;
    }
    long long expected = -1;
    if (auto value = cast<String>(response->allHeaderFields()->objectForKey("Content-Length"))) {
      char* end = nullptr;
      const long long parsed = std::strtoll(value->utf8().c_str(), &end, 10);
      if (end != value->utf8().c_str() && parsed >= 0) expected = parsed;
    }
    transfer.responseSent = true;
    transfer.task->setResponse(response);
    postEvent(transfer, [response, expected](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
      delegate.didReceiveResponse(session, task, response, expected);
    });
  }
  return length;
}

size_t onBody(char* bytes, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  if (length > transfer.cap - transfer.received) {
    transfer.capExceeded = true;
    return 0;
  }
  transfer.received += length;
  auto data = std::make_shared<Data>(bytes, length);
  reportHeldSent(transfer);
  auto add = [&data](OpenProgress& open) { open.ranges.push_back(data); };
  if (!addToOpenProgress(transfer, OpenProgress::kReceived, add)) postProgress(transfer, OpenProgress::kReceived, add);
  return length;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const long long n = transfer.stream->read(reinterpret_cast<uint8_t*>(buffer), size * count);
  if (n < 0) {
    transfer.streamFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t sentNow) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (transfer.cancelled.load()) return 1;
  if (sentNow > transfer.lastSent) {
    transfer.heldSent += sentNow - transfer.lastSent;
    transfer.heldTotal = sentNow;
    transfer.lastSent = sentNow;
  }
  if (transfer.heldSent > 0 &&
      std::chrono::steady_clock::now() - transfer.lastSentReport >= kSentProgressInterval) {
    reportHeldSent(transfer);
  }
  return 0;
}

}  // namespace

/// The worker: one thread, one multi handle, every running request task.
struct RequestTransferEngine {
  static RequestTransferEngine& shared() {
    // Never destroyed: transfers may still run when the process ends.
    static auto* engine = new RequestTransferEngine();
    return *engine;
  }

  // libcurl is open and initialised by the time a transfer reaches the engine (configure made its
  // easy handle). Only a cancel racing a transfer that could not start may come first: without
  // libcurl there is nothing to drive, and the transfer has already completed.
  RequestTransferEngine() {
    if (!lib.error.empty()) return;
    multi_ = lib.multiInit();
    if (multi_ != nullptr) std::thread([this] { run(); }).detach();
  }

  void add(std::shared_ptr<Transfer> transfer) {
    if (multi_ == nullptr) {
      finish(*transfer, CURLE_FAILED_INIT);
      return;
    }
    std::lock_guard lock(mutex_);
    adds_.push_back(std::move(transfer));
    lib.multiWakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> transfer) {
    transfer->cancelled = true;
    if (multi_ == nullptr) return;
    std::lock_guard lock(mutex_);
    cancels_.push_back(std::move(transfer));
    lib.multiWakeup(multi_);
  }

  static void finish(Transfer& transfer, CURLcode result) {
    const Ref<URLSessionRequestTask> task = transfer.task;
    const Ref<platform::URL>& url = task->originalRequest().url;
    const CurlLibrary& lib = curlLibrary();
    Ref<Error> error;
    if (transfer.cancelled) {
      error = urlError(kURLErrorCancelled, "cancelled", url);
    } else if (result != CURLE_OK) {
      if (transfer.capExceeded) {
        error = urlError(kURLErrorDataLengthExceedsMaximum, "The response is larger than the session accepts", url);
      } else if (transfer.streamFailed) {
        error = urlError(kURLErrorRequestBodyStreamExhausted, "The request body cannot be read", url);
      } else {
        error = urlError(codeForCurlResult(result),
                         transfer.errorText[0] != '\0' ? transfer.errorText : lib.strerror(result), url);
      }
    }
    if (transfer.stream) transfer.stream->close();
    reportHeldSent(transfer);
    transfer.openProgress.reset();
    task->session()->taskCompleted(task, error);
  }

  void run() {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
    std::vector<std::pair<Ref<URLSession>, std::function<void()>>> round;
    workerRound = &round;
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, cancels;
      {
        std::lock_guard lock(mutex_);
        adds.swap(adds_);
        cancels.swap(cancels_);
      }
      for (auto& transfer : adds) {
        if (transfer->cancelled) {
          finish(*transfer, CURLE_ABORTED_BY_CALLBACK);
          continue;
        }
        lib.multiAddHandle(multi_, transfer->easy);
        running.emplace(transfer->easy, transfer);
      }
      for (auto& transfer : cancels) {
        if (running.erase(transfer->easy) == 0) continue;
        lib.multiRemoveHandle(multi_, transfer->easy);
        finish(*transfer, CURLE_ABORTED_BY_CALLBACK);
      }
      int stillRunning = 0;
      lib.multiPerform(multi_, &stillRunning);
      int left = 0;
      while (CURLMsg* message = lib.multiInfoRead(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = running.find(message->easy_handle);
        if (found == running.end()) continue;
        std::shared_ptr<Transfer> transfer = found->second;
        running.erase(found);
        lib.multiRemoveHandle(multi_, transfer->easy);
        finish(*transfer, message->data.result);
      }
      flushWorkerRound();
      lib.multiPoll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  const CurlLibrary& lib = curlLibrary();
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> adds_;     // guarded by mutex_
  std::vector<std::shared_ptr<Transfer>> cancels_;  // guarded by mutex_
};

namespace {

/// Runs `block` on the session's delegate queue. On the worker the block waits for the end of the
/// round, when every session's blocks of that round go to its queue as one: a request's response,
/// data and completion, which usually arrive together, cost one thread wake-up instead of three,
/// and the worker finishes its round before the woken thread competes with it.
void deliver(const Ref<URLSession>& session, std::function<void()> block) {
  if (workerRound != nullptr) {
    workerRound->emplace_back(session, std::move(block));
    return;
  }
  session->delegateQueue()->async(std::move(block));
}

/// Hands the round's blocks to their delegate queues: one block per session, keeping the order.
void flushRound(std::vector<std::pair<Ref<URLSession>, std::function<void()>>>& round) {
  while (!round.empty()) {
    Ref<URLSession> session = round.front().first;
    std::vector<std::function<void()>> blocks;
    std::vector<std::pair<Ref<URLSession>, std::function<void()>>> rest;
    for (auto& [owner, block] : round) {
      if (owner == session) {
        blocks.push_back(std::move(block));
      } else {
        rest.emplace_back(std::move(owner), std::move(block));
      }
    }
    round.swap(rest);
    if (blocks.size() == 1) {
      session->delegateQueue()->async(std::move(blocks.front()));
    } else {
      session->delegateQueue()->async([blocks = std::move(blocks)] {
        for (const auto& block : blocks) block();
      });
    }
  }
}

void flushWorkerRound() {
  if (workerRound != nullptr) flushRound(*workerRound);
}

void post(const Ref<URLSessionRequestTask>& task,
          std::function<void(URLSessionDataDelegate&, URLSession*, const Ref<URLSessionTask>&)> event) {
  Ref<URLSession> session = task->session();
  deliver(session, [session, task, event = std::move(event)] {
    if (auto delegate = session->delegate()) event(*delegate, session.get(), task);
  });
}

/// Sets up libcurl for `request` under the session's transport rules; an error when the rules
/// refuse it.
Ref<Error> configure(Transfer& transfer, const URLRequest& request, const URLSessionConfiguration& configuration) {
  const Ref<platform::URL>& url = request.url;
  if (!url) return urlError(kURLErrorBadURL, "No URL", nullptr);
  if (!isWebURL(*url)) return urlError(kURLErrorUnsupportedURL, "Only http and https URLs are loaded", url);
  const bool plainHTTP = lowercase(*url->scheme()) == "http";
  const bool loopbackHTTP = configuration.allowLoopbackHTTP && isLoopbackHost(url->host().value_or(""));
  if (configuration.httpsOnly && plainHTTP && !loopbackHTTP) {
    return urlError(kURLErrorAppTransportSecurityRequiresSecureConnection, "Only https is allowed", url);
  }
  const CurlLibrary& lib = curlLibrary();
  if (!lib.error.empty()) return libraryMissingError(lib, url);
  CURL* curl = transfer.easy = lib.easyInit();
  if (curl == nullptr) return urlError(kURLErrorUnknown, "Cannot start a transfer", url);
  const char* protocols = configuration.httpsOnly && !loopbackHTTP ? "https" : "http,https";
  lib.setopt(curl, CURLOPT_URL, url->absoluteString().c_str());
  lib.setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  lib.setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  lib.setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib.setopt(curl, CURLOPT_MAXREDIRS, configuration.maximumRedirects);
  lib.setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!configuration.extraCAFile.empty()) {
    lib.setopt(curl, CURLOPT_CAINFO, configuration.extraCAFile.c_str());
    lib.setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  for (const std::string& entry : configuration.resolve) {
    const size_t second = entry.find(':', entry.find(':') + 1);
    if (second == std::string::npos || !isLoopbackHost(entry.substr(second + 1))) continue;
    transfer.resolveList = lib.slistAppend(transfer.resolveList, entry.c_str());
  }
  if (transfer.resolveList != nullptr) lib.setopt(curl, CURLOPT_RESOLVE, transfer.resolveList);
  // Idle time, not a total limit: fail when under one byte a second moves for the interval.
  const double timeout = std::clamp(request.timeoutInterval, 0.001, 86400.0);
  lib.setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib.setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
  lib.setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
  lib.setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  lib.setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorText);
  lib.setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  lib.setopt(curl, CURLOPT_HEADERDATA, &transfer);
  lib.setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  lib.setopt(curl, CURLOPT_WRITEDATA, &transfer);
  lib.setopt(curl, CURLOPT_NOPROGRESS, 0L);
  lib.setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  transfer.cap = configuration.maximumResponseBytes;
  lib.setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));

  bool hasContentType = false, hasExpect = false;
  long long declaredLength = -1;
  for (const auto& [name, value] : request.headerFields) {
    const std::string lower = lowercase(name);
    hasContentType |= lower == "content-type";
    hasExpect |= lower == "expect";
    if (lower == "content-length") declaredLength = std::strtoll(value.c_str(), nullptr, 10);
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    transfer.headerList = lib.slistAppend(transfer.headerList, line.c_str());
  }
  if (!hasExpect) transfer.headerList = lib.slistAppend(transfer.headerList, "Expect:");

  const std::string& method = request.httpMethod;
  const bool hasBody = (request.httpBody != nullptr) || (request.httpBodyStream != nullptr);
  if (hasBody && !hasContentType) transfer.headerList = lib.slistAppend(transfer.headerList, "Content-Type:");
  if (request.httpBody) {
    transfer.expectedUp = static_cast<long long>(request.httpBody->length());
    lib.setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.httpBody->length()));
    // Not copied: the bytes are immutable and the transfer holds its task, and so the request.
    lib.setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.httpBody->bytes().data()));
  } else if (request.httpBodyStream) {
    transfer.stream = request.httpBodyStream;
    transfer.stream->open();
    transfer.expectedUp = declaredLength;
    lib.setopt(curl, CURLOPT_POST, 1L);
    lib.setopt(curl, CURLOPT_READFUNCTION, onReadBody);
    lib.setopt(curl, CURLOPT_READDATA, &transfer);
    lib.setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(declaredLength));
  }
  if (method == "HEAD") {
    lib.setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !hasBody) {
    lib.setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (!(method == "POST" && hasBody)) {
    lib.setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  lib.setopt(curl, CURLOPT_HTTPHEADER, transfer.headerList);
  return nullptr;
}

}  // namespace

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate,
                       dispatch::QueuePtr delegateQueue)
    : configuration_(std::move(configuration)),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : dispatch::Queue::createSerial("URLSession delegate")),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

Ref<URLSessionRequestTask> URLSession::dataTaskWithRequest(URLRequest request) {
  return std::make_shared<URLSessionRequestTask>(nextTaskIdentifier_.fetch_add(1), std::move(request),
                                                 std::static_pointer_cast<URLSession>(self()));
}

void URLSession::taskCompleted(const Ref<URLSessionRequestTask>& task, const Ref<Error>& error) {
  post(task, [error](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
    delegate.didCompleteWithError(session, task, error);
  });
  // The completion is on the delegate queue before the task stops counting as live, so that an
  // invalidation from any thread is always heard after it.
  flushWorkerRound();
  std::unique_lock lock(mutex_);
  std::erase_if(live_, [&](const std::weak_ptr<URLSessionRequestTask>& weak) {
    auto live = weak.lock();
    return !live || live == task;
  });
  task->transfer_.reset();
  invalidateIfIdle(lock);
}

void URLSession::invalidateIfIdle(std::unique_lock<std::mutex>& lock) {
  if (!invalidating_ || !live_.empty() || !delegate_) return;
  lock.unlock();
  auto session = std::static_pointer_cast<URLSession>(self());
  deliver(session, [session] {
    std::shared_ptr<URLSessionDataDelegate> delegate;
    {
      std::lock_guard lock(session->mutex_);
      delegate = std::move(session->delegate_);
    }
    if (delegate) delegate->didBecomeInvalidWithError(session.get(), nullptr);
  });
}

void URLSession::finishTasksAndInvalidate() {
  std::unique_lock lock(mutex_);
  invalidating_ = true;
  invalidateIfIdle(lock);
}

void URLSession::invalidateAndCancel() {
  std::vector<Ref<URLSessionRequestTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    invalidating_ = true;
    for (auto& weak : live_) {
      if (auto task = weak.lock()) tasks.push_back(task);
    }
  }
  for (auto& task : tasks) task->cancel();
  std::unique_lock lock(mutex_);
  invalidateIfIdle(lock);
}

void URLSessionRequestTask::resume() {
  if (resumed_.exchange(true)) return;
  auto self = std::static_pointer_cast<URLSessionRequestTask>(this->self());
  auto transfer = std::make_shared<Transfer>();
  transfer->task = self;
  Ref<Error> error;
  {
    std::lock_guard lock(session_->mutex_);
    if (session_->invalidating_) {
      error = urlError(kURLErrorCancelled, "The session is invalid", request_.url);
    } else {
      session_->live_.push_back(self);
      transfer_ = transfer;
    }
  }
  if (error) {
    post(self, [error](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
      delegate.didCompleteWithError(session, task, error);
    });
    return;
  }
  if (Ref<Error> refused = configure(*transfer, request_, session_->configuration())) {
    session_->taskCompleted(self, refused);
    return;
  }
  RequestTransferEngine::shared().add(transfer);
}

void URLSessionRequestTask::cancel() {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard lock(session_->mutex_);
    transfer = transfer_;
  }
  if (transfer) {
    if (!transfer->cancelled.exchange(true)) RequestTransferEngine::shared().cancel(transfer);
    return;
  }
  if (!resumed_.exchange(true)) {
    // Cancelled before it started: it completes all the same, once.
    auto self = std::static_pointer_cast<URLSessionRequestTask>(this->self());
    {
      std::lock_guard lock(session_->mutex_);
      session_->live_.push_back(self);
    }
    session_->taskCompleted(self, urlError(kURLErrorCancelled, "cancelled", request_.url));
  }
}

}  // namespace platform
