// Extension background activities: one activity's wait and expiry, the manager over the
// platform's expiring activities, and the registry functions as the platform of a background task
// group. Threads are joined or waited for with bounded real-time waits; nothing sleeps.
#include "notificationservice/extension_background_activities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "analytics/background_tasks.h"
#include "foundation/background_task_group.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/expiring_activity.h"
#include "tests/notificationservice/background/task_listeners.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(10);
constexpr uint64_t kPatienceNanos = 10'000'000'000;

// Runs beginWait on a thread of its own; the future holds that thread's id once the wait returns.
std::future<std::thread::id> waitOnThread(KVExtensionBackgroundActivity& activity) {
  return std::async(std::launch::async, [&activity] {
    activity.beginWait();
    return std::this_thread::get_id();
  });
}

TEST(ExtensionBackgroundActivityTest, NormalEndReleasesTheWaitWithoutTheHandler) {
  std::atomic<int> handled{0};
  KVExtensionBackgroundActivity activity(7, "task", [&] { handled++; });
  EXPECT_EQ(activity.identifier(), 7u);
  EXPECT_EQ(activity.name(), "task");
  auto waiting = waitOnThread(activity);
  activity.endWaitWithExpiration(false);
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  activity.endWaitWithExpiration(true);  // ended already: no expiry afterwards
  EXPECT_EQ(handled, 0);
}

TEST(ExtensionBackgroundActivityTest, ExpiryRunsTheHandlerOnceAfterReleasingTheWait) {
  std::atomic<int> handled{0};
  std::atomic<bool> released{false};
  KVExtensionBackgroundActivity activity(1, "task", [&] { handled++; });
  auto waiting = std::async(std::launch::async, [&] {
    activity.beginWait();
    released = true;
  });
  activity.endWaitWithExpiration(true);
  activity.endWaitWithExpiration(true);
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(released);
  EXPECT_EQ(handled, 1);
}

// The platform may announce the expiry before the activity's thread has started waiting. The
// handler must still run (once), and the late wait must not block.
TEST(ExtensionBackgroundActivityTest, ExpiryBeforeTheWaitStillRunsTheHandlerOnce) {
  std::atomic<int> handled{0};
  KVExtensionBackgroundActivity activity(1, "task", [&] { handled++; });
  activity.endWaitWithExpiration(true);
  EXPECT_EQ(handled, 1);
  auto late = waitOnThread(activity);
  ASSERT_EQ(late.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(handled, 1);
}

TEST(ExtensionBackgroundActivityManagerTest, IdentifiersCountFromOneAndEndsAreIdempotent) {
  auto manager = KVExtensionBackgroundActivityManager::create();
  EXPECT_EQ(manager->beginBackgroundTaskWithName("a", nullptr), 1u);
  EXPECT_EQ(manager->beginBackgroundTaskWithName("b", nullptr), 2u);
  manager->endBackgroundTask(1);
  EXPECT_EQ(manager->beginBackgroundTaskWithName("c", nullptr), 3u);  // also across ended tasks
  EXPECT_EQ(manager->backgroundTaskIdentifiers(), (std::vector<uint64_t>{2, 3}));
  manager->endBackgroundTask(0);
  manager->endBackgroundTask(99);
  manager->endBackgroundTask(1);  // a second end finds nothing
  EXPECT_EQ(manager->backgroundTaskIdentifiers(), (std::vector<uint64_t>{2, 3}));
  manager->endBackgroundTask(2);
  manager->endBackgroundTask(3);
  EXPECT_TRUE(manager->backgroundTaskIdentifiers().empty());
}

TEST(ExtensionBackgroundActivityManagerTest, PlatformExpiryEndsTheTaskAndRunsItsHandlerOnce) {
  auto manager = KVExtensionBackgroundActivityManager::create();
  std::atomic<int> handled{0};
  std::promise<void> expired;
  const uint64_t id = manager->beginBackgroundTaskWithName("expiring", [&] {
    if (handled++ == 0) expired.set_value();
  });
  const uint64_t normal = manager->beginBackgroundTaskWithName("normal", [&] { handled += 100; });
  manager->endBackgroundTask(normal);
  platform::expireActivities();
  ASSERT_EQ(expired.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(manager->backgroundTaskIdentifiers().empty());
  manager->endBackgroundTask(id);  // already gone
  EXPECT_EQ(handled, 1);
}

// The registry functions as the platform of a background task group, as in Pushmend.
class ExtensionTasksForGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task_listeners::reset();
    kv::detail::resetRemainingBackgroundTimeCacheForTesting();
  }
};

// The platform task identifier of the first "started" event of group "g". (Other groups' tasks,
// such as the shared analytics group's, may start and end meanwhile.) Listeners are told of a
// start before the begin function returns, so the event is there already.
std::string startedPlatformTask() {
  for (const std::string& event : task_listeners::events()) {
    if (event.rfind("started ", 0) != 0 || event.size() < 8 || event.substr(event.size() - 8) != " group.g") continue;
    return event.substr(8, event.find(' ', 8) - 8);
  }
  return {};
}

TEST_F(ExtensionTasksForGroupsTest, GroupTaskEndsItsActivityAfterTheDebounceInterval) {
  platform::VirtualClock clock;
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  const uint64_t task = group->beginTaskWithName("upload", nullptr);
  ASSERT_NE(task, 0u);
  const std::string platformId = startedPlatformTask();
  ASSERT_FALSE(platformId.empty());
  const auto open = KVExtensionSharedBackgroundActivityManager()->backgroundTaskIdentifiers();
  EXPECT_EQ(std::count(open.begin(), open.end(), std::stoull(platformId)), 1);

  group->endTask(task);
  clock.advance(4'000'000'000);  // the extension reports no limit: the end is debounced
  // Function 24 is called for the platform task (it tells the listeners, then ends the task).
  EXPECT_TRUE(task_listeners::waitForEvent("ended " + platformId + " "));
}

TEST_F(ExtensionTasksForGroupsTest, PlatformExpiryReachesTheGroupsTasks) {
  auto group = KVBackgroundTaskGroup::initWithLabel("g");
  auto expired = platform::dispatch::Group::create();
  expired->enter();
  const uint64_t task = group->beginTaskWithName("upload", [&] { expired->leave(); });
  ASSERT_NE(task, 0u);
  const std::string platformId = startedPlatformTask();
  ASSERT_FALSE(platformId.empty());
  // An earlier test's ended activity may still be returning and count as well.
  EXPECT_GE(platform::expireActivities(), 1u);
  ASSERT_TRUE(expired->wait(kPatienceNanos));
  // Listeners hear of the expiry first; then the group's end hook ends the platform task.
  ASSERT_TRUE(task_listeners::waitForEvent("ended " + platformId + " "));
  const auto events = task_listeners::events();
  const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("expired " + platformId + " group.g"), at("ended " + platformId + " "));
  EXPECT_EQ(group->numberOfTasks(), 0u);
  group->endTask(task);  // expired: ignored
  const auto open = KVExtensionSharedBackgroundActivityManager()->backgroundTaskIdentifiers();
  EXPECT_EQ(std::count(open.begin(), open.end(), std::stoull(platformId)), 0);
}

}  // namespace

namespace {

// The analytics stores' functions over the shared "Analytics" group, on the same platform.
TEST_F(ExtensionTasksForGroupsTest, AnalyticsStoreTasksOpenAndCloseOneGroupTask) {
  auto group = sharedAnalyticsBackgroundTaskGroup();
  EXPECT_EQ(group->label(), "group.Analytics");
  const size_t before = group->numberOfTasks();
  size_t during = 0;
  KVAnalyticsRunInBackgroundTask("store.flush", [&] { during = group->numberOfTasks(); });
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(group->numberOfTasks(), before);

  platform::Id token = KVAnalyticsBackgroundTaskBegin("store.write", nullptr);
  auto number = platform::cast<platform::Number>(token);
  ASSERT_TRUE(number);
  EXPECT_NE(number->unsignedLongLongValue(), 0u);
  EXPECT_EQ(group->numberOfTasks(), before + 1);
  KVAnalyticsBackgroundTaskEnd(platform::str("not a token"));
  KVAnalyticsBackgroundTaskEnd(nullptr);
  EXPECT_EQ(group->numberOfTasks(), before + 1);
  KVAnalyticsBackgroundTaskEnd(token);
  EXPECT_EQ(group->numberOfTasks(), before);
}

}  // namespace
