// The access library's vocabulary and queries: flag conversions, fixed texts, the expansion of
// request queries into keychain queries, services, access groups, the pre-save rules, and the
// marker values of a request.
#include "session/accesslibrary/access_queries.h"

#include <gtest/gtest.h>

#include <tuple>

#include "foundation/host_app_identity.h"
#include "platform/keychain/keychain.h"
#include "session/accesslibrary/access_types.h"
#include "session/keychain/keychain_item.h"

namespace {

namespace kc = platform::keychain;

// A query of another type is reported and skipped instead of being dereferenced. EXPECT is used
// because GoogleTest's fatal ASSERT macros need a function returning void.
std::vector<std::tuple<int64_t, int64_t, std::string>> accountTargets(const FXKeychainQueries& queries) {
  std::vector<std::tuple<int64_t, int64_t, std::string>> out;
  for (const auto& query : queries) {
    auto account = std::dynamic_pointer_cast<const FXAccountKeychainQuery>(query);
    EXPECT_TRUE(account);
    if (account) out.emplace_back(account->appSource(), account->credentialSource(), account->serviceID());
  }
  return out;
}

TEST(AccessLibraryFlags, ConversionsKnowOnlyTheirOwnFlags) {
  // An index exists for a value with exactly one bit set within the app range: 64 gives 6, while 3
  // has two bits and 128 lies one past the last app, so both give -1.
  const std::pair<int64_t, int64_t> bitIndex[] = {{1, 0}, {2, 1}, {4, 2}, {64, 6}, {0, -1}, {3, -1}, {128, -1}, {-1, -1}};
  for (auto [flag, index] : bitIndex) EXPECT_EQ(singleBitIndex(flag), index) << flag;
  // Credential flags do not map to numbers in order: flags 1, 2, 4 and 8 become 4, 3, 1 and 2.
  // Combinations and unknown flags, such as 3 and 16, become 0.
  const std::pair<int64_t, int64_t> credential[] = {{1, 4}, {2, 3}, {4, 1}, {8, 2}, {0, 0}, {3, 0}, {16, 0}};
  for (auto [flag, source] : credential) EXPECT_EQ(FXCredentialSourceForFlag(flag), source) << flag;

  std::vector<int64_t> visited;
  // Visiting goes from the lowest flag up, and bits beyond the known apps, here 128 and 256, are
  // passed over without a call.
  FXForEachAppFlag(64 | 2 | 128 | 256, [&](int64_t flag) { visited.push_back(flag); });
  EXPECT_EQ(visited, (std::vector<int64_t>{2, 64}));
  visited.clear();
  FXForEachCredentialFlag(8 | 1 | 16, [&](int64_t flag) { visited.push_back(flag); });
  EXPECT_EQ(visited, (std::vector<int64_t>{1, 8}));
}

TEST(AccessLibraryTexts, FamiliesAndServiceWords) {
  EXPECT_EQ(FXAppSourceString(1), "Corvane");
  EXPECT_EQ(FXAppSourceString(6), "Lumora");
  EXPECT_EQ(FXAppSourceServiceWord(6), "lumora");
  EXPECT_EQ(FXAppSourceURLScheme(1), "corvane://");
  EXPECT_EQ(FXAccountTypeString(1), "Corvane");
  // The two sharing rules the rest of the library relies on.
  EXPECT_EQ(FXAccountTypeString(0), FXAccountTypeString(2));
  EXPECT_EQ(FXAccountTypeString(3), FXAccountTypeString(4));
  EXPECT_NE(FXAccountTypeString(0), FXAccountTypeString(3));
  for (int64_t index = 0; index < kFXAppSourceCount; ++index) {
    EXPECT_FALSE(FXAppSourceServiceWord(index).empty()) << index;
    // Ties two texts together: the normalised app text has to equal the app's service word, so
    // neither can be changed alone.
    EXPECT_EQ(FXServiceIDComponent(FXAppSourceString(index).value()), FXAppSourceServiceWord(index)) << index;
  }
  // These values lie on either side of the valid range 0 to 6. The two text functions answer with
  // nullopt, but the service word answers with an empty string.
  for (int64_t outside : {int64_t{-1}, int64_t{7}}) {
    EXPECT_EQ(FXAppSourceString(outside), std::nullopt);
    EXPECT_EQ(FXAccountTypeString(outside), std::nullopt);
    EXPECT_EQ(FXAppSourceServiceWord(outside), "");
  }
  EXPECT_EQ(FXCredentialSourceString(3), "inactive_logged_in_accounts");
  EXPECT_EQ(FXCredentialSourceString(0), std::nullopt);
  EXPECT_EQ(FXCredentialSourceString(5), std::nullopt);
  // A device type has two texts: type 2 is "machine_id" as a marker value but "mid" inside a
  // service name.
  EXPECT_EQ(FXDeviceItemTypeString(2), "machine_id");
  EXPECT_EQ(FXDeviceItemTypeServiceWord(2), "mid");
  EXPECT_EQ(FXDeviceItemTypeString(4), std::nullopt);
  EXPECT_EQ(FXDeviceItemTypeServiceWord(0), "");
  EXPECT_EQ(FXServiceIDComponent("Active_Account of X"), "activeaccountofx");
}

TEST(AccessLibraryTexts, StringFromDataOrString) {
  EXPECT_EQ(FXStringFromDataOrString(platform::dataOf("42")), "42");
  EXPECT_EQ(FXStringFromDataOrString(platform::str("42")), "42");
  EXPECT_EQ(FXStringFromDataOrString(platform::dataOf("")), std::nullopt);
  EXPECT_EQ(FXStringFromDataOrString(platform::str("")), std::nullopt);
  // The bytes ff fe are not valid UTF-8, so they give no text rather than a damaged one.
  EXPECT_EQ(FXStringFromDataOrString(platform::dataOf(std::string("\xff\xfe", 2))), std::nullopt);
  EXPECT_EQ(FXStringFromDataOrString(platform::num(42)), std::nullopt);
  EXPECT_EQ(FXStringFromDataOrString(nullptr), std::nullopt);
}

TEST(AccessLibraryRequestQuery, AccountExpansionIsAppMajorCredentialMinor) {
  FXAccountRequestQuery query(64 | 2, 4 | 1, std::string("7"));
  using Target = std::tuple<int64_t, int64_t, std::string>;
  // App flag 2 (number 1) comes before 64 (number 6), and inside each app credential flag 1 comes
  // before 4. In numbers that reads 4 then 1, because flag 1 stands for kind 4; the order follows
  // the flags, not the numbers.
  EXPECT_EQ(accountTargets(query.keychainQueries()),
            (std::vector<Target>{{1, 4, "corvane.activeaccount"},
                                 {1, 1, "corvane.savedaccounts"},
                                 {6, 4, "lumora.activeaccount"},
                                 {6, 1, "lumora.savedaccounts"}}));
  for (const auto& keychainQuery : query.keychainQueries()) EXPECT_EQ(keychainQuery->accountID(), "7");
  EXPECT_EQ(query.mrkSourceKeyValue(), "multi_credential_source_2");
  EXPECT_EQ(query.description(), "<FXAccountRequestQuery> App Source: 66 | Credential Source: 5 | Target User ID: 7 |");

  // Later changes of the sets do not rebuild the expansion.
  query.setCredentialSource(8);
  EXPECT_EQ(query.keychainQueries().size(), 4u);
}

TEST(AccessLibraryRequestQuery, EmptyAndForeignAppSetsExpandToNothing) {
  for (int64_t apps : {int64_t{0}, int64_t{128}}) {
    FXAccountRequestQuery query(apps, 15);
    EXPECT_TRUE(query.keychainQueries().empty()) << apps;
    // The count comes from the expanded targets: four credential flags are set, but with no known
    // app there is no target, so it is 0.
    EXPECT_EQ(query.mrkSourceKeyValue(), "multi_credential_source_0");
    EXPECT_EQ(FXDeviceRequestQuery(apps, 7).mrkSourceKeyValue(), "multi_device_item_source_0");
  }
  // Two apps and one credential make two targets, yet the marker value is the plain kind, so it
  // counts distinct kinds and not targets.
  FXAccountRequestQuery single(2 | 4, 4);
  EXPECT_EQ(single.mrkSourceKeyValue(), "saved_accounts");
  EXPECT_EQ(single.mrkItemType(), std::string("account_item"));
}

TEST(AccessLibraryRequestQuery, DeviceExpansionVisitsTypeFlagsOneTwoFour) {
  FXDeviceRequestQuery query(64 | 1, 8 | 4 | 2 | 1);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& keychainQuery : query.keychainQueries()) {
    auto device = std::dynamic_pointer_cast<const FXDeviceKeychainQuery>(keychainQuery);
    ASSERT_TRUE(device);
    // Packs app and type into one number, app * 10 + type, so 62 is app 6 with type 2. This works
    // as long as types stay below 10.
    got.emplace_back(device->appSource() * 10 + device->itemType(), device->serviceID());
  }
  EXPECT_EQ(got.size(), 6u);  // flag 8 is never visited
  EXPECT_EQ(got.front(), (std::pair<int64_t, std::string>{1, FXAppSourceServiceWord(0) + ".deviceid"}));
  // Three types per app put app 0 at positions 0 to 2 and app 6 at 3 to 5, so position 4 is app
  // 6's second type.
  EXPECT_EQ(got[4], (std::pair<int64_t, std::string>{62, "lumora.mid"}));
  EXPECT_EQ(got[5].first, 63);
  EXPECT_EQ(query.mrkSourceKeyValue(), "multi_device_item_source_3");
  EXPECT_EQ(FXDeviceRequestQuery(64, 2).mrkSourceKeyValue(), "machine_id");
  EXPECT_EQ(query.description(), "<FXDeviceRequestQuery> App Source: 65 | Device Item Type: 15");
}

// The two kinds treat missing texts differently. An account query with an unknown app or kind has
// an empty service, while a device query joins whatever it has with a dot. Device arguments come
// as type, then app: (1, -1) lacks the app word and (9, 6) the type word.
TEST(AccessLibraryKeychainQuery, ServicesOfMissingTexts) {
  EXPECT_EQ(FXAccountKeychainQuery(6, 0, std::nullopt).serviceID(), "");
  EXPECT_EQ(FXAccountKeychainQuery(9, 4, std::nullopt).serviceID(), "");
  EXPECT_EQ(FXAccountKeychainQuery(1, 3, std::nullopt).serviceID(), "corvane.inactiveloggedinaccounts");
  EXPECT_EQ(FXDeviceKeychainQuery(1, -1).serviceID(), ".deviceid");
  EXPECT_EQ(FXDeviceKeychainQuery(9, 6).serviceID(), "lumora.");
}

TEST(AccessLibraryKeychainQuery, AdminedAccountsUseTheMakerGroupOthersTheFamilyGroup) {
  EXPECT_EQ(FXAccountKeychainQuery(6, 2, std::nullopt).accessGroup(), KVKeychainDefaultAccessGroup());
  const std::string family = FXFamilyAccessGroup();
  // If both groups were equal, the comparisons around this one could not tell which group a query
  // chose.
  EXPECT_NE(family, KVKeychainDefaultAccessGroup());
  EXPECT_FALSE(family.empty());
  for (int64_t kind : {1, 3, 4}) EXPECT_EQ(FXAccountKeychainQuery(6, kind, std::nullopt).accessGroup(), family);
  EXPECT_EQ(FXDeviceKeychainQuery(1, 6).accessGroup(), family);
  // Without a family app group for this bundle, the fixed family identifier.
  if (!foundation::KORUAppGroupCreate(foundation::kKORUAppGroupKeyFamily)) {
    EXPECT_EQ(family, foundation::kKORUFamilyAppGroupFixedIdentifier);
  }
}

TEST(AccessLibraryKeychainQuery, PreSaveRules) {
  const FXAccountKeychainQuery saved(6, FXCredentialSourceSavedAccounts, std::string("7"));
  const FXAccountKeychainQuery active(6, FXCredentialSourceActiveAccount, std::string("7"));
  const FXAccountKeychainQuery admined(6, FXCredentialSourceAdminedAccount, std::string("7"));
  EXPECT_EQ(saved.accountIDToFetchItemBeforeSave(), "7");
  EXPECT_EQ(active.accountIDToFetchItemBeforeSave(), std::nullopt);
  EXPECT_EQ(admined.accountIDToFetchItemBeforeSave(), std::nullopt);

  // The account attribute is given once as data and once as a string, because both forms have to
  // be understood when users are compared. The dictionaries stay in locals since the table below
  // holds bare pointers to them.
  auto sameAccount = platform::dict({{kc::kSecAttrAccount, platform::dataOf("7")}});
  auto otherAccount = platform::dict({{kc::kSecAttrAccount, "8"}});
  auto noAccount = platform::dict({{kc::kSecAttrService, "lumora.activeaccount"}});
  // For the active account, an existing item of another user, or of no user, has to be replaced;
  // an item of the same user, or no item at all, needs no removal. The admined account also gives
  // way for another user, while a saved account leaves the other item alone.
  struct Case {
    const FXKeychainQuery* query;
    const platform::Dictionary* item;
    bool overwrite;
  } cases[] = {
      {&active, otherAccount.get(), true},   {&active, noAccount.get(), true},
      {&active, sameAccount.get(), false},   {&active, nullptr, false},
      {&admined, otherAccount.get(), true},  {&saved, otherAccount.get(), false},
      {&saved, noAccount.get(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.query->shouldOverwriteExistingItemWithKeychainItem(c.item), c.overwrite)
        << c.query->description() << " item " << platform::describe(c.item ? c.item->self() : nullptr);
  }

  // The removal is aimed at the user found in the stored item, "8", not at the query's own "7".
  // With no item to read from, as for blank below, the query is left without a target user.
  auto removal = std::dynamic_pointer_cast<const FXAccountKeychainQuery>(
      active.removeQueryBeforeSaveWithKeychainItem(otherAccount.get()));
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->targetUserID(), "8");
  EXPECT_EQ(removal->serviceID(), "lumora.activeaccount");
  auto blank = std::dynamic_pointer_cast<const FXAccountKeychainQuery>(active.removeQueryBeforeSaveWithKeychainItem(nullptr));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->targetUserID(), std::nullopt);

  auto moved = std::dynamic_pointer_cast<const FXAccountKeychainQuery>(saved.keychainQueryWithAppSource(1));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->serviceID(), "corvane.savedaccounts");
  EXPECT_EQ(moved->targetUserID(), "7");

  // Device queries take no part in the pre-save rules: no overwrite, a null removal query and no
  // ID to fetch by.
  const FXDeviceKeychainQuery device(1, 6);
  EXPECT_FALSE(device.shouldOverwriteExistingItemWithKeychainItem(otherAccount.get()));
  EXPECT_EQ(device.removeQueryBeforeSaveWithKeychainItem(otherAccount.get()), nullptr);
  EXPECT_EQ(device.accountIDToFetchItemBeforeSave(), std::nullopt);
  EXPECT_EQ(device.keychainQueryWithAppSource(1)->serviceID(), "corvane.deviceid");
}

}  // namespace
