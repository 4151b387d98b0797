// The app device id and the device-id providers; contract in the header.
#include "session/app_device_id.h"

#include <cctype>

#include "analytics/appdeviceid/save_app_device_id.h"
#include "foundation/host_app_identity.h"
#include "platform/objects/uuid.h"
#include "session/device_defaults.h"
#include "session/deviceid/family_device_id.h"
#include "session/keychain/key_coffer.h"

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

std::string newAppDeviceID() {
  std::string made = platform::newUUIDString();
  for (char& c : made) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return made;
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

QMAppDeviceIDSearchResult QMAppDeviceIDFind(const platform::Ref<platform::UserDefaults>& defaults, long appKind) {
  const std::string key = QMAppDeviceIDDefaultsKeyForAppKind(appKind);
  if (auto stored = defaults->stringForKey(key); stored && !stored->empty()) {
    return {stored->utf8(), QMAppDeviceIDSource::defaults};
  }

  // Looked for again, and written, under the suite's lock: processes searching at once take the
  // id the first one found or made, never each one of their own.
  QMAppDeviceIDSearchResult result;
  (void)defaults->update([&](platform::MutableDictionary& suite) {
    if (auto stored = platform::cast<platform::String>(suite.objectForKey(key)); stored && !stored->empty()) {
      result = {stored->utf8(), QMAppDeviceIDSource::defaults};
      return;
    }
    auto keychain = KeyCoffer::keyChainStoreWithService(std::string(kKeychainService));
    const std::string account = QMAppDeviceIDKeychainAccountForAppKind(appKind);
    platform::Ref<platform::Error> readError;
    if (auto kept = keychain->stringForKey(account, &readError); kept && !kept->empty()) {
      suite.setObject(platform::str(*kept), key);
      result = {*kept, QMAppDeviceIDSource::keychain};
      return;
    }
    // A read that failed (locked before the first unlock, an unreadable store, ...) says nothing
    // about the stored id: writing a new one would replace it for good on the next unlocked write.
    if (readError) {
      result = {newAppDeviceID(), QMAppDeviceIDSource::unstored};
      return;
    }
    std::string made = newAppDeviceID();
    (void)keychain->setString(made, account);
    suite.setObject(platform::str(made), key);
    result = {std::move(made), QMAppDeviceIDSource::created};
  });
  // The suite's lock could not be had: nothing was looked at or written, and the id is this
  // process's alone.
  if (result.appDeviceID.empty()) return {newAppDeviceID(), QMAppDeviceIDSource::unstored};
  return result;
}

std::string QMAppDeviceID() {
  static const std::string id = [] {
    auto storage = QMSharedStorage::sharedInstance();
    QMAppDeviceIDSearchResult found = QMAppDeviceIDFind(
        storage ? storage->sharedDefaults() : platform::UserDefaults::standard(), foundation::QMBundleHostAppKind());
    auto& family = KVFamilyDeviceID::sharedInstance();
    if (found.source == QMAppDeviceIDSource::created) {
      family.setNeedsSync();
      platform::dispatch::mainQueue()->async([made = found.appDeviceID] { QMSaveAppDeviceIDInAccessLibrary(made); });
    }
    family.launchSetupWithAppDeviceID(found.source == QMAppDeviceIDSource::unstored
                                          ? std::nullopt
                                          : std::optional<std::string>(found.appDeviceID));
    return found.appDeviceID;
  }();
  return id;
}

void KVAppDeviceIDProvider(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue) {
  queue->async([completion] { completion(QMAppDeviceID()); });
}

void KVFamilyDeviceIDProvider(const KVDeviceIDCompletion& completion, const platform::dispatch::QueuePtr& queue) {
  queue->async([completion] { completion(KVFamilyDeviceIDForAnalytics()); });
}
