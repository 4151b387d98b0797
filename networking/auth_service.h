// `QMAuthService`: the logged-in users, most recently used first, as the session data lists them,
// archived through the shared auth store with their pks also written to the device defaults.
#pragma once

#include <memory>
#include <vector>

#include "analytics/time_spent.h"
#include "apimodels/qm_user.h"
#include "foundation/user_defaults_interface.h"
#include "session/auth_store.h"
#include "session/session_data.h"

inline constexpr const char* kQMAuthServiceLoggedInUserPksKey = "auth_service_logged_in_user_pk";

class QMAuthService final {
 public:
  /// `initWithSessionData:` with the shared auth store and device defaults. Failures of the
  /// session-data write are logged through `analytics` (none: reported as a diagnostic line).
  explicit QMAuthService(platform::Ref<QMSessionData> sessionData,
                         std::shared_ptr<QMAuthStoreType> authStore = QMSharedAuthStore(),
                         std::shared_ptr<foundation::KVUserDefaultsInterface> deviceDefaults = nullptr,
                         std::shared_ptr<QMAnalyticsLoggerBatched> analytics = nullptr);

  [[nodiscard]] const platform::Ref<QMSessionData>& sessionData() const { return sessionData_; }
  [[nodiscard]] std::vector<platform::Ref<QMUserProviding>> usersSortedByAccessTime() const;

  /// Moves the user to the front (a user with an empty pk changes nothing), then archives. A new
  /// object without a profile-picture URL does not replace a listed one.
  void markUserRecentlyUsed(const platform::Ref<QMUserProviding>& user);
  void removeUser(const platform::Ref<QMUserProviding>& user);
  void persistAuthenticatedUsers() { _archive(); }

 private:
  // Writes the session data through the auth store (a failure is logged as
  // "qmsessionstorage_write_failure"), then the users' pks to the device defaults.
  void _archive();

  const platform::Ref<QMSessionData> sessionData_;
  const std::shared_ptr<QMAuthStoreType> authStore_;
  const std::shared_ptr<foundation::KVUserDefaultsInterface> deviceDefaults_;
  const std::shared_ptr<QMAnalyticsLoggerBatched> analytics_;
};
