/*
 * Builds a subscription config from a null consistency object and a batch updater, then checks
 * that it hands both back and leaves the eight switches read here off.
 */
#include "widgetsupport/storables/subscription_config.h"

#include <gtest/gtest.h>

#include "graphqlmodel/session_consistency.h"

namespace {

TEST(SubscriptionConfig, HoldsTheSessionObjectsWithEverySwitchOff) {
  auto updater = std::make_shared<QMBatchTesselUpdater>(nullptr);
  QMAPIStorableSubscriptionConfig config(nullptr, updater);
  EXPECT_EQ(config.batchUpdater(), updater);
  EXPECT_EQ(config.tesselConsistency(), nullptr);
  // The switches are joined with ||, so a failure says that one is on but not which.
  EXPECT_FALSE(config.ensurePublishAfterConversion() || config.resetOnConversionPublish() ||
               config.mergeConversionTreeWithReadCache() || config.mergeFragmentTreeWithSquashedState() ||
               config.sanitizeFragmentTreeBeforeConversion() || config.setUpEagerMapFromInitialTree() ||
               config.enableTrackAnyUpdates() || config.batchUpdateWithCriticalPublish());
}

}  // namespace
