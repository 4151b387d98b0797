// Keychain items: conversion to and from the platform keychain's attributes, and redacted
// descriptions.
#include "session/keychain/keychain_item.h"

#include "platform/core/json.h"

namespace {

// The signing team's prefix of the default access group; the host app and its extensions share it.
constexpr const char* kDefaultAccessGroup = "KVTEAMID00.platformFamily";
constexpr const char* kRedacted = "<redacted>";

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::string describe(const std::optional<std::string>& text) { return text ? *text : "(null)"; }

}  // namespace

KVKeychainItem::KVKeychainItem(std::optional<std::string> serviceID, std::optional<std::string> userID,
                               std::optional<platform::keychain::SecretBytes> secretValue,
                               std::optional<std::string> accessibleAttr,
                               platform::Ref<platform::Dictionary> genericData)
    : serviceID_(std::move(serviceID)),
      userID_(std::move(userID)),
      secretValue_(std::move(secretValue)),
      accessibleAttr_(std::move(accessibleAttr)),
      genericData_(genericData ? platform::cast<platform::Dictionary>(genericData->copy()) : nullptr) {}

platform::Id KVKeychainItem::genericValueForKey(const std::string& key) const {
  return genericData_ ? genericData_->objectForKey(std::string_view(key)) : nullptr;
}

std::string KVKeychainItem::descriptionWithIndent(unsigned level) const {
  std::string generic = "(null)";
  if (genericData_) {
    auto shown = platform::MutableDictionary::make();
    genericData_->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
      auto name = platform::cast<platform::String>(key);
      const bool secret = name && name->utf8() == kKVActiveProfileAccessTokenKey;
      shown->setObject(secret ? platform::Id(platform::str(kRedacted)) : value, key);
    });
    generic = shown->descriptionWithIndent(level);
  }
  return "KVKeychainItem { serviceID: " + describe(serviceID_) + ", userID: " + describe(userID_) +
         ", secretValue: " + (secretValue_ ? kRedacted : "(null)") + ", accessibleAttr: " +
         describe(accessibleAttr_) + ", synchronizableAttr: (null), genericData: " + generic + " }";
}

// ---------------------------------------------------------------------------------------------

std::string KVKeychainDefaultAccessGroup() {
  std::optional<std::string> group = platform::Bundle::mainBundle()->infoString("KVKeychainAccessGroup");
  return group && !group->empty() ? *group : std::string(kDefaultAccessGroup);
}

std::shared_ptr<KVKeychainItemController> KVKeychainItemController::sessionKeychainWithAppBundle(
    const platform::Ref<platform::Bundle>& appBundle) {
  const std::string bundleIdentifier = appBundle ? appBundle->bundleIdentifier() : std::string();
  std::optional<std::string> serviceID;
  if (!bundleIdentifier.empty()) serviceID = bundleIdentifier + ".graph";
  return std::make_shared<KVKeychainItemController>(std::move(serviceID), KVKeychainDefaultAccessGroup(),
                                                    std::nullopt);
}

platform::Ref<KVKeychainItem> KVKeychainItemController::loadItem(platform::Ref<platform::Error>* error) const {
  namespace kc = platform::keychain;
  kc::GenericPasswordItem found;
  const kc::OSStatus status =
      kc::copyMatching(accessGroup_.value_or(KVKeychainDefaultAccessGroup()), {serviceID_, userID_}, &found);
  if (status == kc::errSecItemNotFound) {
    return std::make_shared<KVKeychainItem>(serviceID_, nonEmpty(userID_), std::nullopt, std::nullopt, nullptr);
  }
  if (status != kc::errSecSuccess) {
    if (error) *error = kc::errorForStatus(status);
    return nullptr;
  }
  platform::Ref<platform::Dictionary> generic;
  if (found.generic) {
    generic = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(*found.generic));
    kc::clearBuffer(*found.generic);
  }
  std::optional<kc::SecretBytes> secret;
  if (found.value && !found.value->empty()) secret = std::move(found.value);
  return std::make_shared<KVKeychainItem>(nonEmpty(found.service), nonEmpty(found.account), std::move(secret),
                                          found.accessible, std::move(generic));
}

bool KVKeychainItemController::saveItem(const KVKeychainItem& item, platform::Ref<platform::Error>* error) const {
  namespace kc = platform::keychain;
  kc::GenericPasswordItem entry;
  entry.service = serviceID_.value_or(item.serviceID().value_or(""));
  entry.account = userID_ ? userID_ : item.userID();
  entry.accessible = item.accessibleAttr();
  entry.value = item.secretValue();
  if (item.genericData() && platform::JSONSerialization::isValidJSONObject(item.genericData())) {
    entry.generic = platform::JSONSerialization::stringWithJSONObject(item.genericData());
  }
  const kc::OSStatus status = kc::save(accessGroup_.value_or(KVKeychainDefaultAccessGroup()), entry);
  if (entry.generic) kc::clearBuffer(*entry.generic);
  if (status != kc::errSecSuccess) {
    if (error) *error = kc::errorForStatus(status);
    return false;
  }
  return true;
}
