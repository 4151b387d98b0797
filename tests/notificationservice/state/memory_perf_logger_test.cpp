// Memory points on marker 0x352094.
#include "notificationservice/memory_perf_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "perfmarkers/mrk_test_support.h"

namespace {

using halvern::perflogger::MRKRecordingListener;
using halvern::perflogger::mrkAnnotationValueText;
using ::testing::ElementsAre;

constexpr int32_t kMarker = 0x352094;

// Each test gets a fresh fixture: SetUp routes the logger's marker calls into a recording engine,
// the test drives the logger, and eventsOf reads back what arrived. TearDown passes null, so the
// shared logger no longer refers to an engine whose fixture is about to be destroyed.
class MemoryPerfLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { markers.install(); }
  void TearDown() override { halvern::perflogger::mrkInstallSharedLogger(nullptr); }

  // Copies the matching events in the order they were recorded. Filtering on the marker id as well
  // as the kind keeps events of other markers out of the counts.
  std::vector<MRKRecordingListener::Event> eventsOf(MRKRecordingListener::Kind kind) const {
    std::vector<MRKRecordingListener::Event> out;
    for (const auto& event : recorder->events()) {
      if (event.kind == kind && event.markerId == kMarker) out.push_back(event);
    }
    return out;
  }

  mrktest::RecordingEngine markers;
  // Must stay below markers: members are initialised in declaration order, and this one copies a
  // pointer out of markers.
  std::shared_ptr<MRKRecordingListener> recorder = markers.recorder;
  KoruPushmendMemoryPerfLogger logger;
};

TEST_F(MemoryPerfLoggerTest, PointsCarryTheThreeMemoryFiguresThenTheData) {
  logger.markStart();
  logger.logPoint("init", platform::Dictionary::make({{platform::str("run"), platform::str("r1")}}));

  auto points = eventsOf(MRKRecordingListener::Kind::Point);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].name, "init");
  EXPECT_EQ(points[0].level, 7);
  EXPECT_EQ(points[0].instanceKey, 0);
  // Three memory figures plus the one entry of the dictionary. This has to be fatal, because the
  // lines below index up to annotations[3].
  ASSERT_EQ(points[0].annotations.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& annotation : points[0].annotations) keys.push_back(annotation.key);
  EXPECT_THAT(keys, ElementsAre("dirty_mem_b", "remaining_memory_b", "compressed_mem_b", "run"));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(points[0].annotations[i].value.kind(), halvern::perflogger::MRKAnnotationKind::Int) << keys[i];
  }
  // A running test process has dirty pages of its own.
  EXPECT_GT(points[0].annotations[0].value.intValue(), 0);
  EXPECT_EQ(mrkAnnotationValueText(points[0].annotations[3].value), "r1");
}

TEST_F(MemoryPerfLoggerTest, NoPointsBeforeTheMarkerStarts) {
  // markStart is left out on purpose; the call must neither record a point nor start the marker by
  // itself.
  logger.logInitPoint();
  EXPECT_TRUE(eventsOf(MRKRecordingListener::Kind::Point).empty());
}

TEST_F(MemoryPerfLoggerTest, MilestoneAndMutatorPointNames) {
  logger.markStart();
  logger.logInitPoint();
  logger.logInitializePluginsPoint();
  logger.logDidReceiveNotificationRequestPointWithPNID("pn-1");
  // The argument becomes the middle of the point name: content_mutator_ + foa_delivery_logging +
  // _start, and the same with _end below. The null data adds no annotations.
  logger.logContentMutatorPointStart("foa_delivery_logging", nullptr);
  logger.logContentMutatorPointEnd("foa_delivery_logging", nullptr);
  logger.logTimeWillExpirePoint();
  // This call also ends the marker, yet its content_complete point is still expected, as the last
  // name in the list.
  logger.logContentCompleteWithExpired(false);

  EXPECT_THAT(recorder->pointNames(kMarker, 0),
              ElementsAre("init", "initialize_plugins", "did_receive_notification_request",
                          "content_mutator_foa_delivery_logging_start", "content_mutator_foa_delivery_logging_end",
                          "time_will_expire", "content_complete"));
  // The pnid is not part of the point.
  for (const auto& point : eventsOf(MRKRecordingListener::Kind::Point)) EXPECT_EQ(point.annotations.size(), 3u);
}

TEST_F(MemoryPerfLoggerTest, EndActionIsTwoWhenCompletedAndThreeWhenExpired) {
  for (bool expired : {false, true}) {
    // Drops the first pass's events, so the count of one End below holds for the second pass too.
    // The marker has to be started again because the previous pass ended it.
    recorder->clear();
    logger.markStart();
    logger.logContentCompleteWithExpired(expired);
    auto ends = eventsOf(MRKRecordingListener::Kind::End);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].actionId, expired ? 3 : 2);
    EXPECT_FALSE(markers.isMarkerActive(kMarker, 0));
  }
}

TEST_F(MemoryPerfLoggerTest, AnnotatesEveryEntry) {
  logger.markStart();
  logger.annotateWithData(platform::Dictionary::make({{platform::str("pnid"), platform::str("pn-1")},
                                                      {platform::str("total_notification_count"), platform::num(2)}}));
  EXPECT_EQ(mrkAnnotationValueText(recorder->annotation(kMarker, 0, "pnid")), "pn-1");
  // Compared as text, so the number 2 is expected as "2".
  EXPECT_EQ(mrkAnnotationValueText(recorder->annotation(kMarker, 0, "total_notification_count")), "2");
}

}  // namespace
