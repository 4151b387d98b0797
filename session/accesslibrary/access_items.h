// The items the access library hands out and stores: account items (a user id, its auth token,
// the app and kind it came from, and free-form generic data) and device items (an id string of
// one kind for one app), and how each maps onto the attributes of one generic-password keychain
// item. The queries that name those keychain items are in access_queries.h.
//
// Keychain representation (both kinds are generic passwords):
//   kSecAttrService     the query's service id
//   kSecAttrAccount     account items: the user id; device items: absent
//   kSecAttrAccessGroup the query's access group
//   kSecValueData       UTF-8 bytes of the auth token / id string
//   kSecAttrGeneric     account items: UTF-8 compact JSON of the generic data, only when it has an
//                       entry; device items: absent
//   kSecAttrAccessible  AfterFirstUnlockThisDeviceOnly   (written when the item is added)
//   kSecAttrType        'fxal' as a number                (written when the item is added)
// Text attributes may come back as bytes or as text (FXStringFromDataOrString).
//
// The auth token is a credential: it is kept in `SecretBytes` (cleared when dropped), and no
// description, log line or event of this library shows it.
//
// Items are mutable (the token, the id string, the generic data) and not locked: a caller that
// shares one across threads while changing it orders the calls itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/objects/object.h"
#include "session/accesslibrary/access_types.h"

/// The keychain item type of every item the library writes: the four-character code 'fxal'.
inline constexpr int64_t kFXKeychainItemType = 0x6678616C;

// Generic-data keys the library and its callers use.
inline constexpr const char* FXAccessLibraryAccountSavedSource = "FXAccessLibraryAccountSavedSource";
inline constexpr const char* FXAccessLibraryAccountHoldoutStatus = "FXAccessLibraryAccountHoldoutStatus";
inline constexpr const char* FXAccessLibraryAccountHoldoutStatusUpdateTime =
    "FXAccessLibraryAccountHoldoutStatusUpdateTime";
inline constexpr const char* FXAccessLibraryAccountLastAccessedDate = "FXAccessLibraryAccountLastAccessedDate";

/// Common base of account and device items (`FXItemProtocol`).
class FXItem : public platform::Object {
 public:
  [[nodiscard]] virtual int64_t appSource() const = 0;
};

/// One entry of generic data to join into an account item: a key chosen by type and a value
/// (null removes the key when joined).
class FXAccountItemGenericData final : public platform::Object {
 public:
  /// Types 1 to 8: the saved source, the holdout status and its update time, "analytics_claim",
  /// "session_cookies", "KVLoginUUID", "KVAuthTypeKey", the last-accessed date; otherwise
  /// "unknown".
  FXAccountItemGenericData(int64_t type, platform::Id value);

  [[nodiscard]] static std::string keyForType(int64_t type);

  [[nodiscard]] const std::string& key() const { return key_; }
  [[nodiscard]] const platform::Id& value() const { return value_; }
  void setValue(const platform::Id& value) { value_ = value ? value->copy() : nullptr; }

  [[nodiscard]] std::string className() const override { return "FXAccountItemGenericData"; }

 private:
  std::string key_;
  platform::Id value_;
};

class FXAccountItem final : public FXItem {
 public:
  FXAccountItem(std::optional<std::string> userID, platform::keychain::SecretBytes authToken, int64_t appSource,
                int64_t credentialSource);

  [[nodiscard]] const std::optional<std::string>& userID() const { return userID_; }
  [[nodiscard]] const platform::keychain::SecretBytes& authToken() const { return authToken_; }
  void setAuthToken(platform::keychain::SecretBytes token) { authToken_ = std::move(token); }
  [[nodiscard]] int64_t appSource() const override { return appSource_; }
  [[nodiscard]] int64_t credentialSource() const { return credentialSource_; }
  /// Never null; empty at first.
  [[nodiscard]] const platform::Ref<platform::Dictionary>& genericData() const { return genericData_; }

  /// Adds every entry of `entries` (they win over equal keys).
  void joinGenericDataWithDict(const platform::Dictionary& entries);
  /// In order: each entry's key set to its value, or removed when the value is null (so of two
  /// entries with one key, the later wins).
  void joinGenericDataArray(const std::vector<platform::Ref<FXAccountItemGenericData>>& entries);

  [[nodiscard]] std::optional<std::string> appSourceStr() const { return FXAppSourceString(appSource_); }
  [[nodiscard]] std::optional<std::string> credentialSourceStr() const {
    return FXCredentialSourceString(credentialSource_);
  }
  [[nodiscard]] std::optional<std::string> accountTypeStr() const { return FXAccountTypeString(appSource_); }

  [[nodiscard]] std::string className() const override { return "FXAccountItem"; }
  /// The user id, the app and kind, and the generic data's keys; the token shows as "<redacted>"
  /// and generic values not at all.
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  std::optional<std::string> userID_;
  platform::keychain::SecretBytes authToken_;
  int64_t appSource_;
  int64_t credentialSource_;
  platform::Ref<platform::Dictionary> genericData_;
};

class FXDeviceItem final : public FXItem {
 public:
  FXDeviceItem(std::string idString, int64_t itemType, int64_t appSource)
      : appSource_(appSource), itemType_(itemType), idString_(std::move(idString)) {}

  [[nodiscard]] int64_t appSource() const override { return appSource_; }
  [[nodiscard]] int64_t itemType() const { return itemType_; }
  [[nodiscard]] const std::string& idString() const { return idString_; }
  void setIdString(std::string idString) { idString_ = std::move(idString); }

  [[nodiscard]] std::optional<std::string> appSourceStr() const { return FXAppSourceString(appSource_); }
  [[nodiscard]] std::optional<std::string> itemTypeStr() const { return FXDeviceItemTypeString(itemType_); }

  [[nodiscard]] std::string className() const override { return "FXDeviceItem"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  int64_t appSource_;
  int64_t itemType_;
  std::string idString_;
};

// --- Keychain representation ---------------------------------------------------------------------

/// The generic data of a kSecAttrGeneric value: its text parsed as JSON (top-level fragments
/// allowed); anything but a JSON object, and no value at all, gives an empty dictionary.
[[nodiscard]] platform::Ref<platform::Dictionary> FXGenericDataFromKeychainAttribute(const platform::Id& value);

/// The attributes that write `item` to the keychain item (service, access group): class, service,
/// account, group, value and, when there is any, generic data; with `adding`, also the
/// accessibility and the 'fxal' type. Null when the generic data cannot be written as JSON.
[[nodiscard]] platform::Ref<platform::MutableDictionary> FXKeychainAttributesForAccountItem(
    const FXAccountItem& item, const std::string& service, const std::string& accessGroup, bool adding);
/// The same for a device item (no account, no generic data).
[[nodiscard]] platform::Ref<platform::MutableDictionary> FXKeychainAttributesForDeviceItem(
    const FXDeviceItem& item, const std::string& service, const std::string& accessGroup, bool adding);

/// An account item from a keychain item's attributes (with kSecValueData): the user id from the
/// account, the token from the value, the generic data from the generic attribute. Null when the
/// attributes are null.
[[nodiscard]] platform::Ref<FXAccountItem> FXAccountItemFromKeychainAttributes(const platform::Dictionary* attributes,
                                                                               int64_t appSource,
                                                                               int64_t credentialSource);
/// A device item from a keychain item's attributes; null when they are null or hold no id text.
[[nodiscard]] platform::Ref<FXDeviceItem> FXDeviceItemFromKeychainAttributes(const platform::Dictionary* attributes,
                                                                             int64_t itemType, int64_t appSource);
