// A user session's analytics logger: one per user id while anyone holds it, shared by every
// session of that user through the session layer's per-user table
// (session/analytics_dependency_map.h). Only its identity is here; logging through it is not part
// of this build yet.
#pragma once

#include <memory>
#include <string>

#include "platform/core/object.h"

class QMUserSession;

/// The analytics logger of one user.
class QMUserSessionAnalyticsLogger final : public platform::Object {
 public:
  explicit QMUserSessionAnalyticsLogger(std::string userPK) : userPK_(std::move(userPK)) {}
  [[nodiscard]] const std::string& userPK() const { return userPK_; }
  [[nodiscard]] std::string className() const override { return "QMUserSessionAnalyticsLogger"; }

 private:
  const std::string userPK_;
};

/// The session's `analyticsLogger`: the live logger of its user id, else a new one kept for it.
[[nodiscard]] std::shared_ptr<QMUserSessionAnalyticsLogger> QMUserSessionAnalyticsLoggerForSession(
    const std::shared_ptr<QMUserSession>& session);
