// See auth_store.h.
#include "session/auth_store.h"

#include "foundation/host_app_identity.h"
#include "session/device_defaults.h"

std::shared_ptr<QMAuthStoreType> QMSharedAuthStore() {
  static auto* shared = [] {
    std::shared_ptr<QMAuthStoreType> store;
    if (auto storage = QMSharedStorage::sharedInstance()) {
      store = std::make_shared<QMUserDefaultsAuthStore>(storage->sharedDefaults(), foundation::QMBundleHostAppKind());
    }
    // A null store is kept as well: if the first call finds no shared storage, later calls in this
    // process also return null.
    return new std::shared_ptr<QMAuthStoreType>(std::move(store));
  }();
  return *shared;
}
