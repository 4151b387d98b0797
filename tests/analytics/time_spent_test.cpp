// Time spent (64-second windows on a virtual clock), immediate active seconds (the CRC bucket)
// and the peak value's listeners.
#include "analytics/time_spent.h"

#include <gtest/gtest.h>

#include <cmath>

#include "analytics/analytics_test_plugins.h"
#include "platform/dispatch/clock.h"

namespace {

using platform::Ref;

class TimeSpentLogger final : public QMAnalyticsLoggerBatched {
 public:
  void logEvent(const Ref<QMAnalyticsEvent>& event) override { batched.push_back(event); }
  void logEventImmediately(const Ref<QMAnalyticsEvent>& event) override { immediate.push_back(event); }
  std::vector<Ref<QMAnalyticsEvent>> batched;
  std::vector<Ref<QMAnalyticsEvent>> immediate;
};

long long number(const Ref<QMAnalyticsEvent>& event, std::string_view key) {
  auto value = platform::cast<platform::Number>(event->objectForKey(key));
  return value ? value->longLongValue() : -999;
}

std::vector<long long> bits(const Ref<QMAnalyticsEvent>& event) {
  std::vector<long long> words;
  if (auto array = platform::cast<platform::Array>(event->objectForKey("tos_array"))) {
    for (const auto& word : array->objects()) words.push_back(platform::cast<platform::Number>(word)->longLongValue());
  }
  return words;
}

// Times are taken on the monotonic clock ahead of now, as `save` and the timer flush with the
// monotonic time, which then stays below the window's end.
class TimeSpentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    analytics_test::reset();
    platform::setBootTimeForTesting(std::optional<int64_t>(1000));
    clock_ = std::make_unique<platform::VirtualClock>();
    queue_ = platform::dispatch::Queue::createSerial("test.time_spent");
    logger_ = std::make_shared<TimeSpentLogger>();
    timeSpent_ = QMTimeSpent::make(queue_, logger_);
    base_ = std::floor(platform::mediaTime()) + 1000;
  }
  void TearDown() override {
    drain();
    timeSpent_.reset();
    clock_.reset();
    platform::setBootTimeForTesting(std::nullopt);
  }
  void drain() {
    queue_->sync([] {});
  }
  void update(double offset) {
    timeSpent_->update(base_ + offset);
    drain();
  }

  std::unique_ptr<platform::VirtualClock> clock_;
  platform::dispatch::QueuePtr queue_;
  std::shared_ptr<TimeSpentLogger> logger_;
  std::shared_ptr<QMTimeSpent> timeSpent_;
  double base_ = 0;
};

TEST_F(TimeSpentTest, UpdatesLessThanASecondApartAreIgnored) {
  // The wall clock is read by the tracker between these two readings, however long that takes.
  const double wallBefore = platform::wallSeconds();
  update(0.2);
  update(0.9);  // 0.7 s after the last accepted one
  update(1.5);
  timeSpent_->save();
  const double wallAfter = platform::wallSeconds();
  ASSERT_EQ(logger_->batched.size(), 1u);
  const auto& event = logger_->batched[0];
  EXPECT_EQ(event->name(), "time_spent_bit_array");
  EXPECT_EQ(event->module(), "app");
  EXPECT_EQ(bits(event), (std::vector<long long>{3, 0}));
  EXPECT_EQ(number(event, "tos_len"), 2);
  EXPECT_EQ(number(event, "tos_cum"), 2);
  EXPECT_EQ(number(event, "tos_seq"), 0);
  EXPECT_EQ(number(event, "tos_uptime"), static_cast<long long>(base_));
  EXPECT_GE(number(event, "tos_persistent_uptime"), static_cast<long long>(std::floor(wallBefore)) - 1000);
  EXPECT_LE(number(event, "tos_persistent_uptime"), static_cast<long long>(std::floor(wallAfter)) - 1000);
  const double time = platform::cast<platform::Number>(event->objectForKey("tos_time"))->doubleValue();
  EXPECT_GE(time, std::floor(wallBefore));
  EXPECT_LE(time, std::ceil(wallAfter));
  EXPECT_TRUE(platform::isKind<platform::String>(event->objectForKey("start_session_id")));

  timeSpent_->save();  // the window is closed: nothing more
  EXPECT_EQ(logger_->batched.size(), 1u);
}

// The pings of a busy process: the caller's thread accepts them well before the processing queue
// opens the window. Opening the window must not take the last accepted time back to its start,
// or a ping less than a second after an accepted one is counted again.
TEST_F(TimeSpentTest, AWindowOpenedLateKeepsTheLastAcceptedTime) {
  queue_->suspend();
  for (double offset : {0.0, 0.5, 1.2, 3.0}) timeSpent_->update(base_ + offset);
  queue_->resume();
  drain();
  update(3.4);  // 0.4 s after the ping at 3
  timeSpent_->save();
  ASSERT_EQ(logger_->batched.size(), 1u);
  EXPECT_EQ(bits(logger_->batched[0]), (std::vector<long long>{0b1011, 0}));
  EXPECT_EQ(number(logger_->batched[0], "tos_len"), 4);
  EXPECT_EQ(number(logger_->batched[0], "tos_cum"), 3);
}

TEST_F(TimeSpentTest, WindowsSpanSixtyFourSecondsAndNumberThemselves) {
  update(0);
  update(33);  // bit 33 lies in the second word
  update(63);
  update(64);  // closes the first window (length 64) and opens the next
  ASSERT_EQ(logger_->batched.size(), 1u);
  EXPECT_EQ(bits(logger_->batched[0]), (std::vector<long long>{1, (1ll << 1) | (1ll << 31)}));
  EXPECT_EQ(number(logger_->batched[0], "tos_len"), 64);
  EXPECT_EQ(number(logger_->batched[0], "tos_seq"), 0);

  // The timer flushes the open window 66 s after it opened, within its 10 s of leeway.
  clock_->advanceSeconds(65);
  drain();
  EXPECT_EQ(logger_->batched.size(), 1u);
  clock_->advanceSeconds(11);
  drain();
  ASSERT_EQ(logger_->batched.size(), 2u);
  EXPECT_EQ(bits(logger_->batched[1]), (std::vector<long long>{1, 0}));
  EXPECT_EQ(number(logger_->batched[1], "tos_seq"), 1);
  EXPECT_EQ(number(logger_->batched[1], "tos_cum"), 4);
  clock_->advanceSeconds(200);  // suspended after the flush: no further reports
  drain();
  EXPECT_EQ(logger_->batched.size(), 2u);
}

TEST_F(TimeSpentTest, ResetClosesWithoutAReportAndRestartsTheSequence) {
  update(0);
  update(1);
  timeSpent_->reset();
  drain();
  clock_->advanceSeconds(70);
  drain();
  EXPECT_TRUE(logger_->batched.empty());
  update(10);
  timeSpent_->save();
  ASSERT_EQ(logger_->batched.size(), 1u);
  EXPECT_EQ(number(logger_->batched[0], "tos_seq"), 0);
  EXPECT_EQ(number(logger_->batched[0], "tos_cum"), 1);
}

TEST_F(TimeSpentTest, AGoneLoggerDiscardsWindowsAndAnUnknownBootTimeGivesMinusOne) {
  platform::setBootTimeForTesting(std::optional<int64_t>(std::nullopt));
  EXPECT_EQ(QMAnalyticsPersistentUptime(), -1);
  update(0);
  timeSpent_->save();
  ASSERT_EQ(logger_->batched.size(), 1u);
  EXPECT_EQ(number(logger_->batched[0], "tos_persistent_uptime"), -1);

  logger_.reset();
  update(5);
  timeSpent_->save();  // no logger, no crash; the window is still cleared
}

TEST(ImmediateActiveSeconds, OnlySecondsInTheUsersBucketReport) {
  TimeSpentLogger logger;
  QMImmediateActiveSeconds reporter;
  reporter.setLastForegroundTime(10.5);
  const double inBucket = 1365 + 2003.0 * 900000;  // CRC-32 of "0" is 0xF4DBDF21, 1365 modulo 2003
  QMImmediateActiveSecondsReport(reporter, "feed", logger, inBucket - 1);
  EXPECT_EQ(reporter.bucket(), 1365u);
  EXPECT_TRUE(logger.immediate.empty());
  QMImmediateActiveSecondsReport(reporter, "feed", logger, inBucket + 0.25);
  ASSERT_EQ(logger.immediate.size(), 1u);
  const auto& event = logger.immediate[0];
  EXPECT_EQ(event->name(), "immediate_active_seconds");
  EXPECT_EQ(event->module(), "feed");
  EXPECT_EQ(number(event, "activity_time"), static_cast<long long>(inBucket * 1000) + 250);
  EXPECT_EQ(number(event, "last_activity_time"), static_cast<long long>(inBucket - 1) * 1000);
  EXPECT_EQ(number(event, "last_foreground_time"), 10500);

  // Less than a second later nothing at all happens; a whole rate later the bucket reports again.
  QMImmediateActiveSecondsReport(reporter, "feed", logger, inBucket + 0.9);
  QMImmediateActiveSecondsReport(reporter, "feed", logger, inBucket + 2003);
  EXPECT_EQ(logger.immediate.size(), 2u);

  reporter.setUserID("12345");  // another user: another bucket
  QMImmediateActiveSecondsReport(reporter, "feed", logger, inBucket + 4006 + 5);
  EXPECT_NE(reporter.bucket(), 1365u);

  QMImmediateActiveSeconds off;
  off.setSamplingRate(0);
  QMImmediateActiveSecondsReport(off, "feed", logger, inBucket);
  EXPECT_EQ(logger.immediate.size(), 2u);
}

class CountingListener final : public QMRealTimePeakListener {
 public:
  void realTimePeakStart() override { calls.push_back("start"); }
  void realTimePeakEnd() override { calls.push_back("end"); }
  std::vector<std::string> calls;
};

TEST(RealTimePeakValue, ListenersHearChangesOnly) {
  QMRealTimePeakValue peak;
  EXPECT_FALSE(peak.hasRealTimePeakValue());
  auto listener = std::make_shared<CountingListener>();
  peak.addListener(listener);
  peak.addListener(listener);  // kept once
  for (int32_t value : {5, 5, 0}) peak.setLastRealTimePeakValue(value);
  EXPECT_EQ(listener->calls, (std::vector<std::string>{"start", "end"}));
  EXPECT_TRUE(peak.hasRealTimePeakValue());
  EXPECT_FALSE(peak.isRealTimePeakNow());
  peak.setLastRealTimePeakV2Value(9);  // stored without telling anyone
  EXPECT_EQ(peak.currentRealTimePeakV2Value(), 9);
  peak.removeListener(listener);
  peak.setLastRealTimePeakValue(-1);
  EXPECT_EQ(listener->calls.size(), 2u);
  EXPECT_EQ(&QMRealTimePeakValue::sharedInstance(), &QMRealTimePeakValue::sharedInstance());
}

}  // namespace
