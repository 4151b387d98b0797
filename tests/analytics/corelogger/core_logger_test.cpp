/*
 * Drives the logger from a logging call to the stored row, then covers its sampling, throttling,
 * latency, queue suspension and upload scheduling. The analytics queue, the store, the counters
 * and the plug-in answers are shared by the whole process, so the fixture resets them before each
 * test. A typical test builds a logger with makeLogger, which ends the start-up hold, logs, and
 * reads back through rows, which first waits for the queue. That wait never returns while the
 * queue is suspended, so a test that suspends it has to get it running again. Tests about delays
 * use a virtual clock.
 */
#include "analytics/corelogger/core_logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>

#include "analytics/analytics_test_plugins.h"
#include "analytics/corelogger/analytics_queue.h"
#include "analytics/corelogger/corelogger_test_plugins.h"
#include "analytics/identities.h"
#include "analytics/store/unified_event_store.h"
#include "perfmarkers/mrk_test_support.h"
#include "perfmarkers/scoped_annotation.h"
#include "platform/app/container.h"
#include "platform/app/container_folders.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"

namespace fs = platform::fs;
using platform::Ref;

namespace {

// The store's path, read on the analytics queue as every store call must be.
std::string storePathOnQueue() {
  // Calls from a block already on the queue read the path directly, since a sync onto the queue
  // one is running on would deadlock. SetUp and rows both call it that way.
  if (KVAnalyticsIsOnSharedQueue()) return KVAnalyticsUnifiedStorePath();
  std::string path;
  KVAnalyticsSharedQueue()->sync([&] { path = KVAnalyticsUnifiedStorePath(); });
  return path;
}

// Nanoseconds, the unit of the monotonic clock and of the group waits below.
constexpr uint64_t kSecond = 1000000000ull;

// Waits (bounded, without sleeping) for what a timed block on a global queue does.
bool eventually(const std::function<bool()>& condition) {
  // The deadline comes from the real clock, because a virtual clock moves only when a test
  // advances it and would never end the wait. The condition is tried before the deadline is looked
  // at, so it runs at least once.
  const uint64_t deadline = platform::detail::realMonotonicNanos() + 10 * kSecond;
  while (!condition()) {
    if (platform::detail::realMonotonicNanos() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One stored event row, as the store reads it back.
struct Row {
  std::string name;
  Ref<platform::Dictionary> payload;
  double latency = 0;
  std::string app, device, user;
};

// Keeps the order of the calls and repeats a counter that was hit more than once; an event that
// counted nothing gives an empty list.
std::vector<std::string> counterNamesFor(const std::string& event) {
  std::vector<std::string> names;
  for (const auto& call : analytics_test::counters()) {
    if (call.eventName == event) names.push_back(call.counter);
  }
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Puts the process-wide state back to a known start before each test and lets queued work finish
// after it, so tests can run in any order within one process.
class CoreLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs in the first SetUp only. The container's root has to be set before anything opens the
    // store, and the device answer before the identity is first asked for.
    static const bool once = [] {
      platform::Container::setRootPath(root());
      // The device identity is made once per process, from the first answer: this one.
      analytics_test::setDeviceIDMode(analytics_test::DeviceIDMode::Answer, "DEVICE-1");
      (void)KVAnalyticsDeviceIdentity();
      return true;
    }();
    (void)once;
    analytics_test::reset();
    corelogger_test::clearObserved();
    corelogger_test::setThrottleAnswer(std::nullopt);
    KVAnalyticsThrottleResetForTesting();
    KVAnalyticsSetSamplingRandomForTesting(nullptr);
    KVAnalyticsSharedQueue()->sync([] {
      // The store is reset on both sides of the delete: before, so that it is not holding files in
      // the folder being removed, and after, so that the test starts from the empty folder and not
      // from remembered state.
      KVAnalyticsUnifiedStoreResetForTesting();
      (void)fs::removeItem(fs::deletingLastPathComponent(storePathOnQueue()));
      KVAnalyticsUnifiedStoreResetForTesting();
      // These tests look at what is captured: upload cycles (the logger's first flush) would move
      // the rows into uploads meanwhile. The first trigger sets uploads up over the empty store.
      KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
      // Has to follow the trigger above: while uploads are paused a trigger is only noted as
      // requested, as the test of paused uploads shows.
      KVAnalyticsUploadTrigger().uploadsPaused = true;
    });
  }
  void TearDown() override {
    // A sync onto a suspended queue would wait without end, so waiting for leftovers is skipped in
    // that case.
    if (!KVAnalyticsAnalyticsQueueSuspended()) {
      drain();
      // The logger's first flush hops from the analytics queue to the event scheduler: let it
      // finish within its test, so it cannot reach the next test's store and counters.
      KVAnalyticsEventSchedulerQueue()->sync([] {});
      // The scheduler's work may have put new blocks on the analytics queue, so that queue is
      // waited for once more, after the scheduler.
      KVAnalyticsSharedQueue()->sync([] {});
    }
    // The random source a test installs may refer to that test's locals, so it must be gone before
    // the test's frame is.
    KVAnalyticsSetSamplingRandomForTesting(nullptr);
  }

  static const std::string& root() {
    // The process id keeps test processes that run in parallel out of each other's store.
    static const std::string path = fs::temporaryDirectory() + "core-logger-test-" + std::to_string(::getpid());
    return path;
  }

  // A logger over `values` (throttling through the real decision unless steered), with the
  // start-up hold already over.
  std::shared_ptr<KVAnalyticsCoreLogger> makeLogger(KVAnalyticsExperimentValues values = {},
                                                    KVAnalyticsEnvironmentFunctions functions = {}) {
    // Overrides whatever the test asked for. The values are a copy, so the caller's own stay
    // unchanged and can be altered and passed in again for a second logger.
    values.enableProcessingExtensionEvents = false;
    auto logger = KVAnalyticsCoreLogger::make(functions, values);
    logger->resumeAnalyticsQueue();
    return logger;
  }

  // Everything queued so far has run and is committed.
  static void drain() {
    // Two syncs, because a block queued earlier may itself queue another one: that one lands
    // behind the first sync but ahead of the second, so the commit comes after both.
    KVAnalyticsSharedQueue()->sync([] {});
    KVAnalyticsSharedQueue()->sync([] { KVAnalyticsUnifiedStoreCommit(); });
  }

  static std::vector<Row> rows() {
    // Waits and commits first, so callers need no drain of their own before looking at the store.
    drain();
    std::vector<Row> out;
    std::string problem;
    KVAnalyticsSharedQueue()->sync([&] {
      (void)KVAnalyticsUnifiedStoreReadRows(storePathOnQueue(), [&](const Ref<platform::Dictionary>& row) {
        // The reader can also hand over rows of other stores; only those of the unified one count
        // here.
        if (platform::describe(row->objectForKey("store")) != "unified") return;
        Row r;
        r.name = platform::describe(row->objectForKey("name"));
        r.payload = platform::cast<platform::Dictionary>(row->objectForKey("payload"));
        r.latency = platform::cast<platform::Number>(row->objectForKey("latency"))->doubleValue();
        auto ids = platform::cast<platform::Dictionary>(row->objectForKey("identities"));
        r.app = platform::describe(ids->objectForKey("app"));
        r.device = platform::describe(ids->objectForKey("device"));
        r.user = platform::describe(ids->objectForKey("user"));
        out.push_back(r);
      }, &problem);
    });
    return out;
  }

  static std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const Row& row : rows()) names.push_back(row.name);
    return names;
  }

  // The entries are copied into the block and the dictionary is built only when the logger calls
  // it, so the block may outlive the caller's list.
  static KVAnalyticsPayloadBlock payload(platform::Dictionary::Entries entries) {
    return [entries] { return platform::Dictionary::make(entries); };
  }
};

// --- admission ---------------------------------------------------------------------------------

TEST_F(CoreLoggerTest, AStoredRowCarriesTheCompletedIdentitiesAndTheReservedKeys) {
  analytics_test::setSessionID("session-1");
  analytics_test::setDeviceIDMode(analytics_test::DeviceIDMode::Answer, "DEVICE-1");
  auto logger = makeLogger();
  KVStructuredLogEventMetadata metadata;
  // The payload has no module of its own; the reserved module key checked below comes from this
  // field.
  metadata.module = "feed";
  logger->logUntypedEvent("feed_open", metadata,
                          payload({{platform::str("objectType"), platform::str("post")},
                                   {platform::str("objectID"), platform::str("42")},
                                   {platform::str("uuid"), platform::str("u-1")},
                                   {platform::str("quorl_reserved_keyword_obj_id"), platform::str("kept")}}));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const Row& row = stored[0];
  EXPECT_EQ(row.name, "feed_open");
  EXPECT_NE(row.app.find("session-1"), std::string::npos);
  // rfind from position 0 is a prefix test: the device text starts with the id and goes on with
  // further fields.
  EXPECT_EQ(row.device.rfind("DEVICE-1", 0), 0u);
  EXPECT_FALSE(row.user.empty());
  EXPECT_EQ(platform::describe(row.payload->objectForKey("quorl_reserved_keyword_module")), "feed");
  // The plain objectType key reaches the row under its reserved name as well.
  EXPECT_EQ(platform::describe(row.payload->objectForKey("quorl_reserved_keyword_obj_type")), "post");
  // The payload gave both objectID "42" and the reserved key "kept". A reserved value already
  // present wins and is not overwritten by the plain one.
  EXPECT_EQ(platform::describe(row.payload->objectForKey("quorl_reserved_keyword_obj_id")), "kept");
  EXPECT_EQ(platform::describe(row.payload->objectForKey("quorl_reserved_keyword_uuid")), "u-1");
  // The test set no latency, so this is the default of 300 that the metadata brought along.
  EXPECT_EQ(platform::cast<platform::Number>(row.payload->objectForKey("quorl_reserved_keyword_requested_latency"))->doubleValue(),
            300.0);
  // The breadcrumb of every queued event.
  EXPECT_TRUE(has(analytics_test::annotations(), "captured_velmar_event=feed_open mode=1"));
  EXPECT_TRUE(has(counterNamesFor("feed_open"), "event.unified_micro_batch.capture.started"));
}

TEST_F(CoreLoggerTest, RejectedEventsNeverRunThePayloadBlockAndCountWhy) {
  KVAnalyticsExperimentValues values;
  values.topLevelEventBlockList = std::make_shared<platform::Set>(std::vector<platform::Id>{platform::str("blocked")});
  auto logger = makeLogger(values);
  int calls = 0;
  // Counts how often the logger asks for a payload, which shows whether an event was turned away
  // before or after that step.
  auto counting = [&calls] {
    ++calls;
    return platform::Dictionary::make();
  };
  drain();  // the logger's first flush has counted what it counts
  analytics_test::clearCounters();
  logger->logUntypedEvent("", {}, counting);
  drain();
  // An empty name counts nothing at all. (The store's own usage counter of an upload trigger may
  // still arrive from the logger's start: a timer, not this event.)
  for (const std::string& name : analytics_test::counterNames()) {
    EXPECT_TRUE(name.starts_with("db.usage.")) << name;
  }
  logger->logUntypedEvent("blocked", {}, counting);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(has(counterNamesFor("blocked"), "event.filters.sampling"));
  // A missing name has a counter of its own, unlike the empty name above, which counts nothing.
  logger->logEvent(std::nullopt, platform::Dictionary::make(), {});
  EXPECT_TRUE(has(analytics_test::counterNames(), "event.incoming.eventName.nil"));
  // A raising payload block gives a nil payload; the event still goes on.
  logger->logUntypedEvent("raises", {}, [&calls]() -> Ref<platform::Dictionary> {
    ++calls;
    throw platform::Exception("NSInvalidArgumentException", "bad payload");
  });
  // Checked without a drain: the payload block runs within the logging call itself and not later
  // on the queue. The count is 1 because neither rejected event asked for its payload.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(has(counterNamesFor("raises"), "event.incoming.payload.nil"));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"raises"});
}

TEST_F(CoreLoggerTest, DisabledLoggingCallsNothing) {
  KVAnalyticsExperimentValues values;
  values.disableLogging = true;
  auto logger = makeLogger(values);
  bool called = false;
  logger->logUntypedEvent("x", {}, [&called] {
    called = true;
    return platform::Dictionary::make();
  });
  EXPECT_FALSE(called);
  EXPECT_TRUE(storedNames().empty());
}

TEST_F(CoreLoggerTest, PayloadsThatAreNoJSONOrFailTheCopyAreStoredEmpty) {
  KVAnalyticsExperimentValues values;
  values.safeCopyFunction = 0;
  auto logger = makeLogger(values);
  ASSERT_TRUE(KVAnalyticsStartupCompleted());
  // NaN is no JSON: the validity step empties the payload before the copy would refuse it.
  logger->logUntypedEvent("nan", {}, payload({{platform::str("v"), platform::Number::withDouble(std::nan(""))}}));
  // An empty payload is counted and goes on.
  logger->logUntypedEvent("empty", {}, payload({}));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  // The row for "nan" exists, but its payload has lost the value: a payload that cannot be stored
  // does not cost the event.
  EXPECT_FALSE(stored[0].payload->objectForKey("v"));
  EXPECT_TRUE(has(counterNamesFor("empty"), "event.incoming.payload.empty"));
}

TEST_F(CoreLoggerTest, OversizedEventsAreCountedAndDroppedOnlyWhenEnforced) {
  KVAnalyticsExperimentValues values;
  // The text alone is 100 characters, far above this limit, so the exact way of measuring an event
  // does not matter to the test.
  values.maxEventByteSize = 10;
  auto logger = makeLogger(values);
  logger->logUntypedEvent("big", {}, payload({{platform::str("text"), platform::str(std::string(100, 'x'))}}));
  // Without enforcement the limit only counts: the event is reported as oversized and stored all
  // the same.
  EXPECT_EQ(storedNames(), std::vector<std::string>{"big"});
  EXPECT_TRUE(has(counterNamesFor("big"), "event.oversized"));

  values.enforceMaxEventByteSizeFiltering = true;
  // A second logger over the same store, this time with the limit enforced. The other event name
  // keeps its counters apart from those of "big", whose row is still there.
  auto strict = makeLogger(values);
  strict->logUntypedEvent("bigger", {}, payload({{platform::str("text"), platform::str(std::string(100, 'x'))}}));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"big"});
  EXPECT_TRUE(has(counterNamesFor("bigger"), "event.filters.throttling.by_size"));
}

TEST_F(CoreLoggerTest, FullyFederatedEventsAreNeverStoredPartiallyFederatedOnesAre) {
  KVAnalyticsExperimentValues values;
  values.fullyFederatedAnalyticsEvents = std::make_shared<platform::Set>(std::vector<platform::Id>{platform::str("fed_full")});
  values.partiallyFederatedAnalyticsEvents = std::make_shared<platform::Set>(std::vector<platform::Id>{platform::str("fed_part")});
  auto logger = makeLogger(values);
  // A null payload block is allowed; the event goes on without one.
  logger->logUntypedEvent("fed_full", {}, nullptr);
  logger->logUntypedEvent("fed_part", {}, nullptr);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"fed_part"});
  // Both events reach the federated side in the order they were logged; full federation only takes
  // away the stored row.
  EXPECT_EQ(analytics_test::federatedEvents(), (std::vector<std::string>{"fed_full", "fed_part"}));
}

TEST_F(CoreLoggerTest, ObserversHearCapturesOnlyWhileDebugIsOn) {
  auto logger = makeLogger();
  logger->logUntypedEvent("quiet", {}, nullptr);
  // Lets "quiet" be captured while debugging is still off. Without this wait the queue could reach
  // it after the switch below and the observer would hear it too.
  drain();
  analytics_test::setDebugEnabled(true);
  logger->logUntypedEvent("heard", {}, nullptr);
  drain();
  EXPECT_EQ(corelogger_test::observed(), std::vector<std::string>{"heard"});
}

TEST_F(CoreLoggerTest, CollectionControlKeepsWhatItDecidedWithRateOne) {
  KVAnalyticsExperimentValues values;
  values.enableTresslineLogger = true;
  auto logger = makeLogger(values);
  logger->logUntypedEvent("controlled", {}, nullptr);
  auto stored = rows();
  // Exactly one row: the other route neither loses the event nor stores it a second time.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(has(counterNamesFor("controlled"), "event.captured.on_platform_layer"));
}

TEST_F(CoreLoggerTest, WithTheScopedMarkerSwitchEmptyTheCaptureRunsWithoutAMarker) {
  mrktest::RecordingEngine engine;
  engine.install();
  int runs = 0;
  // With no marker to run under, the block still has to run, once, and nothing may be recorded for
  // it.
  runBlockInMRKScopedAnnotation("analytics_batch_upload", nullptr, [&] { ++runs; });
  auto logger = makeLogger();
  logger->logUntypedEvent("plain", {}, nullptr);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"plain"});
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(engine.recorder->events().empty());
  // The recording engine is a local of this test, so the shared logger must not refer to it once
  // the test ends.
  halvern::perflogger::mrkInstallSharedLogger(nullptr);
}

// --- sampling ----------------------------------------------------------------------------------

int64_t dropEverything(std::string_view, std::string_view, const KVAnalyticsSerializedIdentities&) { return 0; }
int64_t answerFive(std::string_view, std::string_view, const KVAnalyticsSerializedIdentities&) { return 5; }
// A negative rate means the provider has no answer, so the next one is asked; a rate of 0 is an
// answer and drops the event.
int64_t answerMinusOne(std::string_view, std::string_view, const KVAnalyticsSerializedIdentities&) { return -1; }

TEST_F(CoreLoggerTest, SamplingRatesAndTagsFollowProvidersListsAndTheDefaultTable) {
  KVAnalyticsEnvironmentFunctions functions;
  functions.providerB.rate = dropEverything;
  KVAnalyticsExperimentValues values;
  values.samplingDisallowList = std::make_shared<platform::Set>(std::vector<platform::Id>{platform::str("keep")});
  auto logger = makeLogger(values, functions);
  KVStructuredLogEventMetadata plain;
  // A sub-event name keeps the default table out of the decision, which leaves the provider's
  // answer visible.
  KVStructuredLogEventMetadata withSubEvent;
  withSubEvent.subEventName = "sub";

  struct Case {
    const char* name;
    const KVStructuredLogEventMetadata* metadata;
    uint64_t rate;
    uint64_t tag;
  };
  // The tag records who took part in the decision. The disallow list decides alone and leaves it
  // at 0. The bit 0x400 is added just in the two cases where the default table sets the rate, and
  // there it replaces provider B's 0 with 1 for "perf" and 5 for "aaa".
  const Case cases[] = {
      {"keep", &plain, 1, 0},             // disallow list: kept, no provider asked
      {"other", &withSubEvent, 0, 0xC0},  // provider B's 0
      {"perf", &plain, 1, 0xC0 | 0x400},  // the default table overrides both providers
      {"aaa", &plain, 5, 0xC0 | 0x400},
  };
  for (const Case& c : cases) {
    const KVAnalyticsSamplingResult result = logger->samplingRateForEvent(c.name, *c.metadata);
    EXPECT_EQ(result.appliedSampleRate, c.rate) << c.name;
    EXPECT_EQ(result.eventTag, c.tag) << c.name;
  }

  // Changes only the local functions, so a new logger is made with them. Provider B now declines
  // and provider A's 5 is used.
  functions.providerB.rate = answerMinusOne;
  functions.providerA.rate = answerFive;
  auto both = makeLogger(values, functions);
  const KVAnalyticsSamplingResult a = both->samplingRateForEvent("x", withSubEvent);
  EXPECT_EQ(a.appliedSampleRate, 5u);
  // Together 0x140. The 0x400 bit is absent because the event has a sub-event name and the table
  // stays out.
  EXPECT_EQ(a.eventTag, 0x40u | 0x100u);
}

TEST_F(CoreLoggerTest, TheFlippedDefaultRateDropsEverythingOutsideTheDisallowList) {
  KVAnalyticsExperimentValues values;
  values.flipDefaultSamplingRateToZero = true;
  values.samplingDisallowList = std::make_shared<platform::Set>(std::vector<platform::Id>{platform::str("keep")});
  auto logger = makeLogger(values);
  KVStructuredLogEventMetadata metadata;
  // Without a sub-event name the default table could supply a rate and hide the flipped default.
  metadata.subEventName = "no-table";
  logger->logUntypedEvent("dropped", metadata, nullptr);
  logger->logUntypedEvent("keep", metadata, nullptr);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"keep"});
  EXPECT_TRUE(has(counterNamesFor("dropped"), "event.filters.sampling"));
}

TEST_F(CoreLoggerTest, SampleEventKeepsOneInRate) {
  KVAnalyticsExperimentValues values;
  values.topLevelEventBlockList = std::make_shared<platform::Set>(std::vector<platform::Id>{platform::str("blocked")});
  auto logger = makeLogger(values);
  // The block list outweighs the rate: even a rate of 1, which keeps any other event, gives 0
  // here.
  EXPECT_EQ(logger->sampleEvent("blocked", 1), 0u);
  EXPECT_EQ(logger->sampleEvent("x", 0), 0u);
  EXPECT_EQ(logger->sampleEvent("x", 1), 1u);
  // The value the replaced random source returns; the lambda holds a reference to it, so changing
  // it later changes the next draw.
  uint64_t next = 0;
  KVAnalyticsSetSamplingRandomForTesting([&next](uint64_t bound) {
    EXPECT_EQ(bound, 4u);
    return next;
  });
  // For a rate of 4 the draw is one of 0 to 3. A draw of 0 keeps the event and returns the rate,
  // 4; a draw of 3 drops it and returns 0.
  EXPECT_EQ(logger->sampleEvent("x", 4), 4u);
  next = 3;
  EXPECT_EQ(logger->sampleEvent("x", 4), 0u);
}

// --- throttling and latency --------------------------------------------------------------------

TEST_F(CoreLoggerTest, TheThrottleAnswerScalesTheRateOrDropsTheEvent) {
  auto logger = makeLogger();
  KVStructuredLogEventMetadata metadata;
  corelogger_test::setThrottleAnswer(KVAnalyticsThrottleDecisionRecord{1, 1, false, 2, false, false});
  EXPECT_FALSE(logger->shouldThrottleEvent("x", metadata));
  EXPECT_EQ(metadata.appliedSampleRate, 2u);
  // The factor multiplies the rate already in the metadata, which is reused from the call above: 2
  // times 1 stays 2, where a plain assignment would give 1.
  corelogger_test::setThrottleAnswer(KVAnalyticsThrottleDecisionRecord{1, 1, false, 1, false, false});
  EXPECT_FALSE(logger->shouldThrottleEvent("x", metadata));
  EXPECT_EQ(metadata.appliedSampleRate, 2u);
  corelogger_test::setThrottleAnswer(KVAnalyticsThrottleDecisionRecord{61, 61, true, 2, true, false});
  // The same kind of answer, reached through a full logging call: the event is dropped, counted as
  // throttled and never stored.
  logger->logUntypedEvent("throttled", {}, nullptr);
  EXPECT_TRUE(storedNames().empty());
  EXPECT_TRUE(has(counterNamesFor("throttled"), "event.filters.throttling"));
}

TEST_F(CoreLoggerTest, HighVolumeDelaysTheQueueOnlyWhenAsked) {
  KVAnalyticsExperimentValues values;
  auto logger = makeLogger(values);
  KVStructuredLogEventMetadata metadata;
  // An answer that reports high volume without throttling the event.
  corelogger_test::setThrottleAnswer(KVAnalyticsThrottleDecisionRecord{1, 301, false, 1, false, true});
  (void)logger->shouldThrottleEvent("busy", metadata);
  EXPECT_TRUE(has(counterNamesFor("busy"), "debug.queue.detected.high_volume"));
  EXPECT_FALSE(KVAnalyticsAnalyticsQueueSuspended());

  // Installed before anything suspends the queue, so the delay is timed by this clock and cannot
  // run out while the test looks.
  platform::VirtualClock clock;
  values.delayAnalyticsQueueOnHighVolume = true;
  // Replaces the settings under the existing logger, which must follow them without being made
  // again.
  KVAnalyticsSetCoreSettings(values);
  (void)logger->shouldThrottleEvent("busier", metadata);
  EXPECT_TRUE(has(counterNamesFor("busier"), "debug.queue.delayed.high_volume"));
  EXPECT_TRUE(KVAnalyticsAnalyticsQueueSuspended());
  // The virtual clock is never advanced here, so the delay would not end by itself, and the next
  // test's SetUp would wait on a suspended queue.
  logger->resumeAnalyticsQueue();
}

TEST_F(CoreLoggerTest, WithoutThrottleEventThePlugInIsNotAsked) {
  KVAnalyticsExperimentValues values;
  values.throttleEvent = false;
  auto logger = makeLogger(values);
  // The number of calls runs on, so it is compared with its value just before the events.
  const int before = corelogger_test::throttleCalls();
  for (int i = 0; i < 100; ++i) logger->logUntypedEvent("many", {}, nullptr);
  EXPECT_EQ(corelogger_test::throttleCalls(), before);
  EXPECT_EQ(storedNames().size(), 100u);
}

TEST_F(CoreLoggerTest, LatencyOverridesDefaultsAndExemptions) {
  KVAnalyticsExperimentValues values;
  values.defaultRegularEventRequestedLatency = 120;
  values.defaultRealtimeEventRequestedLatency = 5;
  values.quorlEventLatencyOverrides = platform::dict({{"fast", 1.5}});
  // "fast" is listed here too, with 99, to show that the event's own override of 1.5 comes first.
  values.sessionlessLatencyConfig = platform::dict({{"fast", 99}, {"slow", 600}});
  values.regularDefaultLatencyExemptList = std::make_shared<platform::Set>(std::vector<platform::Id>{platform::str("exempt")});
  auto logger = makeLogger(values);
  struct Case {
    const char* name;
    double requested;
    double expected;
    int64_t raw;
  };
  // Latencies are in seconds, the raw value in milliseconds: 1.5 becomes 1500, and 600 becomes
  // 600000. Without a configured entry the raw value is -1. A request of 300 takes the regular
  // default of 120 unless the name is exempt, a request of 0 takes the realtime default of 5, and
  // anything else, such as 42, is left alone.
  for (const Case& c : {Case{"fast", 300, 1.5, 1500}, Case{"slow", 0, 600, 600000}, Case{"plain", 300, 120, -1},
                        Case{"exempt", 300, 300, -1}, Case{"realtime", 0, 5, -1}, Case{"odd", 42, 42, -1}}) {
    KVStructuredLogEventMetadata metadata;
    metadata.requestedLatency = c.requested;
    logger->applyLatencyOverride(c.name, metadata);
    EXPECT_EQ(metadata.requestedLatency, c.expected) << c.name;
    EXPECT_EQ(metadata.rawConfiguredLatencyInMs, c.raw) << c.name;
  }
}

// --- queue, start-up hold and scheduling --------------------------------------------------------

TEST_F(CoreLoggerTest, NothingReachesTheStoreDuringTheStartupHoldThenAllInOrder) {
  // Must exist before the hold starts, since the hold's end is scheduled on it.
  platform::VirtualClock clock;
  KVAnalyticsExperimentValues values;
  values.enableProcessingExtensionEvents = false;
  // Keeps the throttle from having a say in five events logged at once; the test is about order
  // only.
  values.throttleEvent = false;
  auto logger = KVAnalyticsCoreLogger::make({}, values);  // not resumed: the hold is on
  // The queue is prepared once per process: when an earlier test of this process prepared it and
  // ended its hold, the hold starts again here, on this test's clock.
  KVAnalyticsRestartStartupHoldForTesting();
  ASSERT_TRUE(KVAnalyticsAnalyticsQueueSuspended());
  for (int i = 0; i < 5; ++i) {
    logger->logUntypedEvent("held_" + std::to_string(i), {}, nullptr);
  }
  auto group = platform::dispatch::Group::create();
  // An empty block used as a probe: the group completes only once the queue runs again and has
  // worked through the events queued ahead of it.
  KVAnalyticsSharedQueue()->async(group, [] {});
  // The hold lasts ten seconds. At 9.9 the probe has not run; the further 0.2 makes 10.1 and
  // releases the queue.
  clock.advanceSeconds(9.9);
  // A wait of 0 only polls and does not hold up the test.
  EXPECT_FALSE(group->wait(0));
  EXPECT_FALSE(KVAnalyticsStartupCompleted());
  clock.advanceSeconds(0.2);
  EXPECT_TRUE(group->wait(10 * kSecond));
  EXPECT_TRUE(KVAnalyticsStartupCompleted());
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"held_0", "held_1", "held_2", "held_3", "held_4"}));
}

TEST_F(CoreLoggerTest, ASuspensionAskedDuringAnotherIsHonouredAfterIt) {
  platform::VirtualClock clock;
  auto logger = makeLogger();
  logger->suspendAnalyticsQueueWithDelay(5);
  // The queue is already suspended for 5 seconds, so this request is kept as the one pending
  // suspension and starts when the first ends.
  logger->suspendAnalyticsQueueWithDelay(60);
  EXPECT_EQ(KVAnalyticsPendingSuspensions(), 1u);
  logger->suspendAnalyticsQueueWithDelay(0);  // suspends nothing, counts nothing
  EXPECT_EQ(KVAnalyticsPendingSuspensions(), 1u);
  auto group = platform::dispatch::Group::create();
  KVAnalyticsSharedQueue()->async(group, [] {});
  clock.advanceSeconds(5.1);
  // The hand-over from the first suspension to the second happens on another thread after the
  // clock has moved, so the test has to wait for it.
  EXPECT_TRUE(eventually([] { return KVAnalyticsPendingSuspensions() == 0; }));
  EXPECT_TRUE(KVAnalyticsAnalyticsQueueSuspended());
  // The second suspension runs its full 60 seconds from the end of the first: at 5.1 + 59 the
  // queue is still held, and one second more lets it go.
  clock.advanceSeconds(59);
  EXPECT_FALSE(group->wait(0));
  clock.advanceSeconds(1);
  EXPECT_TRUE(group->wait(10 * kSecond));
  EXPECT_TRUE(eventually([] { return !KVAnalyticsAnalyticsQueueSuspended(); }));
}

TEST_F(CoreLoggerTest, ToggleStateBackgroundPausesOnlyWhenAskedAndUnknownStatesDoNothing) {
  platform::VirtualClock clock;
  KVAnalyticsExperimentValues values;
  auto logger = makeLogger(values);
  // A state the logger does not know, followed by the background state with the setting still off:
  // neither may suspend the queue.
  logger->toggleState(4);
  logger->toggleState(2);
  EXPECT_FALSE(KVAnalyticsAnalyticsQueueSuspended());
  values.pauseAnalyticsOnBackground = true;
  KVAnalyticsSetCoreSettings(values);
  logger->toggleState(2);
  EXPECT_TRUE(KVAnalyticsAnalyticsQueueSuspended());
  // The pause lasts about a minute: it still holds after 59 seconds and is over after 60.5.
  clock.advanceSeconds(59);
  EXPECT_TRUE(KVAnalyticsAnalyticsQueueSuspended());
  clock.advanceSeconds(1.5);
  // The probe block shows that the queue is running again, which TearDown and the next test also
  // depend on.
  auto group = platform::dispatch::Group::create();
  KVAnalyticsSharedQueue()->async(group, [] {});
  EXPECT_TRUE(group->wait(10 * kSecond));
}

// The virtual clock is a member, so it is in place before SetUp begins and stays until after
// TearDown; the whole life of a scheduler test runs on it.
class SchedulerTest : public CoreLoggerTest {
 protected:
  // Registers a context whose uploads record the virtual time (whole seconds since the start).
  void registerContext(const std::string& name) {
    start_ = platform::monotonicNanos();
    KVAnalyticsRegisterUploadContext(name, target_, [this] {
      std::lock_guard lock(mutex_);
      // Half a second is added before the division so that the time is rounded to the nearest
      // second: 29.6 and 30.4 both become 30.
      uploads_.push_back((platform::monotonicNanos() - start_ + kSecond / 2) / kSecond);
    });
  }
  // Returns all the uploads since the context was registered, not just those of this step, so a
  // second call repeats the earlier entries.
  std::vector<uint64_t> uploadsAfter(double seconds) {
    KVAnalyticsEventSchedulerQueue()->sync([] {});  // the requests have set their triggers
    clock_.advanceSeconds(seconds);
    // A trigger that fired goes through the scheduler queue to the target queue, so the two are
    // waited for in that order before the list is read.
    KVAnalyticsEventSchedulerQueue()->sync([] {});
    target_->sync([] {});
    std::lock_guard lock(mutex_);
    return uploads_;
  }

  platform::VirtualClock clock_;
  platform::dispatch::QueuePtr target_ = platform::dispatch::Queue::createSerial("scheduler-test-target");
  std::mutex mutex_;
  std::vector<uint64_t> uploads_;
  uint64_t start_ = 0;
};

TEST_F(SchedulerTest, ALongerRequestAfterAShorterOneAddsNothing) {
  registerContext("ctx");
  EXPECT_TRUE(KVAnalyticsScheduleUpload("ctx", 30));
  // Accepted, yet it sets no second trigger: the upload at 30 comes first and covers it.
  EXPECT_TRUE(KVAnalyticsScheduleUpload("ctx", 60));
  EXPECT_TRUE(uploadsAfter(29).empty());
  EXPECT_EQ(uploadsAfter(1), std::vector<uint64_t>{30});
  // By now 29 + 1 + 40 = 70 seconds have passed, so a separate trigger at 60 would have shown up.
  EXPECT_EQ(uploadsAfter(40), std::vector<uint64_t>{30});
}

TEST_F(SchedulerTest, AShorterRequestAfterALongerOneAddsASecondTrigger) {
  registerContext("ctx");
  EXPECT_TRUE(KVAnalyticsScheduleUpload("ctx", 60));
  EXPECT_TRUE(KVAnalyticsScheduleUpload("ctx", 30));
  EXPECT_EQ(uploadsAfter(30), std::vector<uint64_t>{30});
  // The shorter request does not cancel the longer one: the second step brings the clock to 60 and
  // adds that upload.
  EXPECT_EQ(uploadsAfter(30), (std::vector<uint64_t>{30, 60}));
}

TEST_F(SchedulerTest, NegativeDelaysAndUnknownContextsDoNothingZeroRunsAtOnce) {
  registerContext("ctx");
  EXPECT_FALSE(KVAnalyticsScheduleUpload("ctx", -1));
  // A name nobody registered is still accepted; it just leads to no upload. Only the negative
  // delay is refused.
  EXPECT_TRUE(KVAnalyticsScheduleUpload("nobody", 0));
  EXPECT_TRUE(uploadsAfter(0).empty());
  EXPECT_TRUE(KVAnalyticsScheduleUpload("ctx", 0));
  EXPECT_EQ(uploadsAfter(0), std::vector<uint64_t>{0});
}

TEST_F(CoreLoggerTest, PausedUploadsRunThePurgeAndTriggerOnResume) {
  auto logger = makeLogger();
  logger->unsafelyPauseAnalyticsLogUploads();
  KVAnalyticsUnifiedStorePurgeAndTriggerUpload();
  drain();
  bool requested = false;
  // Upload state belongs to the analytics queue, so it is read there and copied out.
  KVAnalyticsSharedQueue()->sync([&] { requested = KVAnalyticsUploadTrigger().uploadRequestedWhilePaused; });
  EXPECT_TRUE(requested);
  logger->resumeAnalyticsLogUploads();
  drain();
  KVAnalyticsSharedQueue()->sync([&] {
    // Resuming both lifts the pause and uses up the noted request, so the same request cannot
    // trigger again later.
    requested = KVAnalyticsUploadTrigger().uploadRequestedWhilePaused;
    EXPECT_FALSE(KVAnalyticsUploadTrigger().uploadsPaused);
  });
  EXPECT_FALSE(requested);
}

TEST_F(CoreLoggerTest, SharedGettersAreNilWithTheirSocketsEmpty) {
  EXPECT_FALSE(KVAnalyticsSharedLoggers::sharedAnalytics());
  EXPECT_FALSE(KVAnalyticsSharedLoggers::sharedStructuredLogger());
  EXPECT_FALSE(KVAnalyticsSharedLoggers::loggerForIdentity(platform::str("1")));
}

TEST_F(CoreLoggerTest, AggregateCountersAreLoggedAsCounterEvents) {
  auto logger = makeLogger();
  KVStructuredLogEventMetadata metadata;
  metadata.serializedIdentities.userIdentity = "7^^^^";
  logger->logCounter("taps", 2, "", metadata);
  // Same counter name and same metadata as the call above, so the two values are added up in one
  // entry.
  logger->logCounter("taps", 3, "", metadata);
  logger->logAggregateCounters();
  auto stored = rows();
  // The two counter calls store nothing themselves; the aggregate makes a single "counters" event
  // whose data lists each counter by name, here with the sum 2 + 3 = 5.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "counters");
  auto data = platform::cast<platform::Dictionary>(stored[0].payload->objectForKey("data"));
  ASSERT_TRUE(data);
  auto taps = platform::cast<platform::Dictionary>(data->objectForKey("taps"));
  ASSERT_TRUE(taps);
  EXPECT_EQ(platform::cast<platform::Number>(taps->objectForKey("sum"))->doubleValue(), 5.0);
}

}  // namespace
