// Request tasks of delegate sessions: one libcurl multi handle on one worker thread drives every
// transfer; each event hops to its session's delegate queue. See url_request.h.
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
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
      post(transfer.task, [response, next](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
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
    post(transfer.task, [response, expected](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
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
  post(transfer.task, [data](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
    delegate.didReceiveData(session, task, {data});
  });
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
    const long long sent = sentNow - transfer.lastSent;
    const long long total = sentNow;
    const long long expected = transfer.expectedUp;
    transfer.lastSent = sentNow;
    post(transfer.task, [sent, total, expected](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
      delegate.didSendBodyData(session, task, sent, total, expected);
    });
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
    task->session()->taskCompleted(task, error);
  }

  void run() {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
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

void post(const Ref<URLSessionRequestTask>& task,
          std::function<void(URLSessionDataDelegate&, URLSession*, const Ref<URLSessionTask>&)> event) {
  Ref<URLSession> session = task->session();
  session->delegateQueue()->async([session, task, event = std::move(event)] {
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
  delegateQueue_->async([session] {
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
