// Background task groups against the recording platform of fake_platform_tasks.h, on the virtual
// clock. The debounced end runs on the debouncer's own queue, so tests wait for the platform's end
// call (bounded, real time) instead of sleeping.
#include "foundation/background_task_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "tests/foundation/background_task_group/fake_platform_tasks.h"

namespace {

namespace fake = fake_platform_tasks;
constexpr uint64_t kMs = 1'000'000;

std::vector<uint64_t> ended() {
  std::lock_guard<std::mutex> lock(fake::state().mutex);
  return fake::state().ended;
}
std::vector<std::string> begun() {
  std::lock_guard<std::mutex> lock(fake::state().mutex);
  return fake::state().begun;
}
std::function<void()> platformExpiry(uint64_t platformIdentifier) {
  std::lock_guard<std::mutex> lock(fake::state().mutex);
  return fake::state().expirations.at(platformIdentifier);
}

class BackgroundTaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    kv::detail::resetRemainingBackgroundTimeCacheForTesting();
  }
  platform::VirtualClock clock_;
};

// Runs alone in a fresh process (the thread-safe death-test style re-runs the binary for it), so
// nothing else has drawn from the process-wide identifier counter yet.
TEST(BackgroundTaskGroupIdentifiersDeathTest, FirstIdentifierOfTheProcessIs4097) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto group = KVBackgroundTaskGroup::initWithLabel("first");
        const uint64_t first = group->beginTaskWithName("a", nullptr);
        const uint64_t second = group->beginTaskWithName("b", nullptr);
        std::exit(first == 4097 && second == 4098 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BackgroundTaskGroupTest, TasksShareOnePlatformTaskNamedByTheGroupLabel) {
  auto group = KVBackgroundTaskGroup::initWithLabel("Analytics");
  EXPECT_EQ(group->label(), "group.Analytics");
  EXPECT_EQ(group->debounceInterval(), 4.0);
  EXPECT_EQ(KVBackgroundTaskGroup::initWithLabel(std::nullopt, 1.0)->label(), "group.<anonymous>");

  const uint64_t first = group->beginTaskWithName("flush", nullptr);
  const uint64_t second = group->beginTaskWithName(std::nullopt, nullptr);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(group->numberOfTasks(), 2u);
  EXPECT_EQ(begun(), std::vector<std::string>{"group.Analytics"});  // one platform task
  group->endTask(first);
  EXPECT_EQ(group->numberOfTasks(), 1u);
  group->endTask(second);
  EXPECT_EQ(group->numberOfTasks(), 0u);
}

TEST_F(BackgroundTaskGroupTest, LastEndWithTimeLeftEndsThePlatformTaskOneIntervalLater) {
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  const uint64_t task = group->beginTaskWithName("t", nullptr);
  group->endTask(task);
  clock_.advance(3'999 * kMs);
  EXPECT_TRUE(ended().empty());
  clock_.advance(1 * kMs);
  ASSERT_TRUE(fake::waitForEnds(1));
  EXPECT_EQ(ended(), std::vector<uint64_t>{100});
}

TEST_F(BackgroundTaskGroupTest, TaskBegunWhileDrainingKeepsThePlatformTask) {
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  group->endTask(group->beginTaskWithName("t1", nullptr));
  clock_.advance(3'000 * kMs);
  const uint64_t again = group->beginTaskWithName("t2", nullptr);  // calls the pending end off
  clock_.advance(10'000 * kMs);
  EXPECT_EQ(begun().size(), 1u);
  group->endTask(again);
  clock_.advance(4'000 * kMs);
  ASSERT_TRUE(fake::waitForEnds(1));
  // The end that was called off would have been queued before this one: exactly one end.
  EXPECT_EQ(ended(), std::vector<uint64_t>{100});
}

TEST_F(BackgroundTaskGroupTest, LittleTimeLeftEndsThePlatformTaskAtOnce) {
  fake::state().remaining = 5.0;
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  group->endTask(group->beginTaskWithName("t", nullptr));
  EXPECT_EQ(ended(), std::vector<uint64_t>{100});  // on the caller's thread, before returning
  // The next platform task is a new one.
  EXPECT_NE(group->beginTaskWithName("u", nullptr), 0u);
  EXPECT_EQ(begun().size(), 2u);
}

// A task that begins between the last end and the drain that follows it joins the platform task,
// which must then stay: here the task begins while the platform is being asked for the time.
TEST_F(BackgroundTaskGroupTest, TaskBegunWhileTheLastEndDrainsKeepsThePlatformTask) {
  fake::state().remaining = 5.0;
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  uint64_t late = 0;
  fake::state().onRemainingTime = [&] {
    fake::state().onRemainingTime = nullptr;
    late = group->beginTaskWithName("late", nullptr);
  };
  group->endTask(group->beginTaskWithName("t", nullptr));
  EXPECT_NE(late, 0u);
  EXPECT_TRUE(ended().empty());
  EXPECT_EQ(group->numberOfTasks(), 1u);
  EXPECT_EQ(begun().size(), 1u);
  group->endTask(late);
  EXPECT_EQ(ended(), std::vector<uint64_t>{100});
}

TEST_F(BackgroundTaskGroupTest, RemainingTimeIsCachedForThreeSeconds) {
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  fake::state().remaining = 8.0;
  group->endTask(group->beginTaskWithName("t", nullptr));  // 8 s left: debounced
  clock_.advance(2'500 * kMs);  // the cached 8 s now reads 5.5 s: short
  group->endTask(group->beginTaskWithName("u", nullptr));
  EXPECT_EQ(ended(), std::vector<uint64_t>{100});
}

TEST_F(BackgroundTaskGroupTest, PlatformExpiryRunsEveryOpenTaskHandlerThenTheEndHook) {
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  std::vector<std::string> journal;  // written on this thread only: expiry is called from here
  fake::state().journal = &journal;
  const uint64_t a = group->beginTaskWithName("a", [&] { journal.push_back("a expired"); });
  const uint64_t b = group->beginTaskWithName("b", [&] { journal.push_back("b expired"); });
  const uint64_t c = group->beginTaskWithName("c", nullptr);  // no handler: skipped
  auto expiry = platformExpiry(100);
  expiry();
  EXPECT_EQ(journal, (std::vector<std::string>{"a expired", "b expired", "end 100"}));
  EXPECT_EQ(group->numberOfTasks(), 0u);
  expiry();  // a second expiry call does nothing
  for (uint64_t id : {a, b, c}) group->endTask(id);  // no longer open: ignored
  clock_.advance(10'000 * kMs);
  EXPECT_EQ(journal.size(), 3u);
  fake::state().journal = nullptr;
}

TEST_F(BackgroundTaskGroupTest, CallExpirationHandlerActsLikeThePlatformsExpiry) {
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  int expired = 0;
  (void)group->beginTaskWithName("a", [&] { ++expired; });
  group->_callExpirationHandler();
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(ended(), std::vector<uint64_t>{100});
  group->_callExpirationHandler();  // no platform task now: nothing
  EXPECT_EQ(expired, 1);
}

TEST_F(BackgroundTaskGroupTest, ExpirationHandlerMayCallBackIntoTheGroup) {
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  uint64_t restarted = 0;
  (void)group->beginTaskWithName("a", [&] { restarted = group->beginTaskWithName("again", nullptr); });
  platformExpiry(100)();
  EXPECT_NE(restarted, 0u);
  EXPECT_EQ(begun().size(), 2u);  // the new task got a platform task of its own
  EXPECT_EQ(group->numberOfTasks(), 1u);
}

TEST_F(BackgroundTaskGroupTest, IgnoredEndsAndRefusedBegins) {
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  auto other = KVBackgroundTaskGroup::initWithLabel("other");
  const uint64_t mine = group->beginTaskWithName("t", nullptr);
  group->endTask(0);
  group->endTask(mine + 1000);  // never issued
  other->endTask(mine);         // issued by another group
  EXPECT_EQ(group->numberOfTasks(), 1u);

  fake::state().refuse = true;
  EXPECT_EQ(other->beginTaskWithName("t", nullptr), 0u);
  EXPECT_EQ(other->numberOfTasks(), 0u);
  EXPECT_EQ(other->beginTaskWithName("t", nullptr), 0u);  // each begin asks again
  EXPECT_EQ(begun().size(), 3u);
}

TEST_F(BackgroundTaskGroupTest, DestroyedGroupEndsItsPlatformTaskAsExpired) {
  int expired = 0;
  {
    auto group = KVBackgroundTaskGroup::initWithLabel("g");
    (void)group->beginTaskWithName("a", [&] { ++expired; });
  }
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(ended(), std::vector<uint64_t>{100});
}

TEST(BackgroundTaskCompleterTest, BlockRunsOnceOnCompletionOrAtTheLatestOnDestruction) {
  int completions = 0;
  {
    KVBackgroundTaskCompleter completer("done", [&] { ++completions; });
    completer.didCompleteBackgroundTask();
    completer.didCompleteBackgroundTask();
  }
  EXPECT_EQ(completions, 1);
  { KVBackgroundTaskCompleter abandoned("abandoned", [&] { ++completions; }); }
  EXPECT_EQ(completions, 2);
}

}  // namespace
