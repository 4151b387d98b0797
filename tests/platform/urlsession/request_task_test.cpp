// Request tasks of delegate sessions against a loopback server: what goes out on the wire, the
// order of delegate events, cancellation and the transport rules.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "platform/urlsession/loopback_http_server.h"
#include "platform/urlsession/url_session.h"

namespace {

using platform::Ref;
using testsupport::LoopbackHTTPServer;

/// Records every event as a line and signals when the session became invalid.
struct Recorder final : platform::URLSessionDataDelegate {
  std::mutex mutex;
  std::vector<std::string> events;
  std::string body;
  long long sentSum = 0;
  Ref<platform::Error> error;
  std::promise<void> invalid;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(line));
  }
  void didReceiveResponse(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                          const Ref<platform::HTTPURLResponse>& response, long long expected) override {
    add("response " + std::to_string(response->statusCode()) + " " + std::to_string(expected));
  }
  void didReceiveData(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                      const std::vector<Ref<platform::Data>>& ranges) override {
    for (const auto& range : ranges) body.append(range->bytes().begin(), range->bytes().end());
  }
  void didSendBodyData(platform::URLSession*, const Ref<platform::URLSessionTask>&, long long sent, long long total,
                       long long expected) override {
    sentSum += sent;
    add("sent " + std::to_string(total) + "/" + std::to_string(expected));
  }
  void didCompleteWithError(platform::URLSession* session, const Ref<platform::URLSessionTask>&,
                            const Ref<platform::Error>& failure) override {
    error = failure;
    add(failure ? "failed " + std::to_string(failure->code()) : "completed");
    session->finishTasksAndInvalidate();
  }
  void didBecomeInvalidWithError(platform::URLSession*, const Ref<platform::Error>&) override {
    add("invalid");
    invalid.set_value();
  }
};

std::shared_ptr<Recorder> run(platform::URLRequest request, platform::URLSessionConfiguration configuration = {}) {
  auto recorder = std::make_shared<Recorder>();
  auto session = std::make_shared<platform::URLSession>(std::move(configuration), recorder, nullptr);
  auto task = session->dataTaskWithRequest(std::move(request));
  task->resume();
  EXPECT_EQ(recorder->invalid.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  task->cancel();  // after completion: no second terminal event
  return recorder;
}

TEST(RequestTask, PostsTheBodyAndReportsEventsInOrder) {
  LoopbackHTTPServer server;
  server.on("/up", LoopbackHTTPServer::ok("hello"));
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/up"));
  request.httpMethod = "PUT";
  request.headerFields = {{"X-One", "1"}, {"Content-Type", "text/plain"}};
  request.httpBody = platform::dataOf(std::string_view("abcdef"));
  auto recorder = run(request);
  const std::string wire = server.lastRequest();
  EXPECT_EQ(wire.rfind("PUT /up HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nX-One: 1\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nContent-Length: 6\r\n"), std::string::npos);
  EXPECT_EQ(wire.substr(wire.size() - 10), "\r\n\r\nabcdef");
  EXPECT_EQ(wire.find("Cookie"), std::string::npos);
  EXPECT_EQ(recorder->body, "hello");
  ASSERT_GE(recorder->events.size(), 3u);
  EXPECT_EQ(recorder->events.front(), "sent 6/6");
  EXPECT_EQ(recorder->events.end()[-3], "response 200 5");
  EXPECT_EQ(recorder->events.end()[-2], "completed");
  EXPECT_EQ(recorder->events.back(), "invalid");
}

// Progress of a transfer that moves in many chunks may reach the delegate in fewer calls, but it
// adds up and keeps its place among the other events.
TEST(RequestTask, ChunkedProgressAddsUpInOrder) {
  constexpr size_t kSize = 3 << 20;
  LoopbackHTTPServer server;
  server.on("/big", {"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n", false, kSize});
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/big"));
  request.httpMethod = "POST";
  request.httpBody = platform::dataOf(std::string(kSize, 'u'));
  auto recorder = run(request);
  EXPECT_FALSE(recorder->error);
  EXPECT_EQ(recorder->sentSum, static_cast<long long>(kSize));
  EXPECT_EQ(recorder->body, std::string(kSize, 'x'));
  const std::string full = "sent " + std::to_string(kSize) + "/" + std::to_string(kSize);
  const std::vector<std::string> tail = {full, "response 200 " + std::to_string(kSize), "completed", "invalid"};
  ASSERT_GE(recorder->events.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(recorder->events.end() - 4, recorder->events.end()), tail);
  for (size_t i = 1; i + 4 < recorder->events.size(); ++i) {
    EXPECT_LT(std::stoll(recorder->events[i - 1].substr(5)), std::stoll(recorder->events[i].substr(5)));
  }
}

TEST(RequestTask, StreamBodyIsSentWithItsDeclaredLength) {
  LoopbackHTTPServer server;
  server.on("/s", LoopbackHTTPServer::ok(""));
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/s"));
  request.httpMethod = "POST";
  request.headerFields = {{"Content-Length", "3"}};
  request.httpBodyStream = std::make_shared<platform::DataInputStream>(platform::dataOf(std::string_view("xyz")));
  auto recorder = run(request);
  const std::string wire = server.lastRequest();
  EXPECT_EQ(wire.rfind("POST /s HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_EQ(wire.substr(wire.size() - 7), "\r\n\r\nxyz");
  EXPECT_EQ(recorder->events.end()[-2], "completed");
}

TEST(RequestTask, CancelReportsOneCancellation) {
  LoopbackHTTPServer server;
  server.on("/hold", {"", true, 0});
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/hold"));
  for (bool beforeStart : {true, false}) {
    auto recorder = std::make_shared<Recorder>();
    auto session = std::make_shared<platform::URLSession>(platform::URLSessionConfiguration{}, recorder, nullptr);
    auto task = session->dataTaskWithRequest(request);
    if (!beforeStart) task->resume();
    task->cancel();
    task->cancel();
    task->resume();
    ASSERT_EQ(recorder->invalid.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"failed -999", "invalid"})) << beforeStart;
  }
}

TEST(RequestTask, TransportRulesOfHttpsOnlySessions) {
  LoopbackHTTPServer server;
  server.on("/plain", LoopbackHTTPServer::ok("x"));
  server.on("/to-http", {"HTTP/1.0 302 Found\r\nLocation: " + server.url("/plain") + "\r\nContent-Length: 0\r\n\r\n"});
  platform::URLSessionConfiguration httpsOnly;
  httpsOnly.httpsOnly = true;
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/plain"));
  auto refused = run(request, httpsOnly);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(server.requestCount(), 0);

  httpsOnly.allowLoopbackHTTP = true;
  EXPECT_FALSE(run(request, httpsOnly)->error);
  EXPECT_EQ(server.requestCount(), 1);

  // Under the loopback exception the redirect target is plain http to loopback too, so it is
  // followed; without it, nothing is fetched at all.
  request.url = platform::URL::withString(server.url("/to-http"));
  auto followed = run(request, httpsOnly);
  EXPECT_FALSE(followed->error);
  EXPECT_EQ(followed->body, "x");
}

TEST(RequestTask, IdleTimeoutFailsAStalledTransfer) {
  LoopbackHTTPServer server;
  server.on("/hold", {"", true, 0});
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/hold"));
  request.timeoutInterval = 1;
  auto recorder = run(request);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code(), platform::kURLErrorTimedOut);
}

}  // namespace
