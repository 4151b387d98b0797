/*
 * Counts marker operations into the process's tables and checks the single analytics event that
 * logCounters() makes from them. Counting fills the table picked by the size setting; logging
 * drains that table, so each event covers only what was counted since the one before. Nothing is
 * logged while counting is off or when no marker has a count.
 */
#include "perfmarkers/product/mrk_health_counter_logger.h"

#include <gtest/gtest.h>

#include <map>

#include "perfmarkers/mrk_engine.h"
#include "platform/objects/uuid.h"
#include "tests/perfmarkers/product/product_test_plugins.h"

using namespace halvern::perflogger;

namespace {

class HealthCountersTest : public ::testing::Test {
 protected:
  // The counters and the recording logger are the process's: each test starts with every table
  // drained and nothing logged, and leaves counting off at its default size as the set-up found it.
  void SetUp() override {
    // Also leaves counting switched on, which the tests rely on.
    drainEveryTable();
    // The 400 table keeps the ids used below in neighbouring slots: 65537 % 400 is 337 and 65538 %
    // 400 is 338.
    mrkSetOperationCounterSize(400);
    logged().clear();
  }
  void TearDown() override {
    // Has to come first: draining turns counting on and changes the size, and the next two lines
    // put both back.
    drainEveryTable();
    mrkSetOperationCounting(false);
    mrkSetOperationCounterSize(200);
    logged().clear();
  }
  static void drainEveryTable() {
    mrkSetOperationCounting(true);
    // A drain empties only the table that the current size selects, so each size is visited in
    // turn.
    for (int size : {100, 200, 400}) {
      mrkSetOperationCounterSize(size);
      (void)mrkDrainOperationCounters();
    }
  }
  std::vector<prodtest::RecordingAnalyticsLogger::Logged>& logged() { return prodtest::recordingLogger()->logged; }
  static platform::Ref<platform::Array> markers(const prodtest::RecordingAnalyticsLogger::Logged& event) {
    return platform::cast<platform::Array>(event.payload->objectForKey("c"));
  }
  // A reported marker's entries as text, e.g. {{"i", "65537"}, {"s", "1"}}.
  static std::map<std::string, std::string> entries(const platform::Id& marker) {
    // Sorted by key, so the comparison does not depend on the order in which the dictionary
    // enumerates.
    std::map<std::string, std::string> out;
    platform::cast<platform::Dictionary>(marker)->enumerateKeysAndObjects(
        [&](const platform::Id& key, const platform::Id& value, bool&) {
          out[platform::describe(key)] = platform::describe(value);
        });
    return out;
  }
  using Entries = std::map<std::string, std::string>;
};

}  // namespace

TEST_F(HealthCountersTest, NothingWhileCountingIsOff) {
  mrkCountOperation(0x10001, kMRKOpStart);
  // The count above was taken while counting was on, yet it is not reported once counting is off.
  mrkSetOperationCounting(false);
  KVMRKHealthCounterLogger::sharedInstance()->logCounters();
  EXPECT_TRUE(logged().empty());
}

TEST_F(HealthCountersTest, OneEventWithTheCountsSinceThePreviousOne) {
  mrkCountOperation(0x10001, kMRKOpStart);
  // The last argument is the amount and defaults to one, as the \"s\" of 1 for 0x10001 shows.
  mrkCountOperation(0x10002, kMRKOpStart, 2);
  mrkCountOperation(0x10002, kMRKOpSampledStart);
  mrkCountOperation(0x10002, kMRKOpEnd, 2);
  mrkCountOperation(0x10002, kMRKOpDrop);
  mrkCountOperation(0x10002, 4);
  mrkCountOperation(0x10003, kMRKOpStart, 0);  // claimed, never counted: freed without a report
  KVMRKHealthCounterLogger::sharedInstance()->logCounters();
  ASSERT_EQ(logged().size(), 1u);
  const auto& event = logged()[0];
  EXPECT_EQ(event.name, "mrk_health_counters");
  EXPECT_EQ(event.metadata.eventTag, 1u);
  EXPECT_EQ(event.metadata.requestedLatency, 300.0);
  EXPECT_EQ(event.metadata.rawConfiguredLatencyInMs, -1);
  EXPECT_EQ(platform::describe(event.payload->objectForKey("d")), "0");
  EXPECT_TRUE(platform::isUUIDString(platform::describe(event.payload->objectForKey("u"))));
  auto reported = markers(event);
  // 0x10003 holds a slot but no count, so two markers remain of three.
  ASSERT_EQ(reported->count(), 2u);
  // Slots are in table order (marker id modulo 400), so 0x10001 comes before 0x10002.
  EXPECT_EQ(entries(reported->objectAtIndex(0)), (Entries{{"i", "65537"}, {"s", "1"}}));
  // Starts, sampled starts, ends and drops come out as s, p, e and d, and operation 4 as l. A
  // count of zero has no key, which is why 0x10001 shows only i and s.
  EXPECT_EQ(entries(reported->objectAtIndex(1)),
            (Entries{{"i", "65538"}, {"s", "2"}, {"p", "1"}, {"e", "2"}, {"d", "1"}, {"l", "1"}}));

  mrkCountOperation(0x10001, kMRKOpEnd);
  KVMRKHealthCounterLogger::sharedInstance()->logCounters();
  ASSERT_EQ(logged().size(), 2u);
  ASSERT_EQ(markers(logged()[1])->count(), 1u);
  EXPECT_EQ(entries(markers(logged()[1])->objectAtIndex(0)), (Entries{{"i", "65537"}, {"e", "1"}}))
      << "disjoint from the first event";
  KVMRKHealthCounterLogger::sharedInstance()->logCounters();
  EXPECT_EQ(logged().size(), 2u) << "nothing counted since: no event";
}

TEST_F(HealthCountersTest, AnOverflowAloneLogsNothingAndIsLost) {
  mrkSetOperationCounterSize(100);
  // Ids 1 to 100 claim every slot without counting anything; 101 finds none free and becomes the
  // one overflow.
  for (int32_t id = 1; id <= 101; ++id) mrkCountOperation(id, kMRKOpStart, 0);
  EXPECT_EQ(mrkOperationCounters().overflow, 1u);
  KVMRKHealthCounterLogger::sharedInstance()->logCounters();
  EXPECT_TRUE(logged().empty());
  mrkCountOperation(7, kMRKOpStart);
  KVMRKHealthCounterLogger::sharedInstance()->logCounters();
  ASSERT_EQ(logged().size(), 1u);
  // The overflow went with the earlier drain although no event carried it, so this event reports
  // 0.
  EXPECT_EQ(platform::describe(logged()[0].payload->objectForKey("d")), "0");
}

TEST_F(HealthCountersTest, TheSizeSettingChoosesTheTableDrained) {
  // 150 selects the 200 table, 100 its own, and 401, above the largest, the 400 one.
  for (auto [setting, markers] : {std::pair{150, 200u}, {100, 100u}, {401, 400u}}) {
    mrkSetOperationCounterSize(setting);
    mrkCountOperation(9, kMRKOpStart);
    const MRKCounterDrain drain = mrkDrainOperationCounters();
    EXPECT_EQ(drain.markers, markers) << setting;
    ASSERT_EQ(drain.slots.size(), 1u) << setting;
    EXPECT_EQ(drain.slots[0].counts[0], 1);
  }
}
