// What the widget's build adds to the access library's account item: registration and
// single-sign-on eligibility per account type, the proof-of-concept holdout status, and the saved
// source, all kept in the item's generic data.
//
// Values are integers stored as numbers; 2 is what a read gives when nothing valid is stored.
// Single-sign-on eligibility and the holdout status carry a time stamp (seconds since 1970, a
// double) and are valid for 45 days (3888000 s; an age of exactly that is still valid). "Now" is
// the wall clock of platform/dispatch/clock.h, which tests move with a virtual clock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/objects/object.h"

class FXAccountItem;

namespace widgetsupport {

inline constexpr double kFXEligibilityValiditySeconds = 3888000.0;
/// The value read when nothing valid is stored.
inline constexpr int64_t kFXEligibilityUnknown = 2;

// Generic-data keys of one account type ("reg4%ld", "sreg4%ld", "sso%ld", "sso.ts%ld").
[[nodiscard]] std::string FXRegEligibilityKey(int64_t accountType);
[[nodiscard]] std::string FXRegSuperEligibilityKey(int64_t accountType);
[[nodiscard]] std::string FXSSOEligibilityKey(int64_t accountType);
[[nodiscard]] std::string FXSSOEligibilityTimestampKey(int64_t accountType);

// FXAccountItem(RegAndSSO)
void updateRegEligibility(FXAccountItem& item, int64_t eligibility, int64_t accountType);
void updateRegSuperEligibility(FXAccountItem& item, int64_t eligibility, int64_t accountType);
/// Stores the eligibility and now as its time stamp, in one join.
void updateSSOEligibility(FXAccountItem& item, int64_t eligibility, int64_t accountType);
[[nodiscard]] int64_t eligibilityForRegIntoAccountType(const FXAccountItem& item, int64_t accountType);
[[nodiscard]] int64_t superEligibilityForRegIntoAccountType(const FXAccountItem& item, int64_t accountType);
/// The time stamp as a date; null when it is not a number.
[[nodiscard]] platform::Ref<platform::Date> lastUpdatedTimestampForSSOEligibilityIntoAccountType(
    const FXAccountItem& item, int64_t accountType);
/// The stored eligibility while its time stamp is at most 45 days old; else 2.
[[nodiscard]] int64_t eligibilityForSSOIntoAccountType(const FXAccountItem& item, int64_t accountType);

// FXAccountItem(PembryHoldouts)
/// Stores the status (generic-data type 2) and now (type 3) in one join.
void setStatusForPembryProofOfConceptHoldout(FXAccountItem& item, int64_t status);
/// The stored status while its time stamp is at most 45 days old; else 2 (also without a time
/// stamp).
[[nodiscard]] int64_t statusForPembryProofOfConceptHoldout(const FXAccountItem& item);

// FXAccountItem(DebugData)
/// Stores `value` as the saved source (generic-data type 1; null removes it).
void setSavedSource(FXAccountItem& item, const platform::Id& value);

}  // namespace widgetsupport
