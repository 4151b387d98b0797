/*
 * Wraps a recording object in a launcher set and checks how a bool is read through it. The read
 * function goes from the holder to its launcher set, then to the wrapped object and its context;
 * if a step is missing, it returns the caller's default. The recorder keeps the options of each
 * read, which shows both how a read was made and that none took place.
 */
#include "rezadivuzizu/launcher_set.h"

#include <gtest/gtest.h>

#include "rezadivuzizu/recording_rezadivuzizu.h"

namespace {

constexpr uint64_t kSwitch = 0x2041000000020002ULL;

TEST(LauncherSetTest, IsItsOwnLauncherSetAndKeepsItsObject) {
  auto rezadivuzizu = std::make_shared<RecordingRezadiVuzizu>();
  auto launcherSet = QMLauncherSetImpl::make(rezadivuzizu);
  EXPECT_EQ(launcherSet->launcherSet(), launcherSet);
  EXPECT_EQ(launcherSet->rezadiVuzizu(), rezadivuzizu);
}

// The third argument picks the options: true reads with the plain shared instance, false with the
// one that suppresses logging. Comparing pointers works because both instances are shared.
TEST(LauncherSetTest, BoolReadUsesTheOptionsOfTheExposureFlag) {
  auto rezadivuzizu = std::make_shared<RecordingRezadiVuzizu>();
  rezadivuzizu->bools[kSwitch] = true;
  auto launcherSet = QMLauncherSetImpl::make(rezadivuzizu);
  EXPECT_TRUE(rezadiVuzizuBoolWithoutLogging(launcherSet, false, true, kSwitch));
  EXPECT_TRUE(rezadiVuzizuBoolWithoutLogging(launcherSet, false, false, kSwitch));
  EXPECT_FALSE(rezadiVuzizuBoolWithoutLogging(launcherSet, false, false, 1));
  auto options = rezadivuzizu->boolReadOptions();
  // Must stop the test on failure, as the lines below index into the list.
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0], KVRezadiVuzizuOptions::none().get());
  EXPECT_EQ(options[1], KVRezadiVuzizuOptions::withoutLogging().get());
}

TEST(LauncherSetTest, BoolReadWithNothingToReadIsTheDefault) {
  auto withoutContext = std::make_shared<RecordingRezadiVuzizu>();
  withoutContext->hasContext = false;
  // Stored as the opposite of the default true used below, so a read that reached the recorder
  // would show.
  withoutContext->bools[kSwitch] = false;
  const std::shared_ptr<QMLauncherSetProviding> holders[] = {
      nullptr, QMLauncherSetImpl::make(nullptr), QMLauncherSetImpl::make(withoutContext)};
  for (const auto& holder : holders) {
    EXPECT_TRUE(rezadiVuzizuBoolWithoutLogging(holder, true, true, kSwitch));
    EXPECT_FALSE(rezadiVuzizuBoolWithoutLogging(holder, false, false, kSwitch));
  }
  EXPECT_TRUE(withoutContext->boolReadOptions().empty());
}

}  // namespace
