// Request tasks of delegate sessions against a loopback server: what goes out on the wire, the
// order of delegate events, cancellation and the transport rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/urlsession/loopback_http_server.h"
#include "platform/urlsession/url_session.h"

namespace {

using platform::Ref;
using testsupport::LoopbackHTTPServer;

/// Records every event as a line and signals when the session became invalid.
struct Recorder final : platform::URLSessionDataDelegate {
  // Guards `events` inside `add`; the other fields are written without it. Tests read everything
  // after waiting on `invalid`, and that wait makes the earlier writes visible to them.
  std::mutex mutex;
  std::vector<std::string> events;
  std::string body;
  // Adds up the bytes of each progress call, while the event lines carry the running total;
  // comparing both shows that no step was lost or counted twice.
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
    // Data adds no event line, since the number of batches a body arrives in is not fixed and
    // would make the expected event lists unstable.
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
    // Ending the session from its task's completion is what leads to the `invalid` event the tests
    // wait for. It also limits a recorder to a session with a single task.
    session->finishTasksAndInvalidate();
  }
  void didBecomeInvalidWithError(platform::URLSession*, const Ref<platform::Error>&) override {
    add("invalid");
    // Set after the last line is added, so a waiting test sees the full list. A second
    // invalidation would throw here.
    invalid.set_value();
  }
};

// Runs one request to the end of its session and returns what was recorded. The recorder's future
// is taken here, so callers must not ask for it again. On a timeout the recorder still comes back,
// with the failure noted and its events possibly incomplete.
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
  // `rfind` with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(wire.rfind("PUT /up HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nX-One: 1\r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nContent-Length: 6\r\n"), std::string::npos);
  // Ten characters: the four that end the header block and the six of the body. Nothing may stand
  // between them or follow them.
  EXPECT_EQ(wire.substr(wire.size() - 10), "\r\n\r\nabcdef");
  EXPECT_EQ(wire.find("Cookie"), std::string::npos);
  EXPECT_EQ(recorder->body, "hello");
  ASSERT_GE(recorder->events.size(), 3u);
  // Six bytes fit in a single progress call, and the upload is reported before the response.
  EXPECT_EQ(recorder->events.front(), "sent 6/6");
  EXPECT_EQ(recorder->events.end()[-3], "response 200 5");
  EXPECT_EQ(recorder->events.end()[-2], "completed");
  EXPECT_EQ(recorder->events.back(), "invalid");
}

// Progress of a transfer that moves in many chunks may reach the delegate in fewer calls, but it
// adds up and keeps its place among the other events.
TEST(RequestTask, ChunkedProgressAddsUpInOrder) {
  // 3 MiB, or 3145728 bytes, in each direction. The server writes its half in 48 pieces of 64 KiB.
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
  // The last progress line must show the full total and come directly before the response, however
  // many calls were merged ahead of it.
  EXPECT_EQ(std::vector<std::string>(recorder->events.end() - 4, recorder->events.end()), tail);
  // Checks that the progress lines before the four-line tail strictly increase. With ten events it
  // compares neighbours among events 0 to 5. `substr(5)` drops "sent " and `stoll` stops at the
  // slash, so "sent 65536/3145728" is read as 65536.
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
  // The caller states the length of the stream here. The test server relies on the same field:
  // without it, it would stop reading at the end of the header block and might miss the body.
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
  // Covers a task cancelled before it was ever resumed and one cancelled after. Both must still
  // reach completion and invalidation, or the wait below runs out.
  for (bool beforeStart : {true, false}) {
    auto recorder = std::make_shared<Recorder>();
    auto session = std::make_shared<platform::URLSession>(platform::URLSessionConfiguration{}, recorder, nullptr);
    auto task = session->dataTaskWithRequest(request);
    if (!beforeStart) task->resume();
    task->cancel();
    task->cancel();
    // Resuming a cancelled task must neither start it nor add a second terminal event.
    task->resume();
    ASSERT_EQ(recorder->invalid.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The exact list also rules out a response line, and a second failure from the repeated
    // cancel.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"failed -999", "invalid"})) << beforeStart;
  }
}

TEST(RequestTask, PlainHTTPOnlyToLoopbackUnderTheTestSwitches) {
  LoopbackHTTPServer server;
  server.on("/plain", LoopbackHTTPServer::ok("x"));
  // The target is an absolute http URL, so the scheme rule is applied to the redirect as well as
  // to the first request.
  server.on("/to-http", {"HTTP/1.0 302 Found\r\nLocation: " + server.url("/plain") + "\r\nContent-Length: 0\r\n\r\n"});
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/to-http"));
  // The switches this program runs with: loopback http, also as a redirect target.
  auto followed = run(request);
  EXPECT_FALSE(followed->error);
  EXPECT_EQ(followed->body, "x");
  // One request for /to-http and one for /plain.
  EXPECT_EQ(server.requestCount(), 2);
  // Without either switch nothing goes out at all.
  for (const char* variable : {"IS_TESTING", "KV_TEST_ALLOW_LOOPBACK_HTTP"}) {
    // Removes one switch per pass and puts it back at the end of the pass, so each is shown to be
    // needed on its own. `run` makes its session inside this scope, which matters because the
    // switches are read at that moment.
    testsupport::ScopedVariable off(variable, nullptr);
    auto refused = run(request);
    ASSERT_TRUE(refused->error) << variable;
    EXPECT_EQ(refused->error->domain(), platform::kURLErrorDomain);
    EXPECT_EQ(refused->error->code(), platform::kURLErrorAppTransportSecurityRequiresSecureConnection) << variable;
  }
  // Still the two requests from the followed redirect: the refused runs failed before anything
  // reached the server.
  EXPECT_EQ(server.requestCount(), 2);
}

/// A recorder that also hears redirects and answers them as `answer` says.
struct RedirectRecorder final : platform::URLSessionDataDelegate {
  // `Recorder` is final, so its callbacks are forwarded to rather than inherited. It is shared so
  // that the results can be returned apart from this delegate.
  std::shared_ptr<Recorder> inner = std::make_shared<Recorder>();
  // The default hands the proposed request back unchanged, which follows the redirect. A test may
  // replace it before the run; returning nullopt stops at the redirect.
  std::function<std::optional<platform::URLRequest>(const platform::URLRequest&)> answer =
      [](const platform::URLRequest& next) { return next; };

  void willPerformHTTPRedirection(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                                  const Ref<platform::HTTPURLResponse>& response, const platform::URLRequest& next,
                                  std::function<void(std::optional<platform::URLRequest>)> completion) override {
    // Logs the proposed request before `answer` can change it. `answer` itself runs on the calling
    // thread, in the capture list below; the detached thread owns the result and the completion,
    // so it does not depend on this object's lifetime.
    inner->add("redirect " + std::to_string(response->statusCode()) + " " + next.url->percentEncodedPath() + " " +
               next.httpMethod);
    // Answered from another thread, as a delegate may.
    std::thread([completion = std::move(completion), answer = answer(next)] { completion(answer); }).detach();
  }
  void didReceiveResponse(platform::URLSession* s, const Ref<platform::URLSessionTask>& t,
                          const Ref<platform::HTTPURLResponse>& r, long long e) override {
    inner->didReceiveResponse(s, t, r, e);
  }
  void didReceiveData(platform::URLSession* s, const Ref<platform::URLSessionTask>& t,
                      const std::vector<Ref<platform::Data>>& ranges) override {
    inner->didReceiveData(s, t, ranges);
  }
  void didSendBodyData(platform::URLSession* s, const Ref<platform::URLSessionTask>& t, long long sent, long long total,
                       long long expected) override {
    inner->didSendBodyData(s, t, sent, total, expected);
  }
  void didCompleteWithError(platform::URLSession* s, const Ref<platform::URLSessionTask>& t,
                            const Ref<platform::Error>& e) override {
    inner->didCompleteWithError(s, t, e);
  }
  void didBecomeInvalidWithError(platform::URLSession* s, const Ref<platform::Error>& e) override {
    inner->didBecomeInvalidWithError(s, e);
  }
};

// Counterpart of `run` for a delegate the caller has already set up. The local `session` stays
// alive through the wait, and the returned recorder has its future used up.
std::shared_ptr<Recorder> runWithRedirects(platform::URLRequest request, const std::shared_ptr<RedirectRecorder>& delegate) {
  auto session = std::make_shared<platform::URLSession>(platform::URLSessionConfiguration{}, delegate, nullptr);
  session->dataTaskWithRequest(std::move(request))->resume();
  EXPECT_EQ(delegate->inner->invalid.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return delegate->inner;
}

// Builds a raw redirect response. `status` holds the code and its reason phrase, and `location`
// may be a path or a full URL. The length always matches `body`, so a redirect's own body can be
// read when the delegate stops there.
std::string redirectTo(const std::string& status, const std::string& location, const std::string& body = "") {
  return "HTTP/1.0 " + status + "\r\nLocation: " + location + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(RequestTask, EachRedirectIsHandedToTheDelegateBeforeTheFinalResponse) {
  LoopbackHTTPServer server;
  // A relative location here and an absolute one on the next line; both must resolve to this
  // server.
  server.on("/a", {redirectTo("302 Found", "/b")});
  server.on("/b", {redirectTo("303 See Other", server.url("/c"))});
  server.on("/c", LoopbackHTTPServer::ok("done"));
  server.on("/elsewhere", LoopbackHTTPServer::ok("changed"));
  server.on("/loop", {redirectTo("307 Temporary Redirect", "/loop")});
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/a"));
  request.httpMethod = "POST";
  request.httpBody = platform::dataOf(std::string_view("form"));

  auto delegate = std::make_shared<RedirectRecorder>();
  auto followed = runWithRedirects(request, delegate);
  EXPECT_FALSE(followed->error);
  EXPECT_EQ(followed->body, "done");
  // A POST that is redirected with 302 or 303 goes on as a GET without its body.
  EXPECT_EQ(followed->events, (std::vector<std::string>{"sent 4/4", "redirect 302 /b GET", "redirect 303 /c GET",
                                                        "response 200 4", "completed", "invalid"}));
  // The events show what was proposed to the delegate; this shows that the request on the wire
  // matched it.
  EXPECT_EQ(server.lastRequest().rfind("GET /c HTTP/1.1\r\n", 0), 0u) << server.lastRequest();

  // The delegate may send the next request elsewhere, or stop at the redirect, whose response
  // (and body) is then the final one.
  delegate = std::make_shared<RedirectRecorder>();
  // Captures `server` by reference, which holds because the run ends within this test. /elsewhere
  // answers 200, so the changed request ends the chain and /b is never asked.
  delegate->answer = [&](const platform::URLRequest& next) {
    platform::URLRequest changed = next;
    changed.url = platform::URL::withString(server.url("/elsewhere"));
    return changed;
  };
  EXPECT_EQ(runWithRedirects(request, delegate)->body, "changed");
  // Registering the path again replaces its earlier reply. The new one carries five bytes, which
  // appear as "response 302 5" below.
  server.on("/a", {redirectTo("302 Found", "/b", "moved")});
  delegate = std::make_shared<RedirectRecorder>();
  // Stopping is not a failure: the task completes normally with the 302 as its response.
  delegate->answer = [](const platform::URLRequest&) { return std::nullopt; };
  auto stopped = runWithRedirects(request, delegate);
  EXPECT_FALSE(stopped->error);
  EXPECT_EQ(stopped->body, "moved");
  EXPECT_EQ(stopped->events, (std::vector<std::string>{"sent 4/4", "redirect 302 /b GET", "response 302 5", "completed",
                                                       "invalid"}));

  // A redirect loop ends after eight redirects (307 keeps the method and the body).
  request.url = platform::URL::withString(server.url("/loop"));
  // Earlier runs in this test have already raised the counter, so the loop is measured as a
  // difference.
  const int before = server.requestCount();
  auto looped = runWithRedirects(request, std::make_shared<RedirectRecorder>());
  ASSERT_TRUE(looped->error);
  EXPECT_EQ(looped->error->code(), platform::kURLErrorHTTPTooManyRedirects);
  // The first request and eight followed redirects make nine; the ninth 307 is not followed.
  EXPECT_EQ(server.requestCount() - before, 9);
  // Event 0 is the progress of the four-byte body, so the first redirect stands at index 1. The
  // method is still POST, unlike after 302 or 303.
  EXPECT_EQ(looped->events[1], "redirect 307 /loop POST");
}

TEST(RequestTask, HeaderFieldsAreReadInAnyCaseAndCapped) {
  LoopbackHTTPServer server;
  // All field names are lower case, and the declared 15 is the true length of the body.
  server.on("/lower", {"HTTP/1.0 200 OK\r\ncontent-length: 15\r\nx-qm-peak-time: 7\r\n\r\n0123456789abcde"});
  std::string many = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n";
  // Many short lines: 300 of them come to under 5 KB, so it is their number and not their size
  // that must trip the limit.
  for (int i = 0; i < 300; ++i) many += "X-Line-" + std::to_string(i) + ": v\r\n";
  server.on("/many", {many + "\r\n"});
  // The opposite case: two values of 40 KiB each, so a handful of fields adds up to more than 80
  // KiB.
  const std::string wide(40 * 1024, 'w');
  server.on("/wide", {"HTTP/1.0 200 OK\r\nX-A: " + wide + "\r\nX-B: " + wide + "\r\nContent-Length: 0\r\n\r\n"});

  auto recorder = std::make_shared<Recorder>();
  Ref<platform::HTTPURLResponse> seen;
  // Keeps the response object itself, which `Recorder` reduces to a line of text, and forwards the
  // events needed to finish the session. `seen` points at a local of the test, so the test must
  // wait for `invalid` before it reads it or returns.
  struct Keeper final : platform::URLSessionDataDelegate {
    std::shared_ptr<Recorder> recorder;
    Ref<platform::HTTPURLResponse>* seen;
    void didReceiveResponse(platform::URLSession* s, const Ref<platform::URLSessionTask>& t,
                            const Ref<platform::HTTPURLResponse>& r, long long e) override {
      *seen = r;
      recorder->didReceiveResponse(s, t, r, e);
    }
    void didCompleteWithError(platform::URLSession* s, const Ref<platform::URLSessionTask>& t,
                              const Ref<platform::Error>& e) override {
      recorder->didCompleteWithError(s, t, e);
    }
    void didBecomeInvalidWithError(platform::URLSession* s, const Ref<platform::Error>& e) override {
      recorder->didBecomeInvalidWithError(s, e);
    }
  };
  auto keeper = std::make_shared<Keeper>();
  keeper->recorder = recorder;
  keeper->seen = &seen;
  auto session = std::make_shared<platform::URLSession>(platform::URLSessionConfiguration{}, keeper, nullptr);
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/lower"));
  session->dataTaskWithRequest(request)->resume();
  ASSERT_EQ(recorder->invalid.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The expected length of 15 shows that the lower-case length field was understood by the
  // transport, not just stored.
  EXPECT_EQ(recorder->events.front(), "response 200 15");
  ASSERT_TRUE(seen);
  // Both ways of reading a field, through the dictionary and through the response, are asked with
  // a spelling that differs from what the server sent.
  EXPECT_EQ(platform::describe(seen->allHeaderFields()->objectForKey("Content-Length")), "15");
  EXPECT_EQ(platform::describe(seen->valueForHTTPHeaderField("X-QM-Peak-Time")), "7");

  for (const char* path : {"/many", "/wide"}) {
    request.url = platform::URL::withString(server.url(path));
    auto capped = run(request);
    ASSERT_TRUE(capped->error) << path;
    // Headers over a limit fail the whole task; they are not cut short and delivered.
    EXPECT_EQ(capped->error->code(), platform::kURLErrorBadServerResponse) << path;
  }
}

TEST(RequestTask, TheTotalLimitEndsATransferThatKeepsTrickling) {
  LoopbackHTTPServer server;
  // One byte every 100 ms, so 1000 bytes need 100 s and the connection is never quiet for long.
  server.on("/trickle", {"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n", false, 1000, std::chrono::milliseconds(100)});
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/trickle"));
  request.timeoutInterval = 30;  // never idle for that long
  platform::URLSessionConfiguration configuration;
  // The limit under test: it covers the transfer as a whole, so arriving bytes must not extend it.
  configuration.timeoutIntervalForResource = 1.5;
  const auto start = std::chrono::steady_clock::now();
  auto recorder = run(request, configuration);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code(), platform::kURLErrorTimedOut);
  // A loose bound for slow machines. `run` already records a failure if the session has not ended
  // within 20 s.
  EXPECT_LT(took, std::chrono::seconds(50));  // the whole trickle takes 100 s
  // Earlier lines such as the response may be present, so the failure is counted instead of
  // comparing the whole list.
  EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "failed -1001"), 1);
}

TEST(RequestTask, IdleTimeoutFailsAStalledTransfer) {
  LoopbackHTTPServer server;
  server.on("/hold", {"", true, 0});
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/hold"));
  // The server takes the request and then stays silent, so one second without traffic has to end
  // the task. The total limit keeps its default here.
  request.timeoutInterval = 1;
  auto recorder = run(request);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code(), platform::kURLErrorTimedOut);
}

// A delegate that takes its time: the body waits in the socket, not in memory. Whatever the
// delegate had not taken yet comes in one batch once it returns, so no batch may be much larger
// than the transfer's allowance of queued bytes (the whole 16 MB body when nothing holds it back).
TEST(RequestTask, ABodyFasterThanItsDelegateDoesNotPileUpInMemory) {
  // 16 MiB, sent by the server as 256 pieces of 64 KiB as fast as the socket accepts them.
  constexpr size_t kBody = 16u << 20;
  LoopbackHTTPServer server;
  server.on("/fast", {"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n", false, kBody});
  struct Slow final : platform::URLSessionDataDelegate {
    // Written in the callbacks and read by the test after `done` is ready, so they need no lock.
    size_t largestBatch = 0, total = 0, calls = 0;
    bool allX = true;
    Ref<platform::Error> error;
    std::promise<void> done;
    void didCompleteWithError(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                              const Ref<platform::Error>& failure) override {
      error = failure;
      // Signals completion without ending the session, unlike `Recorder`; the test invalidates it
      // after the wait.
      done.set_value();
    }
    void didReceiveData(platform::URLSession*, const Ref<platform::URLSessionTask>&,
                        const std::vector<Ref<platform::Data>>& ranges) override {
      // Sleeping in the first call alone gives the server half a second to run ahead. Whatever
      // piled up meanwhile then shows in the size of a later batch.
      if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // One call may carry several ranges, so the batch is their sum; looking at single ranges
      // would hide a pile-up made of many small ones.
      size_t batch = 0;
      for (const auto& range : ranges) {
        batch += range->length();
        allX = allX && std::all_of(range->bytes().begin(), range->bytes().end(), [](uint8_t b) { return b == 'x'; });
      }
      largestBatch = std::max(largestBatch, batch);
      total += batch;
    }
  };
  auto slow = std::make_shared<Slow>();
  auto session = std::make_shared<platform::URLSession>(platform::URLSessionConfiguration{}, slow, nullptr);
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url("/fast"));
  session->dataTaskWithRequest(std::move(request))->resume();
  ASSERT_EQ(slow->done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  session->finishTasksAndInvalidate();
  EXPECT_FALSE(slow->error) << platform::describe(slow->error);
  // The full count and the content check show that holding the transfer back neither dropped nor
  // damaged bytes.
  EXPECT_EQ(slow->total, kBody);
  EXPECT_TRUE(slow->allX);
  // 2 MiB is an eighth of the body: room for the queued allowance, yet far below what an unchecked
  // transfer could gather during the sleep.
  EXPECT_LT(slow->largestBatch, size_t{2} << 20);
}

}  // namespace
