// Request tasks of delegate sessions: one libcurl multi handle on one worker thread drives every
// transfer; each event hops to its session's delegate queue (url_request.h). Here: the engine, its
// libcurl callbacks and the tasks' start and cancel. How each hop is set up under the session's
// rules is in transfer_configuration.cpp, where a redirect leads in transfer_redirects.cpp; the
// limits and the state of a transfer in request_transfer.h.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/urlsession/request_transfer.h"

#include "platform/images/byte_counts.h"

#include "platform/process/resource_exhaustion.h"

namespace platform {

using urlsession_internal::CurlLibrary;
using urlsession_internal::OpenProgress;
using urlsession_internal::Transfer;
using urlsession_internal::admit;
using urlsession_internal::codeForCurlResult;
using urlsession_internal::configure;
using urlsession_internal::curlLibrary;
using urlsession_internal::kMaximumHeaderBytes;
using urlsession_internal::kMaximumHeaderLines;
using urlsession_internal::kMaximumQueuedBodyBytes;
using urlsession_internal::lackOfResourcesError;
using urlsession_internal::redirectRequest;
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

/// The body's length as the response announced it, when that passes the transfer's cap: the size
/// a refusal names (a length within it, of a coded body that decodes past it, is not the size).
std::optional<uint64_t> announcedLength(const Transfer& transfer) {
  if (!transfer.contentLength) return std::nullopt;
  const std::string& text = *transfer.contentLength;
  uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size() || length <= transfer.cap) return std::nullopt;
  return length;
}

void post(const Ref<URLSessionRequestTask>& task,
          std::function<void(URLSessionDataDelegate&, URLSession*, const Ref<URLSessionTask>&)> event);
void deliver(const Ref<URLSession>& session, std::function<void()> block);
void flushWorkerRound();

/// Delegate blocks that the worker produced during one round of the multi handle, in order;
/// null on every other thread.
thread_local std::vector<std::pair<Ref<URLSession>, std::function<void()>>>* workerRound = nullptr;

/// Wakes the transfer worker (a paused transfer whose delegate has caught up resumes there).
void wakeWorker();

bool addToOpenProgress(Transfer& transfer, OpenProgress::Kind kind, const std::function<void(OpenProgress&)>& add);
void postProgress(Transfer& transfer, OpenProgress::Kind kind, const std::function<void(OpenProgress&)>& add);

/// Holds back the bytes sent since the last note (`sentNow` is the hop's total).
void noteSent(Transfer& transfer, curl_off_t sentNow) {
  if (sentNow <= transfer.lastSent) return;
  transfer.heldSent += sentNow - transfer.lastSent;
  transfer.heldTotal = sentNow;
  transfer.lastSent = sentNow;
}

/// Reports the bytes sent that are held back, if any.
void reportHeldSent(Transfer& transfer) {
  if (transfer.heldSent == 0) return;
  const long long sent = transfer.heldSent;
  const long long total = transfer.heldTotal;
  const long long expected = transfer.expectedUp;
  transfer.heldSent = 0;
  transfer.lastSentReport = std::chrono::steady_clock::now();
  auto add = [&](OpenProgress& open) KV_REQUIRES(open.mutex) {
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
  platform::MutexLock lock(open->mutex);
  if (open->taken) return false;
  add(*open);
  return true;
}

/// Opens a new progress record of `kind` with `add` applied and posts the block that reports it.
void postProgress(Transfer& transfer, OpenProgress::Kind kind, const std::function<void(OpenProgress&)>& add) {
  auto open = std::make_shared<OpenProgress>(kind, transfer.queuedBytes);
  {
    // Nobody else sees the record yet; the lock only states what `add` may touch.
    platform::MutexLock lock(open->mutex);
    add(*open);
  }
  transfer.openProgress = open;
  post(transfer.task, [open](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
    long long sent, total, expected;
    std::vector<Ref<Data>> ranges;
    {
      platform::MutexLock lock(open->mutex);
      open->taken = true;
      sent = open->sent, total = open->total, expected = open->expected;
      ranges.swap(open->ranges);
    }
    if (open->kind == OpenProgress::kSent) {
      delegate.didSendBodyData(session, task, sent, total, expected);
    } else {
      size_t taken = 0;
      for (const auto& range : ranges) taken += range->length();
      delegate.didReceiveData(session, task, ranges);
      ranges.clear();
      // The bytes are the delegate's now; a transfer paused for them may read on.
      if (open->queuedBytes->fetch_sub(taken) >= kMaximumQueuedBodyBytes) wakeWorker();
    }
  });
}

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

/// The response of the current hop: its status, its header fields and the URL it came from.
Ref<HTTPURLResponse> responseOf(Transfer& transfer) {
  long status = 0;
  curlLibrary().getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  return std::make_shared<HTTPURLResponse>(transfer.request.url, status, transfer.headers);
}

/// The length a response announces, or -1.
long long expectedLength(const HTTPURLResponse& response) {
  auto value = response.valueForHTTPHeaderField("Content-Length");
  if (!value) return -1;
  const std::string& text = value->utf8();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || parsed < 0) return -1;
  return parsed;
}

}  // namespace

size_t urlsession_internal::onHeader(char* bytes, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  // A server may send any number of header lines: past the cap the hop ends (returning less
  // than `length` stops the transfer), and nothing more of them is kept.
  transfer.headerBytes += length;
  if (transfer.headerBytes > kMaximumHeaderBytes) {
    transfer.headerBytesTooLarge = true;
    return 0;
  }
  if (++transfer.headerLines > kMaximumHeaderLines) {
    transfer.tooManyHeaderLines = true;
    return 0;
  }
  const std::string line(bytes, length);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer.headers = std::make_shared<HTTPHeaderFields>();
    transfer.contentLength.reset();
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    std::string name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (lowercase(name) == "content-length") {
      // Two different lengths leave open where the body ends (and where a next response would
      // start): the hop ends, as for any response that cannot be read safely.
      if (transfer.contentLength && *transfer.contentLength != value) {
        transfer.conflictingLength = true;
        return 0;
      }
      transfer.contentLength = value;
    }
    transfer.headers->addField(std::move(name), std::move(value));
  } else if (trim(line).empty()) {
    const CurlLibrary& lib = curlLibrary();
    long status = 0;
    lib.getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;  // interim response
    Ref<HTTPURLResponse> response = responseOf(transfer);
    if (status >= 300 && status < 400 && response->valueForHTTPHeaderField("Location")) {
      // The session decides about the redirect once this hop has ended (see redirected()).
      transfer.redirectResponse = response;
      return length;
    }
    const long long expected = expectedLength(*response);
    transfer.responseSent = true;
    transfer.task->setResponse(response);
    postEvent(transfer, [response, expected](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
      delegate.didReceiveResponse(session, task, response, expected);
    });
  }
  return length;
}

size_t urlsession_internal::onBody(char* bytes, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  if (transfer.redirectResponse) {
    // The body of a redirect: kept (up to a limit) for a delegate that does not follow it.
    transfer.redirectBody.append(bytes, std::min(length, kRedirectBodyLimit - transfer.redirectBody.size()));
    return length;
  }
  if (length > transfer.cap - transfer.received) {
    transfer.capExceeded = true;
    return 0;
  }
  if (transfer.queuedBytes->load() >= kMaximumQueuedBodyBytes) {
    // libcurl keeps these bytes and hands them over again once the worker resumes the transfer.
    transfer.receivePaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.received += length;
  transfer.queuedBytes->fetch_add(length);
  auto data = std::make_shared<Data>(bytes, length);
  reportHeldSent(transfer);
  auto add = [&data](OpenProgress& open) KV_REQUIRES(open.mutex) { open.ranges.push_back(data); };
  if (!addToOpenProgress(transfer, OpenProgress::kReceived, add)) postProgress(transfer, OpenProgress::kReceived, add);
  return length;
}

size_t urlsession_internal::onReadBody(char* buffer, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const long long n = transfer.stream->read(reinterpret_cast<uint8_t*>(buffer), size * count);
  if (n < 0) {
    transfer.streamFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

int urlsession_internal::onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t sentNow) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (transfer.cancelled.load()) return 1;
  noteSent(transfer, sentNow);
  if (transfer.heldSent > 0 &&
      std::chrono::steady_clock::now() - transfer.lastSentReport >= kSentProgressInterval) {
    reportHeldSent(transfer);
  }
  return 0;
}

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
    if (multi_ == nullptr) return;
    try {
      // The transfers cannot be driven on without memory: the process ends with one line.
      std::thread([this] { platform::endingOnLackOfMemory([this] { run(); }); }).detach();
    } catch (const std::system_error&) {
      // No thread to drive them: every transfer fails at once, as without a multi handle (the
      // handle is left unused; the engine lives until the process ends).
      multi_ = nullptr;
    }
  }

  void add(std::shared_ptr<Transfer> transfer) {
    if (multi_ == nullptr) {
      // The multi handle or its thread could not be had: memory or a thread the system refused.
      finish(*transfer, CURLE_FAILED_INIT,
             lackOfResourcesError(EAGAIN, "The transfer cannot start: no thread or memory to drive it",
                                  transfer->task->originalRequest().url));
      return;
    }
    platform::MutexLock lock(mutex_);
    adds_.push_back(std::move(transfer));
    lib.multiWakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> transfer) {
    transfer->cancelled = true;
    if (multi_ == nullptr) return;
    platform::MutexLock lock(mutex_);
    cancels_.push_back(std::move(transfer));
    lib.multiWakeup(multi_);
  }

  /// The delegate's answer to a redirect of `transfer`: the request to send next, or none to end
  /// the task with the redirect's response. Any thread.
  void redirectDecided(std::shared_ptr<Transfer> transfer, std::optional<URLRequest> next) {
    if (multi_ == nullptr) return;
    platform::MutexLock lock(mutex_);
    decisions_.emplace_back(std::move(transfer), std::move(next));
    lib.multiWakeup(multi_);
  }

  /// Completes the task: with `error` when given, else with what libcurl's `result` means.
  static void finish(Transfer& transfer, CURLcode result, Ref<Error> error = nullptr) {
    const Ref<URLSessionRequestTask> task = transfer.task;
    const Ref<platform::URL>& url = task->originalRequest().url;
    const CurlLibrary& lib = curlLibrary();
    if (transfer.cancelled) {
      error = urlError(kURLErrorCancelled, "cancelled", url);
    } else if (!error && result != CURLE_OK) {
      if (transfer.capExceeded || result == CURLE_FILESIZE_EXCEEDED) {
        // Worded here, never in libcurl's words: the size the response announced (libcurl refuses
        // one over the cap before its body), or none known for a body cut at the cap.
        error = urlError(kURLErrorDataLengthExceedsMaximum, sizeRefusal(announcedLength(transfer), transfer.cap,
                                                                        platform::SizeBound::downloadCap),
                         url);
      } else if (transfer.conflictingLength) {
        error = urlError(kURLErrorBadServerResponse, "The response announces two different lengths", url);
      } else if (transfer.headerBytesTooLarge) {
        error = urlError(kURLErrorBadServerResponse,
                         "The response's header fields are larger than the session accepts (" +
                             std::to_string(kMaximumHeaderBytes / 1024) + " KB in all)",
                         url);
      } else if (transfer.tooManyHeaderLines) {
        error = urlError(kURLErrorBadServerResponse,
                         "The response has more header lines than the session accepts (" +
                             std::to_string(kMaximumHeaderLines) + ")",
                         url);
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

  /// A hop of `transfer` ended in a redirect: fails the task when the redirect may not be followed,
  /// else asks the delegate (true: the task now waits for its answer).
  bool redirected(const std::shared_ptr<Transfer>& transfer) {
    Transfer& t = *transfer;
    const URLSession& session = *t.task->session();
    // The Location is resolved against this hop's URL as RFC 3986 section 5 does (libcurl's own
    // redirect URL drops the path and query that a fragment-only reference keeps).
    const Ref<String> location = t.redirectResponse->valueForHTTPHeaderField("Location");
    t.redirectURL = location && t.request.url ? platform::resolveURLReference(location->utf8(), *t.request.url, true) : nullptr;
    // The body went out whole before the answer came, whether or not progress said so yet.
    curl_off_t uploaded = 0;
    if (lib.getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK) noteSent(t, uploaded);
    if (!t.redirectURL) {
      endWithRedirectResponse(t);  // nowhere to go: the redirect is the answer
      return false;
    }
    if (++t.redirects > session.configuration().maximumRedirects) {
      finish(t, CURLE_OK, urlError(kURLErrorHTTPTooManyRedirects, "Too many redirects", t.task->originalRequest().url));
      return false;
    }
    Ref<Error> refused;
    std::optional<URLRequest> next = redirectRequest(t, refused);
    if (!refused) refused = admit(next->url, session);
    if (refused) {
      finish(t, CURLE_OK, refused);
      return false;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    postEvent(t, [response = t.redirectResponse, request = std::move(*next), transfer, answered](
                     URLSessionDataDelegate& delegate, URLSession* owner, const Ref<URLSessionTask>& task) {
      delegate.willPerformHTTPRedirection(owner, task, response, request,
                                          [transfer, answered](std::optional<URLRequest> answer) {
                                            if (answered->exchange(true)) return;
                                            RequestTransferEngine::shared().redirectDecided(transfer, std::move(answer));
                                          });
    });
    return true;
  }

  /// Goes on after the delegate's answer: the next hop, or the redirect's response as the last.
  void follow(const std::shared_ptr<Transfer>& transfer, std::optional<URLRequest> next,
              std::unordered_map<CURL*, std::shared_ptr<Transfer>>& running) {
    Transfer& t = *transfer;
    if (!next) {
      endWithRedirectResponse(t);
      return;
    }
    t.releaseHop();
    if (Ref<Error> refused = configure(t, std::move(*next), *t.task->session())) {
      finish(t, CURLE_OK, refused);
      return;
    }
    lib.multiAddHandle(multi_, t.easy);
    running.emplace(t.easy, transfer);
  }

  /// Completes the task with the redirect response (and its body) as the final one.
  static void endWithRedirectResponse(Transfer& t) {
    Ref<HTTPURLResponse> response = t.redirectResponse;
    const long long expected = expectedLength(*response);
    t.responseSent = true;
    t.task->setResponse(response);
    postEvent(t, [response, expected](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
      delegate.didReceiveResponse(session, task, response, expected);
    });
    if (!t.redirectBody.empty()) {
      auto body = std::make_shared<Data>(t.redirectBody.data(), t.redirectBody.size());
      postEvent(t, [body](URLSessionDataDelegate& delegate, URLSession* session, const Ref<URLSessionTask>& task) {
        delegate.didReceiveData(session, task, {body});
      });
    }
    finish(t, CURLE_OK);
  }

  void run() {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
    std::vector<std::shared_ptr<Transfer>> waiting;  // redirects waiting for their delegate's answer
    std::vector<std::pair<Ref<URLSession>, std::function<void()>>> round;
    workerRound = &round;
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, cancels;
      std::vector<std::pair<std::shared_ptr<Transfer>, std::optional<URLRequest>>> decisions;
      {
        platform::MutexLock lock(mutex_);
        adds.swap(adds_);
        cancels.swap(cancels_);
        decisions.swap(decisions_);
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
        if (transfer->easy != nullptr && running.erase(transfer->easy) != 0) {
          lib.multiRemoveHandle(multi_, transfer->easy);
        } else if (std::erase(waiting, transfer) == 0) {
          continue;  // not started yet (the add above saw the flag) or already completed
        }
        finish(*transfer, CURLE_ABORTED_BY_CALLBACK);
      }
      for (auto& [transfer, next] : decisions) {
        if (std::erase(waiting, transfer) == 0) continue;  // cancelled or out of time meanwhile
        follow(transfer, std::move(next), running);
      }
      // The total limit also holds while a delegate takes its time to answer (or never does).
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(waiting, [&](const std::shared_ptr<Transfer>& transfer) {
        if (now < transfer->deadline) return false;
        finish(*transfer, CURLE_OPERATION_TIMEDOUT,
               urlError(kURLErrorTimedOut, "The request timed out", transfer->task->originalRequest().url));
        return true;
      });
      // A transfer paused because its delegate fell behind reads on once the delegate has taken
      // what was queued for it.
      for (auto& [easy, transfer] : running) {
        if (transfer->receivePaused && transfer->queuedBytes->load() < kMaximumQueuedBodyBytes) {
          transfer->receivePaused = false;
          lib.pause(easy, CURLPAUSE_CONT);
        }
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
        if (message->data.result == CURLE_OK && transfer->redirectResponse && !transfer->cancelled) {
          if (redirected(transfer)) waiting.push_back(transfer);
        } else {
          finish(*transfer, message->data.result);
        }
      }
      flushWorkerRound();
      lib.multiPoll(multi_, nullptr, 0, waiting.empty() ? 1000 : 200, nullptr);
    }
  }

  void wake() {
    if (multi_ != nullptr) lib.multiWakeup(multi_);
  }

  const CurlLibrary& lib = curlLibrary();
  CURLM* multi_ = nullptr;
  platform::Mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> adds_ KV_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Transfer>> cancels_ KV_GUARDED_BY(mutex_);
  std::vector<std::pair<std::shared_ptr<Transfer>, std::optional<URLRequest>>> decisions_ KV_GUARDED_BY(mutex_);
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

void wakeWorker() { RequestTransferEngine::shared().wake(); }

void post(const Ref<URLSessionRequestTask>& task,
          std::function<void(URLSessionDataDelegate&, URLSession*, const Ref<URLSessionTask>&)> event) {
  Ref<URLSession> session = task->session();
  deliver(session, [session, task, event = std::move(event)] {
    if (auto delegate = session->delegate()) event(*delegate, session.get(), task);
  });
}

}  // namespace

void urlsession_internal::postTaskEvent(
    const Ref<URLSessionRequestTask>& task,
    std::function<void(URLSessionDataDelegate&, URLSession*, const Ref<URLSessionTask>&)> event) {
  post(task, std::move(event));
}

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDataDelegate> delegate,
                       dispatch::QueuePtr delegateQueue)
    : configuration_(std::move(configuration)),
      testTransport_(URLSessionTestTransport::fromEnvironment()),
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
  platform::UniqueLock lock(mutex_);
  std::erase_if(live_, [&](const std::weak_ptr<URLSessionRequestTask>& weak) {
    auto live = weak.lock();
    return !live || live == task;
  });
  task->transfer_.reset();
  invalidateIfIdle(lock);
}

void URLSession::invalidateIfIdle(platform::UniqueLock& lock) {
  if (!invalidating_ || !live_.empty() || !delegate_) return;
  lock.unlock();
  auto session = std::static_pointer_cast<URLSession>(self());
  deliver(session, [session] {
    std::shared_ptr<URLSessionDataDelegate> delegate;
    {
      platform::MutexLock lock(session->mutex_);
      delegate = std::move(session->delegate_);
    }
    if (delegate) delegate->didBecomeInvalidWithError(session.get(), nullptr);
  });
}

void URLSession::finishTasksAndInvalidate() {
  platform::UniqueLock lock(mutex_);
  invalidating_ = true;
  invalidateIfIdle(lock);
}

void URLSession::invalidateAndCancel() {
  std::vector<Ref<URLSessionRequestTask>> tasks;
  {
    platform::MutexLock lock(mutex_);
    invalidating_ = true;
    for (auto& weak : live_) {
      if (auto task = weak.lock()) tasks.push_back(task);
    }
  }
  for (auto& task : tasks) task->cancel();
  platform::UniqueLock lock(mutex_);
  invalidateIfIdle(lock);
}

void URLSessionRequestTask::resume() {
  if (resumed_.exchange(true)) return;
  auto self = std::static_pointer_cast<URLSessionRequestTask>(this->self());
  auto transfer = std::make_shared<Transfer>();
  transfer->task = self;
  if (session_->inTransferProcess_) transfer->child = std::make_shared<urlsession_internal::TransferChild>();
  Ref<Error> error;
  {
    platform::MutexLock lock(session_->mutex_);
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
  const double limit = std::clamp(session_->configuration().timeoutIntervalForResource, 0.001, 86400.0);
  transfer->deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
  if (transfer->child) {
    // The session's rules are checked here too, so that a refused URL starts no process.
    transfer->request = request_;
    if (Ref<Error> refused = admit(request_.url, *session_)) {
      session_->taskCompleted(self, refused);
      return;
    }
    urlsession_internal::startInTransferProcess(transfer);
    return;
  }
  if (Ref<Error> refused = configure(*transfer, request_, *session_)) {
    session_->taskCompleted(self, refused);
    return;
  }
  RequestTransferEngine::shared().add(transfer);
}

void URLSessionRequestTask::cancel() {
  std::shared_ptr<Transfer> transfer;
  {
    platform::MutexLock lock(session_->mutex_);
    transfer = transfer_;
  }
  if (transfer) {
    if (transfer->cancelled.exchange(true)) return;
    if (transfer->child) {
      transfer->child->cancel();
    } else {
      RequestTransferEngine::shared().cancel(transfer);
    }
    return;
  }
  if (!resumed_.exchange(true)) {
    // Cancelled before it started: it completes all the same, once.
    auto self = std::static_pointer_cast<URLSessionRequestTask>(this->self());
    {
      platform::MutexLock lock(session_->mutex_);
      session_->live_.push_back(self);
    }
    session_->taskCompleted(self, urlError(kURLErrorCancelled, "cancelled", request_.url));
  }
}

}  // namespace platform
