// The networker: the one entry point through which requests are sent. It adds the standard
// headers, keeps the list of requests in flight, follows each request's progress and timing in a
// request token, and starts the request on its network layer.
//
// Two ways to start a request:
// - with a callbacks object (`startRequestWithoutCallbackQueue`): every event reaches the object
//   on the thread the layer reports it on;
// - with handler blocks (`startRequest` with a completion queue): events run on a serial queue
//   of the request's own, the body is buffered, and an HTTP status outside 200 to 304 becomes a
//   failure in the "com.corvane.QMNetworking.HTTP" domain.
// Either way the token is updated before the caller hears of an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/value_object.h"
#include "networking/qm_network_callbacks.h"
#include "networking/qm_request_policy.h"
#include "networking/qm_url_connection_layer.h"
#include "networking/qm_url_request.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "session/runtime_announcer.h"

inline constexpr const char* kQMNetworkingHTTPErrorDomain = "com.corvane.QMNetworking.HTTP";
inline constexpr const char* kQMNetworkingErrorFailingURLKey = "QMNetworkingErrorFailingURLKey";
inline constexpr const char* kQMNetworkingErrorResponseKey = "QMNetworkingErrorResponseKey";
inline constexpr const char* kQMUserAgentOverrideHeader = "X-QM-User-Agent-Override";

/// Hears that the networker's operations changed.
class QMNetworkerListener {
 public:
  virtual ~QMNetworkerListener() = default;
  virtual void networkOperationsDidChange() = 0;
};

/// Hears that a request token was cancelled.
class QMRequestTokenCancelListener {
 public:
  virtual ~QMRequestTokenCancelListener() = default;
  virtual void requestTokenDidGetCancelled() = 0;
};

/// Receives the byte totals of every finished request (none is attached in this system).
class QMDataUsageLogger {
 public:
  virtual ~QMDataUsageLogger() = default;
  virtual void logDataUsageForModule(const std::string& module, uint64_t behavior, uint64_t requestType,
                                     uint64_t bytesReceived, uint64_t bytesSent) = 0;
};

/// A progress object's two counts.
struct QMProgress {
  int64_t totalUnitCount = 0;
  int64_t completedUnitCount = 0;
  /// completed / total; 0 while the total is not positive.
  [[nodiscard]] double fractionCompleted() const {
    return totalUnitCount > 0 ? static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount) : 0;
  }
};

/// The process-wide record of network activity: a window of active and tail seconds and byte
/// totals per state. Lock-free: the window word is replaced by compare-and-swap.
class QMNetworkActivityRecord {
 public:
  [[nodiscard]] static QMNetworkActivityRecord& shared();
  /// A record whose window ends at `tailEnd` (seconds since 1970) with no seconds counted.
  explicit QMNetworkActivityRecord(uint32_t tailEnd);

  /// One event from `start` to `end` (whole seconds since 1970) moving `bytes`: a negative
  /// count (as signed 32-bit) is counted as such; otherwise, with `countBytes` and a state of 0
  /// to 2, the bytes are added to that state's upload or download total. Then the window is
  /// extended. Returns the active plus tail seconds before the change, or 0 when nothing changed.
  uint32_t record(int64_t start, int64_t end, int64_t bytes, bool countBytes, bool upload);

  [[nodiscard]] uint32_t tailEnd() const { return static_cast<uint32_t>(window_.load() >> 32); }
  [[nodiscard]] uint16_t activeSeconds() const { return static_cast<uint16_t>(window_.load() >> 16); }
  [[nodiscard]] uint16_t tailSeconds() const { return static_cast<uint16_t>(window_.load()); }
  [[nodiscard]] uint32_t burstCount() const { return burstCount_.load(); }
  [[nodiscard]] uint32_t negativeCount() const { return negativeCount_.load(); }
  [[nodiscard]] uint64_t uploadBytes(uint32_t state) const { return state < 3 ? upload_[state].load() : 0; }
  [[nodiscard]] uint64_t downloadBytes(uint32_t state) const { return state < 3 ? download_[state].load() : 0; }
  std::atomic<uint32_t> state{0};

 private:
  std::atomic<uint64_t> window_;
  std::atomic<uint32_t> burstCount_{0};
  std::atomic<uint32_t> negativeCount_{0};
  std::atomic<uint64_t> upload_[3] = {0, 0, 0};
  std::atomic<uint64_t> download_[3] = {0, 0, 0};
};

/// Follows one request: progress, timing, cancellation. Every field is read and written under the
/// token's mutex; calls into the layer's task are made outside it (except `setBehavior`).
class QMNetworkRequestToken final : public platform::Object {
 public:
  QMNetworkRequestToken(uint64_t requestType, uint64_t behavior);
  [[nodiscard]] static std::shared_ptr<QMNetworkRequestToken> make(uint64_t requestType, uint64_t behavior) {
    return std::make_shared<QMNetworkRequestToken>(requestType, behavior);
  }

  [[nodiscard]] uint64_t requestType() const;
  [[nodiscard]] uint64_t behavior() const;
  /// Stores the behaviour and tells the task (under the mutex).
  void setBehavior(uint64_t behavior);
  [[nodiscard]] QMProgress uploadProgress() const;
  [[nodiscard]] QMProgress downloadProgress() const;
  [[nodiscard]] uint64_t bytesReceived() const;
  [[nodiscard]] bool isCancelled() const;
  [[nodiscard]] bool isExecuting() const;
  [[nodiscard]] double requestStartTimestamp() const;
  [[nodiscard]] double requestEndTimestamp() const;
  /// 0 before the start; (end − start) × 1000, with the current media time as the end while the
  /// request runs.
  [[nodiscard]] double totalRequestTimeInMilliseconds() const;
  /// The first call marks the token, cancels the task and tells the cancel announcer's
  /// listeners; later calls do nothing.
  void cancel();
  [[nodiscard]] const std::shared_ptr<QMRuntimeAnnouncer<QMRequestTokenCancelListener>>& cancelAnnouncer() const {
    return cancelAnnouncer_;
  }

  void elevatePrivileges();
  void surfaceDeallocated();
  void setIsPlaying(bool playing);
  void setIsNavCritical(bool navCritical);
  void setIsQueued(bool queued);
  void closeStream();
  void flushStream();

  // The request's events, as the networker's handlers apply them.
  void requestRetried();
  void requestStarted();
  void bytesSent(int64_t totalBytesSent, int64_t totalBytesExpectedToSend);
  void bytesReceived(uint64_t length, int64_t totalBytesExpectedToReceive);
  void requestFinished();
  /// Keeps the started task. A task that arrives after a cancel is cancelled at once (the cancel
  /// came before there was a task to tell); one that arrives after the request finished is not
  /// kept.
  void setTask(std::shared_ptr<QMNetworkRequestTask> task);

  [[nodiscard]] std::string className() const override { return "QMNetworkRequestToken"; }

 private:
  template <class Call>
  void sendToTask(Call&& call);

  mutable platform::Mutex mutex_;
  uint64_t requestType_ KV_GUARDED_BY(mutex_);
  uint64_t behavior_ KV_GUARDED_BY(mutex_);
  uint64_t bytesReceived_ KV_GUARDED_BY(mutex_) = 0;
  double requestStartTimestamp_ KV_GUARDED_BY(mutex_) = -1.0;
  double requestEndTimestamp_ KV_GUARDED_BY(mutex_) = -1.0;
  QMProgress uploadProgress_ KV_GUARDED_BY(mutex_);
  QMProgress downloadProgress_ KV_GUARDED_BY(mutex_);
  bool isCancelled_ KV_GUARDED_BY(mutex_) = false;
  bool isExecuting_ KV_GUARDED_BY(mutex_) = false;
  std::shared_ptr<QMNetworkRequestTask> task_ KV_GUARDED_BY(mutex_);
  const std::shared_ptr<QMRuntimeAnnouncer<QMRequestTokenCancelListener>> cancelAnnouncer_ =
      std::make_shared<QMRuntimeAnnouncer<QMRequestTokenCancelListener>>();
};

/// One request in flight, as the networker lists it.
class QMRequestTokenNetworkOperation final : public platform::Object {
 public:
  QMRequestTokenNetworkOperation(platform::Ref<platform::URL> url, std::optional<std::string> requestRangeHeader,
                                 std::weak_ptr<platform::Object> cancellationIdentifier)
      : url_(std::move(url)),
        requestRangeHeader_(std::move(requestRangeHeader)),
        cancellationIdentifier_(std::move(cancellationIdentifier)) {}

  [[nodiscard]] const platform::Ref<platform::URL>& url() const { return url_; }
  [[nodiscard]] const std::optional<std::string>& requestRangeHeader() const { return requestRangeHeader_; }
  [[nodiscard]] platform::Id cancellationIdentifier() const { return cancellationIdentifier_.lock(); }
  [[nodiscard]] std::shared_ptr<QMNetworkRequestToken> requestToken() const;
  void setRequestToken(std::shared_ptr<QMNetworkRequestToken> token);

  [[nodiscard]] bool isExecuting() const;
  /// The queue priority of the token's type and behaviour.
  [[nodiscard]] int queuePriority() const;
  [[nodiscard]] double requestDownloadProgress() const;
  /// "<URL> " then "<range start>/" when there is a range header, then "…" while the download's
  /// total is unknown, else the total in thousands ("12K").
  [[nodiscard]] std::string networkMonitorLabel() const;
  [[nodiscard]] std::string className() const override { return "QMRequestTokenNetworkOperation"; }

 private:
  const platform::Ref<platform::URL> url_;
  const std::optional<std::string> requestRangeHeader_;
  const std::weak_ptr<platform::Object> cancellationIdentifier_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<QMNetworkRequestToken> requestToken_ KV_GUARDED_BY(mutex_);
};

/// The request as the networker hands it on: a value object copied from the `QMURLRequest`.
class QMNetworkingRequest final : public foundation::KVValueObject {
 public:
  [[nodiscard]] static platform::Ref<QMNetworkingRequest> withRequest(const QMURLRequest& request);

  platform::Ref<platform::URL> URL;
  platform::Ref<platform::String> HTTPMethod;
  platform::Ref<platform::Dictionary> allHTTPHeaderFields;
  platform::Ref<QMHTTPBody> body;
  platform::Ref<platform::String> module;
  platform::Ref<platform::Dictionary> loggingProperties;

  [[nodiscard]] const foundation::FieldTable& fieldTable() const override;
  [[nodiscard]] std::string className() const override { return "QMNetworkingRequest"; }
};

class QMNetworker final : public platform::Object {
 public:
  /// The shared networker, created once; its layer is the one the registry names (socket
  /// 0x77B4B861), or none when the socket is empty.
  [[nodiscard]] static const std::shared_ptr<QMNetworker>& baseNetworker();
  explicit QMNetworker(std::shared_ptr<QMNetworkLayer> layer);
  [[nodiscard]] static std::shared_ptr<QMNetworker> initWithLayer(std::shared_ptr<QMNetworkLayer> layer) {
    return std::make_shared<QMNetworker>(std::move(layer));
  }

  /// The layer on the first call (marking the user session configured); null on every later one.
  [[nodiscard]] std::shared_ptr<QMNetworkLayer> networkLayer();
  [[nodiscard]] bool isUserSessionConfigured() const { return isUserSessionConfigured_.load(); }

  /// A snapshot of the requests in flight.
  [[nodiscard]] std::vector<platform::Ref<QMRequestTokenNetworkOperation>> operations() const;
  /// Listeners that are `QMNetworkerListener`s hear `networkOperationsDidChange`.
  void addListener(const platform::Id& listener) {
    announcer_.addListener(std::dynamic_pointer_cast<QMNetworkerListener>(listener));
  }
  void removeListener(const platform::Id& listener) {
    if (auto answering = std::dynamic_pointer_cast<QMNetworkerListener>(listener)) announcer_.removeListener(answering);
  }
  void networkOperationsDidChange();
  void setDataUsageLogger(std::shared_ptr<QMDataUsageLogger> logger);

  /// Starts `request`; `callbacks` hears every event on the layer's thread. An empty URL fails
  /// at once (URL error -1000 with the generic text) and the returned token never starts.
  std::shared_ptr<QMNetworkRequestToken> startRequestWithoutCallbackQueue(
      const platform::Ref<QMURLRequest>& request, const platform::Ref<QMRequestPolicy>& policy,
      const std::shared_ptr<QMNetworkCallbacks>& callbacks);

  /// The ten handlers run on `callbackQueue`, one block per event; the retry and cached-response
  /// handlers may be null, the others are required.
  std::shared_ptr<QMNetworkRequestToken> startRequest(
      const platform::Ref<QMURLRequest>& request, const platform::Ref<QMRequestPolicy>& policy,
      const platform::dispatch::QueuePtr& callbackQueue, QMCallbackExecutor::ObjectHandler retryHandler,
      QMCallbackExecutor::ObjectHandler cachedResponseHandler, QMCallbackExecutor::StartHandler startHandler,
      QMCallbackExecutor::BytesSentHandler bytesSentHandler,
      QMCallbackExecutor::FirstByteFlushedHandler firstByteFlushedHandler,
      QMCallbackExecutor::LastByteAckedHandler lastByteAckedHandler,
      QMCallbackExecutor::ResponseHandler responseReceivedHandler,
      QMCallbackExecutor::BytesReceivedHandler bytesReceivedHandler, QMCallbackExecutor::SuccessHandler successHandler,
      QMCallbackExecutor::FailureHandler failureHandler);

  /// The handlers of the block interface; every one may be null except success and failure.
  struct Handlers {
    std::function<void(const platform::Id&)> cacheHandler;
    std::function<void(int64_t bytes, int64_t totalBytes, int64_t totalBytesExpected)> bytesSentHandler;
    std::function<void(int64_t ms)> firstByteFlushedHandler;
    std::function<void(int64_t ms, int64_t latencyMs)> lastByteAckedHandler;
    std::function<void(const uint8_t* bytes, uint64_t length, int64_t expected)> bytesReceivedHandler;
    std::function<void(const platform::Ref<QMResponse>&, const QMNetworkRequestSummary&)> successHandler;
    std::function<void(const platform::Ref<platform::Error>&)> failureHandler;
  };
  /// The block interface. A null policy is a new one of type 0, behaviour 0, surface "other".
  /// Events run on a new serial "com.corvane.networking.request" queue (quality of service from
  /// the request's `experimentalRunWithQOS`: 1 user-initiated, 2 user-interactive); success and
  /// failure are dispatched onto `completionQueue`, else the global queue of that class, unless
  /// no queue is given and `disableFallbackCompletionQueue` is set, when they run on the
  /// request's queue.
  std::shared_ptr<QMNetworkRequestToken> startRequest(const platform::Ref<QMURLRequest>& request,
                                                      platform::Ref<QMRequestPolicy> policy,
                                                      const platform::dispatch::QueuePtr& completionQueue,
                                                      Handlers handlers, bool disableFallbackCompletionQueue = false);

  /// Cancels the token of every operation whose cancellation identifier is `identifier` itself
  /// (identity; an equal but distinct object cancels nothing).
  void cancelAllRequestsWithCancellationIdentifier(const platform::Id& identifier);

  [[nodiscard]] std::string className() const override { return "QMNetworker"; }

 private:
  void addStandardHeaders(QMURLRequest& request) const;

  QMRuntimeAnnouncer<QMNetworkerListener> announcer_;
  const platform::dispatch::QueuePtr operationsSerialQueue_;
  std::shared_ptr<QMNetworkLayer> layer_;
  std::atomic<bool> isUserSessionConfigured_{false};
  mutable platform::Mutex mutex_;  // the object lock: operations_, layer handed out, data-usage logger
  std::vector<platform::Ref<QMRequestTokenNetworkOperation>> operations_;
  bool layerHandedOut_ = false;
  std::shared_ptr<QMDataUsageLogger> dataUsageLogger_;
};

/// Applies the response headers every block-interface response is read for: "x-qm-peak-time"
/// and "x-qm-peak-v2" go to the shared real-time peak value; "x-qm-quick-promotion-id" with
/// "x-qm-quick-promotion-deeplink" go to the hand-off plug-in of socket 0x3012A2C1, when one is
/// listed. Header names match without regard to case.
void QMNetworkerApplyResponseHeaders(const platform::HTTPURLResponse& response);
