// The load-time start-up block: crash handling, start-up hooks with their listeners, the
// background-state manager and the launch hooks, once per process.
#include "notificationservice/load_startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "crashreporting/crash_annotations.h"
#include "registry/xplugins.h"
#include "notificationservice/state/state_test_plugins.h"

namespace {

using ::testing::ElementsAre;

TEST(BackgroundStateManager, ReportsActiveAndNeverBackgrounded) {
  KVNotificationServiceBackgroundStateManager manager;
  EXPECT_TRUE(manager.isApplicationActive());
  EXPECT_FALSE(manager.isApplicationInactive());
  EXPECT_FALSE(manager.isApplicationBackgrounded());
  EXPECT_FALSE(manager.supportsBackgroundRefreshStatus());
  EXPECT_EQ(manager.applicationState(), 0);
  EXPECT_EQ(manager.backgroundRefreshStatus(), 1);
}

// One test, because the block runs once per process: a first attempt whose hook throws counts as
// not run; the next call, made from two threads at once, runs everything exactly once in registry
// order.
// The steps of the block, without the annotations that installing the crash handler makes.
std::vector<std::string> startupSteps() {
  std::vector<std::string> steps;
  for (const std::string& event : state_test::events()) {
    if (event.rfind("annotation ", 0) != 0 && event.rfind("state listener ", 0) != 0) steps.push_back(event);
  }
  return steps;
}

TEST(LoadStartup, RunsOnceInRegistryOrderEvenFromTwoThreads) {
  state_test::clearEvents();
  state_test::throwFromHookAOnce();
  EXPECT_THROW(KVNotificationServiceLoadStartup(), std::runtime_error);
  EXPECT_EQ(XPluginsCurrentPluginIndex, -1);  // restored although the exception passed
  EXPECT_FALSE(KVNotificationServiceBackgroundStateManagerShared());
  EXPECT_THAT(startupSteps(),
              ElementsAre("install crash handler", "application startup step", "before all", "before hook_a 11",
                          "hook hook_a argc=0 argv=null index=11"));

  state_test::clearEvents();
  std::thread other(KVNotificationServiceLoadStartup);
  KVNotificationServiceLoadStartup();
  other.join();
  KVNotificationServiceLoadStartup();

  EXPECT_THAT(startupSteps(),
              ElementsAre("install crash handler", "application startup step", "before all", "before hook_a 11",
                          "hook hook_a argc=0 argv=null index=11", "after hook_a 11", "before hook_b 12",
                          "hook hook_b argc=0 argv=null index=12", "after hook_b 12", "after all",
                          "launch hook null manager=yes"));
  EXPECT_TRUE(KVExtensionExceptionHandler::sharedHandlerExists());
  auto manager = KVNotificationServiceBackgroundStateManagerShared();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->isApplicationActive());

  // The runners themselves are once-only as well.
  int32_t argc = 3;
  char** argv = nullptr;
  KVRunStartupHooks(&argc, &argv);
  KVRunLaunchHooks(manager);
  EXPECT_EQ(state_test::events().size(), 11u);
}

}  // namespace
