// Completion sessions: each request task hands its body, response and error to its own completion
// once; upload tasks read their file when they are made; the body cap and cancel end a task.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"
#include "platform/urlsession/loopback_http_server.h"
#include "platform/urlsession/url_session.h"

namespace {

using platform::Ref;
using testsupport::LoopbackHTTPServer;

// Flat copy of one completion's arguments. A zero status or error means none was delivered, and
// `hasData` tells absent data from an empty body, which both leave `body` empty.
struct Result {
  std::string body;
  long long status = 0;
  long long error = 0;
  bool hasData = false;
};

// The closure keeps a reference to the promise, so the promise must outlive the task's completion.
// A second call would throw from `set_value`, which is how a completion that runs twice shows up.
platform::URLSessionDataTask::Completion into(std::promise<Result>& promise) {
  return [&promise](const Ref<platform::Data>& data, const Ref<platform::URLResponse>& response,
                    const Ref<platform::Error>& error) {
    Result result;
    result.hasData = static_cast<bool>(data);
    if (data) result.body.assign(data->bytes().begin(), data->bytes().end());
    if (auto http = platform::cast<platform::HTTPURLResponse>(response)) result.status = http->statusCode();
    if (error) result.error = error->code();
    promise.set_value(result);
  };
}

// Works once per promise, because `get_future` throws on a second call. A timeout records a
// failure without returning: `get` then goes on blocking until the completion arrives.
Result await(std::promise<Result>& promise) {
  auto future = promise.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return future.get();
}

platform::URLRequest post(const LoopbackHTTPServer& server, const std::string& path) {
  platform::URLRequest request;
  request.url = platform::URL::withString(server.url(path));
  request.httpMethod = "POST";
  request.headerFields.emplace_back("Content-Type", "application/json");
  return request;
}

TEST(CompletionRequests, DataTasksAndUploadsFromFiles) {
  LoopbackHTTPServer server;
  server.on("/ok", LoopbackHTTPServer::ok("{\"ok\":1}", "application/json"));
  server.on("/big", LoopbackHTTPServer::ok(std::string(5000, 'x')));
  platform::URLSessionConfiguration configuration;
  // Lies between the short answer of /ok and the 5000 bytes of /big, so one session serves both
  // the passing and the capped case.
  configuration.maximumResponseBytes = 4096;
  auto session = platform::URLSession::completionSession(configuration);

  std::promise<Result> answered;
  auto request = post(server, "/ok");
  request.httpBody = platform::dataOf(std::string_view("{\"a\":1}"));
  session->dataTaskWithRequest(request, into(answered))->resume();
  Result result = await(answered);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "{\"ok\":1}");
  // The body ends the recorded bytes and is 7 characters long. The server stores a request before
  // it answers, so the record is complete once the completion has run.
  EXPECT_EQ(server.lastRequest().substr(server.lastRequest().size() - 7), "{\"a\":1}");

  // The file is read when the task is made, so it may be removed before the task starts.
  const std::string path = platform::fs::temporaryDirectory() + "completion-request-upload";
  ASSERT_TRUE(platform::fs::writeFile(path, "file body"));
  std::promise<Result> uploaded;
  auto task = session->uploadTaskWithRequest(post(server, "/ok"), path, into(uploaded));
  ASSERT_TRUE(task);
  ASSERT_TRUE(platform::fs::removeItem(path));
  task->resume();
  EXPECT_EQ(await(uploaded).status, 200);
  EXPECT_EQ(server.lastRequest().substr(server.lastRequest().size() - 9), "file body");
  Ref<platform::Error> error;
  // With the file gone the call itself returns null and fills `error`. `uploaded` already holds
  // its value, so this completion must not run.
  EXPECT_FALSE(session->uploadTaskWithRequest(post(server, "/ok"), path, into(uploaded), &error));
  EXPECT_TRUE(error);

  std::promise<Result> tooLarge;
  session->dataTaskWithRequest(post(server, "/big"), into(tooLarge))->resume();
  result = await(tooLarge);
  // 5000 bytes against a cap of 4096: the task fails and hands over no partial body.
  EXPECT_EQ(result.error, platform::kURLErrorDataLengthExceedsMaximum);
  EXPECT_FALSE(result.hasData);
}

TEST(CompletionRequests, CancelCompletesOnceWithMinus999) {
  LoopbackHTTPServer server;
  // An empty response with `hold` set: the server reads the request, writes nothing and keeps the
  // connection open, so no answer can race with the cancel.
  server.on("/hold", {"", true, 0});
  auto session = platform::URLSession::completionSession({});
  std::promise<Result> cancelled;
  auto task = session->dataTaskWithRequest(post(server, "/hold"), into(cancelled));
  task->resume();
  task->cancel();
  task->cancel();
  EXPECT_EQ(await(cancelled).error, platform::kURLErrorCancelled);
}

}  // namespace
