// Keychain items of this system and the controllers that name them. A `KVKeychainItem` is the
// value of one generic-password entry (service, account, secret, accessibility, synchronisability,
// generic data); a `KVKeychainItemController` names one entry (service id, access group, user id)
// and reads and writes items for it through the shared keychain store
// (session/keychain/keychain_store.h), acting as the store's delegate.
//
// Items are values: the copy operations make new items. The secret value is a credential: it lives
// in `SecretBytes` (cleared when dropped), and an item's description shows it, and the generic
// data's access token, as "<redacted>".
//
// Keychain attributes of an item:
//   userID              kSecAttrAccount        UTF-8 bytes            read back as text
//   secretValue         kSecValueData          UTF-8 bytes            read back as text
//   accessibleAttr      kSecAttrAccessible     UTF-8 bytes of a class name; read back as returned
//   synchronizableAttr  kSecAttrSynchronizable unchanged              read back as returned
//   genericData         kSecAttrGeneric        JSON text as bytes     a JSON dictionary, else nil
// (the service comes from the controller). "Text" is UTF-8 bytes or a string; anything else, and
// an empty text, is nil. Generic data that cannot be written as JSON is left out.
//
// A controller whose service id is nil (a service name it does not know, or "graph" without a
// bundle identifier) fails every operation with "KVKeychainErrorDomain" code 2 before the keychain
// is called, so it can never read, change or remove another entry of its group.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/app/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/keychain/keychain.h"
#include "platform/objects/object.h"
#include "session/keychain/keychain_store.h"

/// The generic-data key under which the host app keeps the session's access token.
inline constexpr const char* kKVActiveProfileAccessTokenKey = "KVActiveProfileAccessToken";
/// The logical service names this system uses.
inline constexpr const char* kKVKeychainSessionService = "graph";
inline constexpr const char* kKVKeychainDeviceIDService = "com.halvern.deviceid";

class KVKeychainItem final : public platform::Object {
 public:
  using Secret = std::optional<platform::keychain::SecretBytes>;

  KVKeychainItem(std::optional<std::string> serviceID, std::optional<std::string> userID, Secret secretValue,
                 platform::Id accessibleAttr, platform::Id synchronizableAttr,
                 platform::Ref<platform::Dictionary> genericData);
  /// Not synchronisable.
  KVKeychainItem(std::optional<std::string> serviceID, std::optional<std::string> userID, Secret secretValue,
                 platform::Id accessibleAttr, platform::Ref<platform::Dictionary> genericData);
  /// Everything but the service and user ids nil.
  explicit KVKeychainItem(std::optional<std::string> serviceID = std::nullopt,
                          std::optional<std::string> userID = std::nullopt);

  /// An item with only that property set.
  [[nodiscard]] static platform::Ref<KVKeychainItem> itemWithSecretValue(Secret secretValue);
  [[nodiscard]] static platform::Ref<KVKeychainItem> itemWithGenericData(platform::Ref<platform::Dictionary> genericData);
  [[nodiscard]] static platform::Ref<KVKeychainItem> itemWithSynchronizableAttr(platform::Id synchronizableAttr);

  [[nodiscard]] const std::optional<std::string>& serviceID() const { return serviceID_; }
  [[nodiscard]] const std::optional<std::string>& userID() const { return userID_; }
  [[nodiscard]] const Secret& secretValue() const { return secretValue_; }
  /// One of the keychain's accessibility classes as the keychain gave it, or null.
  [[nodiscard]] const platform::Id& accessibleAttr() const { return accessibleAttr_; }
  /// A boolean number as the keychain gave it, or null.
  [[nodiscard]] const platform::Id& synchronizableAttr() const { return synchronizableAttr_; }
  /// String keys to property-list values, or null.
  [[nodiscard]] const platform::Ref<platform::Dictionary>& genericData() const { return genericData_; }
  [[nodiscard]] platform::Id genericValueForKey(const std::string& key) const;

  // New items with one property replaced.
  [[nodiscard]] platform::Ref<KVKeychainItem> copyWithUserID(std::optional<std::string> userID) const;
  [[nodiscard]] platform::Ref<KVKeychainItem> copyWithSecretValue(Secret secretValue) const;
  [[nodiscard]] platform::Ref<KVKeychainItem> copyWithGenericData(platform::Ref<platform::Dictionary> genericData) const;
  [[nodiscard]] platform::Ref<KVKeychainItem> copyWithAccessibleAttr(platform::Id accessibleAttr) const;
  [[nodiscard]] platform::Ref<KVKeychainItem> copyWithSynchronizableAttr(platform::Id synchronizableAttr) const;
  /// The generic data (an empty dictionary when there is none) with `key` set to `value`, or
  /// removed when `value` is null.
  [[nodiscard]] platform::Ref<KVKeychainItem> copyWithGenericValue(const platform::Id& value,
                                                                   const std::string& key) const;

  [[nodiscard]] std::string className() const override { return "KVKeychainItem"; }
  /// All six properties pairwise equal (two nils are equal).
  [[nodiscard]] bool isEqual(const Object& other) const override;
  /// The six hashes (0 for nil) combined in order: seed ^= h + 0x9E3779B97F4A7C15 + (seed << 6) +
  /// (seed >> 2), from seed 0.
  [[nodiscard]] size_t hash() const override;
  /// "KVKeychainItem { serviceID: …, userID: …, secretValue: <redacted>, accessibleAttr: …,
  /// synchronizableAttr: …, genericData: … }" with the generic data's access token redacted.
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  std::optional<std::string> serviceID_;
  std::optional<std::string> userID_;
  Secret secretValue_;
  platform::Id accessibleAttr_;
  platform::Id synchronizableAttr_;
  platform::Ref<platform::Dictionary> genericData_;
};

/// The item the attributes of a keychain result describe (see the table above).
[[nodiscard]] platform::Ref<KVKeychainItem> KVKeychainItemFromAttributes(const platform::Dictionary& attributes);

class KVKeychainItemController final : public KVBaseKeychainStoreDelegate {
 public:
  using ItemUpdate = std::function<platform::Ref<KVKeychainItem>(const platform::Ref<KVKeychainItem>& current)>;
  using SuccessBlock = std::function<void()>;
  using LoadSuccessBlock = std::function<void(const platform::Ref<KVKeychainItem>& item)>;
  using ErrorBlock = KVBaseKeychainStore::ErrorBlock;

  /// The three names taken as they are.
  KVKeychainItemController(std::optional<std::string> serviceID, std::optional<std::string> accessGroup,
                           std::optional<std::string> userID = std::nullopt)
      : serviceID_(std::move(serviceID)), accessGroup_(std::move(accessGroup)), userID_(std::move(userID)) {}

  /// The entry of a logical service name for an app (null bundle: none): the service id is derived
  /// from the name and the bundle identifier ("graph" → "<bundle identifier>.graph",
  /// "com.halvern.deviceid" as it is, any other name nil), the access group is
  /// `KVKeychainDefaultAccessGroup()`.
  [[nodiscard]] static std::shared_ptr<KVKeychainItemController> withService(
      const std::string& service, const platform::Ref<platform::Bundle>& appBundle,
      std::optional<std::string> userID = std::nullopt);
  [[nodiscard]] static std::shared_ptr<KVKeychainItemController> keychainWithService(
      const std::string& service, const platform::Ref<platform::Bundle>& appBundle = nullptr);
  /// The session entry ("graph") of the app whose bundle is given.
  [[nodiscard]] static std::shared_ptr<KVKeychainItemController> sessionKeychainWithAppBundle(
      const platform::Ref<platform::Bundle>& appBundle);
  /// The main app's session entry: service id "com.halvern.graph", the default group, no user.
  [[nodiscard]] static std::shared_ptr<KVKeychainItemController> mainAppSessionKeychain();

  // Item operations through the shared store. A missing entry loads as the empty item (the
  // controller's service id and user id, nothing else); callers test `secretValue`.
  bool createItem(const platform::Ref<KVKeychainItem>& item, platform::Ref<platform::Error>* error) const;
  /// Replaces the entry, or creates it.
  bool saveItem(const platform::Ref<KVKeychainItem>& item, platform::Ref<platform::Error>* error) const;
  /// `update` gets the current (or empty) item and returns the item to write, or null for none.
  bool updateItem(const ItemUpdate& update, platform::Ref<platform::Error>* error) const;
  [[nodiscard]] platform::Ref<KVKeychainItem> loadItem(platform::Ref<platform::Error>* error) const;
  bool removeItem(platform::Ref<platform::Error>* error) const;

  // Asynchronous forms: the blocks run on `targetQueue`; with a null queue, none runs.
  void createItem(const platform::Ref<KVKeychainItem>& item, const platform::dispatch::QueuePtr& targetQueue,
                  SuccessBlock onSuccess, ErrorBlock onError) const;
  void saveItem(const platform::Ref<KVKeychainItem>& item, const platform::dispatch::QueuePtr& targetQueue,
                SuccessBlock onSuccess, ErrorBlock onError) const;
  void updateItem(ItemUpdate update, const platform::dispatch::QueuePtr& targetQueue, SuccessBlock onSuccess,
                  ErrorBlock onError) const;
  void loadItem(const platform::dispatch::QueuePtr& targetQueue, LoadSuccessBlock onSuccess, ErrorBlock onError) const;
  void removeItem(const platform::dispatch::QueuePtr& targetQueue, SuccessBlock onSuccess, ErrorBlock onError) const;

  // The store's delegate.
  [[nodiscard]] std::optional<std::string> serviceID() const override { return serviceID_; }
  [[nodiscard]] std::optional<std::string> userID() const override { return userID_; }
  [[nodiscard]] std::optional<std::string> accessGroup() const override { return accessGroup_; }
  [[nodiscard]] bool limitToOneResult() const override { return true; }
  [[nodiscard]] bool supportsServicesWithMultipleAccounts() const override { return true; }
  /// Null (a missing entry): the empty item; a dictionary: the item it describes; else null.
  [[nodiscard]] platform::Id dataForKeychainResult(const platform::Id& result) const override;
  /// The attributes of an item (null for anything that is not an item).
  [[nodiscard]] platform::Ref<platform::Dictionary> keychainDictionaryForData(const platform::Id& data) const override;

 private:
  std::shared_ptr<const KVKeychainItemController> copied() const {
    return std::make_shared<const KVKeychainItemController>(*this);
  }

  std::optional<std::string> serviceID_;
  std::optional<std::string> accessGroup_;
  std::optional<std::string> userID_;
};

/// A keychain text attribute as text: UTF-8 bytes or a string; none for anything else, for bytes
/// that are not UTF-8 and for "".
[[nodiscard]] std::optional<std::string> KVKeychainTextOf(const platform::Id& value);

/// The main bundle's "KVKeychainAccessGroup" when it is a non-empty string, else the default
/// group "<team prefix>.platformFamily".
[[nodiscard]] std::string KVKeychainDefaultAccessGroup();

/// The reverse-domain prefix that recognises a family of bundle identifiers: the first three
/// components (four when the identifier starts with a dot), one or two more when the next is
/// "playground"; an identifier with no more components than that unchanged.
[[nodiscard]] std::string KVKeychainServiceBundlePrefix(const std::string& bundleIdentifier);

/// The app that contains the running extension, whose session entry the extension reads: the
/// main bundle's path with its last two components removed ("<App>.app/PlugIns/<Ext>.appex"),
/// else the main bundle itself when no bundle opens there.
[[nodiscard]] platform::Ref<platform::Bundle> KVKeychainContainingAppBundle();
