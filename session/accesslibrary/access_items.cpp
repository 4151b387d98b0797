// Account and device items, their generic data, and their keychain attributes.
#include "session/accesslibrary/access_items.h"

#include <array>

#include "platform/formats/json.h"

namespace kc = platform::keychain;
using platform::Id;
using platform::Ref;

namespace {

// Keys of generic-data types 1 to 8. Types 2 and 3 (the holdout status and when it last changed)
// are named by us; the others are shared with the family's apps.
constexpr std::array<const char*, 8> kGenericDataKeys{
    FXAccessLibraryAccountSavedSource,
    FXAccessLibraryAccountHoldoutStatus,
    FXAccessLibraryAccountHoldoutStatusUpdateTime,
    "analytics_claim",
    "session_cookies",
    "KVLoginUUID",
    "KVAuthTypeKey",
    FXAccessLibraryAccountLastAccessedDate,
};

// Account and device items share this so that both are written alike. Without adding it returns
// four entries (class, service, group, value); with adding it returns six. Accessibility and type
// stay out of the other case, so a caller building an update leaves those two attributes as they
// are stored.
Ref<platform::MutableDictionary> baseAttributes(const std::string& service, const std::string& accessGroup,
                                                std::string_view value, bool adding) {
  auto attributes = platform::MutableDictionary::make();
  attributes->setObject(platform::str(kc::kSecClassGenericPassword), kc::kSecClass);
  attributes->setObject(platform::str(service), kc::kSecAttrService);
  attributes->setObject(platform::str(accessGroup), kc::kSecAttrAccessGroup);
  attributes->setObject(platform::dataOf(value), kc::kSecValueData);
  if (adding) {
    attributes->setObject(platform::str(kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly), kc::kSecAttrAccessible);
    attributes->setObject(platform::num(static_cast<long long>(kFXKeychainItemType)), kc::kSecAttrType);
  }
  return attributes;
}

}  // namespace

// Goes through setValue so that the entry keeps the result of copy() and accepts a null value, the
// same as a later setValue call.
FXAccountItemGenericData::FXAccountItemGenericData(int64_t type, Id value) : key_(keyForType(type)) {
  setValue(value);
}

std::string FXAccountItemGenericData::keyForType(int64_t type) {
  // The range is checked while the type is still signed: 1 gives index 0, 8 gives index 7, and 0,
  // 9 or a negative number stops here. Cast to size_t first, a negative type would become a huge
  // index.
  if (type < 1 || type > static_cast<int64_t>(kGenericDataKeys.size())) return "unknown";
  return kGenericDataKeys[static_cast<size_t>(type - 1)];
}

// Generic data starts as an empty dictionary rather than null, because the join methods, the
// description and the keychain mapping all dereference it unchecked.
FXAccountItem::FXAccountItem(std::optional<std::string> userID, kc::SecretBytes authToken, int64_t appSource,
                             int64_t credentialSource)
    : userID_(std::move(userID)),
      authToken_(std::move(authToken)),
      appSource_(appSource),
      credentialSource_(credentialSource),
      genericData_(platform::Dictionary::make()) {}

void FXAccountItem::joinGenericDataWithDict(const platform::Dictionary& entries) {
  // The joined dictionary is built on a mutable copy and then swapped in, so a reference someone
  // took from genericData() earlier keeps its old contents. Joining {b: 3} to {a: 1, b: 2} leaves
  // {a: 1, b: 3}.
  auto joined = platform::cast<platform::MutableDictionary>(genericData_->mutableCopy());
  joined->addEntriesFromDictionary(entries);
  genericData_ = platform::cast<platform::Dictionary>(joined->copy());
}

void FXAccountItem::joinGenericDataArray(const std::vector<Ref<FXAccountItemGenericData>>& entries) {
  auto joined = platform::cast<platform::MutableDictionary>(genericData_->mutableCopy());
  // Null entries are skipped, while an entry with a null value removes its key. Joining x = 1 and
  // then x = null therefore leaves no x, even if the item had one before.
  for (const auto& entry : entries) {
    if (!entry) continue;
    joined->setOrRemove(entry->value(), platform::str(entry->key()));
  }
  genericData_ = platform::cast<platform::Dictionary>(joined->copy());
}

std::string FXAccountItem::descriptionWithIndent(unsigned /*level*/) const {
  // Generic data may hold session cookies and claims as well: only its keys are shown.
  std::string keys;
  genericData_->enumerateKeysAndObjects([&keys](const Id& key, const Id&, bool&) {
    keys += (keys.empty() ? "" : ", ") + platform::describe(key);
  });
  // The token text comes from a static function that is given no token, so the real bytes cannot
  // reach the string. Keep it that way when adding fields here.
  return "<FXAccountItem> User ID: " + userID_.value_or("(null)") + " | Auth Token: " + kc::SecretBytes::description() +
         " | App Source: " + std::to_string(appSource_) + " | Credential Source: " + std::to_string(credentialSource_) +
         " | Generic Data Keys: (" + keys + ")";
}

std::string FXDeviceItem::descriptionWithIndent(unsigned /*level*/) const {
  return "<FXDeviceItem> ID: " + idString_ + " | Item Type: " + std::to_string(itemType_) +
         " | App Source: " + std::to_string(appSource_);
}

Ref<platform::Dictionary> FXGenericDataFromKeychainAttribute(const Id& value) {
  std::optional<std::string> text = FXStringFromDataOrString(value);
  if (!text) return platform::Dictionary::make();
  // Fragments are allowed, so text such as 5 or [1] can parse, but the cast then yields null and
  // the result falls back to the empty dictionary. Callers can use the result without a null
  // check.
  auto parsed = platform::cast<platform::Dictionary>(
      platform::JSONSerialization::JSONObjectWithData(*text, platform::JSONSerialization::kFragmentsAllowed));
  return parsed ? parsed : platform::Dictionary::make();
}

Ref<platform::MutableDictionary> FXKeychainAttributesForAccountItem(const FXAccountItem& item,
                                                                    const std::string& service,
                                                                    const std::string& accessGroup, bool adding) {
  auto attributes = baseAttributes(service, accessGroup, item.authToken().view(), adding);
  // A missing user id leaves the account attribute out altogether; it is not written as an empty
  // string.
  if (item.userID()) attributes->setObject(platform::str(*item.userID()), kc::kSecAttrAccount);
  if (!item.genericData()->empty()) {
    // Generic data comes from callers; a value JSON cannot carry leaves the item unwritable
    // rather than throwing out of the library.
    if (!platform::JSONSerialization::isValidJSONObject(item.genericData())) return nullptr;
    attributes->setObject(platform::JSONSerialization::dataWithJSONObject(item.genericData()), kc::kSecAttrGeneric);
  }
  return attributes;
}

Ref<platform::MutableDictionary> FXKeychainAttributesForDeviceItem(const FXDeviceItem& item,
                                                                   const std::string& service,
                                                                   const std::string& accessGroup, bool adding) {
  return baseAttributes(service, accessGroup, item.idString(), adding);
}

Ref<FXAccountItem> FXAccountItemFromKeychainAttributes(const platform::Dictionary* attributes, int64_t appSource,
                                                       int64_t credentialSource) {
  if (!attributes) return nullptr;
  // A missing token does not reject the item: the account is still returned, with an empty token.
  // The two source numbers are not among the keychain attributes, so the caller has to supply
  // them.
  std::optional<std::string> token = FXStringFromDataOrString(attributes->objectForKey(kc::kSecValueData));
  auto item = std::make_shared<FXAccountItem>(FXStringFromDataOrString(attributes->objectForKey(kc::kSecAttrAccount)),
                                              kc::SecretBytes(token.value_or("")), appSource, credentialSource);
  if (token) kc::clearBuffer(*token);
  auto generic = FXGenericDataFromKeychainAttribute(attributes->objectForKey(kc::kSecAttrGeneric));
  // Skipping the join when nothing was stored keeps the empty dictionary the constructor made.
  if (!generic->empty()) item->joinGenericDataWithDict(*generic);
  return item;
}

Ref<FXDeviceItem> FXDeviceItemFromKeychainAttributes(const platform::Dictionary* attributes, int64_t itemType,
                                                     int64_t appSource) {
  if (!attributes) return nullptr;
  std::optional<std::string> id = FXStringFromDataOrString(attributes->objectForKey(kc::kSecValueData));
  // Unlike an account, a device item is nothing without its value, so unreadable or absent text
  // gives null.
  if (!id) return nullptr;
  return std::make_shared<FXDeviceItem>(std::move(*id), itemType, appSource);
}
