// The URL connection layer against a loopback server (plain http under the loopback test
// setting) and with session events fed to a task directly.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "networking/qm_url_connection_layer.h"
#include "platform/urlsession/loopback_http_server.h"

namespace {

using platform::Ref;
using testsupport::LoopbackHTTPServer;

/// Records events and resolves once a terminal event arrived.
struct LayerRecorder final : QMNetworkCallbacks {
  // Held by add() while it appends. The other fields are written without it, so the tests read
  // them after wait() has returned, or after calling the task on their own thread.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<uint64_t> chunks;
  QMNetworkRequestSummary summary;
  Ref<platform::Error> error;
  Ref<platform::HTTPURLResponse> response;
  std::promise<void> done;
  // Counts every success and failure, but only the first resolves the promise: a second
  // set_value() would throw. A duplicate report therefore shows up as a count of 2.
  int terminal = 0;

  void add(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  void retryHandler(const platform::Id&) override {}
  void cacheHandler(const platform::Id&) override {}
  void startHandler() override { add("start"); }
  void bytesSent(int64_t, int64_t total, int64_t) override { add("sent " + std::to_string(total)); }
  void timeFirstByteFlushedCalledMs(int64_t) override {}
  void timeLastByteAckedCalledMs(int64_t, int64_t) override {}
  void responseReceived(const Ref<platform::HTTPURLResponse>& r) override {
    response = r;
    add("response " + std::to_string(r->statusCode()));
  }
  void bytesReceived(const uint8_t*, uint64_t len, int64_t expected) override {
    // The length is kept as a number beside the text, so 4 bytes of an expected 15 give the chunk
    // 4 and the event "bytes 4/15".
    chunks.push_back(len);
    add("bytes " + std::to_string(len) + "/" + std::to_string(expected));
  }
  void success(const QMNetworkRequestSummary& s) override {
    summary = s;
    add("success");
    // The promise is resolved last, so a test that wakes from wait() finds the summary, the event
    // and the count already in place.
    if (++terminal == 1) done.set_value();
  }
  // The error must not be null, because its code goes into the event text.
  void failure(const Ref<platform::Error>& e, const QMNetworkRequestSummary& s) override {
    error = e;
    summary = s;
    add("failure " + std::to_string(e->code()));
    if (++terminal == 1) done.set_value();
  }
  // Can be called once per recorder, since get_future() throws on a second call. A timeout fails
  // the test but returns only from this helper, so the caller still runs its next line.
  void wait() { ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready); }
};

Ref<QMRequestPolicy> layerPolicy() { return QMRequestPolicyBuilder(0, 0, platform::str("other")).policy(); }

TEST(QMURLConnectionLayer, SendsTheRequestOnceAndReportsItsEvents) {
  LoopbackHTTPServer server;
  server.on("/r", LoopbackHTTPServer::ok("0123456789abcde"));
  auto request = QMURLRequest::make(platform::URL::withString(server.url("/r")), 7, "test");
  request->setValue("1", "X-Probe");
  request->setHTTPBody(platform::dataOf(std::string_view("body!")));
  auto recorder = std::make_shared<LayerRecorder>();
  // The layer is a temporary that is destroyed at the end of this statement, so the task has to
  // finish the request without it.
  auto task = QMURLConnectionLayer(QMNetworkingSessionConfiguration()).startRequest(request, layerPolicy(), recorder);
  task->start();  // a second start sends nothing
  recorder->wait();
  task->cancel();  // after completion: nothing more is reported
  EXPECT_EQ(server.requestCount(), 1);
  const std::string wire = server.lastRequest();
  // No method is set on the request, so it goes out as GET even though it carries a body.
  EXPECT_EQ(wire.rfind("GET /r HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nX-Probe: 1\r\n"), std::string::npos);
  // The test sets no Content-Type; the one expected here is filled in for a request that has a
  // body.
  EXPECT_NE(wire.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);
  // The last 9 bytes are the blank line that ends the headers (4) and the body (5), so nothing may
  // follow the body.
  EXPECT_EQ(wire.substr(wire.size() - 9), "\r\n\r\nbody!");
  EXPECT_EQ(recorder->events.front(), "start");
  EXPECT_EQ(recorder->events.back(), "success");
  EXPECT_EQ(recorder->terminal, 1);
  EXPECT_EQ(recorder->summary.totalBytesDownloaded, 15u);
  EXPECT_EQ(recorder->summary.bytesExpectedToDownload, 15u);
  EXPECT_EQ(recorder->summary.totalBytesUploaded, 5u);
}

TEST(QMURLConnectionLayer, CancelReportsOneFailure) {
  LoopbackHTTPServer server;
  server.on("/hold", {"", true, 0});
  // Covers a cancel before the first start and a cancel of a task that has started. Both must end
  // in the same single failure.
  for (bool started : {false, true}) {
    auto recorder = std::make_shared<LayerRecorder>();
    auto task = std::make_shared<QMURLConnectionCallbackTask>(
        QMURLRequest::make(platform::URL::withString(server.url("/hold"))), layerPolicy(), recorder, QMNetworkingSessionConfiguration());
    if (started) task->start();
    task->cancel();
    task->cancel();
    // In the first pass this is the first start of a task that is already cancelled. Neither it
    // nor the repeated cancel may add a terminal event.
    task->start();
    recorder->wait();
    ASSERT_TRUE(recorder->error);
    // -999 is the URL loading system's code for a cancelled request.
    EXPECT_EQ(recorder->error->code(), -999);
    EXPECT_EQ(platform::describe(recorder->error->userInfo()->objectForKey(platform::Error::kLocalizedDescriptionKey)), "Error");
    // The session's own completion of the cancelled transfer is not reported again.
    std::this_thread::yield();
    EXPECT_EQ(recorder->terminal, 1) << started;
  }
}

TEST(QMURLConnectionLayer, BodiesThatCannotBeSentFailTheRequest) {
  LoopbackHTTPServer server;
  auto url = platform::URL::withString(server.url("/never"));
  auto missing = QMURLRequest::make(url, 1);
  missing->body = QMHTTPBody::fileURLWithFileURL(platform::URL::withString("file:///nonexistent/body"));
  auto tailing = QMURLRequest::make(url, 1);
  tailing->body = QMHTTPBody::tailingFileURLWithFileURL(platform::URL::withString("file:///tmp/x"), 1, 2, 3, 4);
  for (const auto& request : {missing, tailing}) {
    auto recorder = std::make_shared<LayerRecorder>();
    // The returned task is dropped at once, yet the recorder must still get its terminal event.
    QMURLConnectionLayer(QMNetworkingSessionConfiguration()).startRequest(request, layerPolicy(), recorder);
    recorder->wait();
    ASSERT_TRUE(recorder->error);
    EXPECT_EQ(recorder->error->domain(), platform::kURLErrorDomain);
  }
  // Both bodies have to be refused before anything reaches the server.
  EXPECT_EQ(server.requestCount(), 0);
}

TEST(QMURLConnectionLayer, PlainHttpFailsWithoutTheLoopbackSetting) {
  LoopbackHTTPServer server;
  server.on("/r", LoopbackHTTPServer::ok("x"));
  auto recorder = std::make_shared<LayerRecorder>();
  {
    // The request's session is made as the request starts.
    testsupport::ScopedVariable off("KV_TEST_ALLOW_LOOPBACK_HTTP", nullptr);
    QMURLConnectionLayer(QMNetworkingSessionConfiguration())
        .startRequest(QMURLRequest::make(platform::URL::withString(server.url("/r"))), layerPolicy(), recorder);
  }
  recorder->wait();
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(server.requestCount(), 0);
  // The refusal comes at once, yet still after the start callback.
  std::lock_guard lock(recorder->mutex);
  // Comparing the whole list also proves that no sent, response or bytes event came between the
  // two.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "failure -1022"}));
}

TEST(QMURLConnectionCallbackTask, CountsEveryByteRangeAndFillsAMissingResponseURL) {
  auto recorder = std::make_shared<LayerRecorder>();
  auto url = platform::URL::withString("https://example.com/x");
  // The task is never started. The test plays the session, passing null for the session and its
  // task, and each callback reports before it returns, so no wait() is needed.
  QMURLConnectionCallbackTask task(QMURLRequest::make(url), layerPolicy(), recorder);
  // The response has no URL of its own, so the recorder must see the request's URL instead. The 15
  // is the expected length that later appears in the "bytes" events.
  task.didReceiveResponse(nullptr, nullptr, std::make_shared<platform::HTTPURLResponse>(nullptr, 200), 15);
  ASSERT_TRUE(recorder->response);
  EXPECT_EQ(recorder->response->URL(), url);
  // One call may carry several ranges, and each is reported separately: 4 and 6 here, then 5 from
  // the next call, 15 in total.
  task.didReceiveData(nullptr, nullptr, {platform::dataOf(std::string(4, 'a')), platform::dataOf(std::string(6, 'b'))});
  task.didReceiveData(nullptr, nullptr, {platform::dataOf(std::string(5, 'c'))});
  EXPECT_EQ(recorder->chunks, (std::vector<uint64_t>{4, 6, 5}));
  EXPECT_EQ(recorder->events.end()[-1], "bytes 5/15");
  EXPECT_EQ(task.requestSummary().totalBytesDownloaded, 15u);
  // All 15 expected bytes have arrived, but an error at completion still makes the request a
  // failure.
  task.didCompleteWithError(nullptr, nullptr, platform::Error::make(platform::kURLErrorDomain, -1001));
  EXPECT_EQ(recorder->events.back(), "failure -1001");
  EXPECT_EQ(recorder->terminal, 1);
}

TEST(QMURLConnectionLayer, TheRegistryNamesTheLayer) {
  EXPECT_TRUE(QMURLConnectionLayer::fromRegistry());
}

}  // namespace
