// Keychain items of this system and the controllers that name them. A `KVKeychainItem` is the
// value of one generic-password entry (service, account, secret, accessibility, generic data); a
// `KVKeychainItemController` names one entry (service id, access group, user id) and loads and
// saves items for it through the platform's keychain (platform/keychain/keychain.h).
//
// The secret value is a credential: it lives in `SecretBytes` (cleared when dropped), and an
// item's description shows it, and the generic data's access token, as "<redacted>".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/bundle.h"
#include "platform/core/object.h"
#include "platform/keychain/keychain.h"

/// The generic-data key under which the host app keeps the session's access token.
inline constexpr const char* kKVActiveProfileAccessTokenKey = "KVActiveProfileAccessToken";

class KVKeychainItem final : public platform::Object {
 public:
  KVKeychainItem(std::optional<std::string> serviceID, std::optional<std::string> userID,
                 std::optional<platform::keychain::SecretBytes> secretValue,
                 std::optional<std::string> accessibleAttr, platform::Ref<platform::Dictionary> genericData);

  [[nodiscard]] const std::optional<std::string>& serviceID() const { return serviceID_; }
  [[nodiscard]] const std::optional<std::string>& userID() const { return userID_; }
  [[nodiscard]] const std::optional<platform::keychain::SecretBytes>& secretValue() const { return secretValue_; }
  [[nodiscard]] const std::optional<std::string>& accessibleAttr() const { return accessibleAttr_; }
  /// String keys to property-list values, or null.
  [[nodiscard]] const platform::Ref<platform::Dictionary>& genericData() const { return genericData_; }
  [[nodiscard]] platform::Id genericValueForKey(const std::string& key) const;

  [[nodiscard]] std::string className() const override { return "KVKeychainItem"; }
  /// "KVKeychainItem { serviceID: …, userID: …, secretValue: <redacted>, accessibleAttr: …,
  /// synchronizableAttr: (null), genericData: … }" with the generic data's access token redacted.
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  std::optional<std::string> serviceID_;
  std::optional<std::string> userID_;
  std::optional<platform::keychain::SecretBytes> secretValue_;
  std::optional<std::string> accessibleAttr_;
  platform::Ref<platform::Dictionary> genericData_;
};

class KVKeychainItemController {
 public:
  KVKeychainItemController(std::optional<std::string> serviceID, std::optional<std::string> accessGroup,
                           std::optional<std::string> userID)
      : serviceID_(std::move(serviceID)), accessGroup_(std::move(accessGroup)), userID_(std::move(userID)) {}

  /// The controller of the session item of the app whose bundle is given: service id
  /// "<bundle identifier>.graph" (none when the bundle has no identifier, so that a load matches
  /// any entry of the group), the default access group, no user id.
  [[nodiscard]] static std::shared_ptr<KVKeychainItemController> sessionKeychainWithAppBundle(
      const platform::Ref<platform::Bundle>& appBundle);

  /// The entry's item. A missing entry loads as the empty item (the controller's service id and
  /// user id, nothing else). Any keychain failure gives null with `error` set (domain
  /// "NSOSStatusErrorDomain", code the status; -25308 while the device is locked).
  [[nodiscard]] platform::Ref<KVKeychainItem> loadItem(platform::Ref<platform::Error>* error) const;
  /// Writes `item` as the entry (replacing it). Generic data that cannot be written as JSON is left
  /// out. False with `error` set on a keychain failure.
  bool saveItem(const KVKeychainItem& item, platform::Ref<platform::Error>* error) const;

  [[nodiscard]] const std::optional<std::string>& serviceID() const { return serviceID_; }
  [[nodiscard]] const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  [[nodiscard]] const std::optional<std::string>& userID() const { return userID_; }

 private:
  std::optional<std::string> serviceID_;
  std::optional<std::string> accessGroup_;
  std::optional<std::string> userID_;
};

/// The main bundle's "KVKeychainAccessGroup" when it is a non-empty string, else the default
/// group "<team prefix>.platformFamily".
[[nodiscard]] std::string KVKeychainDefaultAccessGroup();
