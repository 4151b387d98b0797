// Requests that a delegate session sends (`NSURLRequest`, `NSInputStream`), the task that sends
// one (`NSURLSessionDataTask` of a delegate session) and the delegate that hears of it
// (`NSURLSessionDataDelegate`). The session itself is platform::URLSession (url_session.h).
//
// What holds for every request task:
// - Its delegate hears of it on the session's delegate queue only, in order: the response (once),
//   the received bytes, the body bytes sent, and exactly one completion. A cancelled task
//   completes with kURLErrorCancelled (-999).
// - `timeoutInterval` is idle time: a transfer that moves no byte for that long fails with
//   kURLErrorTimedOut. The whole task, redirects included, is also bounded by the session's
//   `timeoutIntervalForResource` (the same error).
// - No cookies are sent or stored and nothing is cached.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/objects/object.h"
#include "platform/url/url.h"
#include "platform/url/url_session_task.h"

namespace platform {

/// `NSInputStream`: bytes read in order. Status values are the platform's.
class InputStream : public Object {
 public:
  enum Status : unsigned { kNotOpen = 0, kOpen = 2, kReading = 3, kAtEnd = 5, kClosed = 6, kError = 7 };
  virtual void open() = 0;
  /// Bytes read into `buffer` (at most `maxLength`); 0 at the end; -1 on an error.
  virtual long long read(uint8_t* buffer, size_t maxLength) = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual unsigned streamStatus() const = 0;
  [[nodiscard]] virtual Ref<Error> streamError() const = 0;
  [[nodiscard]] std::string className() const override { return "InputStream"; }
};

/// An input stream over bytes in memory (`+[NSInputStream inputStreamWithData:]`).
class DataInputStream final : public InputStream {
 public:
  explicit DataInputStream(Ref<Data> data) : data_(std::move(data)) {}
  void open() override { status_ = kOpen; }
  long long read(uint8_t* buffer, size_t maxLength) override;
  void close() override { status_ = kClosed; }
  [[nodiscard]] unsigned streamStatus() const override { return status_; }
  [[nodiscard]] Ref<Error> streamError() const override { return nullptr; }

 private:
  Ref<Data> data_;
  size_t offset_ = 0;
  unsigned status_ = kNotOpen;
};

/// `NSMutableURLRequest`: what one request task sends.
struct URLRequest {
  Ref<platform::URL> url;
  std::string httpMethod = "GET";
  /// Header fields in the order they are sent; a later field of the same name is sent too.
  std::vector<std::pair<std::string, std::string>> headerFields;
  /// The body: bytes, or a stream read while sending (not both; bytes win).
  Ref<Data> httpBody;
  Ref<InputStream> httpBodyStream;
  /// Seconds without any byte moving before the task fails.
  double timeoutInterval = 60.0;
  /// The platform's cache policy number (1: reload ignoring local cache data). Kept for callers;
  /// nothing is ever cached, so every policy loads from the network.
  unsigned cachePolicy = 0;
  /// Whether the server may send the body content-coded (gzip, deflate, br, zstd), delivered
  /// decoded. False asks for the body as it is stored, and one coded all the same is delivered as
  /// it came: for a body written to a file, so that the bytes received bound what is written
  /// (a few kilobytes of gzip can decode to gigabytes).
  bool acceptsContentCoding = true;
};

class URLSession;

/// One request of a delegate session. `resume` starts it once; `cancel` ends it with -999.
class URLSessionRequestTask final : public URLSessionTask {
 public:
  URLSessionRequestTask(uint64_t taskIdentifier, URLRequest request, Ref<URLSession> session)
      : URLSessionTask(taskIdentifier), request_(std::move(request)), session_(std::move(session)) {}
  void resume();
  void cancel();
  [[nodiscard]] const URLRequest& originalRequest() const { return request_; }
  [[nodiscard]] const Ref<URLSession>& session() const { return session_; }
  [[nodiscard]] std::string className() const override { return "URLSessionDataTask"; }

  // The transfer engine's own state (request_transfer.cpp).
  struct Transfer;
  std::shared_ptr<Transfer> transfer_;

 private:
  const URLRequest request_;
  const Ref<URLSession> session_;
  std::atomic<bool> resumed_{false};
  friend class URLSession;
};

/// The events of a delegate session's request tasks (`NSURLSessionDataDelegate`). Default:
/// ignore. Every call runs on the session's delegate queue.
class URLSessionDataDelegate : public URLSessionTaskDelegate {
 public:
  /// The final response (not one being redirected); `expectedContentLength` is -1 when unknown.
  virtual void didReceiveResponse(URLSession* session, const Ref<URLSessionTask>& task,
                                  const Ref<HTTPURLResponse>& response, long long expectedContentLength) {
    (void)session, (void)task, (void)response, (void)expectedContentLength;
  }
  /// Received body bytes, as one or more contiguous ranges in order.
  virtual void didReceiveData(URLSession* session, const Ref<URLSessionTask>& task,
                              const std::vector<Ref<Data>>& ranges) {
    (void)session, (void)task, (void)ranges;
  }
  /// Body bytes went out: `sent` now, `totalSent` so far, `totalExpected` (-1 when unknown).
  virtual void didSendBodyData(URLSession* session, const Ref<URLSessionTask>& task, long long sent,
                               long long totalSent, long long totalExpected) {
    (void)session, (void)task, (void)sent, (void)totalSent, (void)totalExpected;
  }
  /// A redirect response (`response`, 3xx) leads to `newRequest`, which the session has checked
  /// against its rules. The delegate answers through `completionHandler`, once, on any thread:
  /// with the request to send next (`newRequest` or a changed one, which the rules are applied to
  /// again), or with nullopt to end the task with the redirect response as the final one. Until
  /// the answer comes the task waits (its total time limit still runs). Default: follow.
  virtual void willPerformHTTPRedirection(URLSession* session, const Ref<URLSessionTask>& task,
                                          const Ref<HTTPURLResponse>& response, const URLRequest& newRequest,
                                          std::function<void(std::optional<URLRequest>)> completionHandler) {
    (void)session, (void)task, (void)response;
    completionHandler(newRequest);
  }
};

}  // namespace platform
