#include "perfmarkers/mrk_factory.h"

#include <gtest/gtest.h>

using namespace halvern::perflogger;

// This registry names no engine (socket 0x3234CDD0 is not there), as in programs without markers.
TEST(MarkerLoggerFactory, WithoutAnEngineEverySelectorGetsTheEmptyLogger) {
  auto factory = makeSingletonMRKFactory();
  for (int64_t selector : {int64_t{-2}, int64_t{-1}, int64_t{0}, int64_t{42}}) {
    EXPECT_EQ(factory->getLogger(selector), mrkEmptyLogger()) << selector;
  }
  mrkInstallSharedLogger(nullptr);
  EXPECT_EQ(mrkSharedLogger(kMRKSharedLoggerSelector), mrkEmptyLogger());
  EXPECT_EQ(mrkLoggerFactory(), mrkLoggerFactory()) << "chosen once";
}
