// `KeyCoffer`: a key-value view of the keychain. One object is bound to one service (generic
// passwords) or one server (internet passwords); the key of a value is the item's account.
// Every keychain call is synchronous, on the caller's thread.
//
// Reads retry a failed query while the object's retry budget lasts (see `dataForKey`); the budget
// is an atomic field, so concurrent readers of one object never race on it, though they still
// share it. The process-wide default service is read and set under a lock.
//
// Secrets: `description`, `allItems`, `prettify` and `allItemsWithItemClass` show every value as
// "<redacted>", and so does `debugDescription` for the raw items; the error builders' log lines
// carry the code and the description only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/objects/object.h"
#include "platform/url/url.h"

/// The domain of every error the wrapper builds; the access library's failure classification
/// compares error domains with it.
inline constexpr const char* KeyCofferErrorDomain = "com.halvern.keycoffer";

class KeyCoffer {
 public:
  using Key = std::optional<std::string>;
  using Text = std::optional<std::string>;

  enum ItemClass : int64_t { kItemClassGenericPassword = 1, kItemClassInternetPassword = 2 };
  /// Accessibility values 1 to 5: WhenUnlocked, AfterFirstUnlock, WhenPasscodeSetThisDeviceOnly,
  /// WhenUnlockedThisDeviceOnly, AfterFirstUnlockThisDeviceOnly; any other selects no class.
  static constexpr int64_t kAccessibilityAfterFirstUnlock = 2;
  /// Authentication types 1 to 8 (NTLM … HTMLForm, 8 Default); protocols 1 to 29 (FTP …
  /// POP3S, 16 HTTPS); any other value selects none.
  static constexpr int64_t kAuthenticationTypeDefault = 8;
  static constexpr int64_t kRetryBudget = 3;

  // Error codes of the builders (security errors carry the keychain status).
  static constexpr long long kArgumentErrorCode = 1;
  static constexpr long long kConversionErrorCode = -67594;
  static constexpr long long kUnexpectedErrorCode = -99999;

  /// What a write may add beside the value: `kSecAttrGeneric` (bytes), label and comment.
  struct ItemAttributes {
    std::optional<std::string> genericAttribute;
    Text label;
    Text comment;
  };

  // --- Construction ------------------------------------------------------------------------------
  /// `init`: the default service, no access group.
  KeyCoffer();
  /// `initWithService:accessGroup:`: a nil service is the default service.
  explicit KeyCoffer(Text service, Text accessGroup = std::nullopt);
  /// `initWithServer:protocolType:authenticationType:`.
  KeyCoffer(platform::Ref<platform::URL> server, int64_t protocolType,
            int64_t authenticationType = kAuthenticationTypeDefault);

  [[nodiscard]] static std::shared_ptr<KeyCoffer> keyChainStore();
  [[nodiscard]] static std::shared_ptr<KeyCoffer> keyChainStoreWithService(Text service,
                                                                           Text accessGroup = std::nullopt);
  [[nodiscard]] static std::shared_ptr<KeyCoffer> keyChainStoreWithServer(
      platform::Ref<platform::URL> server, int64_t protocolType, int64_t authenticationType = kAuthenticationTypeDefault);

  /// The process-wide default service: on first read the main bundle's identifier ("" without
  /// one); a set value holds for every later call.
  [[nodiscard]] static std::string defaultService();
  static void setDefaultService(std::string service);

  // --- Properties --------------------------------------------------------------------------------
  [[nodiscard]] int64_t itemClass() const { return itemClass_; }
  [[nodiscard]] const std::string& service() const { return service_; }
  [[nodiscard]] const Text& accessGroup() const { return accessGroup_; }
  [[nodiscard]] const platform::Ref<platform::URL>& server() const { return server_; }
  [[nodiscard]] int64_t protocolType() const { return protocolType_; }
  [[nodiscard]] int64_t authenticationType() const { return authenticationType_; }
  [[nodiscard]] bool synchronizable() const { return synchronizable_; }
  [[nodiscard]] int64_t accessibility() const { return accessibility_; }
  [[nodiscard]] uint64_t authenticationPolicy() const { return authenticationPolicy_; }
  [[nodiscard]] const Text& authenticationPrompt() const { return authenticationPrompt_; }
  [[nodiscard]] int64_t remainingRetryTime() const { return remainingRetryTime_.load(); }

  /// Both store the value; combining a policy with synchronizable only logs that they conflict.
  void setSynchronizable(bool synchronizable);
  void setAccessibility(int64_t accessibility) { accessibility_ = accessibility; }
  void setAccessibility(int64_t accessibility, uint64_t authenticationPolicy);
  void setAuthenticationPrompt(Text prompt) { authenticationPrompt_ = std::move(prompt); }
  void setRemainingRetryTime(int64_t budget) { remainingRetryTime_.store(budget); }

  // --- Values ------------------------------------------------------------------------------------
  /// The value of `key`, or null. Not found: null, no error, budget untouched. A failed query
  /// stores its error and is retried while the budget (lowered by each failure) was at least 1;
  /// when it runs out the budget returns to 3. A success after failures keeps the last failure's
  /// error: test the result, not the error. A nil key is an argument error.
  [[nodiscard]] platform::Ref<platform::Data> dataForKey(const Key& key, platform::Ref<platform::Error>* error = nullptr);
  /// The value decoded as UTF-8; undecodable bytes give the conversion error and nil.
  [[nodiscard]] Text stringForKey(const Key& key, platform::Ref<platform::Error>* error = nullptr);

  /// Probe, then update (found, or -25308 locked) or add (-25300); a nil value removes the key.
  bool setData(const platform::Ref<platform::Data>& value, const Key& key, const ItemAttributes& attributes,
               platform::Ref<platform::Error>* error = nullptr);
  bool setData(const platform::Ref<platform::Data>& value, const Key& key, platform::Ref<platform::Error>* error = nullptr) {
    return setData(value, key, ItemAttributes{}, error);
  }
  bool setString(const Text& value, const Key& key, const ItemAttributes& attributes,
                 platform::Ref<platform::Error>* error = nullptr);
  bool setString(const Text& value, const Key& key, platform::Ref<platform::Error>* error = nullptr) {
    return setString(value, key, ItemAttributes{}, error);
  }

  /// One change of `key`'s value made from its value now, across processes: under the item's
  /// update lock (`platform::keychain::changeItem`), `change` is given the stored value (null:
  /// none) and returns the value to store (null removes), which is written before the lock is
  /// let go; the very object it was given (the same pointer, null for none) writes nothing: the
  /// item is already so. False, with nothing written, when the lock cannot be had, the stored
  /// value cannot be read, or the write fails.
  bool updateData(const Key& key, const std::function<platform::Ref<platform::Data>(const platform::Ref<platform::Data>&)>& change,
                  platform::Ref<platform::Error>* error = nullptr);

  /// Not found counts as removed.
  bool removeItemForKey(const Key& key, platform::Ref<platform::Error>* error = nullptr);
  bool removeAllItems(platform::Ref<platform::Error>* error = nullptr);
  [[nodiscard]] bool contains(const Key& key) const;

  /// Subscripts: the string of a key; writing nil removes it.
  [[nodiscard]] Text objectForKeyedSubscript(const Key& key) { return stringForKey(key); }
  void setObjectForKeyedSubscript(const Text& value, const Key& key);

  /// The raw attribute dictionaries of the service or server (values included); empty when
  /// there are none, null on a keychain failure.
  [[nodiscard]] platform::Ref<platform::Array> items() const;
  /// The prettified items (values redacted).
  [[nodiscard]] platform::Ref<platform::Array> allItems() const;
  [[nodiscard]] platform::Ref<platform::Array> allKeys() const;

  void synchronize() {}
  bool synchronizeWithError(platform::Ref<platform::Error>* = nullptr) { return true; }

  /// "()" without items, else "(\n" and "    %@" per prettified item, then ")".
  [[nodiscard]] std::string description() const;
  /// The raw items, values redacted.
  [[nodiscard]] std::string debugDescription() const;

  // --- Class convenience forms: a new object per call, so each read starts with budget 3 -------
  [[nodiscard]] static Text stringForKey(const Key& key, const Text& service, const Text& accessGroup,
                                         platform::Ref<platform::Error>* error);
  [[nodiscard]] static platform::Ref<platform::Data> dataForKey(const Key& key, const Text& service,
                                                                const Text& accessGroup,
                                                                platform::Ref<platform::Error>* error);
  /// A keychain failure is reported by the NO result alone: the error is set only for a nil key.
  static bool setData(const platform::Ref<platform::Data>& value, const Key& key, const Text& service,
                      const Text& accessGroup, const std::optional<std::string>& genericAttribute,
                      platform::Ref<platform::Error>* error);
  /// A nil value removes the key.
  static bool setString(const Text& value, const Key& key, const Text& service, const Text& accessGroup,
                        const std::optional<std::string>& genericAttribute, platform::Ref<platform::Error>* error);
  static bool removeItemForKey(const Key& key, const Text& service, const Text& accessGroup,
                               platform::Ref<platform::Error>* error);
  static bool removeAllItemsForService(const Text& service, const Text& accessGroup,
                                       platform::Ref<platform::Error>* error = nullptr);

  /// Every entry of the class the process may see (2 internet passwords, else generic): "key"
  /// and "service" or "server" per entry ("" when missing).
  [[nodiscard]] static platform::Ref<platform::Array> allKeysWithItemClass(int64_t itemClass);
  [[nodiscard]] static platform::Ref<platform::Array> allItemsWithItemClass(int64_t itemClass);
  /// Raw attribute dictionaries to readable ones, keys only where the raw value exists.
  [[nodiscard]] static platform::Ref<platform::Array> prettify(int64_t itemClass, const platform::Ref<platform::Array>& items);

  // --- Shared web credentials (the server's host is the domain) ----------------------------------
  using CredentialsCompletion = std::function<void(platform::Ref<platform::Array>, platform::Ref<platform::Error>)>;
  void requestSharedWebCredential(const Text& domain, const Text& account, const CredentialsCompletion& completion) const;
  void requestSharedWebCredential(const CredentialsCompletion& completion) const {
    requestSharedWebCredential(std::nullopt, std::nullopt, completion);
  }
  void sharedPassword(const std::function<void(Text account, Text password, platform::Ref<platform::Error>)>& completion) const;
  void sharedPasswordForAccount(const std::string& account,
                                const std::function<void(Text password, platform::Ref<platform::Error>)>& completion) const;
  void setSharedPassword(const Text& password, const std::string& account,
                         const std::function<void(platform::Ref<platform::Error>)>& completion) const;
  void removeSharedPasswordForAccount(const std::string& account,
                                      const std::function<void(platform::Ref<platform::Error>)>& completion) const {
    setSharedPassword(std::nullopt, account, completion);
  }
  [[nodiscard]] static platform::Ref<platform::String> generatePassword();

  // --- Error builders (each logs "error: [code] description", or "OSStatus error: …"; not for an
  // I/O status whose cause the keychain's own line has told) ----------------------------------
  [[nodiscard]] static platform::Ref<platform::Error> argumentError(const std::string& message);
  [[nodiscard]] static platform::Ref<platform::Error> conversionError(const std::string& message);
  [[nodiscard]] static platform::Ref<platform::Error> unexpectedError(const std::string& message);
  [[nodiscard]] static platform::Ref<platform::Error> securityError(int32_t status);

 private:
  [[nodiscard]] platform::Ref<platform::MutableDictionary> query() const;
  [[nodiscard]] platform::Ref<platform::MutableDictionary> attributesWithKey(const Key& key,
                                                                             const platform::Ref<platform::Data>& value,
                                                                             platform::Ref<platform::Error>* error) const;
  [[nodiscard]] std::optional<std::string> sharedWebCredentialDomain() const;

  bool synchronizable_ = false;
  int64_t itemClass_;
  std::string service_;
  Text accessGroup_;
  platform::Ref<platform::URL> server_;
  int64_t protocolType_ = 0;
  int64_t authenticationType_ = 0;
  int64_t accessibility_ = kAccessibilityAfterFirstUnlock;
  uint64_t authenticationPolicy_ = 0;
  Text authenticationPrompt_;
  std::atomic<int64_t> remainingRetryTime_{kRetryBudget};
};
