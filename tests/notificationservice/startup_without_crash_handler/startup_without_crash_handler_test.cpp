// Start-up with an empty crash-handler socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crashreporting/crash_annotations.h"
#include "notificationservice/load_startup.h"
#include "notificationservice/state/state_test_plugins.h"

namespace {

// Runs start-up once and checks that both hooks still fire in order and the shared background
// state manager exists, although no shared crash handler was created.
TEST(LoadStartupWithoutCrashHandler, GoesOnWithoutCrashHandling) {
  KVNotificationServiceLoadStartup();
  EXPECT_THAT(state_test::events(),
              ::testing::ElementsAre("hook hook_a argc=0 argv=null index=2", "launch hook null manager=yes"));
  EXPECT_FALSE(KVExtensionExceptionHandler::sharedHandlerExists());
  EXPECT_TRUE(KVNotificationServiceBackgroundStateManagerShared());
}

}  // namespace
