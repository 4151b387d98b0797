// How a request's events travel from the network layer to its caller (the callbacks interface
// itself and the block executors are in foundation/callback_executor.h): the composite that runs
// one handler in front of an inner callbacks object, the base networker's callbacks that run the networker's own completion work behind the caller's, and the
// finished response of the block interface. None of them adds state or locking: every event runs
// on the thread the layer reports it on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/callback_executor.h"
#include "platform/objects/object.h"
#include "platform/url/url_session_task.h"

/// Runs its handler (when set) first, then forwards the event to the inner object.
class QMCompositeNetworkCallbacks final : public QMNetworkCallbacks {
 public:
  struct Handlers {
    std::function<void(const platform::Id&)> retryHandler;
    std::function<void(const platform::Id&)> cacheHandler;
    std::function<void()> startHandler;
    std::function<void(int64_t, int64_t, int64_t)> bytesSentHandler;
    std::function<void(int64_t)> firstByteFlushedHandler;
    std::function<void(int64_t, int64_t)> lastByteAckedHandler;
    std::function<void(const platform::Ref<platform::HTTPURLResponse>&)> responseReceivedHandler;
    std::function<void(const uint8_t*, uint64_t, int64_t)> bytesReceivedHandler;
    std::function<void(const QMNetworkRequestSummary&)> successHandler;
    std::function<void(const platform::Ref<platform::Error>&, const QMNetworkRequestSummary&)> failureHandler;
  };
  QMCompositeNetworkCallbacks(std::shared_ptr<QMNetworkCallbacks> callbacks, Handlers handlers)
      : callbacks_(std::move(callbacks)), handlers_(std::move(handlers)) {}

  void retryHandler(const platform::Id& retry) override;
  void cacheHandler(const platform::Id& cachedResponse) override;
  void startHandler() override;
  void bytesSent(int64_t bytes, int64_t totalBytes, int64_t totalBytesExpectedToSend) override;
  void timeFirstByteFlushedCalledMs(int64_t ms) override;
  void timeLastByteAckedCalledMs(int64_t ms, int64_t latencyMs) override;
  void responseReceived(const platform::Ref<platform::HTTPURLResponse>& response) override;
  void bytesReceived(const uint8_t* bytes, uint64_t len, int64_t totalBytesExpectedToReceive) override;
  void success(const QMNetworkRequestSummary& summary) override;
  void failure(const platform::Ref<platform::Error>& error, const QMNetworkRequestSummary& summary) override;

  [[nodiscard]] const std::shared_ptr<QMNetworkCallbacks>& callbacks() const { return callbacks_; }

 private:
  std::shared_ptr<QMNetworkCallbacks> callbacks_;
  Handlers handlers_;
};

/// Forwards every event to the inner object; after a forwarded success or failure it runs the
/// networker's own handler with the summary.
class QMBaseNetworkerCallbacks final : public QMNetworkCallbacks {
 public:
  using Handler = std::function<void(const QMNetworkRequestSummary&)>;
  QMBaseNetworkerCallbacks(std::shared_ptr<QMNetworkCallbacks> callbacks, Handler onSuccess, Handler onFailure)
      : innerCallbacks_(std::move(callbacks)), onSuccessHandler_(std::move(onSuccess)), onFailureHandler_(std::move(onFailure)) {}

  void retryHandler(const platform::Id& retry) override;
  void cacheHandler(const platform::Id& cachedResponse) override;
  void startHandler() override;
  void bytesSent(int64_t bytes, int64_t totalBytes, int64_t totalBytesExpectedToSend) override;
  void timeFirstByteFlushedCalledMs(int64_t ms) override;
  void timeLastByteAckedCalledMs(int64_t ms, int64_t latencyMs) override;
  void responseReceived(const platform::Ref<platform::HTTPURLResponse>& response) override;
  void bytesReceived(const uint8_t* bytes, uint64_t len, int64_t totalBytesExpectedToReceive) override;
  void success(const QMNetworkRequestSummary& summary) override;
  void failure(const platform::Ref<platform::Error>& error, const QMNetworkRequestSummary& summary) override;

 private:
  std::shared_ptr<QMNetworkCallbacks> innerCallbacks_;
  Handler onSuccessHandler_;
  Handler onFailureHandler_;
};

/// A finished response and its bytes.
class QMResponse final : public platform::Object {
 public:
  QMResponse(platform::Ref<platform::HTTPURLResponse> response, platform::Ref<platform::Data> data)
      : HTTPResponse_(std::move(response)), data_(std::move(data)) {}
  [[nodiscard]] const platform::Ref<platform::HTTPURLResponse>& HTTPResponse() const { return HTTPResponse_; }
  [[nodiscard]] const platform::Ref<platform::Data>& data() const { return data_; }
  [[nodiscard]] std::string className() const override { return "QMResponse"; }

 private:
  platform::Ref<platform::HTTPURLResponse> HTTPResponse_;
  platform::Ref<platform::Data> data_;
};
