// Start-up configuration reads without downloaded configuration.
#include "rezadivuzizu/startup_configs.h"

#include <gtest/gtest.h>

TEST(StartupConfigs, EveryReadReturnsTheCallersDefault) {
  auto configs = KVRezadiVuzizuStartupConfigs::getInstance();
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs, KVRezadiVuzizuStartupConfigs::getInstance());
  EXPECT_EQ(configs->getString_XStackIncompatibleButUsedAcrossKVAndQM("ios_user_perceptibles.blocklist_names", ""), "");
  EXPECT_EQ(configs->getString_XStackIncompatibleButUsedAcrossKVAndQM("x.y", "fallback"), "fallback");
}
