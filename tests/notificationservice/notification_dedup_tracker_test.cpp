#include "notificationservice/notification_dedup_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/app/temp_root.h"
#include "platform/dispatch/clock.h"
#include "platform/formats/property_list.h"
#include "session/app_group_identifier.h"

namespace {

using platform::Ref;
using Tracker = QMNotificationDedupTracker;

constexpr double kT0 = 1'700'000'000;  // a fixed "now", seconds since 1970
constexpr double kHour = 3600;

class DedupTrackerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // An extension's bundle, so the history lives in its host app's group.
    auto info = platform::PropertyListSerialization::dataWithPropertyList(
        platform::dict({{"CFBundleIdentifier", "com.example.app.Pushmend"}}),
        platform::PropertyListSerialization::Format::XML);
    ASSERT_TRUE(platform::fs::writeFile(root_ + "/Test.app/Info.plist",
                                        std::string(info->bytes().begin(), info->bytes().end())));
    platform::Bundle::setMainBundlePath(root_ + "/Test.app");
    ASSERT_EQ(mainAppGroupIdentifier(), "group.com.example.app");
    clock_.setWallSeconds(kT0);
  }
  Ref<platform::UserDefaults> defaults() { return platform::UserDefaults::suite(mainAppGroupIdentifier()); }
  Ref<platform::Dictionary> entries() { return defaults()->dictionaryForKey(Tracker::kEntriesKey); }
  double storedSendTime(const std::string& hash) {
    auto value = platform::cast<platform::Number>(entries()->objectForKey(hash));
    return value ? value->doubleValue() : -1;
  }
  double pruneTime() { return defaults()->doubleForKey(Tracker::kLastClearTimeKey); }
  bool handle(const std::string& hash, double sendTime, int64_t windowMs) {
    return Tracker::handleContentDedupAndReturnIfDuplicateWithContentHash(hash, sendTime, windowMs);
  }

  platform::VirtualClock clock_;
};

TEST_F(DedupTrackerTest, FirstCallRecordsTheHashAndThePruneTime) {
  EXPECT_FALSE(handle("h1", kT0, 60'000));
  ASSERT_TRUE(entries());
  EXPECT_EQ(entries()->count(), 1u);
  EXPECT_EQ(storedSendTime("h1"), kT0);
  EXPECT_EQ(pruneTime(), kT0);
}

TEST_F(DedupTrackerTest, RepeatInsideTheWindowIsADuplicateAndKeepsTheFirstSendTime) {
  EXPECT_FALSE(handle("h1", kT0, 60'000));
  clock_.setWallSeconds(kT0 + 5);
  EXPECT_TRUE(handle("h1", kT0 + 5, 60'000));
  EXPECT_EQ(storedSendTime("h1"), kT0);

  // A zero window ends now: a past send time is outside it, and the new send time replaces it.
  EXPECT_FALSE(handle("h1", kT0 + 5, 0));
  EXPECT_EQ(storedSendTime("h1"), kT0 + 5);

  // Other hashes are independent.
  EXPECT_FALSE(handle("h2", kT0 + 5, 60'000));
  EXPECT_EQ(entries()->count(), 2u);
}

TEST_F(DedupTrackerTest, WindowEdgesAndFutureSendTimes) {
  auto stored = platform::dict({{"past", kT0 - 10.7}, {"future", kT0 + 30}, {"text", "x"}});
  struct Case {
    const char* hash;
    int64_t windowMs;
    bool duplicate;
  } cases[] = {
      {"past", 11'000, false},   // kT0 - 10.7 truncates to kT0 - 11: the window starts there
      {"past", 11'001, true},
      {"future", 0, true},       // later than now: inside every non-negative window
      {"future", -29'999, true},
      {"future", -30'000, false},
      {"missing", 1'000'000, false},
      {"text", 1'000'000, false},  // not a number: never a duplicate
      {"past", INT64_MIN, false},  // saturates instead of overflowing
      {"past", INT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " " + std::to_string(c.windowMs));
    EXPECT_EQ(Tracker::hasEligibleDuplicateWithContentHash(c.hash, c.windowMs, *stored), c.duplicate);
  }
}

TEST_F(DedupTrackerTest, EntriesExpireAfter22HoursAndPruningRunsAtMostOncePer22Hours) {
  EXPECT_FALSE(handle("old", kT0, 0));  // prune time kT0
  clock_.setWallSeconds(kT0 + 1 * kHour);
  EXPECT_FALSE(handle("younger", kT0 + 1 * kHour, 0));

  // Just short of 22 hours: no prune, "old" is still there.
  clock_.setWallSeconds(kT0 + 22 * kHour - 1);
  EXPECT_TRUE(handle("old", kT0 + 22 * kHour - 1, INT64_MAX));
  EXPECT_EQ(pruneTime(), kT0);

  // At 22 hours the prune runs: "old" (22 h) goes, "younger" (21 h) stays; the pruned
  // dictionary is written even when the call answers YES.
  clock_.setWallSeconds(kT0 + 22 * kHour);
  EXPECT_TRUE(handle("younger", kT0 + 22 * kHour, INT64_MAX));
  EXPECT_EQ(pruneTime(), kT0 + 22 * kHour);
  EXPECT_EQ(entries()->count(), 1u);
  EXPECT_EQ(storedSendTime("old"), -1);

  // Two hours later "younger" is 23 h old but no prune is due yet, so it still counts.
  clock_.setWallSeconds(kT0 + 24 * kHour);
  EXPECT_TRUE(handle("younger", kT0 + 24 * kHour, INT64_MAX));
  EXPECT_EQ(pruneTime(), kT0 + 22 * kHour);
}

TEST_F(DedupTrackerTest, AHundredEntriesRestartTheHistory) {
  platform::Dictionary::Entries full;
  for (int i = 0; i < 99; ++i) full.emplace_back(platform::str("h" + std::to_string(i)), platform::num(kT0));
  defaults()->setObject(platform::Dictionary::make(full), Tracker::kEntriesKey);
  defaults()->setDouble(kT0, Tracker::kLastClearTimeKey);

  clock_.setWallSeconds(kT0 + 10);
  EXPECT_FALSE(handle("h99", kT0 + 10, 60'000));  // the 100th entry is still added
  EXPECT_EQ(entries()->count(), 100u);
  EXPECT_EQ(pruneTime(), kT0);

  // With 100 stored, even a known hash restarts the history and answers NO.
  EXPECT_TRUE(Tracker::hasEligibleDuplicateWithContentHash("h5", 60'000, *entries()));
  EXPECT_FALSE(handle("h5", kT0 + 10, 60'000));
  EXPECT_EQ(entries()->count(), 1u);
  EXPECT_EQ(storedSendTime("h5"), kT0 + 10);
  EXPECT_EQ(pruneTime(), kT0 + 10);
}

// Extensions handling notifications at once: each adds its entry to what the last one stored.
TEST_F(DedupTrackerTest, HandlersAtOnceKeepEveryEntry) {
  constexpr int kThreads = 8, kEach = 10;  // 80 entries: under the restart at 100
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(handle("t" + std::to_string(t) + "-" + std::to_string(i), kT0, 60'000));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(entries()->count(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(DedupTrackerTest, DictionaryHelpers) {
  auto stored = platform::dict({{"fresh", kT0 - kHour}, {"stale", kT0 - 22 * kHour}, {"bad", "x"}});
  auto kept = Tracker::clearExpiredContentDedupWithStoredEntries(*stored);
  EXPECT_TRUE(kept->isEqual(*platform::dict({{"fresh", kT0 - kHour}})));

  auto added = Tracker::addNewContentDedupWithEntries(*kept, "fresh", kT0);
  EXPECT_TRUE(added->isEqual(*platform::dict({{"fresh", kT0}})));
  EXPECT_TRUE(kept->isEqual(*platform::dict({{"fresh", kT0 - kHour}})));  // input unchanged

  EXPECT_TRUE(Tracker::shouldClearExpiredEntriesWithLastClearTimeInSeconds(nullptr));
  EXPECT_TRUE(Tracker::shouldClearExpiredEntriesWithLastClearTimeInSeconds(platform::str("x")));
  EXPECT_FALSE(Tracker::shouldClearExpiredEntriesWithLastClearTimeInSeconds(platform::num(kT0 - 22 * kHour + 1)));
  EXPECT_TRUE(Tracker::shouldClearExpiredEntriesWithLastClearTimeInSeconds(platform::num(kT0 - 22 * kHour)));
}

}  // namespace
