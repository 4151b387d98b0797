#include "analytics/throttle_decision.h"

#include <gtest/gtest.h>

#include "analytics/core_settings.h"

namespace {

class ThrottleDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = KVAnalyticsExperimentValues{};
    KVAnalyticsSetCoreSettings(settings_);
    // Draws answer what the test steers: `coin` for the fair coin, `draw` for multipliers.
    KVAnalyticsThrottleResetForTesting([this](uint64_t bound) { return bound == 2 && !multiplierDraw_ ? coin_ : draw_; });
  }
  void TearDown() override {
    KVAnalyticsThrottleResetForTesting();
    KVAnalyticsSetCoreSettings(KVAnalyticsExperimentValues{});
  }
  void use(const KVAnalyticsExperimentValues& values) { KVAnalyticsSetCoreSettings(values); }

  KVAnalyticsExperimentValues settings_;
  uint64_t coin_ = 1;
  uint64_t draw_ = 0;
  bool multiplierDraw_ = false;
};

TEST_F(ThrottleDecisionTest, TheSixtyFirstEventInAWindowExceedsAndBacksOff) {
  for (uint64_t i = 1; i <= 60; ++i) {
    const auto record = KVAnalyticsThrottleDecision("tap");
    EXPECT_EQ(record, (KVAnalyticsThrottleDecisionRecord{i, i, false, 1, false, false})) << i;
  }
  EXPECT_EQ(KVAnalyticsThrottleDecision("tap"), (KVAnalyticsThrottleDecisionRecord{61, 61, true, 2, true, false}));
  EXPECT_EQ(KVAnalyticsThrottleMultiplier("tap"), 2u);
  // Multiplier 2: a draw that is not 0 samples the event out with the stored count (0: restarted).
  multiplierDraw_ = true;
  draw_ = 1;
  EXPECT_EQ(KVAnalyticsThrottleDecision("tap"), (KVAnalyticsThrottleDecisionRecord{0, 62, true, 2, false, false}));
  // A draw of 0 reaches counting, which starts again from 1 and reports the multiplier.
  draw_ = 0;
  EXPECT_EQ(KVAnalyticsThrottleDecision("tap"), (KVAnalyticsThrottleDecisionRecord{1, 63, false, 2, false, false}));
}

TEST_F(ThrottleDecisionTest, NamesOutsideTheCountAndEmptyNames) {
  settings_.doNotThrottleEventsList = std::make_shared<platform::Set>(std::vector<platform::Id>{platform::str("free")});
  use(settings_);
  EXPECT_EQ(KVAnalyticsThrottleDecision(""), (KVAnalyticsThrottleDecisionRecord{0, 0, false, 1, false, false}));
  for (uint64_t i = 1; i <= 100; ++i) {
    EXPECT_EQ(KVAnalyticsThrottleDecision("free"), (KVAnalyticsThrottleDecisionRecord{0, i, false, 1, false, false}));
  }
  EXPECT_EQ(KVAnalyticsThrottleMultiplier("free"), 0u);
}

TEST_F(ThrottleDecisionTest, TheThreeHundredAndFirstDecisionIsHighVolumeThenTheCheckNumberWraps) {
  settings_.throttleEventRate = 1000;
  use(settings_);
  for (int i = 1; i <= 300; ++i) EXPECT_FALSE(KVAnalyticsThrottleDecision("n").highVolume) << i;
  const auto busy = KVAnalyticsThrottleDecision("n");
  EXPECT_TRUE(busy.highVolume);
  EXPECT_EQ(busy.checkNumber, 301u);
  EXPECT_EQ(KVAnalyticsThrottleDecision("n").checkNumber, 1u);
}

TEST_F(ThrottleDecisionTest, PerNameRatesAndTheWindowReset) {
  settings_.throttlingConfig = platform::dict({{"rare", 2}});
  use(settings_);
  EXPECT_FALSE(KVAnalyticsThrottleDecision("rare").rateExceeded);
  EXPECT_FALSE(KVAnalyticsThrottleDecision("rare").rateExceeded);
  KVAnalyticsThrottleResetWindow();  // what the one-second timer runs
  EXPECT_EQ(KVAnalyticsThrottleDecision("rare"), (KVAnalyticsThrottleDecisionRecord{1, 1, false, 1, false, false}));
  EXPECT_EQ(KVAnalyticsThrottleDecision("rare").countInWindow, 2u);
  EXPECT_TRUE(KVAnalyticsThrottleDecision("rare").rateExceeded);
}

TEST_F(ThrottleDecisionTest, MultipliersSaturateInsteadOfWrappingToZero) {
  settings_.throttlingConfig = platform::dict({{"flood", 0}});
  use(settings_);
  multiplierDraw_ = true;
  draw_ = 0;  // every occurrence reaches counting and exceeds rate 0
  for (int i = 0; i < 40; ++i) (void)KVAnalyticsThrottleDecision("flood");
  EXPECT_EQ(KVAnalyticsThrottleMultiplier("flood"), kKVAnalyticsThrottleMaxMultiplier);
  // The name is still counted now and then rather than dropped for the rest of the process.
  EXPECT_TRUE(KVAnalyticsThrottleDecision("flood").rateExceeded);
}

}  // namespace
