// The networker, request tokens, operations and the activity record; contracts in qm_networker.h.
#include "networking/qm_networker.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "analytics/time_spent.h"
#include "networking/generic_error_text.h"
#include "networking/qm_user_agent.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/urlsession/url_session.h"
#include "registry/socket_records.h"

using platform::Ref;

// --- Activity record ---------------------------------------------------------------------------

QMNetworkActivityRecord& QMNetworkActivityRecord::shared() {
  // Allocated once and never deleted, so code that runs during process exit can still use it. The
  // window starts with its tail at the current wall-clock second.
  static auto* shared = new QMNetworkActivityRecord(static_cast<uint32_t>(platform::wallSeconds()));
  return *shared;
}

// The window packs three numbers into one atomic word: the tail end second in the upper 32 bits,
// active seconds in bits 16 to 31 and tail seconds in the lowest 16. Both counts start at zero.
QMNetworkActivityRecord::QMNetworkActivityRecord(uint32_t tailEnd) : window_(static_cast<uint64_t>(tailEnd) << 32) {}

// Adds the activity from `start` to `end`, in seconds, and extends a tail that lasts 10 seconds
// past the end. Returns the active plus tail seconds counted before this call when the window
// moved, and 0 when it did not. It takes no lock: the window changes through one
// compare-and-exchange.
uint32_t QMNetworkActivityRecord::record(int64_t start, int64_t end, int64_t bytes, bool countBytes, bool upload) {
  // The sign is tested on the low 32 bits, so a count of 2147483648 also lands in the negative
  // counter instead of the byte totals.
  if (static_cast<int32_t>(bytes) < 0) {
    negativeCount_.fetch_add(1);
  } else if (countBytes) {
    const uint32_t current = state.load();
    // The state is the index into the byte totals, and the check keeps any value of 3 or more from
    // indexing past them.
    if (current < 3) (upload ? upload_ : download_)[current].fetch_add(static_cast<uint64_t>(bytes));
  }
  // Times below 11 leave the window alone, although the bytes above have already been counted.
  if (start < 11 || end < 11) return 0;
  uint64_t old = window_.load();
  for (;;) {
    const int64_t tail = static_cast<int64_t>(old >> 32);
    // The tail end is the latest recorded end plus 10, so subtracting 10 gives back that latest
    // end. Activity before it is clipped, since it has been counted already.
    const int64_t last = tail - 10;
    const int64_t a = std::max(last, start);
    const int64_t b = std::max(last, end);
    // An event that begins and ends in the same second still counts as one active second, as long
    // as it is later than the latest recorded end.
    const int64_t d = std::max<int64_t>((b - a) % 65536, end > last ? 1 : 0);
    int64_t t;
    if (a >= tail) {
      // The activity starts at or after the old tail, so a full new tail of 10 is added. With tail
      // 100 and an event at 120, active grows by 1, tail seconds by 10, and the new tail end is
      // 130; the idle gap is not counted.
      t = 10;
    } else if (tail > end) {
      // The activity lies inside the old tail. With tail 100 and an event at 95, d is 1 and t is
      // 95 - 100 - 1 + 10 = 4, so the counts grow by 5, just as the tail end moves from 100 to
      // 105.
      t = b - tail - d + 10;
    } else {
      // The activity begins inside the old tail and reaches its end or beyond. With tail 100 and
      // activity from 98 to 103, d is 5 and t is 8, which together make the 13 seconds from 100 to
      // 113.
      t = a - tail + 10;
    }
    const int64_t newTail = b + 10;
    // Nothing newer than the latest recorded end. A second event in the same second stops here, so
    // busy transfers do not count that second twice.
    if (tail >= newTail) return 0;
    const uint16_t active = static_cast<uint16_t>(old >> 16);
    const uint16_t tailSeconds = static_cast<uint16_t>(old);
    // Both counts are cut to 16 bits before they are packed, so a sum past 65535 wraps within its
    // own field instead of carrying into the neighbouring one.
    const uint64_t updated = (static_cast<uint64_t>(static_cast<uint32_t>(newTail)) << 32) |
                             (static_cast<uint64_t>(static_cast<uint16_t>(active + d)) << 16) |
                             static_cast<uint16_t>(tailSeconds + t);
    // On failure the exchange reloads `old` with the current word, and the loop computes
    // everything again from it. The weak form may also fail for no reason, which the loop absorbs.
    if (window_.compare_exchange_weak(old, updated)) {
      // A start later than the old tail end means the tail had run out, so this is a new burst. It
      // is counted after the exchange succeeded, so retries of the loop do not count it again.
      if (tail < start) burstCount_.fetch_add(1);
      return static_cast<uint32_t>(active) + tailSeconds;
    }
  }
}

namespace {

// Moves the activity window for the current second. `countBytes` is false, so the byte totals stay
// unchanged and the byte count matters only for the negative counter.
void recordActivity(int64_t bytes, bool upload) {
  const auto now = static_cast<int64_t>(platform::wallSeconds());
  QMNetworkActivityRecord::shared().record(now, now, bytes, false, upload);
}

}  // namespace

// --- Request token -----------------------------------------------------------------------------

QMNetworkRequestToken::QMNetworkRequestToken(uint64_t requestType, uint64_t behavior)
    : requestType_(requestType), behavior_(behavior) {}

uint64_t QMNetworkRequestToken::requestType() const {
  platform::MutexLock lock(mutex_);
  return requestType_;
}

uint64_t QMNetworkRequestToken::behavior() const {
  platform::MutexLock lock(mutex_);
  return behavior_;
}

// The task is told while the lock is held, so concurrent calls reach it in the same order in which
// their values are stored. The task must therefore not call back into this token from within the
// update.
void QMNetworkRequestToken::setBehavior(uint64_t behavior) {
  platform::MutexLock lock(mutex_);
  behavior_ = behavior;
  if (task_) task_->updateRequestToType(requestType_, behavior);
}

QMProgress QMNetworkRequestToken::uploadProgress() const {
  platform::MutexLock lock(mutex_);
  return uploadProgress_;
}

QMProgress QMNetworkRequestToken::downloadProgress() const {
  platform::MutexLock lock(mutex_);
  return downloadProgress_;
}

uint64_t QMNetworkRequestToken::bytesReceived() const {
  platform::MutexLock lock(mutex_);
  return bytesReceived_;
}

bool QMNetworkRequestToken::isCancelled() const {
  platform::MutexLock lock(mutex_);
  return isCancelled_;
}

bool QMNetworkRequestToken::isExecuting() const {
  platform::MutexLock lock(mutex_);
  return isExecuting_;
}

double QMNetworkRequestToken::requestStartTimestamp() const {
  platform::MutexLock lock(mutex_);
  return requestStartTimestamp_;
}

double QMNetworkRequestToken::requestEndTimestamp() const {
  platform::MutexLock lock(mutex_);
  return requestEndTimestamp_;
}

double QMNetworkRequestToken::totalRequestTimeInMilliseconds() const {
  platform::MutexLock lock(mutex_);
  if (!(requestStartTimestamp_ > 0)) return 0;
  double end = requestEndTimestamp_;
  if (end < requestStartTimestamp_) end = platform::mediaTime();
  return (end - requestStartTimestamp_) * 1000.0;
}

// Only the first call has an effect. The flag stays set, so a task that arrives later is cancelled
// by `setTask`.
void QMNetworkRequestToken::cancel() {
  std::shared_ptr<QMNetworkRequestTask> task;
  {
    platform::MutexLock lock(mutex_);
    if (isCancelled_) return;
    isCancelled_ = true;
    task = task_;
  }
  // Called outside the lock, because a task that reports its failure at once ends up in
  // `requestFinished`, which takes the same mutex. The local copy keeps the task alive even if
  // that call releases the token's reference.
  if (task) task->cancel();
  cancelAnnouncer_->announce(&QMRequestTokenCancelListener::requestTokenDidGetCancelled);
}

// Copies the task under the lock and calls it after the lock is released. Without a task, that is
// before `setTask` or after `requestFinished`, the call is dropped and not remembered.
template <class Call>
void QMNetworkRequestToken::sendToTask(Call&& call) {
  std::shared_ptr<QMNetworkRequestTask> task;
  {
    platform::MutexLock lock(mutex_);
    task = task_;
  }
  if (task) call(*task);
}

void QMNetworkRequestToken::elevatePrivileges() {
  sendToTask([](QMNetworkRequestTask& t) { t.elevatePrivileges(); });
}
void QMNetworkRequestToken::surfaceDeallocated() {
  sendToTask([](QMNetworkRequestTask& t) { t.surfaceDeallocated(); });
}
void QMNetworkRequestToken::setIsPlaying(bool playing) {
  sendToTask([playing](QMNetworkRequestTask& t) { t.setIsPlaying(playing); });
}
void QMNetworkRequestToken::setIsNavCritical(bool navCritical) {
  sendToTask([navCritical](QMNetworkRequestTask& t) { t.setIsNavCritical(navCritical); });
}
void QMNetworkRequestToken::setIsQueued(bool queued) {
  sendToTask([queued](QMNetworkRequestTask& t) { t.setIsQueued(queued); });
}
void QMNetworkRequestToken::closeStream() {
  sendToTask([](QMNetworkRequestTask& t) { t.closeStream(); });
}
void QMNetworkRequestToken::flushStream() {
  sendToTask([](QMNetworkRequestTask& t) { t.flushStream(); });
}

// Clears the counts of the abandoned attempt. `bytesSent` works with differences, so if 5000 bytes
// had been sent and the new attempt reported 1000, keeping the old value would give -4000. The
// start time stays, so the total time spans all attempts.
void QMNetworkRequestToken::requestRetried() {
  platform::MutexLock lock(mutex_);
  bytesReceived_ = 0;
  uploadProgress_ = {};
  downloadProgress_ = {};
}

void QMNetworkRequestToken::requestStarted() {
  platform::MutexLock lock(mutex_);
  isExecuting_ = true;
  // -1.0 marks a start that has not happened. A start after a retry finds the first time in place
  // and leaves it.
  if (requestStartTimestamp_ == -1.0) requestStartTimestamp_ = platform::mediaTime();
}

void QMNetworkRequestToken::bytesSent(int64_t totalBytesSent, int64_t totalBytesExpectedToSend) {
  platform::MutexLock lock(mutex_);
  // The reported total is cumulative, so the newly sent amount is its difference from the last
  // one. This has to happen before `completedUnitCount` is overwritten below.
  recordActivity(totalBytesSent - uploadProgress_.completedUnitCount, true);
  uploadProgress_.totalUnitCount = totalBytesExpectedToSend;
  uploadProgress_.completedUnitCount = totalBytesSent;
}

// Unlike in `bytesSent`, `length` is the size of this chunk alone and is added up here. The sum is
// capped at the expected length: 900 received plus a chunk of 200 with 1000 expected gives 1000.
void QMNetworkRequestToken::bytesReceived(uint64_t length, int64_t totalBytesExpectedToReceive) {
  platform::MutexLock lock(mutex_);
  recordActivity(static_cast<int64_t>(length), false);
  downloadProgress_.totalUnitCount = totalBytesExpectedToReceive;
  // Compared unsigned: an unknown expected length (-1) is the largest value and caps nothing.
  bytesReceived_ = std::min(bytesReceived_ + length, static_cast<uint64_t>(totalBytesExpectedToReceive));
  downloadProgress_.completedUnitCount = static_cast<int64_t>(bytesReceived_);
}

void QMNetworkRequestToken::requestFinished() {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // task's destructor runs with the mutex already released.
  std::shared_ptr<QMNetworkRequestTask> released;
  platform::MutexLock lock(mutex_);
  requestEndTimestamp_ = platform::mediaTime();
  isExecuting_ = false;
  released = std::move(task_);
}

// The layer may report events before it has returned the task, so the token can already be
// cancelled or finished here. A cancelled token cancels the task at once. A finished one does not
// keep it, since `requestFinished` has already run and would not release it again.
void QMNetworkRequestToken::setTask(std::shared_ptr<QMNetworkRequestTask> task) {
  bool cancelNow = false;
  {
    platform::MutexLock lock(mutex_);
    if (isCancelled_) {
      cancelNow = true;
    } else if (requestEndTimestamp_ == -1.0) {
      task_ = task;
    }
  }
  if (cancelNow && task) task->cancel();
}

// --- Operation ---------------------------------------------------------------------------------

std::shared_ptr<QMNetworkRequestToken> QMRequestTokenNetworkOperation::requestToken() const {
  platform::MutexLock lock(mutex_);
  return requestToken_;
}

void QMRequestTokenNetworkOperation::setRequestToken(std::shared_ptr<QMNetworkRequestToken> token) {
  // Locked because the operation can be visible in the networker's list before its token is set;
  // until then the other methods see a null token and use their defaults.
  platform::MutexLock lock(mutex_);
  requestToken_ = std::move(token);
}

bool QMRequestTokenNetworkOperation::isExecuting() const {
  auto token = requestToken();
  return token && token->isExecuting();
}

int QMRequestTokenNetworkOperation::queuePriority() const {
  auto token = requestToken();
  // Without a token the operation ranks like a request of type 0 and behavior 0.
  return token ? QMRequestQueuePriority(token->requestType(), token->behavior()) : QMRequestQueuePriority(0, 0);
}

double QMRequestTokenNetworkOperation::requestDownloadProgress() const {
  auto token = requestToken();
  return token ? token->downloadProgress().fractionCompleted() : 0;
}

// Builds a label of URL, range start and expected size. A range of "bytes=2000-4999" with 3000
// bytes expected gives the URL, a space and "2000/3K".
std::string QMRequestTokenNetworkOperation::networkMonitorLabel() const {
  std::string label = (url_ ? url_->absoluteString() : std::string()) + " ";
  if (requestRangeHeader_) {
    // "bytes=START-END": the location of the range is its start.
    const size_t equals = requestRangeHeader_->find('=');
    const char* digits = requestRangeHeader_->c_str() + (equals == std::string::npos ? 0 : equals + 1);
    // The conversion stops at the first character that is not a digit, here the dash, so only the
    // start of the range is read.
    label += std::to_string(std::strtoul(digits, nullptr, 10)) + "/";
  }
  auto token = requestToken();
  const int64_t total = token ? token->downloadProgress().totalUnitCount : 0;
  // Covers a missing token, a size not reported yet and an unknown length of -1.
  if (total < 1) {
    label += "…";
  } else {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0fK", static_cast<double>(total) / 1000.0);
    label += buffer;
  }
  return label;
}

// --- Networking request ------------------------------------------------------------------------

Ref<QMNetworkingRequest> QMNetworkingRequest::withRequest(const QMURLRequest& request) {
  auto value = std::make_shared<QMNetworkingRequest>();
  value->URL = request.URL;
  value->HTTPMethod = platform::str(QMURLRequest::_stringForHTTPMethod(request.HTTPMethod));
  value->allHTTPHeaderFields = request.allHTTPHeaderFields();
  value->body = request.body;
  value->module = platform::str(request.module);
  // Copied so that later changes to the request's properties do not reach this value. The request
  // must have a properties dictionary, because it is dereferenced without a check.
  value->loggingProperties = platform::cast<platform::Dictionary>(request.loggingProperties->copy());
  return value;
}

const foundation::FieldTable& QMNetworkingRequest::fieldTable() const {
  // Built once, on the first call, and shared by all instances. A member added to the class shows
  // up in the table only when it is listed here too.
  static const auto table = foundation::FieldTable::of<QMNetworkingRequest>(
      {foundation::field("URL", &QMNetworkingRequest::URL), foundation::field("HTTPMethod", &QMNetworkingRequest::HTTPMethod),
       foundation::field("allHTTPHeaderFields", &QMNetworkingRequest::allHTTPHeaderFields),
       foundation::field("body", &QMNetworkingRequest::body), foundation::field("module", &QMNetworkingRequest::module),
       foundation::field("loggingProperties", &QMNetworkingRequest::loggingProperties)});
  return table;
}

// --- Networker ---------------------------------------------------------------------------------

const std::shared_ptr<QMNetworker>& QMNetworker::baseNetworker() {
  // Created on first use with the layer from the registry and never destroyed, so the returned
  // reference stays valid for the whole run of the process.
  static const auto* shared = new std::shared_ptr<QMNetworker>(
      QMNetworker::initWithLayer(std::static_pointer_cast<QMNetworkLayer>(QMURLConnectionLayer::fromRegistry())));
  return *shared;
}

QMNetworker::QMNetworker(std::shared_ptr<QMNetworkLayer> layer)
    : operationsSerialQueue_(platform::dispatch::Queue::createSerial("com.qmnetworking.qmnetworker-operations-queue")),
      layer_(std::move(layer)) {}

// Hands the layer out once; each later call returns null. Flag and result are handled under one
// lock, so two threads calling together cannot both receive it.
std::shared_ptr<QMNetworkLayer> QMNetworker::networkLayer() {
  platform::MutexLock lock(mutex_);
  if (layerHandedOut_) return nullptr;
  layerHandedOut_ = true;
  isUserSessionConfigured_ = true;
  return layer_;
}

// Returns a copy, so callers can walk the list without the lock while operations are added and
// removed.
std::vector<Ref<QMRequestTokenNetworkOperation>> QMNetworker::operations() const {
  platform::MutexLock lock(mutex_);
  return operations_;
}

void QMNetworker::networkOperationsDidChange() {
  announcer_.announce(&QMNetworkerListener::networkOperationsDidChange);
}

void QMNetworker::setDataUsageLogger(std::shared_ptr<QMDataUsageLogger> logger) {
  platform::MutexLock lock(mutex_);
  dataUsageLogger_ = std::move(logger);
}

// An automatic redirect keeps the headers it has. A reroute gets the standard values only where
// the header is missing. Any other request has both overwritten.
void QMNetworker::addStandardHeaders(QMURLRequest& request) const {
  if (request.isAutoRedirectRequest) return;
  const QMUserAgent& agent = QMUserAgent::shared();
  const std::pair<const char*, const std::string*> standard[] = {{"User-Agent", &agent.APIRequestString()},
                                                                 {"Accept-Language", &agent.acceptLanguageHeader()}};
  if (request.isTrRerouteRequest) {
    for (const auto& [name, value] : standard) {
      if (!request.hasValueForHTTPHeaderField(name)) request.setValue(*value, name);
    }
    return;
  }
  for (const auto& [name, value] : standard) request.setValue(*value, name);
  // Has to come after the loop, which would otherwise replace the override with the standard user
  // agent. An empty override is ignored.
  auto override = request.valueForHTTPHeaderField(kQMUserAgentOverrideHeader);
  if (override && !override->empty()) request.setValue(*override, "User-Agent");
}

// Starts the request on the layer and returns its token. The callbacks are wrapped twice: the base
// callbacks sit next to the caller's and tidy up afterwards, and the composites around them update
// the token beforehand. The standard headers are written into the caller's own request object.
std::shared_ptr<QMNetworkRequestToken> QMNetworker::startRequestWithoutCallbackQueue(
    const Ref<QMURLRequest>& request, const Ref<QMRequestPolicy>& policy,
    const std::shared_ptr<QMNetworkCallbacks>& callbacks) {
  const uint64_t requestType = policy ? policy->requestType() : 0;
  const uint64_t behavior = policy ? policy->behavior() : 0;
  if (!request || !request->URL || request->URL->absoluteString().empty()) {
    auto error = platform::Error::withDescription(platform::kURLErrorDomain, platform::kURLErrorBadURL, QMGenericErrorText());
    // This failure is reported synchronously, before the caller has the token. The token returned
    // next has no task and its state does not change.
    if (callbacks) callbacks->failure(error, QMNetworkRequestSummary{});
    return QMNetworkRequestToken::make(requestType, behavior);
  }

  addStandardHeaders(*request);

  auto operation = std::make_shared<QMRequestTokenNetworkOperation>(
      request->URL, request->valueForHTTPHeaderField("Range"), request->cancellationIdentifier);
  // The networker must be owned by a shared pointer for this to work. The queued blocks and
  // callbacks hold it weakly, so a running request does not keep it alive.
  std::weak_ptr<QMNetworker> weakSelf = std::static_pointer_cast<QMNetworker>(shared_from_this());
  std::weak_ptr<QMRequestTokenNetworkOperation> weakOperation = operation;
  // Queued before the layer is started. The queue is serial, so even a request that finishes
  // inside `startRequest` has its removal run after this insertion and leaves no stale entry.
  operationsSerialQueue_->async([weakSelf, operation] {
    auto self = weakSelf.lock();
    if (!self) return;
    {
      platform::MutexLock lock(self->mutex_);
      self->operations_.push_back(operation);
    }
    // Announced after the lock is released, since a listener may well ask for `operations`, which
    // takes the same mutex.
    self->networkOperationsDidChange();
  });

  const std::string module = request->module;
  // Runs after the caller's callbacks on both success and failure: it removes the operation and
  // reports the data usage. The module is captured as a copy, so later changes to the request do
  // not affect the report.
  auto finished = [weakSelf, weakOperation, module, requestType, behavior](const QMNetworkRequestSummary& summary) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->operationsSerialQueue_->async([weakSelf, weakOperation] {
      auto networker = weakSelf.lock();
      auto finishedOperation = weakOperation.lock();
      if (!networker || !finishedOperation) return;
      {
        platform::MutexLock lock(networker->mutex_);
        std::erase(networker->operations_, finishedOperation);
      }
      networker->networkOperationsDidChange();
    });
    std::shared_ptr<QMDataUsageLogger> logger;
    {
      platform::MutexLock lock(self->mutex_);
      // Copied out under the lock and called without it, so a slow logger does not block the
      // networker, and replacing the logger meanwhile does not destroy the one in use.
      logger = self->dataUsageLogger_;
    }
    if (logger) {
      logger->logDataUsageForModule(module, behavior, requestType, summary.totalBytesDownloaded,
                                    summary.totalBytesUploaded);
    }
  };
  std::shared_ptr<QMNetworkCallbacks> wrapped = std::make_shared<QMBaseNetworkerCallbacks>(callbacks, finished, finished);

  auto token = QMNetworkRequestToken::make(requestType, behavior);
  // The callbacks refer to the token weakly. A strong reference would form a cycle if the task
  // holds its callbacks, because the token holds the task. Once the token is gone, its updates are
  // skipped while events still reach the caller.
  std::weak_ptr<QMNetworkRequestToken> weakToken = token;
  auto withToken = [weakToken](auto&& apply) {
    return [weakToken, apply](auto&&... args) {
      if (auto t = weakToken.lock()) apply(*t, args...);
    };
  };
  using Handlers = QMCompositeNetworkCallbacks::Handlers;
  // Each set carries a single handler, and the loop below turns each into its own composite.
  Handlers retry, start, sent, received, success, failure;
  retry.retryHandler = withToken([](QMNetworkRequestToken& t, const platform::Id&) { t.requestRetried(); });
  start.startHandler = withToken([](QMNetworkRequestToken& t) { t.requestStarted(); });
  sent.bytesSentHandler = withToken([](QMNetworkRequestToken& t, int64_t, int64_t total, int64_t expected) {
    t.bytesSent(total, expected);
  });
  received.bytesReceivedHandler = withToken([](QMNetworkRequestToken& t, const uint8_t*, uint64_t length,
                                               int64_t expected) { t.bytesReceived(length, expected); });
  success.successHandler = withToken([](QMNetworkRequestToken& t, const QMNetworkRequestSummary&) { t.requestFinished(); });
  failure.failureHandler = withToken(
      [](QMNetworkRequestToken& t, const Ref<platform::Error>&, const QMNetworkRequestSummary&) { t.requestFinished(); });
  for (Handlers* handlers : {&retry, &start, &sent, &received, &success, &failure}) {
    // Each pass wraps the chain built so far, so the failure composite ends up outermost. Because
    // composites act before forwarding, the token is already updated when the caller's callback
    // hears of an event; on success, for example, `isExecuting` is already false.
    wrapped = std::make_shared<QMCompositeNetworkCallbacks>(wrapped, std::move(*handlers));
  }

  if (layer_) {
    token->setTask(layer_->startRequest(request, policy, wrapped));
  }
  // Until this point the listed operation has no token, so it reports itself as not executing and
  // a cancellation by identifier passes over it.
  operation->setRequestToken(token);
  return token;
}

// Packs the blocks into one executor whose calls are passed on through `callbackQueue`. The
// handlers are matched by position, and the first two share a type, so swapping them would still
// compile.
std::shared_ptr<QMNetworkRequestToken> QMNetworker::startRequest(
    const Ref<QMURLRequest>& request, const Ref<QMRequestPolicy>& policy,
    const platform::dispatch::QueuePtr& callbackQueue, QMCallbackExecutor::ObjectHandler retryHandler,
    QMCallbackExecutor::ObjectHandler cachedResponseHandler, QMCallbackExecutor::StartHandler startHandler,
    QMCallbackExecutor::BytesSentHandler bytesSentHandler, QMCallbackExecutor::FirstByteFlushedHandler firstByteFlushedHandler,
    QMCallbackExecutor::LastByteAckedHandler lastByteAckedHandler, QMCallbackExecutor::ResponseHandler responseReceivedHandler,
    QMCallbackExecutor::BytesReceivedHandler bytesReceivedHandler, QMCallbackExecutor::SuccessHandler successHandler,
    QMCallbackExecutor::FailureHandler failureHandler) {
  auto executor = std::make_shared<QMCallbackExecutor>(
      std::move(retryHandler), std::move(cachedResponseHandler), std::move(startHandler), std::move(bytesSentHandler),
      std::move(firstByteFlushedHandler), std::move(lastByteAckedHandler), std::move(responseReceivedHandler),
      std::move(bytesReceivedHandler), std::move(successHandler), std::move(failureHandler));
  return startRequestWithoutCallbackQueue(request, policy, QMAsyncCallbackExecutor::initWithQueue(callbackQueue, executor));
}

namespace {

/// The value of header `name` (any case); nullopt when absent.
std::optional<std::string> headerValue(const platform::HTTPURLResponse& response, const char* name) {
  auto value = response.valueForHTTPHeaderField(name);
  return value ? std::optional<std::string>(value->utf8()) : std::nullopt;
}

/// The integer a header's text starts with, as the platform's `intValue` reads it (0 when none).
int32_t integerOf(const std::string& text) {
  // Values outside the 32-bit range are clamped rather than wrapped: "99999999999" gives
  // 2147483647, and "12abc" gives 12.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

/// The in-memory response buffer of one block-interface request; touched only on the request's
/// serial queue.
struct ResponseBuffer {
  // Survives a retry, which drops only the bytes, and is replaced when the next response arrives.
  Ref<platform::HTTPURLResponse> response;
  Ref<platform::MutableData> bytes;  // null until a response opened it, and after it was closed
};

}  // namespace

void QMNetworkerApplyResponseHeaders(const platform::HTTPURLResponse& response) {
  // Each request reads its headers on its own queue; the peak value locks itself.
  if (auto peak = headerValue(response, "x-qm-peak-time")) {
    QMRealTimePeakValue::sharedInstance().setLastRealTimePeakValue(integerOf(*peak));
  }
  if (auto peak = headerValue(response, "x-qm-peak-v2")) {
    QMRealTimePeakValue::sharedInstance().setLastRealTimePeakV2Value(integerOf(*peak));
  }
  auto promotion = headerValue(response, "x-qm-quick-promotion-id");
  auto deeplink = headerValue(response, "x-qm-quick-promotion-deeplink");
  // The promotion is passed on only when both headers are present.
  if (promotion && deeplink) {
    const auto records = socketRecordsIfDeclared<FunctionRecord>(0x3012A2C1);
    // Only the first record is used, and a function index of -1 means there is nothing to call.
    if (!records.empty() && records.front().function != -1) {
      XPluginsInvokeFunctionIndex<void(const std::string&, const std::string&)>(records.front().function, *promotion,
                                                                                *deeplink);
    }
  }
}

// Collects the body in memory and ends with one success or failure call. Those two go through
// `deliver`; the other handlers run directly on the request's callback queue, so slow work in them
// holds up the events behind it.
std::shared_ptr<QMNetworkRequestToken> QMNetworker::startRequest(const Ref<QMURLRequest>& request,
                                                                 Ref<QMRequestPolicy> policy,
                                                                 const platform::dispatch::QueuePtr& completionQueue,
                                                                 Handlers handlers, bool disableFallbackCompletionQueue) {
  using platform::dispatch::QoS;
  if (!policy) policy = QMRequestPolicyBuilder(0, 0, platform::str("other")).policy();
  const int64_t requested = request ? request->experimentalRunWithQOS : 0;
  const QoS qos = requested == 1 ? QoS::UserInitiated : requested == 2 ? QoS::UserInteractive : QoS::Default;

  platform::dispatch::QueuePtr deliveryQueue;
  // The caller's queue wins, then the global queue of the chosen QoS. With the fallback disabled
  // there is no queue, and the final handler runs inline on the request's callback queue.
  if (completionQueue) {
    deliveryQueue = completionQueue;
  } else if (!disableFallbackCompletionQueue) {
    deliveryQueue = platform::dispatch::globalQueue(qos);
  }
  auto deliver = [deliveryQueue](std::function<void()> block) {
    if (deliveryQueue) {
      deliveryQueue->async(std::move(block));
    } else {
      block();
    }
  };

  // Being serial, it runs the handlers below one at a time and in order, which is why the buffer
  // they share needs no lock.
  auto callbackQueue = platform::dispatch::Queue::create(
      "com.corvane.networking.request",
      platform::dispatch::QueueAttributes::serial(qos == QoS::Default ? QoS::Unspecified : qos));
  auto buffer = std::make_shared<ResponseBuffer>();
  auto success = handlers.successHandler;
  auto failure = handlers.failureHandler;
  auto bytesReceived = handlers.bytesReceivedHandler;
  auto url = request ? request->URL : nullptr;
  auto none3 = [](int64_t, int64_t, int64_t) {};

  // The retry handler closes the buffer, so bytes from an abandoned attempt do not end up in front
  // of the next attempt's body.
  return startRequest(
      request, policy, callbackQueue,
      [buffer](const platform::Id&) { buffer->bytes = nullptr; },
      handlers.cacheHandler,
      [] {},
      handlers.bytesSentHandler ? QMCallbackExecutor::BytesSentHandler(handlers.bytesSentHandler)
                                : QMCallbackExecutor::BytesSentHandler(none3),
      [h = handlers.firstByteFlushedHandler](int64_t ms) {
        if (h) h(ms);
      },
      [h = handlers.lastByteAckedHandler](int64_t ms, int64_t latency) {
        if (h) h(ms, latency);
      },
      [buffer](const Ref<platform::HTTPURLResponse>& response) {
        buffer->response = response;
        if (response) QMNetworkerApplyResponseHeaders(*response);
        // Every response opens a fresh buffer, so the body holds only what arrived after the
        // latest one.
        buffer->bytes = std::make_shared<platform::MutableData>();
      },
      [buffer, bytesReceived](const uint8_t* bytes, uint64_t length, int64_t expected) {
        if (length == 0) return;
        if (bytesReceived) bytesReceived(bytes, length, expected);
        // Chunks that arrive while no response has opened the buffer still reach the caller's
        // handler above but are not collected.
        if (buffer->bytes) buffer->bytes->append(bytes, length);
      },
      [buffer, success, failure, deliver, url](const QMNetworkRequestSummary& summary) {
        // Without an open buffer the response gets an empty data object instead of null.
        Ref<platform::Data> body = buffer->bytes ? Ref<platform::Data>(buffer->bytes) : platform::dataOf(std::string_view());
        // The response now owns the data. Dropping the buffer's reference keeps a late chunk from
        // being appended to a body already handed over.
        buffer->bytes = nullptr;
        auto response = std::make_shared<QMResponse>(buffer->response, body);
        const long long status = buffer->response ? buffer->response->statusCode() : 200;
        // Statuses 200 to 304 inclusive count as success, so a 304 is delivered normally while a
        // 404 becomes an error with code 404. That error carries the response, body included. If
        // no response was recorded, the request counts as successful.
        if (buffer->response && (status < 200 || status > 304)) {
          auto info = platform::MutableDictionary::make();
          info->setObject(platform::str(QMGenericErrorText()), platform::Error::kLocalizedDescriptionKey);
          if (url) info->setObject(url, kQMNetworkingErrorFailingURLKey);
          info->setObject(response, kQMNetworkingErrorResponseKey);
          auto error = platform::Error::make(kQMNetworkingHTTPErrorDomain, status, info);
          deliver([failure, error] {
            if (failure) failure(error);
          });
          return;
        }
        deliver([success, response, summary] {
          if (success) success(response, summary);
        });
      },
      [buffer, failure, deliver](const Ref<platform::Error>& error, const QMNetworkRequestSummary&) {
        // A transport failure discards the partial body and passes the error on unchanged, without
        // the summary.
        buffer->bytes = nullptr;
        deliver([failure, error] {
          if (failure) failure(error);
        });
      });
}

// Works on a snapshot of the list, so cancelling may change the list meanwhile. A null identifier
// cancels nothing; otherwise it would match every request that was made without one.
void QMNetworker::cancelAllRequestsWithCancellationIdentifier(const platform::Id& identifier) {
  if (!identifier) return;
  for (const auto& operation : operations()) {
    if (operation->cancellationIdentifier() != identifier) continue;
    if (auto token = operation->requestToken()) token->cancel();
  }
}
