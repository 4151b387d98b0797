#include "analytics/app/log_queue_debug_entry.h"

#include <gtest/gtest.h>

#include "analytics/corelogger/analytics_queue.h"
#include "analytics/store/unified_event_store.h"

namespace {

TEST(LogQueueDebugEntry, AStartupEntryIsQueuedUntilTheQueueIsResumed) {
  // Preparing the queue holds it for start-up (an earlier test of this process may have ended
  // that hold: it starts again).
  (void)KVAnalyticsPrepareSharedQueue(false);
  KVAnalyticsRestartStartupHoldForTesting();
  ASSERT_FALSE(QMAnalyticsLogQueueResumed());
  const auto build = QMAnalyticsQueuedStartupEntryBuilder(std::make_shared<QMAnalyticsEvent>("early", std::nullopt));
  const QMAnalyticsLogQueueDebugEntry before = build();
  EXPECT_EQ(before.message, "early");
  EXPECT_EQ(before.category, "Queued Startup event");
  ASSERT_NE(before.annotations, nullptr);
  EXPECT_EQ(before.annotations->count(), 0u);
  EXPECT_TRUE(before.queued);

  KVAnalyticsResumeAnalyticsQueue();
  KVAnalyticsSharedQueue()->sync([] {});
  EXPECT_TRUE(QMAnalyticsLogQueueResumed());
  EXPECT_FALSE(build().queued) << "the flag is read when the entry is built";
}

}  // namespace
