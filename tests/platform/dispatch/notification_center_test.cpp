// Notification centre matching and delivery, and the application-state notifications.
#include "platform/dispatch/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/application.h"
#include "platform/dispatch/sync.h"
#include "platform/formats/property_list.h"
#include "platform/url/url.h"
#include "tests/platform/app/temp_root.h"

namespace platform {
namespace {

// Four observers cover the pairings of a fixed or open name with a fixed or open sender:
// std::nullopt leaves the name open, nullptr the sender. The expected lists follow the order of
// registration, so comparing whole vectors checks the order of delivery as well as the matching.
TEST(NotificationCenterTest, MatchesByNameAndSenderIdentity) {
  NotificationCenter center;
  Id sender = str("sender");
  Id equalButOther = str("sender");
  std::vector<std::string> seen;
  auto record = [&](const char* who) { return [&seen, who](const Notification&) { seen.push_back(who); }; };
  (void)center.addObserver("a", nullptr, nullptr, record("a-any"));
  (void)center.addObserver("a", sender, nullptr, record("a-sender"));
  (void)center.addObserver(std::nullopt, nullptr, nullptr, record("all"));
  (void)center.addObserver(std::nullopt, sender, nullptr, record("all-sender"));

  struct Case {
    const char* name;
    Id object;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a", nullptr, {"a-any", "all"}},
      {"a", sender, {"a-any", "a-sender", "all", "all-sender"}},
      {"a", equalButOther, {"a-any", "all"}},  // senders match by identity, not equality
      {"b", sender, {"all", "all-sender"}},
  };
  for (const auto& c : cases) {
    // The observers stay registered across the cases, so what the last post recorded has to go
    // first.
    seen.clear();
    center.post(c.name, c.object);
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

// With no queue given, the block runs inside post on the posting thread. Joining that thread is
// therefore enough to make the plain locals readable here without a lock.
TEST(NotificationCenterTest, DeliversOnPosterThreadWithUserInfoAndStopsAfterRemoval) {
  NotificationCenter center;
  std::thread::id ranOn;
  Ref<Dictionary> info;
  int calls = 0;
  auto token = center.addObserver("n", nullptr, nullptr, [&](const Notification& n) {
    ranOn = std::this_thread::get_id();
    info = n.userInfo;
    ++calls;
  });
  EXPECT_TRUE(token);
  auto userInfo = dict({{"k", 1}});
  std::thread poster([&] { center.post("n", nullptr, userInfo); });
  // Taken before the join: a joined std::thread reports the id of no thread, and the comparison
  // below would fail.
  const auto posterId = poster.get_id();
  poster.join();
  EXPECT_EQ(ranOn, posterId);
  EXPECT_EQ(info, userInfo);
  center.removeObserver(token);
  center.removeObserver(token);  // twice is harmless
  center.post("n");
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, QueueObserverRunsOnItsQueue) {
  NotificationCenter center;
  auto q = dispatch::Queue::createSerial("observer");
  std::string label;
  std::string name;
  (void)center.addObserver("n", nullptr, q, [&](const Notification& n) {
    label = dispatch::currentQueueLabel();
    name = n.name;
  });
  center.post("n");
  // The post only has to queue the block. An empty sync on the same serial queue returns after
  // that block has run, so label and name are set before they are read.
  q->sync([] {});
  EXPECT_EQ(label, "observer");
  EXPECT_EQ(name, "n");
}

TEST(NotificationCenterTest, ObserversMayRemoveThemselvesAndPostFromTheirBlock) {
  NotificationCenter center;
  int first = 0, second = 0;
  // Declared ahead of the registration and captured by reference, because the token exists only
  // once addObserver has returned. The block first runs at the later post, when it is filled in.
  NotificationToken self;
  self = center.addObserver("n", nullptr, nullptr, [&](const Notification&) {
    ++first;
    center.removeObserver(self);
    center.post("m");
  });
  (void)center.addObserver("m", nullptr, nullptr, [&](const Notification&) { ++second; });
  // The first post runs the block, which removes itself and posts "m" while "n" is still being
  // delivered. The second finds no observer for "n", so both counters stay at 1.
  center.post("n");
  center.post("n");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(ApplicationTest, StateChangesPostTheirNotificationsInOrder) {
  auto& app = Application::shared();
  auto& center = NotificationCenter::defaultCenter();
  // The application object is shared by the whole process, and the first step expects no
  // notification because the state is already Active.
  ASSERT_EQ(app.applicationState(), ApplicationState::Active);
  std::vector<std::pair<std::string, ApplicationState>> seen;
  std::vector<NotificationToken> tokens;
  for (const char* name : {UIApplicationWillEnterForegroundNotification, UIApplicationDidEnterBackgroundNotification,
                           UIApplicationDidBecomeActiveNotification, UIApplicationWillResignActiveNotification}) {
    tokens.push_back(center.addObserver(name, nullptr, nullptr, [&](const Notification& n) {
      // Reading the state inside the block shows whether a notification comes before or after the
      // change.
      seen.emplace_back(n.name, app.applicationState());
    }));
  }
  struct Step {
    ApplicationState to;
    std::vector<std::pair<std::string, ApplicationState>> expected;
  };
  // Each step starts from the state the one before left. The "Will" notifications still see the
  // old state and the "Did" ones the new: Active to Background gives resign at Active, then
  // background at Background. The last step ends in Active again.
  const Step steps[] = {
      {ApplicationState::Active, {}},
      {ApplicationState::Background,
       {{UIApplicationWillResignActiveNotification, ApplicationState::Active},
        {UIApplicationDidEnterBackgroundNotification, ApplicationState::Background}}},
      {ApplicationState::Inactive, {{UIApplicationWillEnterForegroundNotification, ApplicationState::Background}}},
      {ApplicationState::Active, {{UIApplicationDidBecomeActiveNotification, ApplicationState::Active}}},
      {ApplicationState::Inactive, {{UIApplicationWillResignActiveNotification, ApplicationState::Active}}},
      {ApplicationState::Active, {{UIApplicationDidBecomeActiveNotification, ApplicationState::Active}}},
  };
  for (const auto& step : steps) {
    seen.clear();
    app.setApplicationState(step.to);
    EXPECT_EQ(seen, step.expected) << static_cast<int>(step.to);
    EXPECT_EQ(app.applicationState(), step.to);
  }
  // The default centre outlives this test, and the blocks hold references to its locals.
  for (auto t : tokens) center.removeObserver(t);
}

TEST(ApplicationTest, BackgroundTasksExpireOnceAndEnd) {
  auto& app = Application::shared();
  int expiredA = 0, expiredB = 0;
  const auto a = app.beginBackgroundTask("a", [&] { ++expiredA; });
  const auto b = app.beginBackgroundTask("b", [&] { ++expiredB; });
  EXPECT_NE(a, kInvalidBackgroundTask);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(app.openBackgroundTaskCount(), 2u);
  // Task b ends before the expiry, so its handler must not run. Ending it again, or ending the
  // invalid id, must leave a's entry alone: the count goes from 2 to 1 and stays there.
  app.endBackgroundTask(b);
  app.endBackgroundTask(b);
  app.endBackgroundTask(kInvalidBackgroundTask);
  app.expireBackgroundTasks();
  app.expireBackgroundTasks();
  EXPECT_EQ(expiredA, 1);
  EXPECT_EQ(expiredB, 0);
  EXPECT_EQ(app.openBackgroundTaskCount(), 1u);  // expiry does not end the task
  app.endBackgroundTask(a);
  EXPECT_EQ(app.openBackgroundTaskCount(), 0u);
}

class ApplicationURLTest : public testing::TempRootTest {
 protected:
  // The environment belongs to the whole process, so the listed schemes would otherwise reach
  // later tests.
  void TearDown() override {
    ::unsetenv(kInstalledURLSchemesEnvironmentVariable);
    TempRootTest::TearDown();
  }
};

// Installed apps are the main bundle's own URL schemes and those the environment lists.
TEST_F(ApplicationURLTest, CanOpenDeclaredAndListedSchemesOnly) {
  // The number 7 and the string "junk" are entries of the wrong type, which the lookup has to pass
  // over and still find "lumora".
  auto info = dict({{"CFBundleURLTypes", arr({dict({{"CFBundleURLSchemes", arr({"lumora", 7})}}), "junk"})}});
  auto plist = PropertyListSerialization::dataWithPropertyList(info, PropertyListSerialization::Format::XML);
  ASSERT_TRUE(fs::writeFile(root_ + "/Test.app/Info.plist", std::string(plist->bytes().begin(), plist->bytes().end())));
  Bundle::setMainBundlePath(root_ + "/Test.app");
  ::setenv(kInstalledURLSchemesEnvironmentVariable, " corvane ,, tamsin", 1);
  // The listed names carry spaces and an empty item, yet "corvane" and "tamsin" must match.
  // "LUMORA" shows that case is ignored, "lumo" that a mere prefix is not enough, and the relative
  // path that a URL without a scheme is refused.
  const struct {
    const char* url;
    bool installed;
  } cases[] = {
      {"lumora://", true},   {"LUMORA://x", true}, {"corvane://", true}, {"tamsin://open", true},
      {"orvish://", false},  {"lumo://", false},   {"relative/path", false},
  };
  for (const auto& c : cases) {
    auto url = URL::withString(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(Application::shared().canOpenURL(*url), c.installed) << c.url;
  }
}

}  // namespace
}  // namespace platform
