// The access library's vocabulary: which app of the maker's family an item belongs to, which kind
// of account or device item it is, the request-level flag sets that name several of them at once,
// and the fixed texts each value has (display name, keychain service word, URL scheme, account
// family). Items are in access_items.h, queries in access_queries.h, requests and their log
// context in access_requests.h, logging in access_logger.h.
//
// Everything is held as signed 64-bit integers, as the values cross the keychain and the event
// logger as plain numbers. Item- and query-level values are indices (one app, one kind); request
// level values are flag sets (bitwise or of several). Bits outside the known flags are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/object.h"

/// What a query reads or writes (`FXQueryType`).
enum : int64_t { FXQueryTypeAccount = 1, FXQueryTypeDevice = 2 };

/// One app of the family, 0 to 6 (`FXAppSource`); its flag is 1 << index.
enum : int64_t {
  FXAppSourceNone = -1,
  FXAppSourceCorvane = 1,  // the parent product
  FXAppSourceLumora = 6,   // this product
};
inline constexpr int64_t kFXAppSourceCount = 7;
/// Every app flag at once (1 | 2 | … | 64).
inline constexpr int64_t kFXAllAppFlags = (int64_t{1} << kFXAppSourceCount) - 1;

/// The kind of an account item (`FXCredentialSource`); the numeric order is the precedence when
/// duplicate accounts are merged (a higher value wins). 0 means missing.
enum : int64_t {
  FXCredentialSourceMissing = 0,
  FXCredentialSourceSavedAccounts = 1,
  FXCredentialSourceAdminedAccount = 2,
  FXCredentialSourceInactiveLoggedInAccounts = 3,
  FXCredentialSourceActiveAccount = 4,
};

/// Request-level account kinds (`FXCredentialSourceFlag`).
enum : int64_t {
  FXCredentialSourceFlagActiveAccount = 1,
  FXCredentialSourceFlagInactiveLoggedInAccounts = 2,
  FXCredentialSourceFlagSavedAccounts = 4,
  FXCredentialSourceFlagAdminedAccount = 8,
};
inline constexpr int64_t kFXAllCredentialFlags = 15;

/// The kind of a device item (`FXDeviceItemType`).
enum : int64_t {
  FXDeviceItemTypeDeviceID = 1,
  FXDeviceItemTypeMachineID = 2,
  FXDeviceItemTypeLinkingEligibility = 3,
};

/// Request-level device item kinds (`FXDeviceItemTypeFlag`).
enum : int64_t {
  FXDeviceItemTypeFlagDeviceID = 1,
  FXDeviceItemTypeFlagMachineID = 2,
  FXDeviceItemTypeFlagLinkingEligibility = 4,
};
inline constexpr int64_t kFXAllDeviceItemTypeFlags = 7;

/// The item kind the event logger is told (0 account, 1 device).
enum : int64_t { FXAccessLibraryItemTypeAccount = 0, FXAccessLibraryItemTypeDevice = 1 };

/// The domain of the library's own errors, and their codes.
inline constexpr const char* FXAccessLibraryErrorDomain = "com.halvern.fx.accesslibrary";
enum : int64_t {
  FXAccessLibraryErrorContextReleased = 0,
  FXAccessLibraryErrorWriteToOtherApp = 1,
  FXAccessLibraryErrorUnallowedCaller = 2,
  FXAccessLibraryErrorMultipleTargets = 3,
  FXAccessLibraryErrorMissingUserID = 4,
  FXAccessLibraryErrorExpiredSavedToken = 5,
  FXAccessLibraryErrorInvalidItemData = 6,
};

/// The index of a single app flag (1 → 0 … 64 → 6); -1 for anything that is not one of the seven.
[[nodiscard]] int64_t singleBitIndex(int64_t flag);
/// 1 → 4, 2 → 3, 4 → 1, 8 → 2; anything else → 0.
[[nodiscard]] int64_t FXCredentialSourceForFlag(int64_t flag);
/// 1 → 1, 2 → 2, 4 → 3; anything else → 0.
[[nodiscard]] int64_t FXDeviceItemTypeForFlag(int64_t flag);

/// Calls `block` with each app flag present in `appFlags`, ascending (1, 2, 4 … 64).
void FXForEachAppFlag(int64_t appFlags, const std::function<void(int64_t flag)>& block);
/// Calls `block` with each credential flag present in `credentialFlags`, ascending (1, 2, 4, 8).
void FXForEachCredentialFlag(int64_t credentialFlags, const std::function<void(int64_t flag)>& block);
/// Calls `block` with each device item-type flag present, ascending (1, 2, 4; 8 and up never).
void FXForEachDeviceItemTypeFlag(int64_t itemTypeFlags, const std::function<void(int64_t flag)>& block);

// Fixed texts. Outside 0 to 6 (or 1 to 3 for device types): none for names, "" for service words.
[[nodiscard]] std::optional<std::string> FXAppSourceString(int64_t appSource);
[[nodiscard]] std::optional<std::string> FXAccountTypeString(int64_t appSource);
[[nodiscard]] std::string FXAppSourceServiceWord(int64_t appSource);
[[nodiscard]] std::optional<std::string> FXAppSourceURLScheme(int64_t appSource);
/// "saved_accounts", "admined_account", "inactive_logged_in_accounts", "active_account" for 1 to 4.
[[nodiscard]] std::optional<std::string> FXCredentialSourceString(int64_t credentialSource);
/// "device_id", "machine_id" and the linking-eligibility name for 1 to 3.
[[nodiscard]] std::optional<std::string> FXDeviceItemTypeString(int64_t itemType);
[[nodiscard]] std::string FXDeviceItemTypeServiceWord(int64_t itemType);

/// `text` without any " " or "_", lower-cased ("active_account" → "activeaccount").
[[nodiscard]] std::string FXServiceIDComponent(std::string_view text);

/// A keychain text attribute as text: bytes as UTF-8, text as it is; none for anything else, for
/// bytes that are not UTF-8, and for an empty result.
[[nodiscard]] std::optional<std::string> FXStringFromDataOrString(const platform::Id& value);
