// The URL connection layer: runs one request as one data task of its own URL session (own
// serial delegate queue, so requests share no state) and reports the task's events to the
// request's callbacks. The networker finds the layer through the plug-in registry (socket
// 0x77B4B861, function 151).
//
// Guarantees beyond the plain forwarding:
// - A request reports exactly one terminal event: success, or failure. A cancel reports
//   kURLErrorCancelled (-999) at once on the cancelling thread; the session's own completion of
//   the cancelled task is then swallowed, and a cancel after completion reports nothing.
// - A body that cannot be sent as described (an unreadable file, a tailing file, a body whose
//   compression failed) fails the request with a URL error instead of sending an empty or
//   mislabelled body.
// - Networking sessions follow at most 8 redirects and cap response bodies (see
//   QMNetworkingSessionConfiguration); like every URL session they speak https only, with
//   certificate and host name verified, on every redirect too.
// - Every redirect is followed; callbacks that also implement QMURLConnectionRedirectObserver
//   hear of each one (its 3xx response and where it leads) before the final response.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "networking/qm_network_callbacks.h"
#include "networking/qm_request_policy.h"
#include "networking/qm_url_request.h"
#include "platform/base/mutex.h"
#include "platform/urlsession/url_session.h"

/// Optional for the callbacks of a request: when they implement it, they hear of each redirect the
/// layer follows, on the request's delegate queue, before the next request goes out.
class QMURLConnectionRedirectObserver {
 public:
  virtual ~QMURLConnectionRedirectObserver() = default;
  virtual void willFollowRedirect(const platform::Ref<platform::HTTPURLResponse>& response,
                                  const platform::Ref<platform::URL>& newURL) = 0;
};

/// What a request token forwards to the layer's task for one running request.
class QMNetworkRequestTask {
 public:
  virtual ~QMNetworkRequestTask() = default;
  virtual void start() = 0;
  virtual void cancel() = 0;
  [[nodiscard]] virtual QMNetworkRequestSummary requestSummary() const = 0;
  virtual void updateRequestToType(uint64_t type, uint64_t behavior) { (void)type, (void)behavior; }
  virtual void elevatePrivileges() {}
  virtual void setIsPlaying(bool playing) { (void)playing; }
  virtual void surfaceDeallocated() {}
  virtual void setIsNavCritical(bool navCritical) { (void)navCritical; }
  virtual void setIsQueued(bool queued) { (void)queued; }
  virtual void closeStream() {}
  virtual void flushStream() {}
};

/// What the networker starts requests on: makes a task for the request, starts it and returns
/// it; the callbacks hear every event of the request.
class QMNetworkLayer {
 public:
  virtual ~QMNetworkLayer() = default;
  virtual std::shared_ptr<QMNetworkRequestTask> startRequest(const platform::Ref<QMURLRequest>& request,
                                                             const platform::Ref<QMRequestPolicy>& policy,
                                                             const std::shared_ptr<QMNetworkCallbacks>& callbacks) const = 0;
};

/// The configuration of networking sessions: 8 redirects, the default body cap. The transport
/// rules (https only; what a test run may loosen through KV_TEST_CA_FILE, KV_TEST_RESOLVE and
/// KV_TEST_ALLOW_LOOPBACK_HTTP=1) are every URL session's own (platform::URLSessionTestTransport).
[[nodiscard]] platform::URLSessionConfiguration QMNetworkingSessionConfiguration();

class QMURLConnectionCallbackTask final : public QMNetworkRequestTask,
                                          public platform::URLSessionDataDelegate,
                                          public std::enable_shared_from_this<QMURLConnectionCallbackTask> {
 public:
  QMURLConnectionCallbackTask(platform::Ref<QMURLRequest> request, platform::Ref<QMRequestPolicy> policy,
                              std::shared_ptr<QMNetworkCallbacks> callbacks,
                              platform::URLSessionConfiguration configuration = QMNetworkingSessionConfiguration());

  /// Sends the request once; does nothing after a cancel or a first start.
  void start() override;
  /// The first call reports the cancellation (unless the request already finished) and ends the
  /// transfer.
  void cancel() override;
  [[nodiscard]] QMNetworkRequestSummary requestSummary() const override;

  // Session events, on the task's own delegate queue.
  void didReceiveResponse(platform::URLSession* session, const platform::Ref<platform::URLSessionTask>& task,
                          const platform::Ref<platform::HTTPURLResponse>& response, long long expected) override;
  void didReceiveData(platform::URLSession* session, const platform::Ref<platform::URLSessionTask>& task,
                      const std::vector<platform::Ref<platform::Data>>& ranges) override;
  void didSendBodyData(platform::URLSession* session, const platform::Ref<platform::URLSessionTask>& task,
                       long long sent, long long totalSent, long long totalExpected) override;
  void didCompleteWithError(platform::URLSession* session, const platform::Ref<platform::URLSessionTask>& task,
                            const platform::Ref<platform::Error>& error) override;
  /// Follows every redirect (after telling an observing callbacks object).
  void willPerformHTTPRedirection(platform::URLSession* session, const platform::Ref<platform::URLSessionTask>& task,
                                  const platform::Ref<platform::HTTPURLResponse>& response,
                                  const platform::URLRequest& newRequest,
                                  std::function<void(std::optional<platform::URLRequest>)> completionHandler) override;
  void didBecomeInvalidWithError(platform::URLSession* session, const platform::Ref<platform::Error>& error) override;

 private:
  /// Reports `error` unless a terminal event went out already.
  void reportFailure(const platform::Ref<platform::Error>& error);
  [[nodiscard]] platform::Ref<platform::Error> failureError(long long code, const std::string& reason) const;

  const platform::Ref<QMURLRequest> request_;
  const platform::Ref<QMRequestPolicy> policy_;
  const std::shared_ptr<QMNetworkCallbacks> callbacks_;
  const platform::URLSessionConfiguration configuration_;
  platform::Mutex mutex_;  // guards start and cancel
  platform::Ref<platform::URLSession> session_;
  platform::Ref<platform::URLSessionRequestTask> dataTask_;
  std::atomic<uint64_t> bytesExpectedToSend_{0};
  std::atomic<uint64_t> totalBytesSent_{0};
  std::atomic<uint64_t> bytesDownloaded_{0};
  std::atomic<int64_t> bytesExpectedToReceive_{0};
  bool started_ = false;
  bool cancelled_ = false;
  std::atomic<bool> finished_{false};
};

class QMURLConnectionLayer final : public platform::Object, public QMNetworkLayer {
 public:
  QMURLConnectionLayer() = default;
  /// A layer whose sessions use `configuration` (in-process tests with their own servers).
  explicit QMURLConnectionLayer(platform::URLSessionConfiguration configuration)
      : configuration_(std::move(configuration)) {}

  /// Makes a task for the request, starts it and returns it.
  std::shared_ptr<QMNetworkRequestTask> startRequest(const platform::Ref<QMURLRequest>& request,
                                                     const platform::Ref<QMRequestPolicy>& policy,
                                                     const std::shared_ptr<QMNetworkCallbacks>& callbacks) const override;
  void configureWithUserSession(const platform::Id& userSession) const { (void)userSession; }
  [[nodiscard]] std::string className() const override { return "QMURLConnectionLayer"; }

  /// The layer the registry names (socket 0x77B4B861); null when the program has none.
  [[nodiscard]] static platform::Ref<QMURLConnectionLayer> fromRegistry();

 private:
  std::optional<platform::URLSessionConfiguration> configuration_;
};

/// Function 151: a new connection layer, boxed as an object.
[[nodiscard]] platform::Id QMURLConnectionLayerMake();
