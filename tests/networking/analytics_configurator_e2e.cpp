// The product's analytics configurator against a loopback server, in a process set up as a test
// run with the sandbox override pointing at that server: the request it sends and how each answer
// reaches the context's handlers. Its own main sets the environment before anything reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "analytics/network_configurator.h"
#include "foundation/data_compression.h"
#include "networking/analytics_network_configurator.h"
#include "platform/app/container.h"
#include "platform/codable/codable.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/process/test_process.h"
#include "platform/url/url.h"
#include "platform/urlsession/loopback_http_server.h"
#include "session/tarnel.h"

namespace {

using platform::Ref;

// Sends real analytics requests to a loopback server and checks both the bytes that arrive and the
// callbacks that follow. main starts the server, publishes it here and prepares the process before
// the tests run. Each test sets the answer for a path, registers a Heard's handlers, performs a
// request and waits for two callbacks. It then splits the last request into form fields. The
// server and the Tarnel session are shared by the whole process, so a test must leave no session
// running.
testsupport::LoopbackHTTPServer* gServer = nullptr;
constexpr const char* kToken = "tok-5e1f";

/// What the handlers heard, waited for without sleeping.
struct Heard {
  // Guards the fields below, since callbacks may come on another thread than the waiting test.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  Ref<platform::Error> error;
  bool cancelled = false;
  platform::Id response;

  // The callbacks capture this, so the Heard must outlive the last of them. Tests ensure that by
  // waiting for the outcome before it goes out of scope.
  KVAnalyticsRequestHandlers handlers() {
    KVAnalyticsRequestHandlers h;
    h.schedulingSucceeded = [this](const KVAnalyticsRequestContext&) { note("scheduled"); };
    h.uploadFailed = [this](const KVAnalyticsRequestContext&, const Ref<platform::Error>& e, bool c) {
      std::lock_guard lock(mutex);
      // The details are stored before the call is counted, under one lock, so a waiter that sees
      // the call sees its error too.
      error = e;
      cancelled = c;
      calls.push_back("failed");
      changed.notify_all();
    };
    h.uploadSucceeded = [this](const KVAnalyticsRequestContext&, const platform::Id& r) {
      std::lock_guard lock(mutex);
      response = r;
      calls.push_back("succeeded");
      changed.notify_all();
    };
    return h;
  }
  void note(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  bool waitForOutcome() {
    std::unique_lock lock(mutex);
    // Two calls are the scheduling report and one outcome, in either order. The predicate also
    // covers calls made before the wait began, and the result is false if 30 seconds pass first.
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return calls.size() >= 2; });
  }
};

std::map<std::string, std::string> formOf(const std::string& body) {
  std::map<std::string, std::string> form;
  size_t start = 0;
  // For "a=1&b=2" the items end at 3 and at 7, the body's size; start then becomes 8 and the loop
  // stops.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string item = body.substr(start, end - start);
    const size_t equals = item.find('=');
    // A repeated name keeps its last value, and "?" marks a value that could not be decoded.
    form[item.substr(0, equals)] = platform::percentDecode(item.substr(equals + 1)).value_or("?");
    start = end + 1;
  }
  return form;
}

KVAnalyticsRequestContext contextWith(const std::string& payload, uint64_t kind = 0) {
  KVAnalyticsRequestContext context;
  context.requestKind = kind;
  context.payload = platform::str(payload);
  return context;
}

TEST(AnalyticsConfiguratorOverLoopback, PostsTheFormAndJudgesEachAnswer) {
  struct Case {
    const char* name;
    std::string reply;
    const char* outcome;
    long long code;  // of the failure's error; 0 for none
  };
  // Ends after a header line, without the blank line, so that each case can add its own
  // Content-Length and body.
  const std::string head = "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {"200 JSON", head + "Content-Length: 11\r\n\r\n{\"ok\":true}", "succeeded", 0},
      {"200 not JSON", head + "Content-Length: 4\r\n\r\nnope", "failed", 0},
      {"500", "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}", "failed", 500},
  };
  QMAnalyticsNetworkConfigurator configurator;
  const std::string payload = R"({"batches":[{"data":"a+b=c/d"}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gServer->on("/logging_client_events", {c.reply});
    Heard heard;
    // Registered anew for each case, because the previous case's Heard has gone out of scope.
    configurator.registerHandlers(kKVAnalyticsBatchUploadContext, heard.handlers());
    // False is the expected result even though the request goes out; success and failure are
    // reported through the handlers alone.
    EXPECT_FALSE(configurator.performRequestWithContext(kKVAnalyticsBatchUploadContext, contextWith(payload)));
    // Both expected callbacks are in after this, which is why the fields are read below without
    // the lock.
    ASSERT_TRUE(heard.waitForOutcome());
    // The answer may arrive before the scheduling report: the request is on its way first.
    std::vector<std::string> calls = heard.calls;
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> expected = {"scheduled", c.outcome};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
    if (std::string(c.outcome) == "succeeded") {
      EXPECT_TRUE(heard.response->isEqual(*platform::dict({{"ok", true}})));
    } else if (c.code == 0) {
      // A 200 whose body is not JSON counts as a failure but carries no error, unlike the 500,
      // whose error has the HTTP status as its code.
      EXPECT_FALSE(heard.error);
    } else {
      ASSERT_TRUE(heard.error);
      EXPECT_EQ(heard.error->domain(), "NSURLErrorDomain");
      EXPECT_EQ(heard.error->code(), c.code);
    }
    EXPECT_FALSE(heard.cancelled);

    const std::string sent = gServer->lastRequest();
    // Searching backwards from position 0 can match only at the start. The space after the path
    // makes sure that the path ends there.
    EXPECT_EQ(sent.rfind("POST /logging_client_events ", 0), 0u) << sent;
    EXPECT_NE(sent.find("Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(sent.find("X-QM-Connection-Type: Unknown\r\n"), std::string::npos);
    auto form = formOf(sent.substr(sent.find("\r\n\r\n") + 4));
    // The app ID and client token that main puts in the info dictionary, joined by a bar.
    EXPECT_EQ(form["access_token"], std::string("1234|") + kToken);
    EXPECT_EQ(form["compressed"], "1");
    EXPECT_EQ(form["multi_batch"], "1");
    EXPECT_EQ(form["format"], "json");
    // 1.6e9 seconds after 1970 falls in September 2020. A time counted from 2001, the platform's
    // other epoch, would be 978307200 lower and stay below the bound.
    EXPECT_GT(std::stod(form["sent_time"]), 1.6e9);
    // The message is the payload, zlib-compressed and in Base64.
    auto zlib = platform::base64Decode(form["message"]);
    // formOf has already undone the percent-encoding, which protects the "+", "/" and "=" that
    // Base64 may contain.
    ASSERT_TRUE(zlib);
    auto inflated = foundation::newDataByDecompressingWithZlib(*platform::dataOf(*zlib));
    ASSERT_TRUE(inflated);
    EXPECT_EQ(std::string(inflated->bytes().begin(), inflated->bytes().end()), payload);
  }
}

TEST(AnalyticsConfiguratorOverLoopback, ARunningDebugSessionSendsItsToken) {
  QMAnalyticsNetworkConfigurator configurator;
  const auto formSent = [&] {
    gServer->on("/logging_client_events", testsupport::LoopbackHTTPServer::ok("{}", "application/json"));
    Heard heard;
    configurator.registerHandlers(kKVAnalyticsBatchUploadContext, heard.handlers());
    EXPECT_FALSE(configurator.performRequestWithContext(kKVAnalyticsBatchUploadContext, contextWith("{}")));
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(heard.waitForOutcome());
    const std::string sent = gServer->lastRequest();
    return formOf(sent.substr(sent.find("\r\n\r\n") + 4));
  };
  // A fresh process asks for the debug configuration until told otherwise; no session, no token.
  auto form = formSent();
  // count is used for absent fields because operator[] would insert the name with an empty value.
  EXPECT_EQ(form.count("tarnel_token"), 0u);
  EXPECT_EQ(form["request_debug_config"], "1");
  ASSERT_TRUE(Tarnel::shared().startSessionWithToken("debug-session-7"));
  // The session and this flag are independent: the session adds the token, and the flag alone
  // controls request_debug_config. The flag stays off afterwards, so a test that needs the initial
  // state must run before this one.
  Tarnel::shared().setRequestDebugConfig(false);
  form = formSent();
  EXPECT_EQ(form["tarnel_token"], "debug-session-7");
  EXPECT_EQ(form.count("request_debug_config"), 0u);
  ASSERT_TRUE(Tarnel::shared().stopSession());
  EXPECT_EQ(formSent().count("tarnel_token"), 0u);
}

TEST(AnalyticsConfiguratorOverLoopback, HealthCountersGoToTheirPath) {
  gServer->on("/quorl_health_metrics", testsupport::LoopbackHTTPServer::ok("{}", "application/json"));
  QMAnalyticsNetworkConfigurator configurator;
  Heard heard;
  configurator.registerHandlers("health", heard.handlers());
  // Request kind 1 selects the health path, where the payload travels as plain text in its own
  // field and no access token is sent.
  EXPECT_FALSE(configurator.performRequestWithContext("health", contextWith("{\"c\":1}", 1)));
  ASSERT_TRUE(heard.waitForOutcome());
  EXPECT_NE(std::find(heard.calls.begin(), heard.calls.end(), "succeeded"), heard.calls.end());
  const std::string sent = gServer->lastRequest();
  EXPECT_EQ(sent.rfind("POST /quorl_health_metrics ", 0), 0u) << sent;
  auto form = formOf(sent.substr(sent.find("\r\n\r\n") + 4));
  EXPECT_EQ(form["mobile_health_counters"], "{\"c\":1}");
  EXPECT_EQ(form["platform"], "ios");
  EXPECT_EQ(form.count("access_token"), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  // Must be started first, as its port becomes part of the override passed to prepareTestProcess.
  // It lives until main returns, so gServer stays valid throughout the run.
  testsupport::LoopbackHTTPServer server;
  gServer = &server;
  const std::string root = testsupport::prepareTestProcess(
      platform::dict({{"CFBundleIdentifier", "com.dravik.lumora.Tests"}, {"HalvernAppID", "1234"},
                      {"HalvernClientToken", kToken}}),
      "127.0.0.1:" + std::to_string(server.port()));
  // 2 tells a failed setup apart from failed tests, for which RUN_ALL_TESTS returns 1.
  if (root.empty()) return 2;
  // The networking session speaks plain http to loopback hosts only when tests ask for it.
  ::setenv("KV_TEST_ALLOW_LOOPBACK_HTTP", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  // Kept in a variable so that the temporary root can be removed before the process ends.
  const int status = RUN_ALL_TESTS();
  (void)platform::fs::removeItem(root);
  return status;
}
