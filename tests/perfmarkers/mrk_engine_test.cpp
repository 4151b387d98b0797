// The marker engine: what listeners hear, what delegates are handed, and the misuse detector.
#include "perfmarkers/mrk_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "perfmarkers/mrk_error_detector.h"
#include "perfmarkers/mrk_recording_listener.h"
#include "perfmarkers/mrk_test_support.h"
#include "platform/base/process_barrier.h"

using namespace halvern::perflogger;
using Kind = MRKRecordingListener::Kind;

namespace {

class CollectingDelegate final : public MRKDelegate {
 public:
  explicit CollectingDelegate(MRKSamplingConfig config = {kMRKAlwaysOn, 1, 0, 0}) : config_(config) {}
  MRKSamplingConfig samplingConfig(int32_t) override { return config_; }
  void logMarker(const internal::QuickEvent& record, const MRKSamplingConfig&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  std::vector<internal::QuickEvent> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  MRKSamplingConfig config_;
  std::mutex mutex_;
  std::vector<internal::QuickEvent> records_;
};

class MarkerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->addDelegate(delegate);
    engine->addListener(listener, {0});
  }
  std::vector<internal::QuickEvent> records() {
    engine->synchronize();
    return delegate->records();
  }
  std::vector<Kind> kinds() {
    std::vector<Kind> out;
    for (const auto& e : listener->events()) out.push_back(e.kind);
    return out;
  }

  std::shared_ptr<MRK> engine = MRK::create();
  std::shared_ptr<CollectingDelegate> delegate = std::make_shared<CollectingDelegate>();
  std::shared_ptr<MRKRecordingListener> listener = std::make_shared<MRKRecordingListener>();
};

std::vector<std::string> keysOf(const MRKAnnotations& annotations) {
  std::vector<std::string> out;
  for (const auto& a : annotations) out.push_back(a.key);
  return out;
}

}  // namespace

TEST_F(MarkerEngineTest, ARestartReplacesTheRecordSilently) {
  EXPECT_TRUE(engine->markerStart(0x10001, 0, 100));
  engine->markerAnnotate(0x10001, "first", MRKAnnotationValue("x"), 0);
  EXPECT_TRUE(engine->markerStart(0x10001, 0, 150));
  engine->markerEnd(0x10001, 2, 0, 400);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::Start, Kind::Annotate, Kind::Start, Kind::End}));
  auto done = records();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].restarted);
  EXPECT_TRUE(done[0].annotations.empty()) << "the replaced record's data went with it";
  EXPECT_EQ(done[0].durationNs, 250'000'000);
  EXPECT_TRUE(done[0].timeSuppliedByCaller);
  EXPECT_EQ(done[0].actionId, 2);
}

TEST_F(MarkerEngineTest, InstanceKeysAreIndependent) {
  engine->markerStart(0x10001, 0, -1);
  engine->markerStart(0x10001, 5, -1);
  engine->markerEnd(0x10001, 2, 5, -1);
  EXPECT_TRUE(engine->isMarkerActive(0x10001, 0));
  EXPECT_FALSE(engine->isMarkerActive(0x10001, 5));
  engine->markerEnd(0x10001, 3, 0, -1);
  auto done = records();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].instanceKey, 5);
  EXPECT_EQ(done[1].actionId, 3);
  EXPECT_FALSE(done[0].restarted || done[1].restarted);
  EXPECT_GE(done[0].durationNs, 0);
}

TEST_F(MarkerEngineTest, LevelEightIsForListenersOnly) {
  engine->markerStart(0x10001, 0, -1);
  engine->markerPoint(0x10001, "seven", 7, 0, -1);
  engine->markerPoint(0x10001, "eight", 8, 0, -1);
  engine->markerEnd(0x10001, 2, 0, -1);
  engine->logInstantEvent(0x10001, "loud", 8, MRKAnnotations{});
  engine->logInstantEvent(0x10001, "quiet", 7, MRKAnnotations{{"k", MRKAnnotationValue(true)}});
  EXPECT_EQ(listener->pointNames(0x10001, 0), (std::vector<std::string>{"seven", "eight"}));
  auto done = records();
  ASSERT_EQ(done.size(), 2u);
  ASSERT_EQ(done[0].points.size(), 1u);
  EXPECT_EQ(done[0].points[0].name, "seven");
  EXPECT_TRUE(done[1].isInstantEvent);
  EXPECT_EQ(done[1].typeName, "quiet");
  EXPECT_EQ(done[1].actionId, 51);
  EXPECT_EQ(done[1].level, 7);
  EXPECT_EQ(kinds().back(), Kind::Instant);
}

TEST_F(MarkerEngineTest, EndFlaggedEndsOnlyAutoEndMarkers) {
  engine->markerStartWithAutoEnd(0x10001, 1, 0, -1);
  engine->markerStartWithAutoEnd(0x10002, 0, 0, -1);
  engine->markerStart(0x10003, 0, -1);  // markerStart sets the flag
  engine->endFlaggedMarkers(630);
  EXPECT_FALSE(engine->isMarkerActive(0x10001, 0));
  EXPECT_TRUE(engine->isMarkerActive(0x10002, 0));
  EXPECT_FALSE(engine->isMarkerActive(0x10003, 0));
  auto done = records();
  ASSERT_EQ(done.size(), 2u);
  for (const auto& r : done) {
    EXPECT_EQ(r.actionId, 630);
    EXPECT_FALSE(r.timeSuppliedByCaller && r.markerId == 0) << "ended at the current time";
  }
}

TEST_F(MarkerEngineTest, EndAllInstancesAndDrop) {
  for (int key : {1, 2, 3}) engine->markerStart(0x10001, key, -1);
  engine->markerStart(0x10002, 1, -1);
  engine->markerDrop(0x10002, 1);
  engine->markerDrop(0x10002, 1);  // not in flight: nothing
  engine->markerEndAllInstances(0x10001, 4);
  auto done = records();
  ASSERT_EQ(done.size(), 3u) << "a dropped marker is never handed over";
  for (const auto& r : done) EXPECT_EQ(r.markerId, 0x10001);
  const auto heard = kinds();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), Kind::Drop), 1);
}

TEST_F(MarkerEngineTest, ModuleAnnotationsFollowTheMarkersOwn) {
  engine->setModuleAnnotations(0x10001 >> 16, {{"build", "42"}, {"env", "ci"}});
  engine->markerStart(0x10001, 0, -1);
  engine->markerAnnotate(0x10001, "own", MRKAnnotationValue(int64_t{1}), 0);
  engine->markerEnd(0x10001, 2, 0, -1);
  engine->synchronize();  // module annotations are added when the record is processed
  engine->clearModuleAnnotations(1);
  engine->markerStart(0x10001, 0, -1);
  engine->markerEnd(0x10001, 2, 0, -1);
  auto done = records();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(keysOf(done[0].annotations), (std::vector<std::string>{"own", "build", "env"}));
  EXPECT_EQ(done[0].annotations[1].value.kind(), MRKAnnotationKind::String);
  EXPECT_TRUE(done[1].annotations.empty());
}

TEST_F(MarkerEngineTest, UserFlowNeedsATrueBool) {
  struct Case {
    MRKAnnotations annotations;
    int16_t markerType;
  } cases[] = {
      {{{"is_user_flow", MRKAnnotationValue(true)}}, 2},
      {{{"is_user_flow", mrkAnnotationValueFromObject(platform::boolean(true))}}, 2},
      {{{"is_user_flow", MRKAnnotationValue("true")}, {"is_user_flow", MRKAnnotationValue(true)}}, 2},
      {{{"is_user_flow", MRKAnnotationValue(false)}}, 1},
      {{{"is_user_flow", MRKAnnotationValue(int64_t{1})}}, 1},
  };
  for (auto& c : cases) {
    engine->markerStart(0x10001, 0, -1);
    for (auto& a : c.annotations) engine->markerAnnotate(0x10001, a.key, a.value, 0);
    engine->markerEnd(0x10001, 2, 0, -1);
  }
  auto done = records();
  ASSERT_EQ(done.size(), std::size(cases));
  for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i].markerType, cases[i].markerType) << i;
}

TEST_F(MarkerEngineTest, TagsAndTagsAsAnnotations) {
  engine->markerStart(0x10001, 0, -1);
  engine->markerTag(0x10001, "t1", 0);
  engine->tagsAsAnnotations = true;
  engine->markerTag(0x10001, "t2", 0);
  engine->markerEnd(0x10001, 2, 0, -1);
  auto done = records();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].traceTags, (std::unordered_set<std::string>{"t1"}));
  ASSERT_EQ(done[0].annotations.size(), 1u);
  EXPECT_EQ(done[0].annotations[0].key, "t2");
  EXPECT_TRUE(done[0].annotations[0].value.boolValue());
}

TEST_F(MarkerEngineTest, ListenerOnlyMarkersRecordNothing) {
  MRK engineWithoutDelegates;
  engineWithoutDelegates.addListener(listener, {0});
  EXPECT_TRUE(engineWithoutDelegates.markerStart(0x10001, 0, -1)) << "a listener is enough to start";
  engineWithoutDelegates.markerPoint(0x10001, "p", 7, 0, -1);
  engineWithoutDelegates.markerEnd(0x10001, 2, 0, -1);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::Start, Kind::Point, Kind::End}));
  EXPECT_TRUE(records().empty());
}

TEST_F(MarkerEngineTest, JoinsAndSamplingBasis) {
  EXPECT_TRUE(engine->markerStartForJoin(0x10001, "j1", 0, 0, -1));
  engine->markerPointJoin(0x10001, 1, "j1", 0, -1);
  engine->markerPointJoin(0x10001, 2, "j1", 0, -1);
  engine->markerEnd(0x10001, 2, 0, -1);

  for (const std::string& clock : {std::string(""), std::string("gps"), std::string("reliable")}) {
    for (int32_t close : {-1, 30}) {
      EXPECT_TRUE(engine->markerStartForJoinWithClock(0x10002, {"j2", true, clock, 1234, close}, 0, 0, -1));
      engine->markerEnd(0x10002, 2, 0, -1);
    }
  }
  auto done = records();
  ASSERT_EQ(done.size(), 7u);
  EXPECT_EQ(keysOf(done[0].annotations), (std::vector<std::string>{"join_id", "source"}));
  ASSERT_EQ(done[0].points.size(), 2u);
  EXPECT_EQ(done[0].points[0].name, "join_request_j1");
  EXPECT_EQ(done[0].points[1].name, "join_response_j1");
  EXPECT_EQ(done[0].points[1].level, 7);

  const char* clocks[] = {"unreliable", "unreliable_gps", "reliable"};
  for (size_t i = 0; i < 6; ++i) {
    const auto& annotations = done[1 + i].annotations;
    const bool closes = i % 2 == 1;
    ASSERT_EQ(annotations.size(), closes ? 6u : 5u) << "sampling_basis then four or five join annotations";
    EXPECT_EQ(annotations[0].key, "sampling_basis");
    EXPECT_EQ(annotations[0].value.stringValue(), "j2");
    EXPECT_EQ(annotations[2].key, "mrk_join__source_clock");
    EXPECT_EQ(annotations[2].value.stringValue(), clocks[i / 2]);
    EXPECT_EQ(annotations[3].value.intValue(), 1234);
    EXPECT_TRUE(annotations[4].value.boolValue());
    if (closes) {
      EXPECT_EQ(annotations[5].value.intValue(), 30);
    }
  }
}

TEST_F(MarkerEngineTest, AnnotationBlockRunsOnlyWhenSomeoneNeedsIt) {
  int runs = 0;
  auto block = [&runs] {
    ++runs;
    return MRKAnnotations{{"a", MRKAnnotationValue(1)}, {"b", MRKAnnotationValue(2)}};
  };
  engine->markerAnnotateWithBlock(0x10001, 0, block);
  EXPECT_EQ(runs, 0) << "not in flight, no instrumentation listener";

  class KeysSeen final : public MRKInstrumentationListener {
   public:
    void onStart(MRKBase&, int32_t, int32_t) override {}
    void onAnnotate(MRKBase&, int32_t, int32_t, std::string_view key) override { keys.emplace_back(key); }
    void onTag(MRKBase&, int32_t, int32_t) override {}
    void onPoint(MRKBase&, int32_t, int32_t, std::string_view) override {}
    void onEnd(MRKBase&, int32_t, int32_t, int16_t) override {}
    void onDrop(MRKBase&, int32_t, int32_t) override {}
    std::vector<std::string> keys;
  };
  auto seen = std::make_shared<KeysSeen>();
  engine->setInstrumentationListener(seen);
  engine->markerAnnotateWithBlock(0x10001, 0, block);
  EXPECT_EQ(runs, 1) << "once, for the listener";
  engine->markerAnnotateWithBlock(0x10001, 0, [] { return MRKAnnotations{}; });
  EXPECT_EQ(seen->keys, (std::vector<std::string>{"a,b", "emptyAnnotationsBlock"}));
}

TEST_F(MarkerEngineTest, OverheadRecordsReachTheProcessedRecords) {
  engine->sampledOverheadRate = 1;
  engine->markerStart(0x10001, 0, -1);
  engine->markerPoint(0x10001, "p", 7, 0, -1);
  engine->markerEnd(0x10001, 2, 0, -1);
  for (int i = 0; i < 2; ++i) {
    engine->synchronize();
    engine->markerStart(0x10002, 0, -1);
    engine->markerEnd(0x10002, 2, 0, -1);
  }
  // Each processed record takes what the storage holds then, first in first out.
  std::vector<MRKHealthRecord> health;
  for (const auto& r : records()) health.insert(health.end(), r.healthRecords.begin(), r.healthRecords.end());
  ASSERT_GE(health.size(), 4u);
  std::vector<int32_t> metrics;
  for (size_t i = 0; i < 4; ++i) metrics.push_back(health[i].metric);
  EXPECT_EQ(metrics, (std::vector<int32_t>{1, 3, 2, 1})) << "start, point, end, the next start";
  EXPECT_EQ(health[0].key & 0xFFFFFFFF, 0x10001);
  EXPECT_EQ((health[0].key >> 32) & 3, 3) << "delegate entries and listeners";
  EXPECT_GE(health[0].valueNs, 0);
}

TEST_F(MarkerEngineTest, HealthBacklogIsTrimmed) {
  for (int i = 0; i < 600; ++i) engine->healthMetricStorage->push({1, 1, 1});
  engine->markerStart(0x10001, 0, -1);
  engine->markerEnd(0x10001, 2, 0, -1);
  auto done = records();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].healthRecords.size(), 64u);
  // 536 left after 64: records are dropped, counting 2 each, until the count reaches 536 - 426.
  EXPECT_EQ(done[0].droppedHealthRecords, 110);
  EXPECT_EQ(engine->healthMetricStorage->backlog(), 536 - 55);
}

TEST(MarkerOperationCounters, CountPerMarkerAndOperation) {
  // The tables are process-wide: compare counts before and after.
  constexpr int32_t kId = 0x7A0001;
  constexpr size_t slot = kId % 100;
  auto count = [](const MRKOperationCounters& c, int op) {
    return c.cells[slot * 6 + 1 + static_cast<size_t>(op)] >> 32;
  };
  mrkSetOperationCounterSize(100);
  const MRKOperationCounters before = mrkOperationCounters();
  mrkSetOperationCounting(true);
  MRK engine;
  engine.addDelegate(std::make_shared<CollectingDelegate>());
  auto counting = std::make_shared<CollectingDelegate>();
  counting->setCountsSampledMarkers(true);
  engine.addDelegate(counting);
  engine.markerStart(kId, 0, -1);
  engine.markerEnd(kId, 2, 0, -1);
  engine.markerDrop(kId, 0);
  engine.logInstantEvent(kId, "i", 7, MRKAnnotations{});
  engine.markerStart(-5, 0, -1);  // ids below 1 are never counted
  mrkSetOperationCounting(false);
  engine.markerStart(kId, 0, -1);  // not counted
  const MRKOperationCounters after = mrkOperationCounters();
  mrkSetOperationCounterSize(200);
  ASSERT_EQ(after.markers, 100u);
  ASSERT_EQ(after.cells[slot * 6], static_cast<uint64_t>(kId));
  EXPECT_EQ(count(after, kMRKOpStart) - count(before, kMRKOpStart), 2u) << "the start and the instant event";
  EXPECT_EQ(count(after, kMRKOpSampledStart) - count(before, kMRKOpSampledStart), 2u)
      << "the counting delegate sampled the start and the instant event in";
  EXPECT_EQ(count(after, kMRKOpEnd) - count(before, kMRKOpEnd), 2u);
  EXPECT_EQ(count(after, kMRKOpDrop) - count(before, kMRKOpDrop), 1u);
  EXPECT_EQ(after.cells[slot * 6 + 3] & 0xFFFFFFFF, static_cast<uint64_t>(kId));
  EXPECT_EQ(after.overflow, before.overflow);
}

TEST(MarkerFreeFunctions, EmptyLoggerBeforeInstall) {
  mrkInstallSharedLogger(nullptr);
  EXPECT_FALSE(mrkSharedLogger(-1)->markerStart(0x10001, 0, -1));
  EXPECT_FALSE(mrkSharedLogger(-2)->markerStartForJoin(0x10001, "j", 0, 0, -1));
  EXPECT_FALSE(mrkSharedLogger(-2)->isMarkerActive(0x10001, 0));
  EXPECT_EQ(mrkSharedLogger(-2), mrkEmptyLogger());
}

// --- The misuse detector.

namespace {

class DetectorTest : public MarkerEngineTest {
 protected:
  struct Report {
    int32_t code;
    int32_t markerId;
    std::string message;
  };
  class Reports final : public MRKInstrumentationErrorListener {
   public:
    void onInstrumentationError(MRKBase&, const int32_t& code, int32_t markerId, int32_t,
                                const std::string& message) override {
      seen.push_back({code, markerId, message});
    }
    std::vector<Report> seen;
  };

  void install(std::optional<std::unordered_set<int32_t>> checked = std::nullopt) {
    engine->setInstrumentationListener(std::make_shared<MRKInstrumentationErrorDetectorListener>(
        std::vector<std::shared_ptr<MRKInstrumentationErrorListener>>{
            reports, std::make_shared<KVMRKInstrumentationErrorReporter>()},
        std::move(checked)));
  }
  std::vector<internal::QuickEvent> errorEvents() {
    std::vector<internal::QuickEvent> out;
    for (auto& r : records()) {
      if (r.typeName == "mrk_error_detector") out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

}  // namespace

TEST_F(DetectorTest, DoubleEndIsReportedAndLoggedOnce) {
  install();
  engine->markerStart(0x10001, 7, -1);
  engine->markerEnd(0x10001, 2, 7, -1);
  engine->markerEnd(0x10001, 2, 7, -1);
  ASSERT_EQ(reports->seen.size(), 1u);
  EXPECT_EQ(reports->seen[0].code, 2);
  EXPECT_EQ(reports->seen[0].message, "actionId 2");
  auto events = errorEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].actionId, 10294);
  EXPECT_EQ(events[0].level, 3);
  ASSERT_EQ(events[0].annotations.size(), 2u);
  EXPECT_EQ(events[0].annotations[0].key, "instanceId");
  EXPECT_EQ(events[0].annotations[0].value.intValue(), 7);
  EXPECT_EQ(events[0].annotations[1].key, "debugInfo");
  EXPECT_EQ(events[0].annotations[1].value.stringValue(), "actionId 2");
}

TEST_F(DetectorTest, EveryMisuseIsDetectedSomeAreLogged) {
  install();
  engine->markerDrop(0x10001, 0);
  engine->markerTag(0x10001, "t", 0);
  engine->markerAnnotate(0x10001, "k", MRKAnnotationValue(1), 0);
  engine->markerPoint(0x10001, "p", 7, 0, -1);
  engine->markerStart(0x10001, 0, -1);
  engine->markerStart(0x10001, 0, -1);
  std::vector<int32_t> codes;
  for (const auto& r : reports->seen) codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<int32_t>{3, 5, 4, 6, 1}));
  EXPECT_EQ(reports->seen[2].message, "k");
  EXPECT_EQ(reports->seen[3].message, "p");
  std::vector<int16_t> actions;
  for (const auto& e : errorEvents()) actions.push_back(e.actionId);
  EXPECT_EQ(actions, (std::vector<int16_t>{10087, 10088, 10086})) << "drops and tags are not logged";
}

TEST_F(DetectorTest, UncheckedMarkersAreLeftAlone) {
  install(std::unordered_set<int32_t>{0x10001});
  engine->markerEnd(0x10002, 2, 0, -1);
  engine->markerEnd(0x10001, 2, 0, -1);
  ASSERT_EQ(reports->seen.size(), 1u);
  EXPECT_EQ(reports->seen[0].markerId, 0x10001);
}

// --- The event queue.

TEST(MarkerQueue, SynchronizeWaitsForEveryEarlierRecordInOrder) {
  struct Context {
    std::vector<int32_t> seen;
  } context;
  using Queue = internal::GCDAsyncDataQueue<internal::QuickEvent, Context>;
  Queue queue(
      [](internal::QuickEvent& record, Context& c) { c.seen.push_back(record.markerId); },
      [](internal::QuickEvent* record, Context&) { delete record; }, context);
  std::vector<int32_t> expected;
  for (int32_t i = 1; i <= 500; ++i) {
    auto* record = new internal::QuickEvent;
    record->markerId = i;
    queue.enqueue(record);
    expected.push_back(i);
    if (i % 97 == 0) {
      queue.synchronize();
      EXPECT_EQ(context.seen.size(), static_cast<size_t>(i));
    }
  }
  queue.synchronize();
  EXPECT_EQ(context.seen, expected);
}

TEST(MarkerQueue, ProducersOnManyThreadsLoseNoRecordAndKeepTheirOrder) {
  // Each thread's records carry (thread, sequence); the processor checks each thread's order.
  constexpr int kThreads = 4, kRecords = 2000;
  struct Context {
    std::array<std::atomic<int32_t>, kThreads> seen{};
    std::atomic<int> outOfOrder{0};
  } context;
  using Queue = internal::GCDAsyncDataQueue<internal::QuickEvent, Context>;
  Queue queue(
      [](internal::QuickEvent& record, Context& c) {
        if (c.seen[record.markerId].load() + 1 != record.instanceKey) ++c.outOfOrder;
        c.seen[record.markerId].store(record.instanceKey);
      },
      [](internal::QuickEvent* record, Context&) { delete record; }, context);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int32_t i = 1; i <= kRecords; ++i) {
        auto* record = new internal::QuickEvent;
        record->markerId = t;
        record->instanceKey = i;
        queue.enqueue(record);
        // Now and then the drain task has ended before the next record: that one must start another.
        if (i % 250 == 0) {
          queue.synchronize();
          EXPECT_EQ(context.seen[t].load(), i);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  queue.synchronize();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(context.seen[t].load(), kRecords);
  EXPECT_EQ(context.outOfOrder.load(), 0);
}

TEST(MarkerQueue, AFullRingOverflowsWithoutWaitingOrReordering) {
  // The processor holds the first record until the producers are done, so the ring fills and the
  // rest go to the overflow list; after it, records go to the ring again. None may be lost, each
  // thread's records must arrive in the order it handed them over, and whole: the list packs light
  // records (up to two delegate entries and listeners) and keeps the others themselves.
  using Queue = internal::GCDAsyncDataQueue<internal::QuickEvent, struct OverflowContext>;
  constexpr int kThreads = 3;
  constexpr int32_t kRecords = static_cast<int32_t>(Queue::kCapacity) / 2 + 300;
  struct OverflowContext {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::vector<std::pair<int32_t, int32_t>> seen;  // (thread, sequence)
    int64_t wrong = 0;  // records that arrived with members not their own
    // Record i of a thread: i % 5 == 0 carries an annotation, i % 7 == 0 three delegate entries,
    // else one or two; every third has a listener; the members a packed record keeps vary with i.
    static size_t delegates(int32_t i) { return i % 7 == 0 ? 3 : 1 + static_cast<size_t>(i % 2); }
  } context;
  auto listener = reinterpret_cast<MRKListener*>(uintptr_t{0x1000});
  auto delegates = &OverflowContext::delegates;
  Queue queue(
      [](internal::QuickEvent& record, OverflowContext& c) {
        std::unique_lock<std::mutex> lock(c.mutex);
        c.released.wait(lock, [&c] { return c.open; });
        const int32_t i = record.instanceKey;
        bool whole = record.durationNs == i * 10 && record.actionId == static_cast<int16_t>(i % 100) &&
                     record.restarted == (i % 2 == 0) && record.level == i % 9 &&
                     record.delegateEntries.size() == OverflowContext::delegates(i) &&
                     record.listeners.size() == (i % 3 == 0 ? 1u : 0u) && record.annotations.size() == (i % 5 == 0 ? 1u : 0u);
        for (size_t d = 0; whole && d < record.delegateEntries.size(); ++d) {
          whole = record.delegateEntries[d].config.sampleRate == i + static_cast<int32_t>(d);
        }
        c.wrong += whole ? 0 : 1;
        c.seen.emplace_back(record.markerId, i);
        // As the record processor adds module annotations: none may reach a later record.
        record.annotations.emplace_back("added", MRKAnnotationValue(true));
      },
      [](internal::QuickEvent* record, OverflowContext&) { delete record; }, context);
  auto produce = [&](int32_t thread, int32_t from, int32_t to) {
    for (int32_t i = from; i <= to; ++i) {
      auto* record = new internal::QuickEvent;
      record->markerId = thread;
      record->instanceKey = i;
      record->durationNs = i * 10;
      record->actionId = static_cast<int16_t>(i % 100);
      record->restarted = i % 2 == 0;
      record->level = i % 9;
      for (size_t d = 0; d < delegates(i); ++d) {
        MRKSamplingConfig config;
        config.sampleRate = i + static_cast<int32_t>(d);
        record->delegateEntries.push_back({nullptr, config});
      }
      if (i % 3 == 0) record->listeners.push_back(listener);
      if (i % 5 == 0) record->annotations.emplace_back("own", MRKAnnotationValue(int64_t{i}));
      queue.enqueue(record);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(produce, t, 1, kRecords);
  for (auto& thread : threads) thread.join();  // more than the ring holds, none waited
  {
    std::lock_guard<std::mutex> lock(context.mutex);
    context.open = true;
  }
  context.released.notify_all();
  produce(0, kRecords + 1, kRecords + 50);
  queue.synchronize();
  ASSERT_EQ(context.seen.size(), static_cast<size_t>(kThreads * kRecords + 50));
  EXPECT_EQ(context.wrong, 0);
  std::array<int32_t, kThreads> last{};
  for (auto [thread, sequence] : context.seen) {
    ASSERT_EQ(sequence, last[thread] + 1) << "thread " << thread;
    last[thread] = sequence;
  }
}

TEST(MarkerQueue, RecordsGivenBackBySlotsKeepTheirOrderAndNothingOfEarlierOnes) {
  // Each slot keeps the light record handed over in it until the slot's next producer takes it
  // back; those with annotations are handed over themselves. Over more than one turn of the ring,
  // every record must arrive in order, whole, and without what processing added to an earlier
  // record in the same slot; every record comes back, those the slots still hold when the queue
  // goes, and a light one trimmed of what processing added.
  using Queue = internal::GCDAsyncDataQueue<internal::QuickEvent, struct MixedContext>;
  struct MixedContext {
    std::vector<std::pair<int32_t, size_t>> seen;  // (sequence, annotations on arrival)
    std::atomic<int64_t> disposed{0};  // the disposer runs on either side
    std::atomic<int64_t> untrimmed{0};  // light records that came back holding annotations
    std::atomic<int64_t> whole{0};  // records with annotations that came back as processed
  } context;
  const int32_t total = static_cast<int32_t>(Queue::kCapacity) * 2 + 10;
  {
    Queue queue(
        [](internal::QuickEvent& record, MixedContext& c) {
          c.seen.emplace_back(record.instanceKey, record.annotations.size());
          // As the record processor adds module annotations and health records.
          record.annotations.emplace_back("added", MRKAnnotationValue(true));
        },
        [](internal::QuickEvent* record, MixedContext& c) {
          ++c.disposed;
          if (record->instanceKey % 3 != 0 && !record->annotations.empty()) ++c.untrimmed;
          if (record->instanceKey % 3 == 0 && record->annotations.size() == 2) ++c.whole;
          delete record;
        },
        context);
    for (int32_t i = 1; i <= total; ++i) {
      auto* record = new internal::QuickEvent;
      record->instanceKey = i;
      record->durationNs = i * 10;
      if (i % 3 == 0) record->annotations.emplace_back("own", MRKAnnotationValue(int64_t{i}));
      queue.enqueue(record);
      if (i % 1000 == 0) queue.synchronize();
    }
    queue.synchronize();
    // The slots hold a record each, at most.
    EXPECT_GE(context.disposed.load(), total - static_cast<int64_t>(Queue::kCapacity));
  }
  ASSERT_EQ(context.seen.size(), static_cast<size_t>(total));
  for (int32_t i = 1; i <= total; ++i) {
    EXPECT_EQ(context.seen[i - 1].first, i);
    EXPECT_EQ(context.seen[i - 1].second, i % 3 == 0 ? 1u : 0u) << i;
  }
  EXPECT_EQ(context.disposed.load(), total);  // every record came back
  EXPECT_EQ(context.untrimmed.load(), 0);  // a light one held nothing that processing added
  EXPECT_EQ(context.whole.load(), total / 3);  // the others kept what they held, to reuse it
}

// Producers that hand records over in turn (each turn after the last, through a lock), in runs of
// one to four on the same thread: the processor must see the turns in the order they were taken.
TEST(MarkerQueue, RecordsHandedOverInTurnOnSeveralThreadsArriveInThatOrder) {
  constexpr int kThreads = 3;
  constexpr int32_t kTurns = 3000;
  struct Context {
    std::vector<int32_t> seen;
  } context;
  using Queue = internal::GCDAsyncDataQueue<internal::QuickEvent, Context>;
  Queue queue([](internal::QuickEvent& record, Context& c) { c.seen.push_back(record.instanceKey); },
              [](internal::QuickEvent* record, Context&) { delete record; }, context);
  std::mutex turn;
  int32_t next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t pick = static_cast<uint32_t>(t) * 2654435761u;;) {
        std::lock_guard<std::mutex> lock(turn);
        if (next == kTurns) return;
        // One to four turns on the same thread in a row.
        pick = pick * 1103515245u + 12345u;
        for (uint32_t n = 1 + (pick >> 16) % 4; n > 0 && next < kTurns; --n) {
          auto* record = new internal::QuickEvent;
          record->instanceKey = ++next;
          queue.enqueue(record);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  queue.synchronize();
  ASSERT_EQ(context.seen.size(), static_cast<size_t>(kTurns));
  for (int32_t i = 0; i < kTurns; ++i) ASSERT_EQ(context.seen[i], i + 1);
}

// A thread that hands records over and then stops, for a while or for good, must not hold back
// records handed over later: they arrive without anyone calling `synchronize`.
TEST(MarkerQueue, UnusedSlotsOfAThreadThatStoppedOrEndedDoNotHoldBackLaterRecords) {
  struct Context {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int32_t> seen;
  } context;
  using Queue = internal::GCDAsyncDataQueue<internal::QuickEvent, Context>;
  Queue queue(
      [](internal::QuickEvent& record, Context& c) {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.seen.push_back(record.instanceKey);
        c.arrived.notify_all();
      },
      [](internal::QuickEvent* record, Context&) { delete record; }, context);
  auto handOver = [&](int32_t key) {
    auto* record = new internal::QuickEvent;
    record->instanceKey = key;
    queue.enqueue(record);
  };
  // Waits (without a synchronize) until the record arrived; a queue that waited for the idle
  // thread's slots would never deliver it.
  auto arrives = [&](int32_t key) {
    std::unique_lock<std::mutex> lock(context.mutex);
    return context.arrived.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(context.seen.begin(), context.seen.end(), key) != context.seen.end();
    });
  };
  // One thread ends after two records.
  std::thread([&] {
    handOver(1);
    handOver(2);
  }).join();
  handOver(3);
  EXPECT_TRUE(arrives(3));
  // Another stays, idle, after a record while this thread goes on.
  std::mutex idle;
  std::unique_lock<std::mutex> holding(idle);
  std::thread stopped([&] {
    handOver(4);
    std::lock_guard<std::mutex> wait(idle);
    handOver(6);
  });
  EXPECT_TRUE(arrives(4));
  handOver(5);
  EXPECT_TRUE(arrives(5));
  holding.unlock();
  stopped.join();
  queue.synchronize();
  EXPECT_EQ(context.seen, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

// A stream of records lets the drain task gather batches between looks: once the stream stops, the
// last records must arrive without anyone calling `synchronize`.
TEST(MarkerQueue, TheLastRecordsOfAStreamArriveWithoutSynchronize) {
  constexpr int32_t kRecords = 3000;
  struct Context {
    std::mutex mutex;
    std::condition_variable arrived;
    int32_t last = 0;
    int outOfOrder = 0;
  } context;
  using Queue = internal::GCDAsyncDataQueue<internal::QuickEvent, Context>;
  Queue queue(
      [](internal::QuickEvent& record, Context& c) {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (record.instanceKey != c.last + 1) ++c.outOfOrder;
        c.last = record.instanceKey;
        c.arrived.notify_all();
      },
      [](internal::QuickEvent* record, Context&) { delete record; }, context);
  for (int32_t i = 1; i <= kRecords; ++i) {
    auto* record = new internal::QuickEvent;
    record->instanceKey = i;
    queue.enqueue(record);
  }
  std::unique_lock<std::mutex> lock(context.mutex);
  EXPECT_TRUE(context.arrived.wait_for(lock, std::chrono::seconds(20), [&] { return context.last == kRecords; }));
  EXPECT_EQ(context.outOfOrder, 0);
}

// `synchronize` while other threads go on handing records over: it returns (the producers do not
// keep it waiting) and has seen every record each thread handed over before the call; every record
// must still arrive once, in its thread's order.
TEST(MarkerQueue, SynchronizeWhileProducersRunSeesEveryRecordHandedOverBeforeIt) {
  constexpr int kThreads = 3;
  struct Context {
    std::array<std::atomic<int32_t>, kThreads> processed{};
    std::atomic<int> outOfOrder{0};
  } context;
  using Queue = internal::GCDAsyncDataQueue<internal::QuickEvent, Context>;
  Queue queue(
      [](internal::QuickEvent& record, Context& c) {
        std::atomic<int32_t>& processed = c.processed[record.markerId];
        if (processed.load(std::memory_order_relaxed) + 1 != record.instanceKey) ++c.outOfOrder;
        processed.store(record.instanceKey, std::memory_order_relaxed);
      },
      [](internal::QuickEvent* record, Context&) { delete record; }, context);
  std::array<std::atomic<int32_t>, kThreads> handed{};
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
        auto* record = new internal::QuickEvent;
        record->markerId = t;
        record->instanceKey = i;
        queue.enqueue(record);
        handed[t].store(i, std::memory_order_release);
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  int behind = 0;
  for (int round = 0; round < 200; ++round) {
    std::array<int32_t, kThreads> before{};
    for (int t = 0; t < kThreads; ++t) before[t] = handed[t].load(std::memory_order_acquire);
    queue.synchronize();
    for (int t = 0; t < kThreads; ++t) behind += context.processed[t].load(std::memory_order_relaxed) < before[t];
  }
  stop = true;
  for (auto& producer : producers) producer.join();
  queue.synchronize();
  EXPECT_EQ(behind, 0);
  EXPECT_EQ(context.outOfOrder.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(context.processed[t].load(), handed[t].load());
}

TEST(MarkerTable, LookupsFollowEveryInsertReplaceAndRemove) {
  // Keys that share low bits and instance keys around the sign bit, through growth and removal
  // in an order unlike insertion, against a plain map.
  internal::InFlightTable table;
  std::map<int64_t, internal::QuickEvent*> model;
  std::vector<internal::QuickEvent> records(600);
  std::vector<int64_t> keys;
  for (int i = 0; i < 300; ++i) {
    const int32_t instance = i % 3 == 0 ? -i : i * 64;
    keys.push_back(static_cast<int64_t>(0x10001 + i % 7) |
                   static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(instance)) << 32));
  }
  auto check = [&] {
    ASSERT_EQ(table.size(), model.size());
    for (int64_t key : keys) {
      auto found = model.find(key);
      ASSERT_EQ(table.find(key), found == model.end() ? nullptr : found->second) << key;
    }
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(table.insertOrReplace(keys[i], &records[i]), nullptr);
    model[keys[i]] = &records[i];
  }
  check();
  // A second start of a key in flight replaces its record.
  EXPECT_EQ(table.insertOrReplace(keys[5], &records[305]), &records[5]);
  model[keys[5]] = &records[305];
  for (size_t i = 0; i < keys.size(); i += 2) {
    EXPECT_EQ(table.remove(keys[(i * 7) % keys.size()]), model[keys[(i * 7) % keys.size()]]);
    model.erase(keys[(i * 7) % keys.size()]);
    if (i % 32 == 0) check();
  }
  check();
  EXPECT_EQ(table.remove(keys[0] ^ (int64_t{1} << 40)), nullptr);
  size_t visited = 0;
  table.forEach([&](internal::QuickEvent*) { ++visited; });
  EXPECT_EQ(visited, model.size());
}

// --- Concurrency (also run under ThreadSanitizer).

TEST(MarkerConcurrency, ConcurrentStartsAndEnds) {
  auto engine = MRK::create();
  auto delegate = std::make_shared<CollectingDelegate>();
  auto listener = std::make_shared<MRKRecordingListener>();
  engine->addDelegate(delegate);
  engine->addListener(listener, {0});
  engine->sampledOverheadRate = 3;
  constexpr int kThreads = 4, kMarkers = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMarkers; ++i) {
        engine->markerStart(0x10001 + t, i, -1);
        engine->markerPoint(0x10001 + t, "p", 7, i, -1);
        engine->markerAnnotate(0x10001 + t, "k", MRKAnnotationValue(int64_t{i}), i);
        engine->markerTag(0x10001 + t, "t", i);
        if (i % 2) {
          engine->markerEnd(0x10001 + t, 2, i, -1);
        } else {
          engine->markerDrop(0x10001 + t, i);
        }
        // Another thread's marker of the same id that is not in flight.
        engine->markerEnd(0x10001 + (t + 1) % kThreads, 2, kMarkers + i, -1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  engine->synchronize();
  auto done = delegate->records();
  EXPECT_EQ(done.size(), static_cast<size_t>(kThreads * kMarkers / 2));
  for (const auto& r : done) {
    EXPECT_EQ(r.points.size(), 1u);
    EXPECT_EQ(r.annotations.size(), 1u);
  }
  EXPECT_EQ(listener->events().size(), static_cast<size_t>(kThreads * kMarkers * 5));
}

// The table lock goes to a thread that takes it many times in a row, which then takes it with
// plain stores; other threads must still be kept out while it holds the lock, whether they take
// it once in a while (each revoking the bias) or all the time, and a thread that ends holding the
// bias must not keep the others out.
TEST(MarkerConcurrency, ALockBiasedToOneThreadStillExcludesTheOthers) {
  internal::BiasedLock lock;
  int64_t counter = 0;  // guarded by lock; a lost increment shows two holders at once
  const auto take = [&](int times) {
    for (int i = 0; i < times; ++i) {
      std::lock_guard<internal::BiasedLock> hold(lock);
      // Read, a pause of some microseconds (longer than a revocation's barrier takes), then
      // written: another holder inside the pause loses an increment.
      const int64_t seen = counter;
      [[maybe_unused]] volatile int sink = 0;
      for (int k = 0; k < 10000; ++k) sink = k;
      counter = seen + 1;
    }
  };
  platform::prepareProcessBarrier();
  std::thread(take, 1000).join();  // biased to a thread that then ends
  take(1000);                      // revoked, then biased to this one
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  std::atomic<int64_t> occasional{0};
  // Mostly this thread, with another taking the lock now and then.
  threads.emplace_back([&] {
    while (!done.load()) {
      take(1);
      ++occasional;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  take(5000);
  done.store(true);
  for (auto& thread : threads) thread.join();
  threads.clear();
  // Everyone at once, in runs long enough to earn the bias now and then.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { for (int run = 0; run < 4; ++run) take(300); });
  take(1000);
  for (auto& thread : threads) thread.join();
  EXPECT_GE(occasional.load(), 1);
  EXPECT_EQ(counter, 1000 + 1000 + 5000 + occasional.load() + 3 * 4 * 300 + 1000);
}

// A thread may take a second lock while it holds one (two engines' tables): each must still
// keep other threads out, and each release must let go of the lock it names.
TEST(MarkerConcurrency, TwoBiasedLocksTakenOneInsideTheOther) {
  internal::BiasedLock outer, inner;
  int64_t outerCount = 0, innerCount = 0;  // guarded by `outer` and `inner`
  platform::prepareProcessBarrier();
  const auto bump = [](int64_t& counter) {
    const int64_t seen = counter;
    [[maybe_unused]] volatile int sink = 0;
    for (int k = 0; k < 2000; ++k) sink = k;
    counter = seen + 1;
  };
  std::atomic<bool> done{false};
  std::atomic<int64_t> others{0};
  std::thread other([&] {
    while (!done.load()) {
      {
        std::lock_guard<internal::BiasedLock> hold(outer);
        bump(outerCount);
      }
      {
        std::lock_guard<internal::BiasedLock> hold(inner);
        bump(innerCount);
      }
      ++others;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int i = 0; i < 3000; ++i) {
    std::lock_guard<internal::BiasedLock> holdOuter(outer);
    bump(outerCount);
    if (i % 2 == 0) {
      std::lock_guard<internal::BiasedLock> holdInner(inner);
      bump(innerCount);
    }
  }
  for (int i = 0; i < 1500; ++i) {
    std::lock_guard<internal::BiasedLock> holdInner(inner);
    bump(innerCount);
  }
  done.store(true);
  other.join();
  EXPECT_EQ(outerCount, 3000 + others.load());
  EXPECT_EQ(innerCount, 1500 + 1500 + others.load());
}

// A marker started on the thread the table lock is biased to, seen and ended on another.
TEST(MarkerConcurrency, AMarkerStartedOnTheBiasedThreadEndsOnAnother) {
  auto engine = MRK::create();
  auto delegate = std::make_shared<CollectingDelegate>();
  engine->addDelegate(delegate);
  platform::prepareProcessBarrier();
  for (int i = 0; i < 3000; ++i) {
    engine->markerStart(0x10001, i, -1);
    engine->markerEnd(0x10001, 2, i, -1);
  }
  ASSERT_TRUE(engine->markerStart(0x10002, 7, 1000));
  std::thread([&] {
    EXPECT_TRUE(engine->isMarkerActive(0x10002, 7));
    engine->markerPoint(0x10002, "elsewhere", 7, 7, 1500);
    engine->markerEnd(0x10002, 5, 7, 2000);
  }).join();
  EXPECT_FALSE(engine->isMarkerActive(0x10002, 7));
  engine->markerStart(0x10001, 1, -1);  // this thread takes the lock again after the revocation
  engine->markerEnd(0x10001, 2, 1, -1);
  engine->synchronize();
  auto records = delegate->records();
  ASSERT_EQ(records.size(), 3001u + 1u);
  const auto ended = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.markerId == 0x10002; });
  ASSERT_NE(ended, records.end());
  EXPECT_EQ(ended->actionId, 5);
  EXPECT_EQ(ended->durationNs, 1000 * 1000000LL);
  ASSERT_EQ(ended->points.size(), 1u);
  EXPECT_EQ(ended->points[0].name, "elsewhere");
}
