// The kernel boot time beside the clocks: read from /proc/stat here, steerable by tests.
#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"

namespace {

TEST(BootTime, ComesFromTheKernelAndLiesBeforeNow) {
  platform::setBootTimeForTesting(std::nullopt);
  auto boot = platform::bootTimeSeconds();
  ASSERT_TRUE(boot.has_value());  // Linux always has the "btime" line
  EXPECT_GT(*boot, 0);
  EXPECT_LE(*boot, static_cast<int64_t>(platform::wallSeconds()));
}

TEST(BootTime, TestsSetItOrMakeItFail) {
  platform::setBootTimeForTesting(std::optional<int64_t>(1700000000));
  EXPECT_EQ(platform::bootTimeSeconds(), 1700000000);
  platform::setBootTimeForTesting(std::optional<int64_t>(std::nullopt));
  EXPECT_EQ(platform::bootTimeSeconds(), std::nullopt);
  platform::setBootTimeForTesting(std::optional<int64_t>(0));  // a zero answer is no answer
  EXPECT_EQ(platform::bootTimeSeconds(), std::nullopt);
  platform::setBootTimeForTesting(std::nullopt);
  EXPECT_TRUE(platform::bootTimeSeconds().has_value());
}

}  // namespace
