// The fixed texts of the access library's values, in one table per kind.
#include "session/accesslibrary/access_types.h"

#include <array>
#include <cctype>

#include "platform/objects/text_trim.h"
#include "session/keychain/keychain_item.h"

namespace {

// Translates the library's flags into indices and its indices into fixed texts held in constant
// tables. A request-level flag set is split into single flags by the for-each functions, each flag
// is turned into an item-level index, and the index picks a table row. Lookups in the app and
// device tables go through range-checked helpers that return null outside the table, which the
// public functions turn into no value or "". Row order is therefore part of the contract: moving a
// row changes the meaning of stored numbers.
struct AppTexts {
  const char* displayName;
  // Already in the form FXServiceIDComponent produces: "Tamsin Lite" is "tamsinlite".
  const char* serviceWord;
  // Includes "://" so that the app-installed rule can parse it as a URL without adding anything.
  const char* urlScheme;
  // Not unique (rows 0 and 2 are both "Tamsin"), so it cannot be mapped back to one app.
  const char* accountFamily;
};

// Indices 1 (the parent product) and 6 (this product) are the family's shared facts and must
// match what the other apps write into the keychain. The rows of the maker's other apps (0 and
// 2 to 5) are ours; two constraints hold for them because the rest of the library relies on
// them: 0 and 2 share one account family, and 3 and 4 share another.
constexpr std::array<AppTexts, kFXAppSourceCount> kAppTexts{{
    {"Tamsin", "tamsin", "tamsin://", "Tamsin"},
    {"Corvane", "corvane", "corvane://", "Corvane"},
    {"Tamsin Lite", "tamsinlite", "tamsinlite://", "Tamsin"},
    {"Orvish", "orvish", "orvish://", "Orvish"},
    {"Orvish Studio", "orvishstudio", "orvishstudio://", "Orvish"},
    {"Workchat", "workchat", "workchat://", "Workchat"},
    {"Lumora", "lumora", "lumora://", "Lumora"},
}};

struct DeviceItemTexts {
  const char* name;
  // Cannot be derived from the name: "machine_id" would reduce to "machineid", but its word is
  // "mid".
  const char* serviceWord;
};

// Types 1 and 2 are shared with the family's other apps. Type 3, the linking-eligibility item,
// is named by us.
constexpr std::array<DeviceItemTexts, 3> kDeviceItemTexts{{
    {"device_id", "deviceid"},
    {"machine_id", "mid"},
    {"linking_eligibility", "linkingeligibility"},
}};

// In item-level order, value 1 first. Flag bits run differently: flag 1 is the active account, the
// last entry here, so a flag has to be converted before the lookup.
constexpr std::array<const char*, 4> kCredentialSourceTexts{
    "saved_accounts", "admined_account", "inactive_logged_in_accounts", "active_account"};

const AppTexts* appTexts(int64_t appSource) {
  // Checked while still signed; -1 cast to size_t would become a huge index.
  if (appSource < 0 || appSource >= kFXAppSourceCount) return nullptr;
  return &kAppTexts[static_cast<size_t>(appSource)];
}

const DeviceItemTexts* deviceItemTexts(int64_t itemType) {
  // Types start at 1, so type 3 reads row 2, and the 0 that an unknown flag converts to gets null.
  if (itemType < 1 || itemType > static_cast<int64_t>(kDeviceItemTexts.size())) return nullptr;
  return &kDeviceItemTexts[static_cast<size_t>(itemType - 1)];
}

// Passes the flag, not its index: 66 with count 7 calls the block with 2, then 64. Bits at or
// above the count are never looked at. The block must hold a callable, since calling an empty
// std::function throws.
void forEachFlag(int64_t flags, int64_t count, const std::function<void(int64_t)>& block) {
  for (int64_t index = 0; index < count; ++index) {
    const int64_t flag = int64_t{1} << index;
    if ((flags & flag) != 0) block(flag);
  }
}

}  // namespace

int64_t singleBitIndex(int64_t flag) {
  for (int64_t index = 0; index < kFXAppSourceCount; ++index) {
    // Compares for equality rather than testing a bit, so 0 and combined sets such as 66 give -1.
    if (flag == (int64_t{1} << index)) return index;
  }
  return FXAppSourceNone;
}

// A table of cases because the two numberings run in different orders. It takes one flag at a
// time: a combination such as 5 falls to missing, so split sets with FXForEachCredentialFlag
// first.
int64_t FXCredentialSourceForFlag(int64_t flag) {
  switch (flag) {
    case FXCredentialSourceFlagActiveAccount: return FXCredentialSourceActiveAccount;
    case FXCredentialSourceFlagInactiveLoggedInAccounts: return FXCredentialSourceInactiveLoggedInAccounts;
    case FXCredentialSourceFlagSavedAccounts: return FXCredentialSourceSavedAccounts;
    case FXCredentialSourceFlagAdminedAccount: return FXCredentialSourceAdminedAccount;
    default: return FXCredentialSourceMissing;
  }
}

// The value 3 is two flags at once (1 | 2) and gives 0, not type 3; linking eligibility is flag 4.
int64_t FXDeviceItemTypeForFlag(int64_t flag) {
  switch (flag) {
    case FXDeviceItemTypeFlagDeviceID: return FXDeviceItemTypeDeviceID;
    case FXDeviceItemTypeFlagMachineID: return FXDeviceItemTypeMachineID;
    case FXDeviceItemTypeFlagLinkingEligibility: return FXDeviceItemTypeLinkingEligibility;
    default: return 0;
  }
}

void FXForEachAppFlag(int64_t appFlags, const std::function<void(int64_t flag)>& block) {
  forEachFlag(appFlags, kFXAppSourceCount, block);
}

void FXForEachCredentialFlag(int64_t credentialFlags, const std::function<void(int64_t flag)>& block) {
  // The count matches the four bits of kFXAllCredentialFlags (15); a new flag needs both raised,
  // or it is skipped here.
  forEachFlag(credentialFlags, 4, block);
}

void FXForEachDeviceItemTypeFlag(int64_t itemTypeFlags, const std::function<void(int64_t flag)>& block) {
  // Three bits, as in kFXAllDeviceItemTypeFlags (7).
  forEachFlag(itemTypeFlags, 3, block);
}

std::optional<std::string> FXAppSourceString(int64_t appSource) {
  if (const AppTexts* texts = appTexts(appSource)) return texts->displayName;
  return std::nullopt;
}

std::optional<std::string> FXAccountTypeString(int64_t appSource) {
  if (const AppTexts* texts = appTexts(appSource)) return texts->accountFamily;
  return std::nullopt;
}

std::string FXAppSourceServiceWord(int64_t appSource) {
  const AppTexts* texts = appTexts(appSource);
  // No row has an empty word, so "" can only mean an index outside the table.
  return texts ? texts->serviceWord : "";
}

std::optional<std::string> FXAppSourceURLScheme(int64_t appSource) {
  if (const AppTexts* texts = appTexts(appSource)) return texts->urlScheme;
  return std::nullopt;
}

std::optional<std::string> FXCredentialSourceString(int64_t credentialSource) {
  // The missing kind, 0, has no text and is turned away here before the subtraction below would
  // make it -1.
  if (credentialSource < 1 || credentialSource > static_cast<int64_t>(kCredentialSourceTexts.size())) {
    return std::nullopt;
  }
  return kCredentialSourceTexts[static_cast<size_t>(credentialSource - 1)];
}

std::optional<std::string> FXDeviceItemTypeString(int64_t itemType) {
  if (const DeviceItemTexts* texts = deviceItemTexts(itemType)) return texts->name;
  return std::nullopt;
}

std::string FXDeviceItemTypeServiceWord(int64_t itemType) {
  const DeviceItemTexts* texts = deviceItemTexts(itemType);
  return texts ? texts->serviceWord : "";
}

std::string FXServiceIDComponent(std::string_view text) {
  std::string out;
  // Characters are only dropped or replaced one for one, so the input's length is enough room.
  out.reserve(text.size());
  for (char c : text) {
    // Only the blank and the underscore go; other punctuation, such as a hyphen, stays in the
    // result.
    if (c == ' ' || c == '_') continue;
    out.push_back(platform::asciiLowercase(c));
  }
  return out;
}

// Shares the keychain layer's reader, so a change there also changes what this library accepts as
// text.
std::optional<std::string> FXStringFromDataOrString(const platform::Id& value) { return KVKeychainTextOf(value); }
