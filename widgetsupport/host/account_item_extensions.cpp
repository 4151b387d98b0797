// Account-item eligibility, holdout status and saved source; contracts in
// account_item_extensions.h.
#include "widgetsupport/host/account_item_extensions.h"

#include "platform/dispatch/clock.h"
#include "session/accesslibrary/access_items.h"

namespace widgetsupport {

using platform::Id;
using platform::Ref;

namespace {

// Keeps small facts about an account as entries in the item's generic data and reads them back.
// Writers wrap an integer in a number object and join it into the item; readers look the key up
// through one shared cast and fall back to the unknown value. Sign-on and holdout values are
// joined together with a time stamp, and their readers test that stamp before they look at the
// value. Registration values have no stamp, so they stay valid until overwritten.
constexpr int64_t kGenericDataSavedSource = 1;
constexpr int64_t kGenericDataHoldoutStatus = 2;
constexpr int64_t kGenericDataHoldoutTimestamp = 3;

// An entry of another kind comes back as null, so callers test the result once before using it.
Ref<platform::Number> numberFor(const FXAccountItem& item, const std::string& key) {
  return platform::cast<platform::Number>(item.genericData()->objectForKey(key));
}

int64_t integerOrUnknown(const FXAccountItem& item, const std::string& key) {
  auto number = numberFor(item, key);
  // A stored 2 and a missing entry read the same; callers cannot tell them apart.
  return number ? number->longLongValue() : kFXEligibilityUnknown;
}

// Whether a time stamp (seconds since 1970) is at most 45 days old.
bool isFresh(double timestamp) { return platform::wallSeconds() - timestamp <= kFXEligibilityValiditySeconds; }

// Only for values that never expire. A value with an age limit needs its stamp in the same join,
// as in updateSSOEligibility.
void joinOne(FXAccountItem& item, const std::string& key, int64_t value) {
  item.joinGenericDataWithDict(*platform::Dictionary::make({{platform::str(key), platform::Number::withLongLong(value)}}));
}

}  // namespace

// The 4 belongs to the prefix, not to the account type: type 1 gives "reg41" and type 12 gives
// "reg412". Writers and readers both build their keys here, so changing a prefix hides values
// already stored.
std::string FXRegEligibilityKey(int64_t accountType) { return "reg4" + std::to_string(accountType); }
std::string FXRegSuperEligibilityKey(int64_t accountType) { return "sreg4" + std::to_string(accountType); }
std::string FXSSOEligibilityKey(int64_t accountType) { return "sso" + std::to_string(accountType); }
std::string FXSSOEligibilityTimestampKey(int64_t accountType) { return "sso.ts" + std::to_string(accountType); }

void updateRegEligibility(FXAccountItem& item, int64_t eligibility, int64_t accountType) {
  joinOne(item, FXRegEligibilityKey(accountType), eligibility);
}

void updateRegSuperEligibility(FXAccountItem& item, int64_t eligibility, int64_t accountType) {
  joinOne(item, FXRegSuperEligibilityKey(accountType), eligibility);
}

void updateSSOEligibility(FXAccountItem& item, int64_t eligibility, int64_t accountType) {
  // Each call takes a new stamp, so storing an unchanged eligibility again restarts its 45 days.
  item.joinGenericDataWithDict(*platform::Dictionary::make({
      {platform::str(FXSSOEligibilityKey(accountType)), platform::Number::withLongLong(eligibility)},
      {platform::str(FXSSOEligibilityTimestampKey(accountType)), platform::Number::withDouble(platform::wallSeconds())},
  }));
}

int64_t eligibilityForRegIntoAccountType(const FXAccountItem& item, int64_t accountType) {
  return integerOrUnknown(item, FXRegEligibilityKey(accountType));
}

int64_t superEligibilityForRegIntoAccountType(const FXAccountItem& item, int64_t accountType) {
  return integerOrUnknown(item, FXRegSuperEligibilityKey(accountType));
}

// Applies no age limit: the date of an expired eligibility is still returned.
Ref<platform::Date> lastUpdatedTimestampForSSOEligibilityIntoAccountType(const FXAccountItem& item,
                                                                         int64_t accountType) {
  auto number = numberFor(item, FXSSOEligibilityTimestampKey(accountType));
  return number ? platform::Date::withTimeIntervalSince1970(number->doubleValue()) : nullptr;
}

int64_t eligibilityForSSOIntoAccountType(const FXAccountItem& item, int64_t accountType) {
  auto timestamp = lastUpdatedTimestampForSSOEligibilityIntoAccountType(item, accountType);
  // An eligibility without a stamp counts as unknown even if its value is present. With a stamp of
  // 1000000, the value is returned up to 4888000 and reads as 2 after that.
  if (!timestamp || !isFresh(timestamp->timeIntervalSince1970())) return kFXEligibilityUnknown;
  return integerOrUnknown(item, FXSSOEligibilityKey(accountType));
}

void setStatusForPembryProofOfConceptHoldout(FXAccountItem& item, int64_t status) {
  item.joinGenericDataArray({
      std::make_shared<FXAccountItemGenericData>(kGenericDataHoldoutStatus, platform::Number::withLongLong(status)),
      std::make_shared<FXAccountItemGenericData>(kGenericDataHoldoutTimestamp,
                                                 platform::Number::withDouble(platform::wallSeconds())),
  });
}

int64_t statusForPembryProofOfConceptHoldout(const FXAccountItem& item) {
  // The array join stores entries by numeric type, so the reader has to turn the type into its key
  // with keyForType.
  auto timestamp = numberFor(item, FXAccountItemGenericData::keyForType(kGenericDataHoldoutTimestamp));
  if (!timestamp || !isFresh(timestamp->doubleValue())) return kFXEligibilityUnknown;
  return integerOrUnknown(item, FXAccountItemGenericData::keyForType(kGenericDataHoldoutStatus));
}

// Unlike the other setters, this takes an object of any kind as it is and adds no time stamp.
void setSavedSource(FXAccountItem& item, const Id& value) {
  item.joinGenericDataArray({std::make_shared<FXAccountItemGenericData>(kGenericDataSavedSource, value)});
}

}  // namespace widgetsupport
