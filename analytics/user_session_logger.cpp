// The user session's analytics logger; contract in user_session_logger.h.
#include "analytics/user_session_logger.h"

#include "session/analytics_dependency_map.h"
#include "session/scoped_objects.h"

namespace {

// Sessions with the same pk meet in the shared per-user table, which is handed a builder for a
// missing logger. The builder holds the local pk by reference, so it must not be kept past this
// call.
std::shared_ptr<QMUserSessionAnalyticsLogger> makeAnalyticsLogger(const std::shared_ptr<QMUserSession>& session) {
  const std::string pk = session->pk();
  return platform::cast<QMUserSessionAnalyticsLogger>(QMUserScopedAnalyticsDependencyMap::sharedInstance().loggerForUserPK(
      pk, [&]() -> platform::Id { return std::make_shared<QMUserSessionAnalyticsLogger>(pk); }));
}

}  // namespace

std::shared_ptr<QMUserSessionAnalyticsLogger> QMUserSessionAnalyticsLoggerForSession(
    const std::shared_ptr<QMUserSession>& session) {
  return session->valueWithInitializer(&makeAnalyticsLogger);
}
