#include "platform/app/container_folders.h"
#include "platform/urlsession/url_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <optional>

#include "platform/app/container.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/formats/checksum.h"
#include "platform/urlsession/loopback_http_server.h"
#include "tests/platform/files/store_faults.h"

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

// A body over the session's cap is refused in the one wording of size refusals, never in
// libcurl's: with the size the response announced, or without one for a body of no announced
// length cut at the cap.
TEST(URLSession, ABodyOverTheCapIsRefusedWithItsSizeAndTheCap) {
  LoopbackHTTPServer server;
  constexpr size_t kCap = 3u << 20;
  constexpr size_t kBody = 3u * 1024 * 1024 + 512 * 1024;  // 3.5 MB
  server.on("/declared", {"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n", false, kBody});
  server.on("/undeclared", {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n", false, kBody});
  const std::pair<std::string, std::string> cases[] = {
      {"/declared", "3.5 MB, over the download cap of 3.0 MB"},
      {"/undeclared", "over the download cap of 3.0 MB"},
  };
  auto session = sessionWith(10, kCap);
  for (const auto& [path, said] : cases) {
    Outcome outcome = fetch(session, server.url(path));
    ASSERT_TRUE(outcome.error) << path;
    EXPECT_EQ(outcome.error->code(), platform::kURLErrorDataLengthExceedsMaximum) << path;
    EXPECT_EQ(outcome.error->localizedDescription(), said) << path;
  }
}

// A transfer that could not start for lack of memory or a thread is told by its underlying POSIX
// error (ENOMEM, EAGAIN), which a caller naming the lack reads; the description's words decide nothing.
TEST(URLSession, ALackOfResourcesIsToldByTheUnderlyingErrorNotByWords) {
  const auto withUnderlying = [](const std::string& domain, long long code, const std::string& description) {
    auto userInfo = platform::MutableDictionary::make();
    userInfo->setObject(platform::str(description), platform::Error::kLocalizedDescriptionKey);
    if (!domain.empty()) userInfo->setObject(platform::Error::make(domain, code), platform::Error::kUnderlyingErrorKey);
    return platform::Error::make(platform::kURLErrorDomain, platform::kURLErrorUnknown, userInfo);
  };
  EXPECT_TRUE(platform::isLackOfResourcesError(*withUnderlying(platform::fs::kPOSIXErrorDomain, ENOMEM, "no room")));
  EXPECT_TRUE(platform::isLackOfResourcesError(*withUnderlying(platform::fs::kPOSIXErrorDomain, EAGAIN, "")));
  EXPECT_FALSE(platform::isLackOfResourcesError(*withUnderlying("", 0, "no thread or memory to drive it")));
  EXPECT_FALSE(platform::isLackOfResourcesError(*withUnderlying(platform::fs::kPOSIXErrorDomain, ECONNREFUSED, "memory")));
  EXPECT_FALSE(platform::isLackOfResourcesError(*withUnderlying("OtherDomain", ENOMEM, "")));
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

/// Serves a 100,000-byte body at "/body" and a 300,000-byte one of no stated length at "/large",
/// and points the container root into a new folder (returned; empty when none could be made).
std::string servingDownloads(LoopbackHTTPServer& server) {
  server.on("/body", {"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n", false, 100000});
  server.on("/large", {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n", false, 300000});
  char pattern[] = "/tmp/kv-download-XXXXXX";
  if (!::mkdtemp(pattern)) return {};
  platform::Container::setRootPath(pattern);
  return pattern;
}

/// Runs a download and waits (bounded) until the task has let its completion go, which it does
/// only once it is done with its file: no call of the download comes after this returns.
void downloadAndWait(const Ref<platform::URLSession>& session, const std::string& url,
                     platform::URLSessionDownloadTask::Completion completion) {
  struct Released {
    std::promise<void> done;
    ~Released() { done.set_value(); }
  };
  auto released = std::make_shared<Released>();
  std::future<void> gone = released->done.get_future();
  session
      ->downloadTaskWithURL(platform::URL::withString(url),
                            [released, completion = std::move(completion)](
                                const std::string& location, const Ref<platform::URLResponse>& response,
                                const Ref<platform::Error>& error) { completion(location, response, error); })
      ->resume();
  released.reset();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready) << url;
}

TEST(URLSession, DownloadsStreamIntoAFileThatIsGoneAfterTheCompletion) {
  LoopbackHTTPServer server;
  const std::string pattern = servingDownloads(server);
  ASSERT_FALSE(pattern.empty());
  struct Seen {
    std::string location;
    std::optional<std::string> bytes;
    Ref<platform::URLResponse> response;
    Ref<platform::Error> error;
  };
  auto download = [](const Ref<platform::URLSession>& session, const std::string& url) {
    auto seen = std::make_shared<Seen>();
    downloadAndWait(session, url, [seen](const std::string& location, auto response, auto error) {
      *seen = {location, location.empty() ? std::nullopt : platform::fs::readFile(location, {.maxBytes = 1 << 30}),
               response, error};
    });
    return *seen;
  };
  auto session = sessionWith(5, 200000);
  Seen ok = download(session, server.url("/body"));
  ASSERT_FALSE(ok.error) << platform::describe(ok.error);
  ASSERT_TRUE(ok.bytes);
  EXPECT_EQ(*ok.bytes, std::string(100000, 'x'));
  EXPECT_EQ(platform::fs::deletingLastPathComponent(ok.location) + "/", platform::fs::temporaryDirectory());
  // Past the cap, a 404 page and a refused scheme: the first fails and leaves no file, the 404 is
  // a response like any other.
  Seen large = download(session, server.url("/large"));
  ASSERT_TRUE(large.error);
  EXPECT_EQ(large.error->code(), platform::kURLErrorDataLengthExceedsMaximum);
  EXPECT_TRUE(large.location.empty());
  Seen missing = download(session, server.url("/missing"));
  ASSERT_FALSE(missing.error);
  EXPECT_EQ(platform::cast<platform::HTTPURLResponse>(missing.response)->statusCode(), 404);
  EXPECT_EQ(download(session, "file:///etc/passwd").error->code(), platform::kURLErrorUnsupportedURL);
  // The first download's file went when its completion returned; the failed ones left none.
  EXPECT_FALSE(platform::fs::fileExists(ok.location));
  EXPECT_TRUE(platform::fs::contentsOfDirectory(platform::fs::temporaryDirectory())->empty());
  (void)platform::fs::removeItem(pattern);
}

// A file that takes no more (past the file-size limit here, which the transfer process writing it
// inherits; a full disk refuses alike): the download fails as a file not written, leaving nothing.
TEST(URLSession, ADownloadWhoseFileTakesNoMoreFailsAsNotWritten) {
  LoopbackHTTPServer server;
  const std::string pattern = servingDownloads(server);
  ASSERT_FALSE(pattern.empty());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const rlimit small{50000, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string location = "no completion";
  Ref<platform::Error> error;
  downloadAndWait(sessionWith(5, 200000), server.url("/body"), [&](const std::string& file, auto, auto failure) {
    location = file;
    error = failure;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kURLErrorCannotWriteToFile) << platform::describe(error);
  EXPECT_EQ(location, "");
  EXPECT_TRUE(platform::fs::contentsOfDirectory(platform::fs::temporaryDirectory())->empty());
  (void)platform::fs::removeItem(pattern);
}

// Where the file system makes no file without a name (O_TMPFILE refused), a download is written
// into a named file from the start: it lands whole all the same, and that file goes when the
// completion returns, or at once when the transfer fails.
TEST(URLSession, DownloadsLandInANamedFileWhereNoUnnamedOneCanBeMade) {
  LoopbackHTTPServer server;
  const std::string pattern = servingDownloads(server);
  ASSERT_FALSE(pattern.empty());
  std::atomic<int> unnamedRefused{0};
  const auto unnamed = [](const platform::testing::FileCallInfo& call) { return (call.flags & O_TMPFILE) == O_TMPFILE; };
  std::optional<platform::testing::FileFaults> faults(std::in_place);
  faults->addFailure({.kind = platform::FileCall::open, .errorNumber = EOPNOTSUPP, .andLater = true, .when = unnamed});
  faults->watch(platform::FileCall::open, [&](const platform::testing::FileCallInfo& call) {
    if (unnamed(call)) ++unnamedRefused;
  });
  const Ref<platform::URLSession> session = sessionWith(5, 200000);
  auto download = [&session](const std::string& url) {
    auto seen = std::make_shared<std::tuple<std::string, std::optional<std::string>, Ref<platform::Error>>>();
    downloadAndWait(session, url, [seen](const std::string& location, auto, const Ref<platform::Error>& error) {
      *seen = {location, location.empty() ? std::nullopt : platform::fs::readFile(location, {.maxBytes = 1 << 30}), error};
    });
    return *seen;
  };
  const auto [location, bytes, error] = download(server.url("/body"));
  EXPECT_FALSE(error) << platform::describe(error);
  EXPECT_EQ(bytes, std::string(100000, 'x'));
  EXPECT_EQ(platform::fs::deletingLastPathComponent(location) + "/", platform::fs::temporaryDirectory());
  const auto [largeLocation, largeBytes, largeError] = download(server.url("/large"));
  ASSERT_TRUE(largeError);
  EXPECT_EQ(largeError->code(), platform::kURLErrorDataLengthExceedsMaximum);
  EXPECT_TRUE(largeLocation.empty());
  faults.reset();
  EXPECT_EQ(unnamedRefused.load(), 2);
  EXPECT_FALSE(platform::fs::fileExists(location));
  EXPECT_TRUE(platform::fs::contentsOfDirectory(platform::fs::temporaryDirectory())->empty());
  (void)platform::fs::removeItem(pattern);
}

// A body that stops coming: while the transfer waits, nothing of it has a name in tmp/, and when
// the task ends (out of time, or cancelled) nothing is left there either.
TEST(URLSession, UnfinishedDownloadsLeaveNothingInTheTemporaryDirectory) {
  LoopbackHTTPServer server;
  server.on("/stall", {"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'x'), true});
  char pattern[] = "/tmp/kv-download-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  platform::Container::setRootPath(pattern);
  auto tmpIsEmpty = [] {
    auto entries = platform::fs::contentsOfDirectory(platform::fs::temporaryDirectory());
    return !entries || entries->empty();
  };
  for (bool cancel : {false, true}) {
    auto outcome = std::make_shared<std::promise<std::pair<std::string, long long>>>();
    auto task = sessionWith(cancel ? 30 : 1.5, 200000)
                    ->downloadTaskWithURL(platform::URL::withString(server.url("/stall")),
                                          [outcome](const std::string& location, auto, const Ref<platform::Error>& error) {
                                            outcome->set_value({location, error ? error->code() : 0});
                                          });
    task->resume();
    auto future = outcome->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
    EXPECT_TRUE(tmpIsEmpty()) << "half a body has a name";
    if (cancel) task->cancel();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto [location, code] = future.get();
    EXPECT_TRUE(location.empty());
    EXPECT_EQ(code, cancel ? platform::kURLErrorCancelled : platform::kURLErrorTimedOut);
    EXPECT_TRUE(tmpIsEmpty()) << cancel;
  }
  (void)platform::fs::removeItem(pattern);
}

// A server may send a content-coded body whether or not it was asked for one. A data task takes it
// decoded and counts the decoded bytes against its cap; a download task asks for no coding and
// writes the bytes as they came, so a small coded body cannot grow into a large file or heap.
TEST(URLSession, CodedBodiesCountDecodedInDataTasksAndArriveAsSentInDownloads) {
  const std::string zeros(256 * 1024, '\0');
  const std::optional<std::string> coded = platform::gzipCompress(zeros);
  ASSERT_TRUE(coded);
  ASSERT_LT(coded->size(), 4096u);
  LoopbackHTTPServer server;
  server.on("/coded", {"HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(coded->size()) +
                           "\r\nConnection: close\r\n\r\n" + *coded});
  char pattern[] = "/tmp/kv-download-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  platform::Container::setRootPath(pattern);
  auto lowerRequest = [&server] {
    std::string request = server.lastRequest();
    for (char& c : request) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return request;
  };

  // Decoded, the body is four times the cap; decoded within the cap, it arrives whole.
  Outcome over = fetch(sessionWith(5, 64 * 1024), server.url("/coded"));
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->code(), platform::kURLErrorDataLengthExceedsMaximum);
  EXPECT_NE(lowerRequest().find("\r\naccept-encoding: "), std::string::npos);
  Outcome within = fetch(sessionWith(5, zeros.size()), server.url("/coded"));
  ASSERT_FALSE(within.error) << platform::describe(within.error);
  EXPECT_EQ(within.data->length(), zeros.size());

  auto seen = std::make_shared<std::pair<std::optional<std::string>, Ref<platform::Error>>>();
  downloadAndWait(sessionWith(5, 64 * 1024), server.url("/coded"),
                  [seen](const std::string& location, auto, const Ref<platform::Error>& error) {
                    *seen = {platform::fs::readFile(location, {.maxBytes = 1 << 30}), error};
                  });
  const auto [file, error] = *seen;
  ASSERT_FALSE(error) << platform::describe(error);
  EXPECT_EQ(file, coded);
  EXPECT_EQ(lowerRequest().find("\r\naccept-encoding: gzip"), std::string::npos);
  (void)platform::fs::removeItem(pattern);
}

// Where a response's end is announced twice with two values, its body cannot be framed: the
// response fails. The same value twice is one length.
TEST(URLSession, TwoDifferentLengthsFailTheResponse) {
  LoopbackHTTPServer server;
  struct Case {
    const char* path;
    const char* lengths;
    long long code;
  };
  const Case cases[] = {
      {"/one", "Content-Length: 5\r\n", 0},
      {"/same-twice", "Content-Length: 5\r\ncontent-length: 5\r\n", 0},
      {"/two", "Content-Length: 5\r\nContent-Length: 4\r\n", platform::kURLErrorBadServerResponse},
      {"/two-apart", "Content-Length: 5\r\nX-Other: 1\r\nCONTENT-LENGTH: 50\r\n", platform::kURLErrorBadServerResponse},
  };
  for (const Case& c : cases) {
    server.on(c.path, {std::string("HTTP/1.0 200 OK\r\n") + c.lengths + "Connection: close\r\n\r\nhello"});
  }
  for (const Case& c : cases) {
    Outcome outcome = fetch(platform::URLSession::sharedSession(), server.url(c.path));
    EXPECT_EQ(outcome.error ? outcome.error->code() : 0, c.code) << c.path;
    EXPECT_EQ(outcome.data ? std::string(outcome.data->bytes().begin(), outcome.data->bytes().end()) : "",
              c.code == 0 ? "hello" : "")
        << c.path;
  }
}

// A response's header is bounded in lines and in bytes; the failure says which bound it passed.
TEST(URLSession, HeaderLimitsAreToldByTheLimitPassed) {
  LoopbackHTTPServer server;
  std::string manyLines;
  for (int i = 0; i < 300; ++i) manyLines += "X-Line-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* path;
    std::string headers;
    const char* wording;  // nullptr: the response is read
  };
  const Case cases[] = {
      {"/large-but-within", "X-Big: " + std::string(60 * 1024, 'a') + "\r\n", nullptr},
      {"/lines-within", manyLines.substr(0, manyLines.find("X-Line-200")), nullptr},
      {"/one-large-field", "X-Big: " + std::string(90 * 1024, 'a') + "\r\n", "header fields are larger"},
      {"/many-lines", manyLines, "more header lines"},
  };
  for (const Case& c : cases) {
    server.on(c.path, {"HTTP/1.0 200 OK\r\n" + c.headers + "Content-Length: 5\r\nConnection: close\r\n\r\nhello"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome outcome = fetch(platform::URLSession::sharedSession(), server.url(c.path));
    if (c.wording == nullptr) {
      EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
      continue;
    }
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), platform::kURLErrorBadServerResponse);
    EXPECT_NE(outcome.error->localizedDescription().find(c.wording), std::string::npos)
        << outcome.error->localizedDescription();
  }
}

// A download with each of its file calls failed in turn, or the power cut at each: the completion
// gets the whole body or an error (once), and no part of a body is left in tmp/. The file a
// download hands over lives only until its completion returns: there is nothing to keep past a
// power cut, only nothing partial to leave. A cut after the file was named may leave it whole (its
// removal was not yet durable), never cut short. The completion takes the file it is handed (a
// second name, outside the download's folder and made past the fault layer, so the taking is never
// the call failed); the read-back reads that file through the file layer.
platform::testing::StoreWrite downloadToFile(LoopbackHTTPServer& server, const std::string& root) {
  struct Outcome {
    int calls = 0;
    bool handedOver = false;  // the download reported the body stored: a file and no error
  };
  const std::string body(100000, 'x');
  const std::string taken = root + ".taken";
  auto outcome = std::make_shared<Outcome>();
  platform::testing::StoreWrite s;
  s.folder = root;
  s.bytesWrittenElsewhere = true;  // the transfer process writes the body into the file
  s.prepare = [outcome, taken] {
    *outcome = {};
    (void)::unlink(taken.c_str());
  };
  s.write = [outcome, taken, url = server.url("/body")] {
    // Waits until the download is done with its file, so none of its calls runs into the next
    // round's faults or outlives this round's layer.
    downloadAndWait(sessionWith(60, 200000), url,
                    [outcome, taken](const std::string& location, auto, const Ref<platform::Error>& error) {
                      ++outcome->calls;
                      outcome->handedOver = !location.empty() && !error;
                      if (outcome->handedOver) (void)::link(location.c_str(), taken.c_str());
                    });
    return outcome->handedOver;
  };
  s.readBack = [outcome, taken, body] {
    if (outcome->calls != 1) return std::to_string(outcome->calls) + " completions";
    const std::optional<std::string> bytes = platform::fs::readFile(taken, {.maxBytes = 1 << 20});
    return !bytes ? std::string("failed") : *bytes == body ? std::string("whole body") : "torn: " + std::to_string(bytes->size()) + " bytes";
  };
  s.mayRemain = [root, body](const std::string& path) {
    if (path.find("CFNetworkDownload_") == std::string::npos) return false;
    std::ifstream in(platform::fs::appendPathComponent(root, path), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str() == body;
  };
  s.oldValue = "failed";
  s.newValue = "whole body";
  s.durable = false;
  return s;
}

TEST(URLSession, NthCallFailedInADownloadGivesTheWholeBodyOrAnError) {
  LoopbackHTTPServer server;
  const std::string root = servingDownloads(server);
  ASSERT_FALSE(root.empty());
  platform::testing::expectNthCallSweep(downloadToFile(server, root));
  (void)platform::fs::removeItem(root);
}

TEST(URLSession, PowerLossDuringADownloadLeavesNoPartOfTheBody) {
  LoopbackHTTPServer server;
  const std::string root = servingDownloads(server);
  ASSERT_FALSE(root.empty());
  platform::testing::expectPowerLossAtEveryCall(downloadToFile(server, root), root);
  (void)platform::fs::removeItem(root);
}

// The file a download hands over is synced, and so is its name, before the completion gets it: a
// power cut while the completion holds it leaves the whole body under that name.
TEST(URLSession, PowerLossWhileTheCompletionHoldsTheFileKeepsTheWholeBody) {
  LoopbackHTTPServer server;
  const std::string root = servingDownloads(server);
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(platform::fs::createDirectory(platform::fs::temporaryDirectory(), true));
  std::string seen = "no completion";
  {
    platform::testing::FileFaults faults;
    faults.recordPowerLoss(root);
    // Waits until the download is done with its file: no call of it outlives the layer.
    downloadAndWait(sessionWith(60, 200000), server.url("/body"),
                    [&](const std::string& location, auto, const Ref<platform::Error>& error) {
                      if (error || location.empty()) {
                        seen = "failed: " + platform::describe(error);
                        return;
                      }
                      faults.cutPower();
                      const auto bytes = platform::fs::readFile(location, {.maxBytes = 1 << 20});
                      seen = !bytes                                ? "gone"
                             : *bytes == std::string(100000, 'x') ? "whole body"
                                                                  : "torn: " + std::to_string(bytes->size()) + " bytes";
                    });
  }
  EXPECT_EQ(seen, "whole body");
  (void)platform::fs::removeItem(root);
}

}  // namespace
