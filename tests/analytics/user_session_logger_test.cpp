// A user's analytics logger is shared by the sessions of that user while one of them holds it.
#include "analytics/user_session_logger.h"

#include <gtest/gtest.h>

#include "apimodels/user/qm_user.h"
#include "session/scoped_objects.h"

namespace {

std::shared_ptr<QMUserSession> session(const std::string& pk) {
  return QMUserSession::make(std::make_shared<QMUser>(pk), 0, nullptr);
}

TEST(UserSessionLoggerTest, OneLoggerPerUserWhileHeld) {
  auto first = session("11");
  auto logger = QMUserSessionAnalyticsLoggerForSession(first);
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->userPK(), "11");
  EXPECT_EQ(QMUserSessionAnalyticsLoggerForSession(session("11")), logger);
  EXPECT_NE(QMUserSessionAnalyticsLoggerForSession(session("12")), logger);

  // Once nobody holds it, the user gets a new one.
  const std::weak_ptr<QMUserSessionAnalyticsLogger> weak = logger;
  logger.reset();
  first.reset();
  EXPECT_TRUE(weak.expired());
  auto again = QMUserSessionAnalyticsLoggerForSession(session("11"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->userPK(), "11");
}

}  // namespace
