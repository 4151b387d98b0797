// The family's bundle identifiers, account validation, the library's errors and the two request
// handlers; contracts in access_handlers.h.
#include "session/accesslibrary/access_handlers.h"

#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include "foundation/host_app_identity.h"
#include "platform/app/bundle.h"
#include "platform/dispatch/clock.h"
#include "platform/formats/json.h"
#include "platform/keychain/keychain.h"

namespace kc = platform::keychain;
using platform::Id;
using platform::Ref;

namespace {

// Detection sets: the bundle identifiers by which the running app is recognised as one of the
// family's apps 0 to 4. Index 6 is this product, whose identifiers the family shares; the other
// rows are the maker's other apps. Indices 0 and 2 ship as one account family: their rows in the
// bundle-identifier table are the union of their two detection sets.
const std::array<std::set<std::string>, 5>& detectionSets() {
  // Row order matters: FXCurrentAppFlag turns a row's position into a bit, so row 3 becomes flag
  // 8, and moving a row would change which app is detected.
  static const std::array<std::set<std::string>, 5> sets{{
      {"com.halvern.tamsin", "com.halvern.tamsin.beta", "com.halvern.tamsin.localDevelopment"},
      {"com.halvern.corvane", "com.halvern.inhouse.corvane", "com.halvern.corvane.localDevelopment"},
      {"com.halvern.tamsinlite", "com.halvern.tamsinlite.beta"},
      {"com.halvern.orvish", "com.halvern.orvish.beta"},
      {"com.halvern.orvishstudio", "com.halvern.orvishstudio.beta"},
  }};
  return sets;
}

const std::array<std::set<std::string>, kFXAppSourceCount>& bundleIdentifierTable() {
  static const auto table = [] {
    const auto& detect = detectionSets();
    // A copy, so that merging in row 2 leaves the detection sets themselves separate;
    // FXCurrentAppFlag needs them distinct to tell index 0 from index 2.
    std::set<std::string> tamsinFamily = detect[0];
    tamsinFamily.insert(detect[2].begin(), detect[2].end());
    return std::array<std::set<std::string>, kFXAppSourceCount>{{
        tamsinFamily,
        detect[1],
        tamsinFamily,
        detect[3],
        detect[4],
        {"com.halvern.workchat", "com.halvern.workchat.beta"},
        {"com.dravik.lumora", "com.dravik.lumora.localDevelopment", "com.dravik.lumora.master", "com.dravik.lumora.rc"},
    }};
  }();
  return table;
}

constexpr const char* kValidationPrefix = "Error in validating FXAccountItem data - ";

// A field without a value is left out instead of being stored as a null entry. An empty string
// counts as a value and is stored.
Ref<platform::MutableDictionary> userInfoWith(std::initializer_list<std::pair<const char*, std::optional<std::string>>> fields) {
  auto info = platform::MutableDictionary::make();
  for (const auto& [key, value] : fields) {
    if (value) info->setObject(platform::str(*value), key);
  }
  return info;
}

// The last-accessed date a saved account carries, as whole seconds since 1970.
std::optional<int64_t> lastAccessedSeconds(const FXAccountItem& item) {
  // The date is accepted as a number or as text. Anything else, including no entry, gives nullopt,
  // and FXValidateAccountItem then applies no expiry to the item.
  const Id value = item.genericData()->objectForKey(FXAccessLibraryAccountLastAccessedDate);
  if (auto number = platform::cast<platform::Number>(value)) return number->longLongValue();
  if (auto text = platform::cast<platform::String>(value)) return text->longLongValue();
  return std::nullopt;
}

}  // namespace

// --- Errors --------------------------------------------------------------------------------------

Ref<platform::Error> FXAccessLibraryError(const std::optional<std::string>& appSource,
                                          const std::optional<std::string>& credentialSource,
                                          const std::optional<std::string>& description, int64_t code,
                                          const Ref<platform::Dictionary>& extra) {
  auto info = userInfoWith({{"appSource", appSource}, {"credentialSource", credentialSource}, {"description", description}});
  if (extra) info->addEntriesFromDictionary(*extra);
  return platform::Error::make(FXAccessLibraryErrorDomain, code, platform::cast<platform::Dictionary>(info->copy()));
}

Ref<platform::Error> FXKeychainStatusError(int32_t status, const std::optional<std::string>& serviceID,
                                           const std::optional<std::string>& accessGroup,
                                           const std::optional<std::string>& description) {
  // An access group is recorded only alongside a service; one given alone is dropped.
  auto info = serviceID ? userInfoWith({{"serviceID", serviceID}, {"accessGroup", accessGroup}})
                        : platform::MutableDictionary::make();
  if (description) info->setObject(platform::str(*description), "description");
  return platform::Error::make(kc::kOSStatusErrorDomain, status, platform::cast<platform::Dictionary>(info->copy()));
}

// FXAccessLibraryError and FXKeychainStatusError both store their text under this key, so this
// reads back what they were given.
std::string FXErrorDescription(const platform::Error& error) {
  if (auto text = platform::cast<platform::String>(error.userInfo()->objectForKey("description"))) return text->utf8();
  return error.localizedDescription();
}

// --- The family's apps ---------------------------------------------------------------------------

const std::set<std::string>& FXBundleIdentifiersForAppSource(int64_t appSource) {
  // Static because a reference is returned, which must outlive the call for an index out of range
  // too. The range check also keeps the cast below from turning a negative index into a huge one.
  static const std::set<std::string> none;
  if (appSource < 0 || appSource >= kFXAppSourceCount) return none;
  return bundleIdentifierTable()[static_cast<size_t>(appSource)];
}

std::string FXRunningAppBundleIdentifier() {
  return foundation::KORUContainingAppBundleIdentifier(platform::Bundle::mainBundle()->bundleIdentifier());
}

int64_t FXRunningAppSource() {
  // Indices 0 and 2 share one row; detection tells them apart.
  if (const int64_t detected = singleBitIndex(FXCurrentAppFlag()); detected != FXAppSourceNone) return detected;
  // Detection has no rows for indices 5 and 6, so they are found here: "com.halvern.workchat" sets
  // no flag and is matched by table row 5.
  const std::string bundle = FXRunningAppBundleIdentifier();
  if (bundle.empty()) return FXAppSourceNone;
  // The first match wins, and rows 0 and 2 are equal, so this loop alone would answer 0 for
  // "com.halvern.tamsinlite". Detection has already answered 2 for it, which is why it must run
  // first.
  for (int64_t index = 0; index < kFXAppSourceCount; ++index) {
    if (FXBundleIdentifiersForAppSource(index).contains(bundle)) return index;
  }
  return FXAppSourceNone;
}

int64_t FXCurrentAppFlag() {
  static const auto detection = [] {
    std::map<int64_t, const std::set<std::string>*> byFlag;
    const auto& sets = detectionSets();
    // The pointers stay valid because they refer to the static array in detectionSets. Index 0
    // becomes flag 1 and index 4 becomes flag 16.
    for (size_t index = 0; index < sets.size(); ++index) byFlag[int64_t{1} << index] = &sets[index];
    return byFlag;
  }();
  const std::string bundle = FXRunningAppBundleIdentifier();
  // No identifier appears in two detection sets, so at most one flag can match and the order of
  // the walk does not affect the answer. An empty identifier matches no set and ends in 0.
  for (const auto& [flag, identifiers] : detection) {
    if (identifiers->contains(bundle)) return flag;
  }
  return 0;
}

// --- Validation ----------------------------------------------------------------------------------

bool FXValidateAccountItem(const FXAccountItem* item, FXErrors& errors) {
  // updatedItemDictWithQuery passes null here when the builder's result does not cast to an
  // account item. There is no item to read sources from, so the error carries only the
  // description.
  if (!item) {
    errors.push_back(FXAccessLibraryError(std::nullopt, std::nullopt, std::string(kValidationPrefix) + "item missing | ",
                                          FXAccessLibraryErrorInvalidItemData));
    return false;
  }
  std::string message = kValidationPrefix;
  // Each failed check below appends its reason, and growth past this length marks the item as
  // invalid. One error can thus list several reasons, such as "user id missing | auth token
  // missing | ".
  const size_t prefixLength = message.size();
  // Tested before the range check because the "none" value is negative itself and would otherwise
  // be reported as unknown.
  if (item->appSource() == FXAppSourceNone) {
    message += "app source missing | ";
  } else if (item->appSource() < 0 || item->appSource() >= kFXAppSourceCount) {
    // Only the seven apps have keychain slots; any other number would name no app's items.
    message += "app source unknown | ";
  }
  if (item->credentialSource() == FXCredentialSourceMissing) message += "credential source missing | ";
  if (!item->userID() || item->userID()->empty()) message += "user id missing | ";
  const std::string_view token = item->authToken().view();
  if (token.empty()) {
    message += "auth token missing | ";
  } else if (token.starts_with("hmac")) {
    // Only the first four characters decide, and the comparison is case-sensitive.
    message += "invalid auth token - hmac received |";
  }
  // Returning here, before the expiry check, keeps the rule that a rejected item adds exactly one
  // error; sanitizeItems relies on that when it takes the last error as this item's.
  if (message.size() != prefixLength) {
    errors.push_back(FXAccessLibraryError(item->appSourceStr(), item->credentialSourceStr(), message,
                                          FXAccessLibraryErrorInvalidItemData));
    return false;
  }

  if (item->credentialSource() == FXCredentialSourceSavedAccounts) {
    if (std::optional<int64_t> accessed = lastAccessedSeconds(*item)) {
      const auto now = static_cast<int64_t>(std::trunc(platform::wallSeconds()));
      // Asks the detection row and not the merged table row, because index 2's app shares the
      // latter and would wrongly get the long lifetime when it reads index 0's accounts.
      const bool longLived = item->appSource() == 0 && detectionSets()[0].contains(FXRunningAppBundleIdentifier());
      const int64_t lifetime = longLived ? kFXSavedAccountLongLifetimeSeconds : kFXSavedAccountLifetimeSeconds;
      // With the shorter lifetime, an account last accessed at second 1,000,000 is still valid at
      // 8,343,999 and counts as expired from 8,344,000 on.
      if (!(*accessed + lifetime > now)) {
        errors.push_back(FXAccessLibraryError(item->appSourceStr(), item->credentialSourceStr(),
                                              "Saved account auth token has expired",
                                              FXAccessLibraryErrorExpiredSavedToken));
        return false;
      }
    }
  }
  return true;
}

// The app, kind and user id come from the caller; only the token and the generic data are read
// from the attributes. A missing token becomes an empty one, which FXValidateAccountItem later
// rejects.
Ref<FXAccountItem> FXAccountItemFromKeychainItem(const platform::Dictionary* attributes, int64_t appSource,
                                                 int64_t credentialSource, std::optional<std::string> userID) {
  std::optional<std::string> token;
  Ref<platform::Dictionary> generic;
  if (attributes) {
    token = FXStringFromDataOrString(attributes->objectForKey(kc::kSecValueData));
    generic = FXGenericDataFromKeychainAttribute(attributes->objectForKey(kc::kSecAttrGeneric));
  }
  auto item = std::make_shared<FXAccountItem>(std::move(userID), kc::SecretBytes(token.value_or("")), appSource,
                                              credentialSource);
  // Wipes the plain-text token left in this local string. It has to follow the construction above,
  // which read the token through a copy made by value_or, so the wipe does not empty the item's
  // own token.
  if (token) kc::clearBuffer(*token);
  // What is joined here is what lastAccessedSeconds and the save path later look up through the
  // item's generic data.
  if (generic && !generic->empty()) item->joinGenericDataWithDict(*generic);
  return item;
}

// --- Handler logging -----------------------------------------------------------------------------

void FXAccessLibraryRequestHandler::logFetchEventWithItems(const std::vector<Ref<FXItem>>& items,
                                                           const FXErrors& errors) const {
  // A fetch is logged under the type of the whole request, whereas saves and removals log the
  // single keychain query they are given.
  if (logger_) logger_->logFetchEventWithItems(items, errors, query_->queryType(), logData_);
}

void FXAccessLibraryRequestHandler::logSaveEventWithQuery(const FXKeychainQuery& query, bool isSuccess,
                                                          const FXErrors& errors) const {
  if (logger_) logger_->logSaveEventWithQuery(query, isSuccess, errors, logData_);
}

void FXAccessLibraryRequestHandler::logRemoveEventWithQuery(const FXKeychainQuery& query, bool isSuccess,
                                                            const FXErrors& errors) const {
  if (logger_) logger_->logRemoveEventWithQuery(query, isSuccess, errors, logData_);
}

// --- Account handler -----------------------------------------------------------------------------

FXAccessLibraryAccountRequestHandler::FXAccessLibraryAccountRequestHandler(
    Ref<FXRequestQuery> query, std::shared_ptr<const FXAccessLibraryLogger> logger,
    std::shared_ptr<FXAccessLibraryLogData> logData, FXItemBuilder itemBuilder)
    : FXAccessLibraryRequestHandler(std::move(query), std::move(logger), std::move(logData), std::move(itemBuilder)) {
  // Reads the queries through the base class, since the constructor's own parameter has been moved
  // from. A request that mixes kinds sets both flags, one without queries sets neither, and a
  // query that is not an account query counts as shared.
  for (const auto& keychainQuery : keychainQueries()) {
    auto account = std::dynamic_pointer_cast<const FXAccountKeychainQuery>(keychainQuery);
    if (account && account->credentialSource() == FXCredentialSourceAdminedAccount) {
      shouldFetchFromKVAccessOnlyKeychain_ = true;
    } else {
      shouldFetchFromSharedKeychain_ = true;
    }
  }
}

Ref<FXItem> FXAccessLibraryAccountRequestHandler::deserializeItem(const platform::Dictionary& attributes,
                                                                  const FXKeychainQuery& query) const {
  auto account = dynamic_cast<const FXAccountKeychainQuery*>(&query);
  if (!account) return nullptr;
  std::optional<std::string> user = FXStringFromDataOrString(attributes.objectForKey(kc::kSecAttrAccount));
  const std::optional<std::string>& target = account->targetUserID();
  // A missing or empty target accepts every user. With a target set, an item whose account name
  // cannot be read is refused too, because an absent user never equals a text.
  if (target && !target->empty() && target != user) return nullptr;
  // App and kind are taken from the query that found the item, not from its attributes, so the
  // same attributes yield a different item under another query.
  return FXAccountItemFromKeychainItem(&attributes, account->appSource(), account->credentialSource(), std::move(user));
}

// Works in two passes: the first validates and logs the rejects, the second removes duplicates.
// Validating first means that an expired or malformed item of a higher kind cannot displace a
// valid one of a lower kind.
std::vector<Ref<FXItem>> FXAccessLibraryAccountRequestHandler::sanitizeItems(std::vector<Ref<FXItem>> items,
                                                                            FXErrors& errors) const {
  std::vector<Ref<FXAccountItem>> valid;
  for (const auto& item : items) {
    auto account = platform::cast<FXAccountItem>(item);
    // Items that are not accounts are skipped without an error or a log entry.
    if (!account) continue;
    if (FXValidateAccountItem(account.get(), errors)) {
      valid.push_back(account);
      continue;
    }
    // The last error is the one FXValidateAccountItem has just added for this item.
    if (logData_) logData_->setError(errors.empty() ? nullptr : errors.back());
    if (logger_) {
      logger_->logAccessLibraryEventWithEventV2(FXEventV2TargetRejected, account->appSource(),
                                                account->credentialSource(), 0, FXAccessLibraryItemTypeAccount,
                                                logData_);
    }
  }
  // One item per user and app: the higher kind wins, the first of equal kinds stays. The result
  // keeps the order in which each key was first met.
  std::vector<std::string> order;
  // Kept beside the order list because the map sorts by key and would lose the order in which the
  // items arrived.
  std::map<std::string, Ref<FXAccountItem>> held;
  for (const auto& item : valid) {
    // Validation has already refused items without a user id or with an unknown app.
    const std::string key = item->userID().value_or("(null)") + "_" + item->appSourceStr().value_or("(null)");
    auto found = held.find(key);
    if (found == held.end()) {
      order.push_back(key);
      held.emplace(key, item);
    } else if (item->credentialSource() > found->second->credentialSource()) {
      // Only the item is swapped; its place in the order stays. For kinds 1, 3 and 3 under one
      // key, the second item replaces the first, and the third is dropped because it is not
      // greater.
      found->second = item;
    }
  }
  std::vector<Ref<FXItem>> result;
  result.reserve(order.size());
  // Every key in the order list was added to the map at the same time, so this lookup never
  // inserts an empty entry.
  for (const auto& key : order) result.push_back(held[key]);
  return result;
}

// Rebuilds the stored item, hands it to the caller's builder, validates what comes back and only
// then converts it to attributes. Each way of giving up returns an empty dictionary, so callers
// must treat empty as nothing to write.
Ref<platform::Dictionary> FXAccessLibraryAccountRequestHandler::updatedItemDictWithQuery(
    const FXKeychainQuery& query, const platform::Dictionary* existing, FXErrors& errors) const {
  auto account = dynamic_cast<const FXAccountKeychainQuery*>(&query);
  // Unlike the failures further down, this exit adds no error and logs nothing.
  if (!account || !itemBuilder_) return platform::Dictionary::make();
  std::optional<std::string> user = account->targetUserID();
  // The query's target takes precedence; the stored account name fills in only when the query
  // names no user.
  if (!user && existing) user = FXStringFromDataOrString(existing->objectForKey(kc::kSecAttrAccount));
  // With no existing item the builder still receives an item, one with an empty token and the
  // query's app, kind and user, so it need not handle null.
  auto current = FXAccountItemFromKeychainItem(existing, account->appSource(), account->credentialSource(), user);
  auto built = platform::cast<FXAccountItem>(itemBuilder_(current));
  if (!FXValidateAccountItem(built.get(), errors)) {
    if (logger_) {
      logger_->logEventWithType(FXEventV2SaveTargetFailed, query, false, errors, logData_);
      // The failed target is logged first, then the outcome of the save as a whole, which is
      // judged from the complete error list and not assumed to be a failure.
      const bool success = FXAccessLibraryLogger::isSuccessWithErrors(errors);
      logger_->logEventWithType(success ? FXEventV2SaveSucceeded : FXEventV2SaveFailed, query, success, errors,
                                logData_);
    }
    return platform::Dictionary::make();
  }
  auto attributes = platform::MutableDictionary::make();
  // The dereference relies on the validation above, which refuses an item whose user id is missing
  // or empty.
  attributes->setObject(platform::str(*built->userID()), kc::kSecAttrAccount);
  attributes->setObject(platform::dataOf(built->authToken().view()), kc::kSecValueData);
  // Without generic data the attribute is left out entirely, not written as an empty JSON object.
  if (!built->genericData()->empty()) {
    // Generic data comes from the caller's builder; a value JSON cannot carry would otherwise
    // throw out of the library's queue.
    if (!platform::JSONSerialization::isValidJSONObject(built->genericData())) {
      errors.push_back(FXAccessLibraryError(built->appSourceStr(), built->credentialSourceStr(),
                                            std::string(kValidationPrefix) + "generic data is not JSON | ",
                                            FXAccessLibraryErrorInvalidItemData));
      // The item had already passed validation, so this failure needs its own log entry before
      // giving up.
      logSaveEventWithQuery(query, false, errors);
      return platform::Dictionary::make();
    }
    attributes->setObject(platform::JSONSerialization::dataWithJSONObject(built->genericData()), kc::kSecAttrGeneric);
  }
  return attributes;
}

// --- Device handler ------------------------------------------------------------------------------

Ref<FXItem> FXAccessLibraryDeviceRequestHandler::deserializeItem(const platform::Dictionary& attributes,
                                                                 const FXKeychainQuery& query) const {
  auto device = dynamic_cast<const FXDeviceKeychainQuery*>(&query);
  if (!device) return nullptr;
  // The value data holds the device id itself. If it cannot be read, the result is an item with an
  // empty id, not null; null is kept for a query of the wrong kind.
  std::optional<std::string> id = FXStringFromDataOrString(attributes.objectForKey(kc::kSecValueData));
  return std::make_shared<FXDeviceItem>(id.value_or(""), device->itemType(), device->appSource());
}

Ref<platform::Dictionary> FXAccessLibraryDeviceRequestHandler::updatedItemDictWithQuery(const FXKeychainQuery&,
                                                                                       const platform::Dictionary*,
                                                                                       FXErrors&) const {
  // As in the account handler, no builder means an empty dictionary and no error.
  if (!itemBuilder_) return platform::Dictionary::make();
  // The query and the existing attributes are ignored, so the builder cannot see an id that is
  // already stored.
  auto id = platform::cast<platform::String>(itemBuilder_(platform::str("")));
  auto attributes = platform::MutableDictionary::make();
  attributes->setObject(platform::dataOf(id ? id->utf8() : std::string()), kc::kSecValueData);
  return attributes;
}
