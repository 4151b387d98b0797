// Synchronous and queue-hopping delivery of network callbacks; contracts in callback_executor.h.
#include "foundation/callback_executor.h"

#include <utility>
#include <vector>

using platform::Id;

namespace {

// Delivers the events of one network request either directly or through a queue. The direct
// executor checks once, at construction, that its mandatory blocks are set, then calls them on the
// caller's thread. The queue executor wraps each event and its arguments in a closure and hands it
// to forward(), which submits it to the queue for replay on the target. Both implement the same
// interface, so a queue executor can wrap a direct one to run its blocks on a chosen queue.
void requireHandler(bool present, const char* name) {
  if (present) return;
  throw platform::Exception(platform::kInvalidArgumentException,
                            std::string("QMCallbackExecutor needs a ") + name);
}

}  // namespace

QMCallbackExecutor::QMCallbackExecutor(ObjectHandler retryHandler, ObjectHandler cachedResponseHandler,
                                       StartHandler startHandler, BytesSentHandler bytesSentHandler,
                                       FirstByteFlushedHandler firstByteFlushedHandler,
                                       LastByteAckedHandler lastByteAckedHandler,
                                       ResponseHandler responseReceivedHandler,
                                       BytesReceivedHandler bytesReceivedHandler,
                                       SuccessHandler successHandler, FailureHandler failureHandler)
    : retryHandler_(std::move(retryHandler)),
      cacheHandler_(std::move(cachedResponseHandler)),
      startHandler_(std::move(startHandler)),
      bytesSentHandler_(std::move(bytesSentHandler)),
      firstByteFlushedHandler_(std::move(firstByteFlushedHandler)),
      lastByteAckedHandler_(std::move(lastByteAckedHandler)),
      responseReceivedHandler_(std::move(responseReceivedHandler)),
      bytesReceivedHandler_(std::move(bytesReceivedHandler)),
      successHandler_(std::move(successHandler)),
      failureHandler_(std::move(failureHandler)) {
  // These checks read the members because the parameters have already been moved from. If several
  // blocks are missing, the exception names the first in this order. The members are const, so a
  // check passed here holds for the object's whole life, and the header's inline methods can call
  // these eight blocks untested.
  requireHandler(bool(startHandler_), "start handler");
  requireHandler(bool(bytesSentHandler_), "bytes-sent handler");
  requireHandler(bool(firstByteFlushedHandler_), "first-byte-flushed handler");
  requireHandler(bool(lastByteAckedHandler_), "last-byte-acked handler");
  requireHandler(bool(responseReceivedHandler_), "response handler");
  requireHandler(bool(bytesReceivedHandler_), "bytes-received handler");
  requireHandler(bool(successHandler_), "success handler");
  requireHandler(bool(failureHandler_), "failure handler");
}

// Calling an empty std::function throws, so this test is what makes the block optional.
void QMCallbackExecutor::retryHandler(const Id& retry) {
  if (retryHandler_) retryHandler_(retry);
}

void QMCallbackExecutor::cacheHandler(const Id& cachedResponse) {
  if (cacheHandler_) cacheHandler_(cachedResponse);
}

// forward() calls shared_from_this(), which needs an object already owned by a shared_ptr.
// make_shared meets that; an executor on the stack would not.
std::shared_ptr<QMAsyncCallbackExecutor> QMAsyncCallbackExecutor::initWithQueue(
    platform::dispatch::QueuePtr queue, std::shared_ptr<QMNetworkCallbacks> callbacks) {
  return std::make_shared<QMAsyncCallbackExecutor>(std::move(queue), std::move(callbacks));
}

QMAsyncCallbackExecutor::QMAsyncCallbackExecutor(platform::dispatch::QueuePtr queue,
                                                 std::shared_ptr<QMNetworkCallbacks> callbacks)
    : queue_(std::move(queue)), callbacks_(std::move(callbacks)) {
  if (!queue_ || !callbacks_) {
    throw platform::Exception(platform::kInvalidArgumentException,
                              "QMAsyncCallbackExecutor needs a queue and callbacks");
  }
}

void QMAsyncCallbackExecutor::forward(std::function<void(QMNetworkCallbacks&)> call) {
  // The block keeps the executor (and so the target) alive until it has run.
  auto self = std::static_pointer_cast<QMAsyncCallbackExecutor>(shared_from_this());
  // callbacks_ is read through self only when the block runs. It is const and was checked at
  // construction, so it needs no lock or null test here.
  queue_->async([self, call = std::move(call)] { call(*self->callbacks_); });
}

void QMAsyncCallbackExecutor::retryHandler(const Id& retry) {
  // Captured by value, since the caller's reference may be gone when the block runs.
  forward([retry](QMNetworkCallbacks& c) { c.retryHandler(retry); });
}

void QMAsyncCallbackExecutor::cacheHandler(const Id& cachedResponse) {
  forward([cachedResponse](QMNetworkCallbacks& c) { c.cacheHandler(cachedResponse); });
}

void QMAsyncCallbackExecutor::startHandler() {
  forward([](QMNetworkCallbacks& c) { c.startHandler(); });
}

void QMAsyncCallbackExecutor::bytesSent(int64_t bytesSent, int64_t totalBytes,
                                        int64_t totalBytesExpectedToSend) {
  // [=] copies just the three integers; inside the closure c.bytesSent is the method, while the
  // bare name is the parameter.
  forward([=](QMNetworkCallbacks& c) { c.bytesSent(bytesSent, totalBytes, totalBytesExpectedToSend); });
}

void QMAsyncCallbackExecutor::responseReceived(const platform::Ref<platform::HTTPURLResponse>& response) {
  forward([response](QMNetworkCallbacks& c) { c.responseReceived(response); });
}

void QMAsyncCallbackExecutor::bytesReceived(const uint8_t* bytes, uint64_t len,
                                            int64_t totalBytesExpectedToReceive) {
  // The caller's buffer is only lent for this call: copy it now.
  auto copy = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + (bytes ? len : 0));
  // A std::function may copy its closure; sharing the vector keeps such copies from duplicating
  // the bytes. A null pointer gives an empty vector whatever len says, so null with a len of 5 is
  // delivered as length 0.
  forward([copy, totalBytesExpectedToReceive](QMNetworkCallbacks& c) {
    c.bytesReceived(copy->data(), copy->size(), totalBytesExpectedToReceive);
  });
}

void QMAsyncCallbackExecutor::timeFirstByteFlushedCalledMs(int64_t timeMs) {
  forward([timeMs](QMNetworkCallbacks& c) { c.timeFirstByteFlushedCalledMs(timeMs); });
}

void QMAsyncCallbackExecutor::timeLastByteAckedCalledMs(int64_t timeMs, int64_t latencyMs) {
  forward([timeMs, latencyMs](QMNetworkCallbacks& c) { c.timeLastByteAckedCalledMs(timeMs, latencyMs); });
}

void QMAsyncCallbackExecutor::success(const QMNetworkRequestSummary& summary) {
  // The summary struct is copied whole, so the caller may change or destroy its own at once.
  forward([summary](QMNetworkCallbacks& c) { c.success(summary); });
}

void QMAsyncCallbackExecutor::failure(const platform::Ref<platform::Error>& error,
                                      const QMNetworkRequestSummary& summary) {
  forward([error, summary](QMNetworkCallbacks& c) { c.failure(error, summary); });
}
