// What the access library knows about the apps of the family and about its two item kinds:
// which bundle identifiers each app ships under, which family app is running, the errors of the
// library, the validation of account items, and the request handlers that turn keychain
// attribute dictionaries into items and items into the attributes a save writes. The rules that
// narrow requests are in access_rules.h, the operations in access_library.h.
//
// Every handler call runs on the library's serial queue; the once-built bundle-identifier sets
// are read-only after their first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/objects/object.h"
#include "session/accesslibrary/access_logger.h"
#include "session/accesslibrary/access_requests.h"

// --- Errors --------------------------------------------------------------------------------------

/// An error of the library's domain. Its user info holds "appSource", "credentialSource" and
/// "description" for each of the three texts given, plus every entry of `extra`.
[[nodiscard]] platform::Ref<platform::Error> FXAccessLibraryError(const std::optional<std::string>& appSource,
                                                                 const std::optional<std::string>& credentialSource,
                                                                 const std::optional<std::string>& description,
                                                                 int64_t code,
                                                                 const platform::Ref<platform::Dictionary>& extra = nullptr);
/// A keychain failure: the OSStatus domain with the status as code; user info "serviceID" and
/// "accessGroup" when a service is given, "description" when one is given.
[[nodiscard]] platform::Ref<platform::Error> FXKeychainStatusError(int32_t status,
                                                                  const std::optional<std::string>& serviceID,
                                                                  const std::optional<std::string>& accessGroup,
                                                                  const std::optional<std::string>& description);
/// The text an error carries under "description", else its localized description.
[[nodiscard]] std::string FXErrorDescription(const platform::Error& error);

// --- The family's apps ---------------------------------------------------------------------------

/// The bundle identifiers app index 0 to 6 ships under (release and development builds); empty for
/// any other index. Indices 0 and 2 share one set.
[[nodiscard]] const std::set<std::string>& FXBundleIdentifiersForAppSource(int64_t appSource);

/// The identifier the rules know the running app by: the main bundle's identifier, or inside an
/// app extension the identifier of the app that contains it (so an extension acts for its app).
[[nodiscard]] std::string FXRunningAppBundleIdentifier();

/// The app index whose bundle-identifier set holds the running app's identifier (the detected
/// one for indices 0 and 2, whose sets are one); -1 for none.
[[nodiscard]] int64_t FXRunningAppSource();

/// The flag of the running app among the apps the detection knows (indices 0 to 4 only; this
/// product and index 5 are never detected); 0 for none.
[[nodiscard]] int64_t FXCurrentAppFlag();

// --- Validation ----------------------------------------------------------------------------------

/// A saved account's lifetime after its last access: 365 days for index 0's own saved accounts
/// read by index 0's app, otherwise 85 days.
inline constexpr int64_t kFXSavedAccountLongLifetimeSeconds = 31'536'000;
inline constexpr int64_t kFXSavedAccountLifetimeSeconds = 7'344'000;

/// Checks an account item; on failure appends one error (code 6 for missing or malformed fields,
/// code 5 for an expired saved account) and answers false. The app source must be one of the
/// seven apps. A saved account whose last-accessed date plus its lifetime is not later than now
/// (whole seconds) has expired.
[[nodiscard]] bool FXValidateAccountItem(const FXAccountItem* item, FXErrors& errors);

/// An account item from a keychain item's attributes (null attributes: an item holding only the
/// user id), with the given app, kind and user id.
[[nodiscard]] platform::Ref<FXAccountItem> FXAccountItemFromKeychainItem(const platform::Dictionary* attributes,
                                                                         int64_t appSource, int64_t credentialSource,
                                                                         std::optional<std::string> userID);

// --- Request handlers ----------------------------------------------------------------------------

/// How one kind of item is read and written (`FXAccessLibraryRequestHandlerProtocol`). The logger
/// may be null (then nothing is logged).
class FXAccessLibraryRequestHandler {
 public:
  virtual ~FXAccessLibraryRequestHandler() = default;

  [[nodiscard]] FXKeychainQueries keychainQueries() const { return query_->keychainQueries(); }
  [[nodiscard]] virtual bool shouldFetchFromSharedKeychain() const = 0;
  [[nodiscard]] virtual bool shouldFetchFromKVAccessOnlyKeychain() const = 0;
  /// The item an attribute dictionary holds for the keychain query, or null.
  [[nodiscard]] virtual platform::Ref<FXItem> deserializeItem(const platform::Dictionary& attributes,
                                                             const FXKeychainQuery& query) const = 0;
  [[nodiscard]] virtual std::vector<platform::Ref<FXItem>> sanitizeItems(std::vector<platform::Ref<FXItem>> items,
                                                                        FXErrors& errors) const = 0;
  /// The attributes a save writes for the keychain query, given the existing item's attributes
  /// (null when there is none): empty when there is no item builder or the built item is invalid.
  [[nodiscard]] virtual platform::Ref<platform::Dictionary> updatedItemDictWithQuery(
      const FXKeychainQuery& query, const platform::Dictionary* existing, FXErrors& errors) const = 0;
  virtual void logFetchEventWithItems(const std::vector<platform::Ref<FXItem>>& items, const FXErrors& errors) const;
  void logSaveEventWithQuery(const FXKeychainQuery& query, bool isSuccess, const FXErrors& errors) const;
  void logRemoveEventWithQuery(const FXKeychainQuery& query, bool isSuccess, const FXErrors& errors) const;

  [[nodiscard]] bool hasItemBuilder() const { return static_cast<bool>(itemBuilder_); }
  [[nodiscard]] const platform::Ref<FXRequestQuery>& query() const { return query_; }
  [[nodiscard]] const std::shared_ptr<FXAccessLibraryLogData>& logData() const { return logData_; }
  [[nodiscard]] const FXAccessLibraryLogger* logger() const { return logger_.get(); }

 protected:
  FXAccessLibraryRequestHandler(platform::Ref<FXRequestQuery> query, std::shared_ptr<const FXAccessLibraryLogger> logger,
                                std::shared_ptr<FXAccessLibraryLogData> logData, FXItemBuilder itemBuilder)
      : itemBuilder_(std::move(itemBuilder)),
        logger_(std::move(logger)),
        query_(std::move(query)),
        logData_(std::move(logData)) {}

  FXItemBuilder itemBuilder_;
  std::shared_ptr<const FXAccessLibraryLogger> logger_;
  platform::Ref<FXRequestQuery> query_;
  std::shared_ptr<FXAccessLibraryLogData> logData_;
};

class FXAccessLibraryAccountRequestHandler final : public FXAccessLibraryRequestHandler {
 public:
  /// Admined-account targets live in the maker-only group, every other one in the family group.
  FXAccessLibraryAccountRequestHandler(platform::Ref<FXRequestQuery> query,
                                       std::shared_ptr<const FXAccessLibraryLogger> logger,
                                       std::shared_ptr<FXAccessLibraryLogData> logData, FXItemBuilder itemBuilder);

  [[nodiscard]] bool shouldFetchFromSharedKeychain() const override { return shouldFetchFromSharedKeychain_; }
  [[nodiscard]] bool shouldFetchFromKVAccessOnlyKeychain() const override {
    return shouldFetchFromKVAccessOnlyKeychain_;
  }
  /// Null for an item of another user than the query's target.
  [[nodiscard]] platform::Ref<FXItem> deserializeItem(const platform::Dictionary& attributes,
                                                     const FXKeychainQuery& query) const override;
  /// Drops invalid items (their errors stay in the list), then keeps one item per user and app:
  /// the one of the highest kind, the first of equal kinds.
  [[nodiscard]] std::vector<platform::Ref<FXItem>> sanitizeItems(std::vector<platform::Ref<FXItem>> items,
                                                                FXErrors& errors) const override;
  /// {account, value data} of the built item, plus its generic data as JSON text when it has any.
  [[nodiscard]] platform::Ref<platform::Dictionary> updatedItemDictWithQuery(const FXKeychainQuery& query,
                                                                            const platform::Dictionary* existing,
                                                                            FXErrors& errors) const override;

 private:
  bool shouldFetchFromSharedKeychain_ = false;
  bool shouldFetchFromKVAccessOnlyKeychain_ = false;
};

class FXAccessLibraryDeviceRequestHandler final : public FXAccessLibraryRequestHandler {
 public:
  FXAccessLibraryDeviceRequestHandler(platform::Ref<FXRequestQuery> query,
                                      std::shared_ptr<const FXAccessLibraryLogger> logger,
                                      std::shared_ptr<FXAccessLibraryLogData> logData, FXItemBuilder itemBuilder)
      : FXAccessLibraryRequestHandler(std::move(query), std::move(logger), std::move(logData),
                                      std::move(itemBuilder)) {}

  [[nodiscard]] bool shouldFetchFromSharedKeychain() const override { return true; }
  [[nodiscard]] bool shouldFetchFromKVAccessOnlyKeychain() const override { return false; }
  [[nodiscard]] platform::Ref<FXItem> deserializeItem(const platform::Dictionary& attributes,
                                                     const FXKeychainQuery& query) const override;
  [[nodiscard]] std::vector<platform::Ref<FXItem>> sanitizeItems(std::vector<platform::Ref<FXItem>> items,
                                                                FXErrors&) const override {
    return items;
  }
  /// {value data} of the id string the builder returns when given "".
  [[nodiscard]] platform::Ref<platform::Dictionary> updatedItemDictWithQuery(const FXKeychainQuery& query,
                                                                            const platform::Dictionary* existing,
                                                                            FXErrors& errors) const override;
};
