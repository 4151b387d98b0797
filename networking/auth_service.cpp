// See auth_service.h.
#include "networking/auth_service.h"

#include <algorithm>

#include "platform/process/diagnostics.h"
#include "session/device_defaults.h"

// A null `deviceDefaults` is replaced by the shared defaults, while a null session data, auth
// store or analytics is kept and tested for at each use.
QMAuthService::QMAuthService(platform::Ref<QMSessionData> sessionData, std::shared_ptr<QMAuthStoreType> authStore,
                             std::shared_ptr<foundation::KVUserDefaultsInterface> deviceDefaults,
                             std::shared_ptr<QMAnalyticsLoggerBatched> analytics)
    : sessionData_(std::move(sessionData)),
      authStore_(std::move(authStore)),
      deviceDefaults_(deviceDefaults ? std::move(deviceDefaults) : QMDeviceDefaults::sharedDeviceDefaults()),
      analytics_(std::move(analytics)) {}

std::vector<platform::Ref<QMUserProviding>> QMAuthService::usersSortedByAccessTime() const {
  return sessionData_ ? sessionData_->users() : std::vector<platform::Ref<QMUserProviding>>{};
}

// Takes the entry with the same pk out of the list and puts one object back at the front, so a pk
// listed once stays listed once. Marking B in A, B, C gives B, A, C.
void QMAuthService::markUserRecentlyUsed(const platform::Ref<QMUserProviding>& user) {
  if (sessionData_ && user && !user->pk().empty()) {
    sessionData_->modifyUsers([&](std::vector<platform::Ref<QMUserProviding>>& users) {
      platform::Ref<QMUserProviding> earlier;
      const auto found = std::find_if(users.begin(), users.end(), [&](const auto& listed) { return listed->pk() == user->pk(); });
      if (found != users.end()) {
        earlier = *found;
        users.erase(found);
      }
      // `earlier` is null when the pk was not listed, and then the given object goes in even
      // without a picture URL.
      users.insert(users.begin(), !user->profilePicURLText().empty() || !earlier ? user : earlier);
    });
  }
  _archive();
}

void QMAuthService::removeUser(const platform::Ref<QMUserProviding>& user) {
  if (sessionData_) sessionData_->removeUser(user);
  _archive();
}

void QMAuthService::_archive() {
  if (sessionData_ && authStore_) {
    auto extras = platform::MutableDictionary::make();
    // A failed write is only reported: the pks below are still written, so the defaults can be
    // ahead of the archive.
    if (!authStore_->writeSessionData(*sessionData_, extras.get())) {
      auto event = QMAnalyticsEventMake("qmsessionstorage_write_failure");
      event->setString(platform::str(authStore_->storeClassName()), "store");
      event->addEntriesFromDictionary(extras);
      if (analytics_) {
        analytics_->logEvent(event);
      } else {
        platform::reportDiagnostic("auth service: the session data could not be written to " + authStore_->storeClassName());
      }
    }
  }
  if (!deviceDefaults_) return;
  std::vector<platform::Id> pks;
  // The pks keep the order of the list; with no session data an empty array replaces the stored
  // one.
  for (const auto& user : usersSortedByAccessTime()) pks.push_back(platform::str(user->pk()));
  deviceDefaults_->setObject(std::make_shared<platform::Array>(std::move(pks)), kQMAuthServiceLoggedInUserPksKey);
}
