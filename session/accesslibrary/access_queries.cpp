// Keychain queries and request queries, and their expansion.
#include "session/accesslibrary/access_queries.h"

#include <cstdio>
#include <set>

#include "foundation/host_app_identity.h"
#include "platform/base/mutex.h"
#include "platform/keychain/keychain.h"
#include "session/accesslibrary/access_types.h"
#include "session/keychain/keychain_item.h"

using platform::Ref;

namespace {

// Counts the distinct values `valueOf` gives over the queries it accepts (it answers none for
// queries of another kind), and names the first accepted query's when there is exactly one.
template <typename Query, typename Value, typename Name>
std::optional<std::string> sourceKeyValue(const FXKeychainQueries& queries, Value valueOf, Name nameOf,
                                          const char* multiFormat) {
  // Only the values are compared, so a kind repeated across apps counts once: two apps with the
  // same single kind leave one entry here and the result is that kind's name.
  std::set<int64_t> distinct;
  std::optional<int64_t> first;
  for (const auto& query : queries) {
    auto typed = std::dynamic_pointer_cast<const Query>(query);
    if (!typed) continue;
    const int64_t value = valueOf(*typed);
    if (!first) first = value;
    distinct.insert(value);
  }
  // `first` is set whenever the set is non-empty, so the dereference holds. A kind without a name
  // passes on as none; an empty or wholly skipped list falls through and reports a count of 0.
  if (distinct.size() == 1) return nameOf(*first);
  char text[64];
  // The longer of the two formats in use has 25 characters before the number, so even a ten-digit
  // count fits in 64 bytes.
  std::snprintf(text, sizeof text, multiFormat, static_cast<int>(distinct.size()));
  return std::string(text);
}

}  // namespace

std::string FXFamilyAccessGroup() {
  // A missing group and a group with an empty identifier are treated alike, so an empty identifier
  // is never taken from the group. The lookup is repeated on each call; nothing is cached here.
  if (auto group = foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyFamily);
      group && !group->identifier().empty()) {
    return group->identifier();
  }
  return foundation::kKORUFamilyAppGroupFixedIdentifier;
}

// --- Account keychain query ----------------------------------------------------------------------

int64_t FXAccountKeychainQuery::queryType() const { return FXQueryTypeAccount; }

std::string FXAccountKeychainQuery::serviceID() const {
  std::optional<std::string> app = FXAppSourceString(appSource_);
  std::optional<std::string> kind = FXCredentialSourceString(credentialSource_);
  // Checked before joining, so a missing text gives no service at all instead of half a name such
  // as "lumora.".
  if (!app || app->empty() || !kind || kind->empty()) return "";
  return FXServiceIDComponent(*app) + "." + FXServiceIDComponent(*kind);
}

// The group follows from the text of the service and not from the credential source. Changing the
// display text or the way it is turned into a service component can therefore move items to
// another access group. An empty service falls to the family group.
std::string FXAccountKeychainQuery::accessGroup() const {
  if (serviceID().find("adminedaccount") != std::string::npos) return KVKeychainDefaultAccessGroup();
  return FXFamilyAccessGroup();
}

bool FXAccountKeychainQuery::shouldOverwriteExistingAccount() const {
  return credentialSource_ == FXCredentialSourceActiveAccount || credentialSource_ == FXCredentialSourceAdminedAccount;
}

// For the one-account kinds the read must not name an account, otherwise an item left by another
// user would not be found and could not be replaced. The other kinds can hold several users side
// by side, so only the target's own item is looked up.
std::optional<std::string> FXAccountKeychainQuery::accountIDToFetchItemBeforeSave() const {
  if (shouldOverwriteExistingAccount()) return std::nullopt;
  return targetUserID_;
}

bool FXAccountKeychainQuery::shouldOverwriteExistingItemWithKeychainItem(const platform::Dictionary* item) const {
  if (!item || !shouldOverwriteExistingAccount()) return false;
  std::optional<std::string> account = FXStringFromDataOrString(item->objectForKey(platform::keychain::kSecAttrAccount));
  // The missing account is tested first because two empty optionals compare equal, and an item
  // without an account would then pass for a query without a target. With target "200", an
  // existing "100" gives true and an existing "200" gives false.
  return !account || account != targetUserID_;
}

// Names the account found in the existing item, not the target, since it is the old item that has
// to go. It does not ask whether an overwrite is due, and with no item or no readable account it
// still returns a query, one without an account.
Ref<const FXKeychainQuery> FXAccountKeychainQuery::removeQueryBeforeSaveWithKeychainItem(
    const platform::Dictionary* item) const {
  std::optional<std::string> account;
  if (item) account = FXStringFromDataOrString(item->objectForKey(platform::keychain::kSecAttrAccount));
  return std::make_shared<FXAccountKeychainQuery>(appSource_, credentialSource_, std::move(account));
}

Ref<const FXKeychainQuery> FXAccountKeychainQuery::keychainQueryWithAppSource(int64_t appSource) const {
  return std::make_shared<FXAccountKeychainQuery>(appSource, credentialSource_, targetUserID_);
}

std::string FXAccountKeychainQuery::descriptionWithIndent(unsigned /*level*/) const {
  return "<FXAccountKeychainQuery> App Source: " + std::to_string(appSource_) +
         " | Credential Source: " + std::to_string(credentialSource_) +
         " | Target User ID: " + targetUserID_.value_or("(null)") + " |";
}

// --- Device keychain query -----------------------------------------------------------------------

int64_t FXDeviceKeychainQuery::queryType() const { return FXQueryTypeDevice; }

std::string FXDeviceKeychainQuery::serviceID() const {
  return FXAppSourceServiceWord(appSource_) + "." + FXDeviceItemTypeServiceWord(itemType_);
}

Ref<const FXKeychainQuery> FXDeviceKeychainQuery::keychainQueryWithAppSource(int64_t appSource) const {
  // This constructor takes the item type first and the app second, the reverse of the account
  // query. Both are int64_t, so the compiler would accept them swapped.
  return std::make_shared<FXDeviceKeychainQuery>(itemType_, appSource);
}

std::string FXDeviceKeychainQuery::descriptionWithIndent(unsigned /*level*/) const {
  return "<FXDeviceKeychainQuery> App Source: " + std::to_string(appSource_) +
         " | Device Item Type: " + std::to_string(itemType_);
}

// --- Request queries -----------------------------------------------------------------------------

FXKeychainQueries FXRequestQuery::keychainQueries() const {
  // The list is copied under the lock, so a caller can walk its copy while another thread replaces
  // the list.
  platform::MutexLock guard(lock_);
  return keychainQueries_;
}

void FXRequestQuery::setKeychainQueries(FXKeychainQueries queries) {
  platform::MutexLock guard(lock_);
  // The whole list is replaced in one step, so a reader gets either the old or the new one. The
  // app flags stay as requested, even when the new list covers fewer apps.
  keychainQueries_ = std::move(queries);
}

// The base class is initialised first, so the expansion reads the user id before it is moved into
// the member.
FXAccountRequestQuery::FXAccountRequestQuery(int64_t appFlags, int64_t credentialFlags,
                                             std::optional<std::string> targetUserID)
    : FXRequestQuery(appFlags, queriesWithAppSource(appFlags, credentialFlags, targetUserID)),
      credentialSource_(credentialFlags),
      targetUserID_(std::move(targetUserID)) {}

FXKeychainQueries FXAccountRequestQuery::queriesWithAppSource(int64_t appFlags, int64_t credentialFlags,
                                                              const std::optional<std::string>& targetUserID) {
  FXKeychainQueries queries;
  FXForEachAppFlag(appFlags, [&](int64_t appFlag) {
    FXForEachCredentialFlag(credentialFlags, [&](int64_t credentialFlag) {
      // A keychain query holds one app and one kind as plain values, so each flag is converted
      // here. Two app flags with three credential flags give six queries, the first app's three
      // before the second's; if either set has no known flag, the list stays empty.
      queries.push_back(std::make_shared<FXAccountKeychainQuery>(
          singleBitIndex(appFlag), FXCredentialSourceForFlag(credentialFlag), targetUserID));
    });
  });
  return queries;
}

int64_t FXAccountRequestQuery::queryType() const { return FXQueryTypeAccount; }

int64_t FXAccountRequestQuery::credentialSource() const {
  platform::MutexLock guard(fieldsLock_);
  return credentialSource_;
}

// Changes what the getter and the description report. The marker value is still counted from the
// keychain queries, which keep the kinds they were built with.
void FXAccountRequestQuery::setCredentialSource(int64_t credentialFlags) {
  platform::MutexLock guard(fieldsLock_);
  credentialSource_ = credentialFlags;
}

std::optional<std::string> FXAccountRequestQuery::targetUserID() const {
  platform::MutexLock guard(fieldsLock_);
  return targetUserID_;
}

void FXAccountRequestQuery::setTargetUserID(std::optional<std::string> targetUserID) {
  platform::MutexLock guard(fieldsLock_);
  targetUserID_ = std::move(targetUserID);
}

// Works from the current keychain queries, so it reflects any narrowing: three kinds give
// "multi_credential_source_3", and once the list is cut to one kind, that kind's name.
std::optional<std::string> FXAccountRequestQuery::mrkSourceKeyValue() const {
  return sourceKeyValue<FXAccountKeychainQuery>(
      keychainQueries(), [](const FXAccountKeychainQuery& query) { return query.credentialSource(); },
      FXCredentialSourceString, "multi_credential_source_%d");
}

// The credential source printed here is a set of flags, unlike the single kind in a keychain
// query's description. Each getter locks separately, so a concurrent setter can fall between two
// of the values.
std::string FXAccountRequestQuery::descriptionWithIndent(unsigned /*level*/) const {
  return "<FXAccountRequestQuery> App Source: " + std::to_string(appSource()) +
         " | Credential Source: " + std::to_string(credentialSource()) +
         " | Target User ID: " + targetUserID().value_or("(null)") + " |";
}

FXDeviceRequestQuery::FXDeviceRequestQuery(int64_t appFlags, int64_t itemTypeFlags)
    : FXRequestQuery(appFlags, queriesWithAppSource(appFlags, itemTypeFlags)), itemType_(itemTypeFlags) {}

FXKeychainQueries FXDeviceRequestQuery::queriesWithAppSource(int64_t appFlags, int64_t itemTypeFlags) {
  FXKeychainQueries queries;
  FXForEachAppFlag(appFlags, [&](int64_t appFlag) {
    FXForEachDeviceItemTypeFlag(itemTypeFlags, [&](int64_t typeFlag) {
      // Item type before app, as the constructor expects.
      queries.push_back(
          std::make_shared<FXDeviceKeychainQuery>(FXDeviceItemTypeForFlag(typeFlag), singleBitIndex(appFlag)));
    });
  });
  return queries;
}

int64_t FXDeviceRequestQuery::queryType() const { return FXQueryTypeDevice; }

std::optional<std::string> FXDeviceRequestQuery::mrkSourceKeyValue() const {
  return sourceKeyValue<FXDeviceKeychainQuery>(
      keychainQueries(), [](const FXDeviceKeychainQuery& query) { return query.itemType(); }, FXDeviceItemTypeString,
      "multi_device_item_source_%d");
}

// Reads the item type without a lock because it is const, as is the app set.
std::string FXDeviceRequestQuery::descriptionWithIndent(unsigned /*level*/) const {
  return "<FXDeviceRequestQuery> App Source: " + std::to_string(appSource()) +
         " | Device Item Type: " + std::to_string(itemType_);
}
