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

TEST(StartupConfigs, ReadsBySpecifierReturnTheCallersDefault) {
  auto configs = KVRezadiVuzizuStartupConfigs::getInstance();
  EXPECT_FALSE(configs->getBool(0x00810257000412DCull, false));
  EXPECT_TRUE(configs->getBool(0x00810257000412DCull, true));
  EXPECT_EQ(configs->getInt64(1, -7), -7);
  EXPECT_EQ(configs->getString(2, "x"), "x");
}
