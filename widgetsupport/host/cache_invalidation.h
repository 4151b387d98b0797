// When the user last invalidated cached content by hand, per user: one date in the session's user
// defaults under "manual-cache-invalidation-date-key-<user pk>". A digital reset counts as such an
// invalidation (the manager listens for it on the session's digital-reset announcer). Dates in
// the future are never stored, so a wrong clock cannot hide content until it catches up.
#pragma once

#include <memory>
#include <string>

#include "foundation/user_defaults_interface.h"
#include "platform/core/object.h"

namespace widgetsupport {

inline constexpr const char* kQMManualCacheInvalidationDateKeyPrefix = "manual-cache-invalidation-date-key-";

class QMLastCacheInvalidationDateManager {
 public:
  /// `initWithSessionUserDefaults:digitalResetAnnouncer:userPk:` less the announcer: the caller
  /// that holds the announcer registers the manager on it (the manager answers the digital-reset
  /// listener's two calls below).
  QMLastCacheInvalidationDateManager(std::shared_ptr<foundation::KVUserDefaultsInterface> sessionUserDefaults,
                                     std::string userPk);

  /// Stores `date` unless it lies in the future (its interval since now is above 0).
  void saveLastCacheInvalidationDate(const platform::Ref<platform::Date>& date);
  /// The stored date; the distant past when nothing, or something other than a date, is stored.
  [[nodiscard]] platform::Ref<platform::Date> manuallyInvalidatedCachePriorToDate() const;

  // Digital-reset listener.
  /// Saves now (the wall clock, platform/dispatch/clock.h).
  void prepareForDidPerformDigitalReset();
  void didPerformDigitalReset() {}

  [[nodiscard]] const std::string& userPk() const { return userPk_; }

 private:
  [[nodiscard]] std::string key() const { return kQMManualCacheInvalidationDateKeyPrefix + userPk_; }

  const std::shared_ptr<foundation::KVUserDefaultsInterface> sessionUserDefaults_;
  const std::string userPk_;
};

/// The distant past (`NSDate distantPast`): year 1 of the proleptic Gregorian calendar.
[[nodiscard]] platform::Ref<platform::Date> QMDistantPast();

}  // namespace widgetsupport
