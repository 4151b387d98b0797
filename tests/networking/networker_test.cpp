// The networker over a scripted layer (events fired by the test) and over the URL connection layer
// against a loopback server; request tokens, operations and the activity window.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "analytics/time_spent.h"
#include "networking/generic_error_text.h"
#include "networking/qm_networker.h"
#include "networking/qm_user_agent.h"
#include "platform/urlsession/loopback_http_server.h"
#include "platform/urlsession/url_session.h"

namespace {

using platform::Ref;

/// A task that only records what the token sends it.
struct FakeTask final : QMNetworkRequestTask {
  // Atomic, so a cancel that arrives on another thread is counted without a lock.
  std::atomic<int> cancels{0};
  void start() override {}
  void cancel() override { ++cancels; }
  [[nodiscard]] QMNetworkRequestSummary requestSummary() const override { return {}; }
};

/// A layer that keeps each request and its callbacks, so the test fires the events.
struct FakeLayer final : QMNetworkLayer {
  // The recording members are mutable because the interface declares startRequest const. The lock
  // covers the appends in startRequest; the tests read the vectors without it, after the start
  // call has returned.
  mutable std::mutex mutex;
  mutable std::vector<Ref<QMURLRequest>> requests;
  mutable std::vector<std::shared_ptr<QMNetworkCallbacks>> callbacks;
  mutable std::vector<std::shared_ptr<FakeTask>> tasks;
  // Fires nothing itself, so a request stays in flight until the test calls its callbacks. The
  // three vectors grow together: index i in each belongs to the i-th request started on this
  // layer.
  std::shared_ptr<QMNetworkRequestTask> startRequest(const Ref<QMURLRequest>& request, const Ref<QMRequestPolicy>&,
                                                     const std::shared_ptr<QMNetworkCallbacks>& c) const override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    callbacks.push_back(c);
    tasks.push_back(std::make_shared<FakeTask>());
    // The layer keeps its own share of the task, so a test can still read the cancel count through
    // tasks[i].
    return tasks.back();
  }
};

// Tests rely on these numbers: the first argument comes back as the token's requestType, 3, and
// the pair (3, 1) decides the queue priority of the operation.
Ref<QMRequestPolicy> policy() { return QMRequestPolicyBuilder(3, 1, platform::str("other")).policy(); }

// Method 0 is sent as GET. The URL text must not be empty, because an empty one fails before it
// reaches the layer.
Ref<QMURLRequest> requestTo(const std::string& url) { return QMURLRequest::make(platform::URL::withString(url), 0, "test"); }

/// Records the callbacks interface's events.
struct Recorder final : QMNetworkCallbacks {
  // Holds only the events that have a word below. The handlers with empty bodies leave no trace,
  // so a test that fires bytesSent must not expect it in this list.
  std::vector<std::string> events;
  // Stays null until a failure arrives, then keeps the latest one.
  Ref<platform::Error> error;
  void retryHandler(const platform::Id&) override { events.push_back("retry"); }
  void cacheHandler(const platform::Id&) override {}
  void startHandler() override { events.push_back("start"); }
  void bytesSent(int64_t, int64_t, int64_t) override {}
  void timeFirstByteFlushedCalledMs(int64_t) override {}
  void timeLastByteAckedCalledMs(int64_t, int64_t) override {}
  void responseReceived(const Ref<platform::HTTPURLResponse>&) override {}
  void bytesReceived(const uint8_t*, uint64_t, int64_t) override { events.push_back("bytes"); }
  void success(const QMNetworkRequestSummary&) override { events.push_back("success"); }
  void failure(const Ref<platform::Error>& e, const QMNetworkRequestSummary&) override {
    error = e;
    events.push_back("failure");
  }
};

/// Counts operation changes and wakes a waiter at a given count.
struct OperationsListener final : platform::Object, QMNetworkerListener {
  // Guards changes, which the notifying thread writes while the test thread waits on it.
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;
  void networkOperationsDidChange() override {
    std::lock_guard lock(mutex);
    ++changes;
    changed.notify_all();
  }
  // The count is a running total since the listener was made, not since the last wait: two starts
  // are awaited with 2, and the finish that follows with 3. The function returns void because
  // ASSERT_TRUE can only be used in such a function.
  void waitFor(int count) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so a change that came before the wait is not
    // missed, and a spurious wake-up does not end it early. The time limit turns a lost
    // notification into a failure instead of a hang.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return changes >= count; }));
  }
  [[nodiscard]] std::string className() const override { return "OperationsListener"; }
};

// Drives one request per status through the block-based interface. The cases sit on both edges of
// the accepted range: 200 and 304 are inside, 199 and 305 are the first values outside.
TEST(QMNetworker, HandlerInterfaceSucceedsFor200To304AndFailsOutsideWithTheStatus) {
  struct Case {
    long long status;
    bool succeeds;
  };
  for (const Case& c : {Case{200, true}, Case{304, true}, Case{305, false}, Case{199, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    auto layer = std::make_shared<FakeLayer>();
    auto networker = QMNetworker::initWithLayer(layer);
    // Carries either a response or an error, with the other half null. A promise accepts one value
    // only, so a second outcome for the same request would throw.
    std::promise<std::pair<Ref<QMResponse>, Ref<platform::Error>>> outcome;
    QMNetworker::Handlers handlers;
    std::string received;
    // Captures locals by reference, which works because the test waits for the outcome before they
    // go out of scope. The text is read only after that wait, so the chunks must be delivered
    // before the final handler runs.
    handlers.bytesReceivedHandler = [&](const uint8_t* bytes, uint64_t length, int64_t) {
      received.append(reinterpret_cast<const char*>(bytes), length);
    };
    handlers.successHandler = [&](const Ref<QMResponse>& r, const QMNetworkRequestSummary&) { outcome.set_value({r, nullptr}); };
    handlers.failureHandler = [&](const Ref<platform::Error>& e) { outcome.set_value({nullptr, e}); };
    auto completion = platform::dispatch::Queue::createSerial("test.completion");
    auto url = platform::URL::withString("https://example.test/a");
    // The policy is null here, so these cases also cover a start without one.
    networker->startRequest(QMURLRequest::make(url), nullptr, completion, std::move(handlers));
    // Checked with no wait: the networker must have called the layer by the time startRequest
    // returns. The reference taken next depends on this entry being there.
    ASSERT_EQ(layer->callbacks.size(), 1u);
    auto& events = *layer->callbacks[0];
    events.startHandler();
    events.responseReceived(std::make_shared<platform::HTTPURLResponse>(url, c.status));
    // Gives the zero-length chunk a valid pointer, so that the length alone marks it as empty.
    const uint8_t empty = 0;
    events.bytesReceived(&empty, 0, 5);  // empty chunks are ignored
    events.bytesReceived(reinterpret_cast<const uint8_t*>("hello"), 5, 5);
    // The layer reports success for every status, even 500, since the transfer itself completed.
    // Turning a status outside 200 to 304 into a failure is the networker's work.
    events.success({});
    // Taking the future after the handler may already have run is fine, because the promise keeps
    // the value until it is asked for.
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [response, error] = future.get();
    EXPECT_EQ(received, "hello");
    if (c.succeeds) {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->HTTPResponse()->statusCode(), c.status);
      // The same bytes arrive twice: chunk by chunk in the bytes handler and gathered in the
      // response's data.
      EXPECT_EQ(std::string(response->data()->bytes().begin(), response->data()->bytes().end()), "hello");
    } else {
      ASSERT_TRUE(error);
      // An HTTP failure has a domain of its own and uses the status as its code, so 500 gives code
      // 500. The localized description is the generic text and does not mention the status.
      EXPECT_EQ(error->domain(), kQMNetworkingHTTPErrorDomain);
      EXPECT_EQ(error->code(), c.status);
      EXPECT_EQ(platform::describe(error->userInfo()->objectForKey(platform::Error::kLocalizedDescriptionKey)),
                QMGenericErrorText());
      EXPECT_EQ(error->userInfo()->objectForKey(kQMNetworkingErrorFailingURLKey), url);
      // The full response travels inside the error, so a failure handler can still read the status
      // and headers of the refused answer.
      auto failed = platform::cast<QMResponse>(error->userInfo()->objectForKey(kQMNetworkingErrorResponseKey));
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->HTTPResponse()->statusCode(), c.status);
    }
  }
}

// Unlike an HTTP status failure, an error from the layer is not wrapped: the handler gets the same
// error object that the layer passed in.
TEST(QMNetworker, LayerErrorsReachTheFailureHandlerUnchangedWithoutACompletionQueue) {
  auto layer = std::make_shared<FakeLayer>();
  auto networker = QMNetworker::initWithLayer(layer);
  std::promise<Ref<platform::Error>> failed;
  QMNetworker::Handlers handlers;
  // Reaching this handler fails the test, because the layer reports only a failure.
  handlers.successHandler = [](const Ref<QMResponse>&, const QMNetworkRequestSummary&) { ADD_FAILURE(); };
  handlers.failureHandler = [&](const Ref<platform::Error>& e) { failed.set_value(e); };
  auto request = requestTo("https://example.test/");
  request->experimentalRunWithQOS = 2;
  // With no completion queue and the fallback switched off, there is no queue on which the handler
  // could be expected. The test therefore waits on a future and does not depend on the thread that
  // runs it.
  networker->startRequest(request, policy(), nullptr, std::move(handlers), /*disableFallbackCompletionQueue=*/true);
  auto error = platform::Error::make(platform::kURLErrorDomain, platform::kURLErrorCancelled);
  layer->callbacks[0]->failure(error, {});
  auto future = failed.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), error);
}

// Covers both ways to have no address: a URL made from empty text and no URL object at all. Both
// must end in the same error.
TEST(QMNetworker, AnEmptyURLFailsAtOnceAndNeverStarts) {
  // The casts give both entries one type. Without them the braced list would mix an array and
  // nullptr, and its element type could not be deduced.
  for (const char* url : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    auto layer = std::make_shared<FakeLayer>();
    auto networker = QMNetworker::initWithLayer(layer);
    auto recorder = std::make_shared<Recorder>();
    auto request = QMURLRequest::make(url ? platform::URL::withString(url) : nullptr);
    auto token = networker->startRequestWithoutCallbackQueue(request, policy(), recorder);
    // The list holds failure alone, so a request refused this way sends no start event first.
    ASSERT_EQ(recorder->events, std::vector<std::string>{"failure"});  // before the start returned
    EXPECT_EQ(recorder->error->domain(), platform::kURLErrorDomain);
    EXPECT_EQ(recorder->error->code(), -1000);
    EXPECT_EQ(platform::describe(recorder->error->userInfo()->objectForKey(platform::Error::kLocalizedDescriptionKey)),
              QMGenericErrorText());
    // The caller still gets a token. It is neither executing nor cancelled, and it carries the
    // request type of the policy.
    EXPECT_FALSE(token->isExecuting());
    EXPECT_FALSE(token->isCancelled());
    EXPECT_EQ(token->requestType(), 3u);
    // Nothing reached the layer and nothing was listed, so there is no operation to remove later.
    EXPECT_TRUE(layer->requests.empty());
    EXPECT_TRUE(networker->operations().empty());
  }
}

// Checks which User-Agent and Accept-Language the layer finally sees. An ordinary request takes a
// non-empty override and otherwise the API string, replacing its own agent. A rerouted request
// keeps its own agent if it has one and ignores the override. An auto-redirect request is given
// neither header.
TEST(QMNetworker, StandardHeadersAndTheOverrideFollowTheRequestKind) {
  const QMUserAgent& agent = QMUserAgent::shared();
  struct Case {
    const char* name;
    bool rerouted, autoRedirect;
    // An absent value means the header is never set, while an empty string sets it with empty
    // text. The "empty override" case needs that difference, and its result is the API string, as
    // if no override had been given.
    std::optional<std::string> ownAgent, override;
    std::optional<std::string> sentAgent, sentLanguage;
  };
  const Case cases[] = {
      {"plain", false, false, "mine", std::nullopt, agent.APIRequestString(), agent.acceptLanguageHeader()},
      {"override", false, false, "mine", "abc", "abc", agent.acceptLanguageHeader()},
      {"empty override", false, false, std::nullopt, "", agent.APIRequestString(), agent.acceptLanguageHeader()},
      {"rerouted keeps its own", true, false, "mine", "abc", "mine", agent.acceptLanguageHeader()},
      {"rerouted without one", true, false, std::nullopt, std::nullopt, agent.APIRequestString(), agent.acceptLanguageHeader()},
      {"auto-redirect", false, true, std::nullopt, "abc", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = std::make_shared<FakeLayer>();
    auto networker = QMNetworker::initWithLayer(layer);
    auto request = requestTo("https://example.test/");
    request->isTrRerouteRequest = c.rerouted;
    request->isAutoRedirectRequest = c.autoRedirect;
    if (c.ownAgent) request->setValue(*c.ownAgent, "User-Agent");
    if (c.override) request->setValue(*c.override, kQMUserAgentOverrideHeader);
    networker->startRequestWithoutCallbackQueue(request, policy(), std::make_shared<Recorder>());
    // The headers are read from the request recorded by the layer, since that is the one that
    // would go out.
    ASSERT_EQ(layer->requests.size(), 1u);
    // Compares optionals, so an absent expected value means the header must be missing, not merely
    // empty.
    EXPECT_EQ(layer->requests[0]->valueForHTTPHeaderField("User-Agent"), c.sentAgent);
    EXPECT_EQ(layer->requests[0]->valueForHTTPHeaderField("Accept-Language"), c.sentLanguage);
  }
}

// Follows two requests through the operations list. Cancelling goes by the identity of the
// identifier object, and leaving the list depends on the transfer ending, not on the cancel.
TEST(QMNetworker, OperationsAreListedWhileInFlightAndCancelledByIdentifierIdentity) {
  auto layer = std::make_shared<FakeLayer>();
  auto networker = QMNetworker::initWithLayer(layer);
  auto listener = std::make_shared<OperationsListener>();
  networker->addListener(listener);
  auto identifier = platform::str("feed");
  // Same text as the identifier above but a separate object, so matching by text would wrongly
  // cancel the second request too.
  auto equalButDistinct = platform::str("feed");
  auto first = requestTo("https://example.test/1");
  first->cancellationIdentifier = identifier;
  // The first byte of the range, 100, becomes the left part of this operation's monitor label. The
  // second request has no range, so its label lacks that part.
  first->setValue("bytes=100-199", "Range");
  auto second = requestTo("https://example.test/2");
  second->cancellationIdentifier = equalButDistinct;
  auto firstToken = networker->startRequestWithoutCallbackQueue(first, policy(), std::make_shared<Recorder>());
  auto secondToken = networker->startRequestWithoutCallbackQueue(second, policy(), std::make_shared<Recorder>());
  // Each start counts as one change, so two are due before the list is read.
  listener->waitFor(2);
  // The list is fetched once, but its operations report current values: the label of the first one
  // is read again below, after bytes have arrived.
  auto operations = networker->operations();
  ASSERT_EQ(operations.size(), 2u);
  // The ellipsis stands where the size goes while the expected length is still unknown.
  EXPECT_EQ(operations[0]->networkMonitorLabel(), "https://example.test/1 100/…");
  const uint8_t byte = 0;
  // One byte of an expected 12400. The label shows the expected size shortened to 12K, and the
  // progress is 1 / 12400; the range start of 100 is not added to the received bytes.
  layer->callbacks[0]->bytesReceived(&byte, 1, 12400);
  EXPECT_EQ(operations[0]->networkMonitorLabel(), "https://example.test/1 100/12K");
  EXPECT_DOUBLE_EQ(operations[0]->requestDownloadProgress(), 1.0 / 12400);
  EXPECT_EQ(operations[1]->networkMonitorLabel(), "https://example.test/2 …");
  EXPECT_EQ(operations[0]->requestToken(), firstToken);
  EXPECT_EQ(operations[0]->queuePriority(), QMRequestQueuePriority(3, 1));

  networker->cancelAllRequestsWithCancellationIdentifier(platform::str("feed"));  // equal, not the same
  EXPECT_FALSE(firstToken->isCancelled());
  EXPECT_FALSE(secondToken->isCancelled());
  // Only the first request holds this very object, so only its token and its task are cancelled.
  networker->cancelAllRequestsWithCancellationIdentifier(identifier);
  EXPECT_TRUE(firstToken->isCancelled());
  // The cancel went through the token to the layer's task, exactly once.
  EXPECT_EQ(layer->tasks[0]->cancels.load(), 1);
  EXPECT_FALSE(secondToken->isCancelled());

  // A finished request leaves the list.
  layer->callbacks[1]->success({});
  // Two starts and one finish make three changes.
  listener->waitFor(3);
  // The cancelled first request is still listed. Its fake task only counts the cancel and reports
  // no end, and an operation leaves when its transfer reports success or failure.
  ASSERT_EQ(networker->operations().size(), 1u);
  EXPECT_EQ(networker->operations()[0]->url()->absoluteString(), "https://example.test/1");
  EXPECT_FALSE(secondToken->isExecuting());
}

// Drives one token through start, chunks, upload progress, a retry, a second start and success,
// and reads its counters between the events.
TEST(QMNetworker, TheTokenHearsEachEventBeforeTheCaller) {
  struct Case {
    int64_t expected;
    uint64_t bytesReceived;
  };
  // Two chunks of 10 and 5 bytes make 15. With 12 expected, the count stops at 12; with -1, an
  // unknown length, there is no cap and it stays at 15.
  for (const Case& c : {Case{12, 12}, Case{-1, 15}}) {
    SCOPED_TRACE(c.expected);
    auto layer = std::make_shared<FakeLayer>();
    auto networker = QMNetworker::initWithLayer(layer);
    auto recorder = std::make_shared<Recorder>();
    auto token = networker->startRequestWithoutCallbackQueue(requestTo("https://example.test/"), policy(), recorder);
    auto& events = *layer->callbacks[0];
    // Before the first start event there is no span to measure, so the total time is 0.
    EXPECT_EQ(token->totalRequestTimeInMilliseconds(), 0);
    events.startHandler();
    EXPECT_TRUE(token->isExecuting());
    const double started = token->requestStartTimestamp();
    EXPECT_GT(started, 0);
    const uint8_t bytes[16] = {};
    events.bytesReceived(bytes, 10, c.expected);
    events.bytesReceived(bytes, 5, c.expected);
    EXPECT_EQ(token->bytesReceived(), c.bytesReceived);
    EXPECT_EQ(token->downloadProgress().completedUnitCount, static_cast<int64_t>(c.bytesReceived));
    // The last argument, 8, becomes the upload total and 4 the completed count.
    events.bytesSent(4, 4, 8);
    EXPECT_EQ(token->uploadProgress().completedUnitCount, 4);
    EXPECT_EQ(token->uploadProgress().totalUnitCount, 8);
    events.retryHandler(nullptr);  // a retry resets the counts, not the start time
    EXPECT_EQ(token->bytesReceived(), 0u);
    EXPECT_EQ(token->uploadProgress().totalUnitCount, 0);
    events.startHandler();
    // The second start keeps the time of the first, so the total request time covers the failed
    // attempt as well as the retry.
    EXPECT_EQ(token->requestStartTimestamp(), started);
    events.success({});
    EXPECT_FALSE(token->isExecuting());
    EXPECT_GE(token->requestEndTimestamp(), started);
    // The timestamps are in seconds and the total is in milliseconds, hence the factor of 1000.
    EXPECT_EQ(token->totalRequestTimeInMilliseconds(), (token->requestEndTimestamp() - started) * 1000);
    // The upload event is missing from this list because the recorder ignores bytesSent.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "bytes", "bytes", "retry", "start", "success"}));
  }
}

TEST(QMNetworkRequestToken, CancelsOnceAndTellsATaskThatArrivesLate) {
  struct CancelListener final : platform::Object, QMRequestTokenCancelListener {
    // Read right after cancel with no wait, so the announcement must be delivered before cancel
    // returns.
    int heard = 0;
    void requestTokenDidGetCancelled() override { ++heard; }
    [[nodiscard]] std::string className() const override { return "CancelListener"; }
  };
  auto token = QMNetworkRequestToken::make(0, 0);
  auto listener = std::make_shared<CancelListener>();
  token->cancelAnnouncer()->addListener(listener);
  auto task = std::make_shared<FakeTask>();
  token->setTask(task);
  token->cancel();
  // The second cancel must change nothing: both the task and the listener are expected to have
  // heard one.
  token->cancel();
  EXPECT_EQ(task->cancels.load(), 1);
  EXPECT_EQ(listener->heard, 1);

  // A cancel that came before the layer handed over its task still ends the transfer.
  auto early = QMNetworkRequestToken::make(0, 0);
  early->cancel();
  auto late = std::make_shared<FakeTask>();
  // Handing over the task is what passes on the earlier cancel; no further call to cancel is made.
  early->setTask(late);
  EXPECT_EQ(late->cancels.load(), 1);
}

// The peak values live in a shared instance and outlast each call, which the last check uses.
TEST(QMNetworker, ResponseHeadersFeedThePeakValues) {
  auto url = platform::URL::withString("https://example.test/");
  QMNetworkerApplyResponseHeaders(platform::HTTPURLResponse(
      url, 200, platform::dict({{"X-QM-Peak-Time", "17"}, {"x-qm-peak-v2", "-3"}, {"x-qm-quick-promotion-id", "9"}})));
  // The header text is parsed to a number, and a negative value such as -3 is kept as it is. The
  // mixed-case header name is recognised too.
  EXPECT_EQ(QMRealTimePeakValue::sharedInstance().currentRealTimePeakValue(), 17);
  EXPECT_EQ(QMRealTimePeakValue::sharedInstance().currentRealTimePeakV2Value(), -3);
  // Both quick-promotion headers with no hand-off listed (socket 0x3012A2C1 is empty): nothing happens.
  QMNetworkerApplyResponseHeaders(platform::HTTPURLResponse(
      url, 200, platform::dict({{"x-qm-quick-promotion-id", "9"}, {"x-qm-quick-promotion-deeplink", "lumora://x"}})));
  // The second response had no peak headers, so the value from the first one stays at 17 and is
  // not reset.
  EXPECT_EQ(QMRealTimePeakValue::sharedInstance().currentRealTimePeakValue(), 17);
}

// The value object is a snapshot: later changes to the request do not reach it, and two snapshots
// of an unchanged request are equal.
TEST(QMNetworkingRequest, CopiesTheRequestAsAValue) {
  auto request = requestTo("https://example.test/a");
  request->HTTPMethod = 1;
  request->setValue("1", "X-A");
  request->loggingProperties->setObject(platform::str("v"), "k");
  auto value = QMNetworkingRequest::withRequest(*request);
  // The numeric method of the request, 1, is stored as its text.
  EXPECT_EQ(value->HTTPMethod->utf8(), "POST");
  EXPECT_EQ(value->module->utf8(), "test");
  EXPECT_TRUE(value->isEqual(*QMNetworkingRequest::withRequest(*request)));
  request->loggingProperties->setObject(platform::str("w"), "k");  // the copy keeps what it was given
  EXPECT_EQ(platform::describe(value->loggingProperties->objectForKey("k")), "v");
  request->setValue("2", "X-A");
  // By now the request differs from the first snapshot in its X-A header and in its logging
  // properties, so a fresh snapshot no longer equals it.
  EXPECT_FALSE(value->isEqual(*QMNetworkingRequest::withRequest(*request)));
}

// The getter has a side effect. Its first call returns the layer and marks the session as
// configured; later calls return null, so a caller has to keep what the first one gave.
TEST(QMNetworker, NetworkLayerIsHandedOutOnce) {
  auto layer = std::make_shared<FakeLayer>();
  auto networker = QMNetworker::initWithLayer(layer);
  EXPECT_FALSE(networker->isUserSessionConfigured());
  EXPECT_EQ(networker->networkLayer(), layer);
  EXPECT_TRUE(networker->isUserSessionConfigured());
  EXPECT_EQ(networker->networkLayer(), nullptr);
}

// Walks one record through a first event, an event inside the window, one that extends it and one
// that is too old. The steps share the record, so their order matters.
TEST(QMNetworkActivityRecord, ExtendsTheWindowAsTheExamplesShow) {
  QMNetworkActivityRecord record(1000);
  // The first event opens the window: 1 active second and a tail of 10, ending at 1005 + 10 =
  // 1015. Nothing came before it, so the result is 0.
  EXPECT_EQ(record.record(1005, 1005, 1, false, false), 0u);
  EXPECT_EQ(record.activeSeconds(), 1);
  EXPECT_EQ(record.tailSeconds(), 10);
  EXPECT_EQ(record.tailEnd(), 1015u);
  EXPECT_EQ(record.burstCount(), 1u);

  EXPECT_EQ(record.record(1003, 1003, 1, false, false), 0u);  // inside the window: nothing changes
  EXPECT_EQ(record.tailEnd(), 1015u);

  // Moves the end from 1015 to 1008 + 10 = 1018. Of those 3 added seconds, 1 is active and 2 are
  // tail, which gives 2 and 12. The returned 11 equals the 1 active and 10 tail seconds held
  // before this event.
  EXPECT_EQ(record.record(1008, 1008, 1, false, false), 11u);
  EXPECT_EQ(record.activeSeconds(), 2);
  EXPECT_EQ(record.tailSeconds(), 12);
  EXPECT_EQ(record.tailEnd(), 1018u);
  // Still one burst, because second 1008 fell before the earlier tail had ended.
  EXPECT_EQ(record.burstCount(), 1u);

  EXPECT_EQ(record.record(10, 10, 1, false, false), 0u);  // before second 11: ignored
  EXPECT_EQ(record.tailEnd(), 1018u);

  // Bytes are counted only when asked, per state; a negative count is counted as such.
  record.record(2000, 2000, 7, true, true);
  // Both flags are off, so these 9 bytes appear in neither sum below.
  record.record(2000, 2000, 9, false, false);
  // The count of -1 raises negativeCount and leaves the download sum at 0.
  record.record(2000, 2000, -1, true, false);
  EXPECT_EQ(record.uploadBytes(0), 7u);
  EXPECT_EQ(record.downloadBytes(0), 0u);
  EXPECT_EQ(record.negativeCount(), 1u);
}

// Uses the real connection layer, so the headers are checked as they go over the wire and not as
// set on a request object.
TEST(QMNetworker, SendsTheStandardHeadersToALoopbackServer) {
  testsupport::LoopbackHTTPServer server;
  server.on("/ua", testsupport::LoopbackHTTPServer::ok("done"));
  auto networker = QMNetworker::initWithLayer(std::make_shared<QMURLConnectionLayer>(QMNetworkingSessionConfiguration()));
  std::promise<long long> status;
  QMNetworker::Handlers handlers;
  // Both handlers fill the same promise, one with the status and the other with the error code. A
  // failed transfer therefore shows its code in the comparison with 200 instead of running into
  // the time limit.
  handlers.successHandler = [&](const Ref<QMResponse>& r, const QMNetworkRequestSummary&) {
    status.set_value(r->HTTPResponse()->statusCode());
  };
  handlers.failureHandler = [&](const Ref<platform::Error>& e) { status.set_value(e->code()); };
  networker->startRequest(requestTo(server.url("/ua")), policy(), nullptr, std::move(handlers));
  auto future = status.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), 200);
  // Read after the outcome has arrived, when the server has already answered the request.
  const std::string sent = server.lastRequest();
  // The line breaks on both sides make the search match a whole header line, so a longer value
  // that merely begins with the expected text does not pass.
  EXPECT_NE(sent.find("\r\nUser-Agent: " + QMUserAgent::shared().APIRequestString() + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nAccept-Language: " + QMUserAgent::shared().acceptLanguageHeader() + "\r\n"), std::string::npos)
      << sent;
}

}  // namespace
