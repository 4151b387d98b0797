// When the user last invalidated cached content by hand, per user: one date in the session's user
// defaults under "manual-cache-invalidation-date-key-<user pk>". A digital reset counts as such an
// invalidation (the manager listens for it on the session's digital-reset announcer). Dates in
// the future are never stored, so a wrong clock cannot hide content until it catches up.
#pragma once

#include <memory>
#include <string>

#include "foundation/user_defaults_interface.h"
#include "platform/objects/object.h"
#include "widgetsupport/services/session_announcers.h"

class QMUserSession;

namespace widgetsupport {

inline constexpr const char* kQMManualCacheInvalidationDateKeyPrefix = "manual-cache-invalidation-date-key-";

/// What a digital reset tells the listeners of the session's digital-reset announcer (an
/// optional-method interface: the sender announces these with `announce`).
class QMDigitalResetListening {
 public:
  virtual ~QMDigitalResetListening() = default;
  virtual void prepareForDidPerformDigitalReset() = 0;
  virtual void didPerformDigitalReset() = 0;
};

class QMLastCacheInvalidationDateManager final : public QMDigitalResetAnnouncer, public QMDigitalResetListening {
 public:
  /// `initWithSessionUserDefaults:digitalResetAnnouncer:userPk:`: keeps the defaults and the pk
  /// and listens on `digitalResetAnnouncer` (null: none) for as long as the manager lives.
  [[nodiscard]] static std::shared_ptr<QMLastCacheInvalidationDateManager> make(
      std::shared_ptr<foundation::KVUserDefaultsInterface> sessionUserDefaults,
      std::shared_ptr<QMRuntimeAnnouncer<QMDigitalResetAnnouncer>> digitalResetAnnouncer, std::string userPk);
  QMLastCacheInvalidationDateManager(std::shared_ptr<foundation::KVUserDefaultsInterface> sessionUserDefaults,
                                     std::string userPk);

  /// Stores `date` unless it lies in the future (its interval since now is above 0).
  void saveLastCacheInvalidationDate(const platform::Ref<platform::Date>& date);
  /// The stored date; the distant past when nothing, or something other than a date, is stored.
  [[nodiscard]] platform::Ref<platform::Date> manuallyInvalidatedCachePriorToDate() const;

  // Digital-reset listener.
  /// Saves now (the wall clock, platform/dispatch/clock.h).
  void prepareForDidPerformDigitalReset() override;
  void didPerformDigitalReset() override {}

  [[nodiscard]] const std::string& userPk() const { return userPk_; }

 private:
  [[nodiscard]] std::string key() const { return kQMManualCacheInvalidationDateKeyPrefix + userPk_; }

  const std::shared_ptr<foundation::KVUserDefaultsInterface> sessionUserDefaults_;
  const std::string userPk_;
};

/// `-[QMUserSession(QMLastCacheInvalidationDateManager) lastCacheInvalidationDateManager]`: the
/// session's one manager, over its `sessionUserDefaults`, its digital-reset announcer and its
/// user's pk.
[[nodiscard]] std::shared_ptr<QMLastCacheInvalidationDateManager> QMUserSessionLastCacheInvalidationDateManager(
    const std::shared_ptr<QMUserSession>& session);

/// The distant past (`NSDate distantPast`): year 1 of the proleptic Gregorian calendar.
[[nodiscard]] platform::Ref<platform::Date> QMDistantPast();

}  // namespace widgetsupport
