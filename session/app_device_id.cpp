// The app device id and the device-id providers; contract in the header.
#include "session/app_device_id.h"

#include "foundation/host_app_identity.h"
#include "platform/core/uuid.h"
#include "platform/keychain/keychain.h"
#include "session/session_data.h"

namespace {

constexpr const char* kKeychainService = "unique_id";

// The reverse-domain prefix of a host-app kind's keys (kinds 5 to 9 are the variants of 0 to 4).
std::string prefixForAppKind(long appKind) {
  switch (appKind) {
    case 2:
    case 7:
      return "com.dravik.tamsin.";
    case 3:
    case 8:
      return "com.dravik.orvish.";
    case 4:
    case 9:
      return "com.halvern.playground.";
    default:
      return "com.lumora.";
  }
}

std::optional<std::string> keychainID(const std::string& account) {
  platform::keychain::GenericPasswordItem found;
  const auto status = platform::keychain::copyMatching(platform::keychain::defaultAccessGroup(),
                                                       {kKeychainService, account}, &found);
  if (status != platform::keychain::errSecSuccess || !found.value || found.value->empty()) return std::nullopt;
  return std::string(found.value->view());
}

}  // namespace

std::string QMAppDeviceIDDefaultsKeyForAppKind(long appKind) {
  if (appKind == 0 || appKind == 5) return "com.dravik.corvane.QMdeviceID";
  return prefixForAppKind(appKind) + "deviceID";
}

std::string QMAppDeviceIDKeychainAccountForAppKind(long appKind) {
  if (appKind == 0) return "corvane";
  if (appKind >= 2 && appKind <= 4) return prefixForAppKind(appKind) + "deviceID";
  return "com.lumora.deviceID";
}

std::string QMAppDeviceIDFind(const platform::Ref<platform::UserDefaults>& defaults, long appKind) {
  const std::string key = QMAppDeviceIDDefaultsKeyForAppKind(appKind);
  if (auto stored = defaults->stringForKey(key); stored && !stored->empty()) return stored->utf8();

  const std::string account = QMAppDeviceIDKeychainAccountForAppKind(appKind);
  if (auto kept = keychainID(account)) {
    defaults->setString(*kept, key);
    return *kept;
  }
  // Written to both places; a failed write is not checked: this process keeps the new id and the
  // next one may make another.
  std::string made = platform::newUUIDString();
  platform::keychain::GenericPasswordItem item;
  item.service = kKeychainService;
  item.account = account;
  item.value = platform::keychain::SecretBytes(made);
  (void)platform::keychain::save(platform::keychain::defaultAccessGroup(), item);
  defaults->setString(made, key);
  return made;
}

std::string QMAppDeviceID() {
  static const std::string id = [] {
    auto storage = QMSharedStorage::sharedInstance();
    return QMAppDeviceIDFind(storage ? storage->sharedDefaults() : platform::UserDefaults::standard(),
                             foundation::QMBundleHostAppKind());
  }();
  return id;
}

void KVAppDeviceIDProvider(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue) {
  queue->async([completion] { completion(QMAppDeviceID()); });
}

void KVFamilyDeviceIDProvider(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue) {
  queue->async([completion] { completion(std::nullopt); });
}
