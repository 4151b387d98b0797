// The getters of the device scope and the user session that this folder provides; each only asks
// its scope for the object of its own initialiser (scoped_objects.h).
#include <cstdint>

#include "apimodels/session_rezadivuzizu.h"
#include "platform/app/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "rezadivuzizu/revert_check.h"
#include "session/app_device_id.h"
#include "session/device_defaults.h"
#include "session/scoped_objects.h"
#include "session/shared_feature_sets.h"

namespace {

constexpr int32_t kUserUnitType = 2;
// Nanoseconds: 60,000,000,000 / 1,000,000,000 = 60 s.
constexpr uint64_t kSecondCheckDelayNanos = 60'000'000'000ULL;

// The scope argument is unused: the object is the process-wide one, so every device scope hands
// out the same launcher set.
std::shared_ptr<QMLauncherSet> makeDeviceLauncherSet(const std::shared_ptr<QMDeviceScopedObjects>&) {
  return QMSharedLauncherSet();
}

std::shared_ptr<KVRezadiVuzizuAPI> makeDeviceRezadiVuzizu(const std::shared_ptr<QMDeviceScopedObjects>&) {
  return QMSharedFeatureSets();
}

std::shared_ptr<QMLauncherSet> makeUserLauncherSet(const std::shared_ptr<QMUserSession>& session) {
  // This asks the session for another of its objects while one is being made. The requests run one
  // way, from launcher set to configuration object to session provider; an initialiser further
  // along that asked for an earlier one would close a circle.
  return QMLauncherSetImpl::make(session->rezadiVuzizu());
}

std::shared_ptr<KVRezadiVuzizuAPI> makeUserRezadiVuzizu(const std::shared_ptr<QMUserSession>& session) {
  // Unlike the device's object, this one is made with the session's pk and an empty string in
  // place of the family device id.
  auto object = QMMakeSessionRezadiVuzizu(session->pk(), QMAppDeviceID(), std::string(), kUserUnitType,
                                          QMSharedDeferredAnalyticsLogger(), QMCallSocketFirstPlugin());
  auto provider = session->userSessionProvider();
  // The first check runs before the object is returned, so it is over by the time the getter's
  // caller receives it. The session pointer is passed straight on and not stored here.
  KVRezadiVuzizuRevertCheck(provider->userSession_DO_NOT_RETAIN(), object, kKVRezadiVuzizuRevertCheckAfterInit,
                            nullptr, nullptr);
  // Both held weakly: the check must not keep the session or its object alive for a minute.
  platform::dispatch::globalQueue(platform::dispatch::QoS::Default)
      ->after(kSecondCheckDelayNanos,
              [weakObject = std::weak_ptr<KVRezadiVuzizuAPI>(object),
               weakProvider = std::weak_ptr<QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES>(provider)] {
                // A freed object has nothing left to check; the session may be gone either way.
                auto object = weakObject.lock();
                if (!object) return;
                // The locked references last until the end of the block, so neither object can be
                // freed in the middle of the check.
                auto provider = weakProvider.lock();
                // With the provider gone the check gets a null session, just as the device's
                // object is checked with null in shared_feature_sets.cpp.
                KVRezadiVuzizuRevertCheck(provider ? provider->userSession_DO_NOT_RETAIN() : nullptr, object,
                                          kKVRezadiVuzizuRevertCheckOneMinutePastInit, nullptr, nullptr);
              });
  return object;
}

std::shared_ptr<QMUserDefaults> makeSessionUserDefaults(const std::shared_ptr<QMUserSession>& session) {
  return QMUserDefaults::initWithUserPK(session->pk());
}

std::shared_ptr<QMUserDefaults> makeSessionStandardUserDefaults(const std::shared_ptr<QMUserSession>& session) {
  // The standard defaults are named explicitly here; makeSessionUserDefaults passes only the pk
  // and leaves the choice of store to QMUserDefaults.
  return QMUserDefaults::initWithUserPK(session->pk(), platform::UserDefaults::standard());
}

std::shared_ptr<QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES> makeUserSessionProvider(
    const std::shared_ptr<QMUserSession>& session) {
  // The session hands this provider out itself, so the provider gets a weak reference: a strong
  // one could let the two keep each other alive.
  return std::make_shared<QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES>(
      std::weak_ptr<QMUserSessionProviding>(session));
}

}  // namespace

// The function is passed, not its result, so the scope decides whether it has to run. The getters
// below work the same way.
std::shared_ptr<QMLauncherSet> QMDeviceScopedObjects::launcherSet() { return valueWithInitializer(&makeDeviceLauncherSet); }

std::shared_ptr<KVRezadiVuzizuAPI> QMDeviceScopedObjects::rezadiVuzizu() {
  return valueWithInitializer(&makeDeviceRezadiVuzizu);
}

std::shared_ptr<QMLauncherSet> QMUserSession::launcherSet() { return valueWithInitializer(&makeUserLauncherSet); }

std::shared_ptr<KVRezadiVuzizuAPI> QMUserSession::rezadiVuzizu() { return valueWithInitializer(&makeUserRezadiVuzizu); }

std::shared_ptr<QMUserDefaults> QMUserSession::sessionUserDefaults() {
  return valueWithInitializer(&makeSessionUserDefaults);
}

std::shared_ptr<QMUserDefaults> QMUserSession::sessionStandardUserDefaults() {
  // Same result type as sessionUserDefaults, so only the initialiser tells the two requests apart;
  // swapping them would still compile.
  return valueWithInitializer(&makeSessionStandardUserDefaults);
}

std::shared_ptr<QMUserSessionProvider_DEPRECATED_DO_NOT_ADD_NEW_CALLSITES> QMUserSession::userSessionProvider() {
  return valueWithInitializer(&makeUserSessionProvider);
}
