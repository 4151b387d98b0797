// Auth-header stores and the session's auth-header manager; contracts in auth_header_manager.h.
#include "networking/auth_header_manager.h"

#include "foundation/host_app_identity.h"
#include "platform/dispatch/queue.h"
#include "session/scoped_objects.h"

namespace {

constexpr const char* kAuthHeadersStoreName = "authheaders";
constexpr const char* kLoggingClaimsStoreName = "loggingclaims";

std::shared_ptr<QMAuthHeaderStore> makeAuthHeadersStore(const std::shared_ptr<QMDeviceScopedObjects>&) {
  return QMMakeAuthHeaderStore(foundation::QMBundleHostAppKind(), kAuthHeadersStoreName);
}

std::shared_ptr<QMAuthHeaderStore> makeLoggingClaimsStore(const std::shared_ptr<QMDeviceScopedObjects>&) {
  return QMMakeAuthHeaderStore(foundation::QMBundleHostAppKind(), kLoggingClaimsStoreName);
}

std::shared_ptr<QMUserAuthHeaderManager> makeAuthHeaderManager(const std::shared_ptr<QMUserSession>& session) {
  std::shared_ptr<QMAuthHeaderStore> authHeaders;
  std::shared_ptr<QMAuthHeaderStore> loggingClaims;
  if (const auto& device = session->deviceSession()) {
    authHeaders = device->valueWithInitializer(&makeAuthHeadersStore);
    loggingClaims = device->valueWithInitializer(&makeLoggingClaimsStore);
  }
  return std::make_shared<QMUserAuthHeaderManager>(session->pk(), std::move(authHeaders), std::move(loggingClaims));
}

}  // namespace

std::string QMUserScopedServiceName(long hostAppKind, const std::string& storeName) {
  return std::string(foundation::QMBundleHostAppKindPrefix(hostAppKind)) + ".users." + storeName;
}

std::shared_ptr<QMAuthHeaderStore> QMMakeAuthHeaderStore(long hostAppKind, const std::string& storeName) {
  const std::string scopedName = QMUserScopedServiceName(hostAppKind, storeName);
  return std::make_shared<QMAuthHeaderStore>(
      KeyCoffer::keyChainStoreWithService(scopedName + ".service"), storeName, scopedName,
      makeQMQueueScheduler(platform::dispatch::globalQueue(platform::dispatch::QoS::Default)));
}

std::shared_ptr<QMUserAuthHeaderManager> QMUserSessionAuthHeaderManager(const std::shared_ptr<QMUserSession>& session) {
  return session->valueWithInitializer(&makeAuthHeaderManager);
}
