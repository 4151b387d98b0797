// The callbacks of one network request (`QMNetworkCallbacks`) and two ways of delivering them:
// straight into ten blocks (`QMCallbackExecutor`) or hopped onto a queue first
// (`QMAsyncCallbackExecutor`). The networker that drives them lives in the networking layer;
// schedulers are in queue_scheduler.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "platform/url/url_session_task.h"

/// What a finished (or failed) request cost: bytes and times, all unsigned 64-bit. An unknown
/// expected length (-1) reads as the largest value.
struct QMNetworkRequestSummary {
  uint64_t totalBytesExpectedToUpload = 0;
  uint64_t totalBytesUploaded = 0;
  uint64_t bytesExpectedToDownload = 0;
  uint64_t totalBytesDownloaded = 0;
  uint64_t totalBytesResponseSize = 0;
  uint64_t requestSendTimeMs = 0;
  uint64_t timeToFirstByteMs = 0;
  uint64_t timeToResponseBodyStartMs = 0;
  uint64_t timeToLastByteMs = 0;
  uint64_t totalRequestTimeMs = 0;
};

/// The events of one request, in the order a request normally produces them. The network layer
/// reports them; the networker and its callers receive them.
class QMNetworkCallbacks {
 public:
  virtual ~QMNetworkCallbacks() = default;
  virtual void retryHandler(const platform::Id& retry) = 0;
  virtual void cacheHandler(const platform::Id& cachedResponse) = 0;
  virtual void startHandler() = 0;
  virtual void bytesSent(int64_t bytesSent, int64_t totalBytes, int64_t totalBytesExpectedToSend) = 0;
  virtual void timeFirstByteFlushedCalledMs(int64_t timeMs) = 0;
  virtual void timeLastByteAckedCalledMs(int64_t timeMs, int64_t latencyMs) = 0;
  virtual void responseReceived(const platform::Ref<platform::HTTPURLResponse>& response) = 0;
  /// `bytes` is valid only for the duration of the call.
  virtual void bytesReceived(const uint8_t* bytes, uint64_t len, int64_t totalBytesExpectedToReceive) = 0;
  virtual void success(const QMNetworkRequestSummary& summary) = 0;
  virtual void failure(const platform::Ref<platform::Error>& error, const QMNetworkRequestSummary& summary) = 0;
};

/// Calls one block per callback, synchronously on the calling thread. The retry and cache blocks
/// may be missing (the callback is then skipped); the other eight are required, and a missing one
/// is refused at construction (kInvalidArgumentException) rather than at the first callback.
class QMCallbackExecutor final : public platform::Object, public QMNetworkCallbacks {
 public:
  using ObjectHandler = std::function<void(const platform::Id&)>;
  using StartHandler = std::function<void()>;
  using BytesSentHandler = std::function<void(int64_t, int64_t, int64_t)>;
  using FirstByteFlushedHandler = std::function<void(int64_t)>;
  using LastByteAckedHandler = std::function<void(int64_t, int64_t)>;
  using BytesReceivedHandler = std::function<void(const uint8_t*, uint64_t, int64_t)>;
  using ResponseHandler = std::function<void(const platform::Ref<platform::HTTPURLResponse>&)>;
  using SuccessHandler = std::function<void(const QMNetworkRequestSummary&)>;
  using FailureHandler = std::function<void(const platform::Ref<platform::Error>&, const QMNetworkRequestSummary&)>;

  QMCallbackExecutor(ObjectHandler retryHandler, ObjectHandler cachedResponseHandler,
                     StartHandler startHandler, BytesSentHandler bytesSentHandler,
                     FirstByteFlushedHandler firstByteFlushedHandler,
                     LastByteAckedHandler lastByteAckedHandler,
                     ResponseHandler responseReceivedHandler,
                     BytesReceivedHandler bytesReceivedHandler, SuccessHandler successHandler,
                     FailureHandler failureHandler);

  void retryHandler(const platform::Id& retry) override;
  void cacheHandler(const platform::Id& cachedResponse) override;
  void startHandler() override { startHandler_(); }
  void bytesSent(int64_t bytesSent, int64_t totalBytes, int64_t totalBytesExpectedToSend) override {
    bytesSentHandler_(bytesSent, totalBytes, totalBytesExpectedToSend);
  }
  void responseReceived(const platform::Ref<platform::HTTPURLResponse>& response) override {
    responseReceivedHandler_(response);
  }
  void bytesReceived(const uint8_t* bytes, uint64_t len, int64_t totalBytesExpectedToReceive) override {
    bytesReceivedHandler_(bytes, len, totalBytesExpectedToReceive);
  }
  void timeFirstByteFlushedCalledMs(int64_t timeMs) override { firstByteFlushedHandler_(timeMs); }
  void timeLastByteAckedCalledMs(int64_t timeMs, int64_t latencyMs) override {
    lastByteAckedHandler_(timeMs, latencyMs);
  }
  void success(const QMNetworkRequestSummary& summary) override { successHandler_(summary); }
  void failure(const platform::Ref<platform::Error>& error, const QMNetworkRequestSummary& summary) override {
    failureHandler_(error, summary);
  }

  [[nodiscard]] std::string className() const override { return "QMCallbackExecutor"; }

 private:
  const ObjectHandler retryHandler_;
  const ObjectHandler cacheHandler_;
  const StartHandler startHandler_;
  const BytesSentHandler bytesSentHandler_;
  const FirstByteFlushedHandler firstByteFlushedHandler_;
  const LastByteAckedHandler lastByteAckedHandler_;
  const ResponseHandler responseReceivedHandler_;
  const BytesReceivedHandler bytesReceivedHandler_;
  const SuccessHandler successHandler_;
  const FailureHandler failureHandler_;
};

/// Forwards every callback to `callbacks` on `queue`: each call submits one block (`async`) that
/// holds the executor, and through it the target, until it has run. Received bytes are copied
/// before the call returns, so the caller may reuse its buffer at once. On a serial queue the
/// callbacks arrive in the order of the calls.
class QMAsyncCallbackExecutor final : public platform::Object, public QMNetworkCallbacks {
 public:
  /// Both must be non-null (kInvalidArgumentException otherwise).
  [[nodiscard]] static std::shared_ptr<QMAsyncCallbackExecutor> initWithQueue(
      platform::dispatch::QueuePtr queue, std::shared_ptr<QMNetworkCallbacks> callbacks);
  QMAsyncCallbackExecutor(platform::dispatch::QueuePtr queue,
                          std::shared_ptr<QMNetworkCallbacks> callbacks);

  void retryHandler(const platform::Id& retry) override;
  void cacheHandler(const platform::Id& cachedResponse) override;
  void startHandler() override;
  void bytesSent(int64_t bytesSent, int64_t totalBytes, int64_t totalBytesExpectedToSend) override;
  void responseReceived(const platform::Ref<platform::HTTPURLResponse>& response) override;
  void bytesReceived(const uint8_t* bytes, uint64_t len, int64_t totalBytesExpectedToReceive) override;
  void timeFirstByteFlushedCalledMs(int64_t timeMs) override;
  void timeLastByteAckedCalledMs(int64_t timeMs, int64_t latencyMs) override;
  void success(const QMNetworkRequestSummary& summary) override;
  void failure(const platform::Ref<platform::Error>& error, const QMNetworkRequestSummary& summary) override;

  [[nodiscard]] std::string className() const override { return "QMAsyncCallbackExecutor"; }

 private:
  void forward(std::function<void(QMNetworkCallbacks&)> call);
  const platform::dispatch::QueuePtr queue_;
  const std::shared_ptr<QMNetworkCallbacks> callbacks_;
};
