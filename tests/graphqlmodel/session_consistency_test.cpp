/*
 * Checks that a session hands out one batch updater, built on that session's own consistency
 * object, and that a second session with the same user id "5" does not share that object.
 */
#include "graphqlmodel/session_consistency.h"

#include <gtest/gtest.h>

#include "apimodels/user/qm_user.h"
#include "session/scoped_objects.h"

namespace {

TEST(SessionConsistencyTest, TheBatchUpdaterUsesTheSessionsConsistencyStack) {
  auto session = QMUserSession::make(std::make_shared<QMUser>("5"), 0, nullptr);
  auto updater = QMUserSessionBatchTesselUpdater(session);
  ASSERT_TRUE(updater);
  EXPECT_EQ(QMUserSessionBatchTesselUpdater(session), updater);
  EXPECT_EQ(updater->tesselConsistency(), QMUserSessionTesselConsistency(session));
  auto other = QMUserSession::make(std::make_shared<QMUser>("5"), 0, nullptr);
  EXPECT_NE(QMUserSessionTesselConsistency(other), updater->tesselConsistency());
}

}  // namespace
