/*
 * Checks the engine that the process builds on first use and what the product set-up attaches to
 * it: the perf event logger, the plug-in listener, the resign-active hook and the optional misuse
 * detector. Markers are logged through the shared logger, then the collected events and the
 * plug-in's globals are read back. The engine belongs to the process, while the fixture resets
 * only the hook's call count and the detector's switch.
 */
#include "perfmarkers/product/mrk_engine_setup.h"

#include <gtest/gtest.h>

#include "analytics/time_spent.h"
#include "perfmarkers/mrk_factory.h"
#include "perfmarkers/mrk_recording_listener.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/notification_center.h"
#include "tests/perfmarkers/product/product_test_plugins.h"

using namespace halvern::perflogger;

namespace {

class EngineSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override { prodtest::gAfterResignActiveCalls = 0; }
  void TearDown() override { prodtest::gMisuseDetectorOn = false; }
  prodtest::TemporaryContainer container_;
};

// Both ways of logging fill the same list, so a test need not know which one the delegate picks.
struct CollectingLogger final : QMAnalyticsLoggerBatched {
  void logEvent(const platform::Ref<QMAnalyticsEvent>& event) override { events.push_back(event); }
  void logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) override { events.push_back(event); }
  std::vector<platform::Ref<QMAnalyticsEvent>> events;
};

}  // namespace

// The first request for the shared logger makes the factory, the engine and runs this registry's
// set-up on it; later requests of the process get the same engine.
TEST_F(EngineSetUpTest, TheSharedLoggerIsTheProcessEngineCompletedByTheSetUp) {
  auto logger = mrkSharedLogger(kMRKSharedLoggerSelector);
  EXPECT_EQ(logger.get(), mrkSharedLoggerOnce().get());
  EXPECT_EQ(mrkSharedLogger(0).get(), logger.get()) << "one logger whatever the selector";
  EXPECT_EQ(mrkRawSharedEngine(), logger.get());

  auto sink = std::make_shared<CollectingLogger>();
  corvane::perflogger::mrkSetPerfEventLogger(sink);
  // Marker 0x00030002 samples every instance by default; the plug-in listener follows 0x00070001.
  ASSERT_TRUE(mrkMarkerStart(kMRKSharedLoggerSelector, 0x00030002, 1, -1, 0));
  mrkMarkerEndOnSharedLogger(kMRKSharedLoggerSelector, 0x00030002, 1, 2);
  (void)mrkMarkerStart(kMRKSharedLoggerSelector, 0x00070001, 1, -1, 0);  // sampled in or not
  // Comes before the reads below, which look at the sink and the plug-in's recorder without a
  // lock.
  mrkSharedLoggerOnce()->synchronize();
  // Only 0x00030002 was ended; 0x00070001 is still in flight and adds no perf event.
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0]->name(), "perf");
  EXPECT_EQ(platform::describe(sink->events[0]->objectForKey("marker_id")), std::to_string(0x00030002));
  EXPECT_EQ(platform::describe(sink->events[0]->objectForKey("sample_source")), "3");

  auto recorder = std::static_pointer_cast<MRKRecordingListener>(prodtest::pluginListener());
  ASSERT_FALSE(recorder->events().empty());
  // 0x00030002 was logged earlier, so finding 0x00070001 in front shows that the listener was not
  // given the other marker.
  EXPECT_EQ(recorder->events().front().markerId, 0x00070001);

  EXPECT_FALSE(mrkOperationCountingOn()) << "counting is off by default";
  EXPECT_EQ(mrkOperationCounterSize(), 200) << "and the size setting keeps its default";
  EXPECT_FALSE(mrkSharedLoggerOnce()->instrumentationListener) << "no misuse detector without its switch";
}

TEST_F(EngineSetUpTest, ResignActiveEndsFlaggedMarkersEachTime) {
  auto engine = mrkSharedLoggerOnce();
  auto recorder = std::make_shared<MRKRecordingListener>();
  engine->addListener(recorder, {0});
  // The instance key is the 4, as the isMarkerActive call below shows, not the 1 before it.
  ASSERT_TRUE(engine->markerStartWithAutoEnd(0x00030002, 1, 4, -1));
  platform::NotificationCenter::defaultCenter().post(platform::UIApplicationWillResignActiveNotification);
  EXPECT_FALSE(engine->isMarkerActive(0x00030002, 4));
  EXPECT_EQ(prodtest::gAfterResignActiveCalls, 1);
  EXPECT_EQ(prodtest::gAfterResignActiveEngine.load(), engine.get());
  platform::NotificationCenter::defaultCenter().post(platform::UIApplicationWillResignActiveNotification);
  // The hook runs on every notification, even when no marker is left to end.
  EXPECT_EQ(prodtest::gAfterResignActiveCalls, 2);
  size_t ends = 0;
  for (const auto& event : recorder->events()) {
    if (event.kind == MRKRecordingListener::Kind::End) {
      ++ends;
      EXPECT_EQ(event.actionId, kMRKResignActiveActionId);
    }
  }
  EXPECT_EQ(ends, 1u) << "the second notification finds no flagged marker";
}

TEST_F(EngineSetUpTest, TheMisuseDetectorFollowsItsSwitch) {
  prodtest::gMisuseDetectorOn = true;
  // A new engine is set up by hand, because the switch is read during set-up and the shared engine
  // may already have gone through it with the switch off.
  auto engine = MRK::create();
  mrkSetUpEngine(engine.get());
  EXPECT_TRUE(engine->instrumentationListener);
  // Two calls return one and the same delegate.
  EXPECT_EQ(mrkProductDelegate().get(), mrkProductDelegate().get());
}
