#include "platform/urlsession/url_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/urlsession/loopback_http_server.h"

namespace {

using platform::Ref;
using testsupport::LoopbackHTTPServer;

struct Outcome {
  Ref<platform::Data> data;
  Ref<platform::URLResponse> response;
  Ref<platform::Error> error;
  int calls = 0;
};

/// Runs one data task and waits (bounded) for its completion.
Outcome fetch(const Ref<platform::URLSession>& session, const std::string& url) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto task = session->dataTaskWithURL(platform::URL::withString(url), [promise, calls](auto data, auto response, auto error) {
    if (calls->fetch_add(1) == 0) promise->set_value({data, response, error, 1});
  });
  task->resume();
  task->resume();  // a second resume starts nothing
  auto future = promise->get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << url;
  Outcome outcome = future.get();
  outcome.calls = calls->load();
  return outcome;
}

Ref<platform::URLSession> sessionWith(double timeout, size_t cap) {
  platform::URLSessionConfiguration configuration;
  configuration.timeoutIntervalForResource = timeout;
  configuration.maximumResponseBytes = cap;
  return std::make_shared<platform::URLSession>(configuration);
}

TEST(URLSession, FetchesBodyStatusAndHeadersOverLoopback) {
  LoopbackHTTPServer server;
  server.on("/hello", LoopbackHTTPServer::ok("hello", "text/plain"));
  Outcome outcome = fetch(platform::URLSession::sharedSession(), server.url("/hello"));
  ASSERT_FALSE(outcome.error) << platform::describe(outcome.error);
  ASSERT_TRUE(outcome.data);
  EXPECT_EQ(std::string(outcome.data->bytes().begin(), outcome.data->bytes().end()), "hello");
  auto http = platform::cast<platform::HTTPURLResponse>(outcome.response);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->statusCode(), 200);
  EXPECT_TRUE(platform::isEqual(http->allHeaderFields()->objectForKey("Content-Type"), platform::str("text/plain")));
}

TEST(URLSession, HTTPErrorStatusIsNotATransferFailure) {
  LoopbackHTTPServer server;
  Outcome outcome = fetch(platform::URLSession::sharedSession(), server.url("/missing"));
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(platform::cast<platform::HTTPURLResponse>(outcome.response)->statusCode(), 404);
}

TEST(URLSession, RefusedTransfersFailOnceWithTheirCode) {
  LoopbackHTTPServer server;
  server.on("/to-file", {"HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"});
  server.on("/silent", {"", true});
  server.on("/declared-large", {"HTTP/1.0 200 OK\r\nContent-Length: 4096\r\n\r\n", false, 4096});
  server.on("/undeclared-large", {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n", false, 4096});
  struct Case {
    std::string url;
    long long code;
  };
  const Case cases[] = {
      {"file:///etc/passwd", platform::kURLErrorUnsupportedURL},
      {"FILE:///etc/passwd", platform::kURLErrorUnsupportedURL},
      {"ftp://127.0.0.1/x", platform::kURLErrorUnsupportedURL},
      {"http:///no-host", platform::kURLErrorBadURL},
      {server.url("/to-file"), platform::kURLErrorUnsupportedURL},
      {server.url("/silent"), platform::kURLErrorTimedOut},
      {server.url("/declared-large"), platform::kURLErrorDataLengthExceedsMaximum},
      {server.url("/undeclared-large"), platform::kURLErrorDataLengthExceedsMaximum},
  };
  auto session = sessionWith(0.5, 1024);
  for (const Case& c : cases) {
    Outcome outcome = fetch(session, c.url);
    ASSERT_TRUE(outcome.error) << c.url;
    EXPECT_EQ(outcome.error->domain(), platform::kURLErrorDomain) << c.url;
    EXPECT_EQ(outcome.error->code(), c.code) << c.url;
    EXPECT_FALSE(outcome.data) << c.url;
    EXPECT_EQ(outcome.calls, 1) << c.url;
  }
}

TEST(URLSession, NullURLFailsAsBadURL) {
  std::promise<long long> code;
  platform::URLSession::sharedSession()
      ->dataTaskWithURL(nullptr, [&code](auto, auto, const Ref<platform::Error>& error) { code.set_value(error ? error->code() : 0); })
      ->resume();
  auto future = code.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), platform::kURLErrorBadURL);
}

}  // namespace
