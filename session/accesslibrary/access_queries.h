// What a caller asks the access library for. A request query names sets of apps and of account
// (or device item) kinds; its expansion is the list of keychain queries, each of which names
// exactly one keychain item (service, account, access group). The rules that narrow a request
// replace its keychain queries; the operations that run them are the library's.
//
// Services: account items "<app>.<kind>" built from the display texts through
// FXServiceIDComponent ("lumora.activeaccount"; "" when either text is missing); device items
// "<app service word>.<type service word>" even when a side is empty (".deviceid").
// Access groups: the admined-account items live in the maker-only group
// (KVKeychainDefaultAccessGroup); every other item in the family group, which all of the family's
// apps are entitled to.
//
// Queries are immutable except a request query's keychain queries (under a lock) and an account
// request query's credential set and target user id, which do not rebuild the expansion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"

class FXKeychainQuery;
using FXKeychainQueries = std::vector<platform::Ref<const FXKeychainQuery>>;

/// The family access group: the identifier of the family app group (`KORUAppGroupCreate` of the
/// family key), else the family group's fixed identifier.
[[nodiscard]] std::string FXFamilyAccessGroup();

/// Names one keychain item (`FXKeychainQueryProtocol`).
class FXKeychainQuery : public platform::Object {
 public:
  [[nodiscard]] virtual int64_t queryType() const = 0;
  [[nodiscard]] virtual int64_t appSource() const = 0;
  [[nodiscard]] virtual std::string serviceID() const = 0;
  [[nodiscard]] virtual std::optional<std::string> accountID() const = 0;
  [[nodiscard]] virtual std::string accessGroup() const = 0;
  /// The account to read before a save; none reads the slot whatever account holds it.
  [[nodiscard]] virtual std::optional<std::string> accountIDToFetchItemBeforeSave() const = 0;
  /// Whether a save must replace the existing item (attributes as read) rather than update it.
  [[nodiscard]] virtual bool shouldOverwriteExistingItemWithKeychainItem(const platform::Dictionary* item) const = 0;
  /// The query that removes the existing item (attributes as read) before a save; null for none.
  [[nodiscard]] virtual platform::Ref<const FXKeychainQuery> removeQueryBeforeSaveWithKeychainItem(
      const platform::Dictionary* item) const = 0;
  /// The same query for another app.
  [[nodiscard]] virtual platform::Ref<const FXKeychainQuery> keychainQueryWithAppSource(int64_t appSource) const = 0;
};

class FXAccountKeychainQuery final : public FXKeychainQuery {
 public:
  FXAccountKeychainQuery(int64_t appSource, int64_t credentialSource, std::optional<std::string> targetUserID)
      : appSource_(appSource), credentialSource_(credentialSource), targetUserID_(std::move(targetUserID)) {}

  [[nodiscard]] int64_t queryType() const override;
  [[nodiscard]] int64_t appSource() const override { return appSource_; }
  [[nodiscard]] int64_t credentialSource() const { return credentialSource_; }
  [[nodiscard]] const std::optional<std::string>& targetUserID() const { return targetUserID_; }

  [[nodiscard]] std::string serviceID() const override;
  /// The target user id.
  [[nodiscard]] std::optional<std::string> accountID() const override { return targetUserID_; }
  [[nodiscard]] std::string accessGroup() const override;
  /// Active and admined accounts hold one account per app, whatever its user id.
  [[nodiscard]] bool shouldOverwriteExistingAccount() const;
  [[nodiscard]] std::optional<std::string> accountIDToFetchItemBeforeSave() const override;
  /// Only for the one-account kinds, when the existing item's account is not the target (a
  /// missing account is not the target).
  [[nodiscard]] bool shouldOverwriteExistingItemWithKeychainItem(const platform::Dictionary* item) const override;
  [[nodiscard]] platform::Ref<const FXKeychainQuery> removeQueryBeforeSaveWithKeychainItem(
      const platform::Dictionary* item) const override;
  [[nodiscard]] platform::Ref<const FXKeychainQuery> keychainQueryWithAppSource(int64_t appSource) const override;

  [[nodiscard]] std::string className() const override { return "FXAccountKeychainQuery"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  int64_t appSource_;
  int64_t credentialSource_;
  std::optional<std::string> targetUserID_;
};

class FXDeviceKeychainQuery final : public FXKeychainQuery {
 public:
  FXDeviceKeychainQuery(int64_t itemType, int64_t appSource) : appSource_(appSource), itemType_(itemType) {}

  [[nodiscard]] int64_t queryType() const override;
  [[nodiscard]] int64_t appSource() const override { return appSource_; }
  [[nodiscard]] int64_t itemType() const { return itemType_; }

  [[nodiscard]] std::string serviceID() const override;
  [[nodiscard]] std::optional<std::string> accountID() const override { return std::nullopt; }
  [[nodiscard]] std::string accessGroup() const override { return FXFamilyAccessGroup(); }
  [[nodiscard]] std::optional<std::string> accountIDToFetchItemBeforeSave() const override { return std::nullopt; }
  [[nodiscard]] bool shouldOverwriteExistingItemWithKeychainItem(const platform::Dictionary*) const override {
    return false;
  }
  [[nodiscard]] platform::Ref<const FXKeychainQuery> removeQueryBeforeSaveWithKeychainItem(
      const platform::Dictionary*) const override {
    return nullptr;
  }
  [[nodiscard]] platform::Ref<const FXKeychainQuery> keychainQueryWithAppSource(int64_t appSource) const override;

  [[nodiscard]] std::string className() const override { return "FXDeviceKeychainQuery"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  int64_t appSource_;
  int64_t itemType_;
};

/// What a request asks for (`FXRequestQueryProtocol`), with the marker annotations that describe
/// it.
class FXRequestQuery : public platform::Object {
 public:
  [[nodiscard]] virtual int64_t queryType() const = 0;
  /// The set of app flags.
  [[nodiscard]] int64_t appSource() const { return appSource_; }
  [[nodiscard]] FXKeychainQueries keychainQueries() const;
  void setKeychainQueries(FXKeychainQueries queries);

  /// "account_item" or "device_item".
  [[nodiscard]] virtual const char* mrkItemType() const = 0;
  /// "credential_source" or "device_item_source".
  [[nodiscard]] virtual const char* mrkSourceKeyName() const = 0;
  /// The name of the one kind the keychain queries name (none when it has no name), or
  /// "multi_…_%d" with the number of distinct kinds.
  [[nodiscard]] virtual std::optional<std::string> mrkSourceKeyValue() const = 0;

 protected:
  FXRequestQuery(int64_t appSource, FXKeychainQueries queries)
      : appSource_(appSource), keychainQueries_(std::move(queries)) {}

 private:
  const int64_t appSource_;
  mutable platform::Mutex lock_;
  FXKeychainQueries keychainQueries_ KV_GUARDED_BY(lock_);
};

class FXAccountRequestQuery final : public FXRequestQuery {
 public:
  FXAccountRequestQuery(int64_t appFlags, int64_t credentialFlags, std::optional<std::string> targetUserID = {});

  /// App-major, credential-minor, both ascending; bits outside the known flags add nothing.
  [[nodiscard]] static FXKeychainQueries queriesWithAppSource(int64_t appFlags, int64_t credentialFlags,
                                                             const std::optional<std::string>& targetUserID);

  [[nodiscard]] int64_t queryType() const override;
  [[nodiscard]] int64_t credentialSource() const;
  void setCredentialSource(int64_t credentialFlags);
  [[nodiscard]] std::optional<std::string> targetUserID() const;
  void setTargetUserID(std::optional<std::string> targetUserID);

  [[nodiscard]] const char* mrkItemType() const override { return "account_item"; }
  [[nodiscard]] const char* mrkSourceKeyName() const override { return "credential_source"; }
  [[nodiscard]] std::optional<std::string> mrkSourceKeyValue() const override;

  [[nodiscard]] std::string className() const override { return "FXAccountRequestQuery"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  mutable platform::Mutex fieldsLock_;
  int64_t credentialSource_ KV_GUARDED_BY(fieldsLock_);
  std::optional<std::string> targetUserID_ KV_GUARDED_BY(fieldsLock_);
};

class FXDeviceRequestQuery final : public FXRequestQuery {
 public:
  FXDeviceRequestQuery(int64_t appFlags, int64_t itemTypeFlags);

  /// App-major, item-type-minor, both ascending.
  [[nodiscard]] static FXKeychainQueries queriesWithAppSource(int64_t appFlags, int64_t itemTypeFlags);

  [[nodiscard]] int64_t queryType() const override;
  /// The set of item-type flags.
  [[nodiscard]] int64_t itemType() const { return itemType_; }

  [[nodiscard]] const char* mrkItemType() const override { return "device_item"; }
  [[nodiscard]] const char* mrkSourceKeyName() const override { return "device_item_source"; }
  [[nodiscard]] std::optional<std::string> mrkSourceKeyValue() const override;

  [[nodiscard]] std::string className() const override { return "FXDeviceRequestQuery"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  const int64_t itemType_;
};
