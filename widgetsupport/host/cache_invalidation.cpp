// The manual cache-invalidation date; contracts in cache_invalidation.h.
#include "widgetsupport/host/cache_invalidation.h"

#include <utility>

#include "platform/dispatch/clock.h"
#include "session/device_defaults.h"
#include "session/scoped_objects.h"

namespace widgetsupport {

// Keeps one invalidation date per user in the session's defaults and answers with the distant past
// when none can be read. The session's manager is built on request from the session's defaults,
// announcer and pk. A digital reset then reaches it as a listener and goes through the same save
// path as a direct call, so both obey the same checks.
platform::Ref<platform::Date> QMDistantPast() {
  // The platform's distant past: 0001-01-01 00:00:00 UTC, as seconds since 2001.
  return platform::Date::withTimeIntervalSinceReferenceDate(-63114076800.0);
}

QMLastCacheInvalidationDateManager::QMLastCacheInvalidationDateManager(
    std::shared_ptr<foundation::KVUserDefaultsInterface> sessionUserDefaults, std::string userPk)
    : sessionUserDefaults_(std::move(sessionUserDefaults)), userPk_(std::move(userPk)) {}

std::shared_ptr<QMLastCacheInvalidationDateManager> QMLastCacheInvalidationDateManager::make(
    std::shared_ptr<foundation::KVUserDefaultsInterface> sessionUserDefaults,
    std::shared_ptr<QMRuntimeAnnouncer<QMDigitalResetAnnouncer>> digitalResetAnnouncer, std::string userPk) {
  // The constructor alone does not listen. Registration needs the shared pointer that owns the
  // manager, so it can only follow construction.
  auto manager = std::make_shared<QMLastCacheInvalidationDateManager>(std::move(sessionUserDefaults), std::move(userPk));
  if (digitalResetAnnouncer) digitalResetAnnouncer->addListener(manager);
  return manager;
}

namespace {

std::shared_ptr<QMLastCacheInvalidationDateManager> makeLastCacheInvalidationDateManager(
    const std::shared_ptr<QMUserSession>& session) {
  return QMLastCacheInvalidationDateManager::make(session->sessionUserDefaults(),
                                                  QMUserSessionDigitalResetAnnouncer(session), session->pk());
}

}  // namespace

std::shared_ptr<QMLastCacheInvalidationDateManager> QMUserSessionLastCacheInvalidationDateManager(
    const std::shared_ptr<QMUserSession>& session) {
  return session->valueWithInitializer(&makeLastCacheInvalidationDateManager);
}

void QMLastCacheInvalidationDateManager::saveLastCacheInvalidationDate(const platform::Ref<platform::Date>& date) {
  if (!date || !sessionUserDefaults_) return;
  // Positive means the date is ahead of the wall clock: 60 seconds ahead gives 60 and is dropped,
  // while exactly now gives 0 and is stored. The stored date is not compared, so an earlier date
  // replaces a later one.
  const double sinceNow = date->timeIntervalSince1970() - platform::wallSeconds();
  if (sinceNow > 0) return;
  sessionUserDefaults_->setObject(date, key());
}

platform::Ref<platform::Date> QMLastCacheInvalidationDateManager::manuallyInvalidatedCachePriorToDate() const {
  // The cast turns a stored object of another type into null, which then takes the same fallback
  // as a missing entry.
  auto date = sessionUserDefaults_ ? platform::cast<platform::Date>(sessionUserDefaults_->objectForKey(key())) : nullptr;
  return date ? date : QMDistantPast();
}

void QMLastCacheInvalidationDateManager::prepareForDidPerformDigitalReset() {
  // The save reads the clock again, so a date made here is normally at or just before that second
  // reading and passes the future check.
  saveLastCacheInvalidationDate(platform::Date::withTimeIntervalSince1970(platform::wallSeconds()));
}

}  // namespace widgetsupport
