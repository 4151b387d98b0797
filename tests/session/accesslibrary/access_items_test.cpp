// Account and device items: generic data joins, the token kept out of descriptions, and the
// keychain representation written and read back through the platform keychain.
#include "session/accesslibrary/access_items.h"

#include <gtest/gtest.h>

#include "platform/keychain/keychain_fixture.h"
#include "session/accesslibrary/access_queries.h"
#include "session/accesslibrary/access_requests.h"

namespace {

namespace kc = platform::keychain;
using platform::Ref;

// Contains "SECRET", as does the cookie value used below, so one search for that word covers both.
constexpr const char* kToken = "EAAtokenSECRET123";

TEST(AccessLibraryItems, JoinGenericDataArrayAppliesEntriesInOrder) {
  FXAccountItem item(std::string("7"), kc::SecretBytes(kToken), 6, 4);
  // A new item holds an empty dictionary rather than null, so its generic data can be read without
  // a null check.
  ASSERT_TRUE(item.genericData());
  EXPECT_TRUE(item.genericData()->empty());
  item.joinGenericDataWithDict(*platform::dict({{"analytics_claim", "c1"}, {"KVLoginUUID", "u"}}));

  // Type 4 stands for analytics_claim, 6 for KVLoginUUID and 8 for the last accessed date. The
  // claim goes from c1 to c2 to c3, the UUID disappears and the date is added, which leaves two
  // entries.
  item.joinGenericDataArray({
      std::make_shared<FXAccountItemGenericData>(4, platform::str("c2")),
      std::make_shared<FXAccountItemGenericData>(4, platform::str("c3")),  // the later entry wins
      std::make_shared<FXAccountItemGenericData>(6, nullptr),              // a null value removes
      std::make_shared<FXAccountItemGenericData>(8, platform::num(1700000000.5)),
  });
  EXPECT_TRUE(item.genericData()->isEqual(*platform::dict(
      {{"analytics_claim", "c3"}, {FXAccessLibraryAccountLastAccessedDate, 1700000000.5}})));
  EXPECT_EQ(platform::cast<platform::MutableDictionary>(item.genericData()), nullptr);  // kept immutable

  // Since the dictionary is immutable, a further join has to put a new one in its place; this one
  // turns c3 into c4.
  item.joinGenericDataWithDict(*platform::dict({{"analytics_claim", "c4"}}));
  EXPECT_EQ(platform::describe(item.genericData()->objectForKey("analytics_claim")), "c4");
}

TEST(AccessLibraryItems, GenericDataKeysByType) {
  // 0 and 9 lie just outside the known types and give "unknown". Type 6 is covered by the join
  // test above.
  const std::pair<int64_t, const char*> keys[] = {
      {1, "FXAccessLibraryAccountSavedSource"}, {4, "analytics_claim"}, {5, "session_cookies"},
      {7, "KVAuthTypeKey"}, {8, "FXAccessLibraryAccountLastAccessedDate"}, {0, "unknown"}, {9, "unknown"}};
  for (auto [type, key] : keys) EXPECT_EQ(FXAccountItemGenericData::keyForType(type), key) << type;
  // This holds only that the two keys differ; exchanging them would still pass.
  EXPECT_NE(FXAccountItemGenericData::keyForType(2), FXAccountItemGenericData::keyForType(3));
}

TEST(AccessLibraryItems, DescriptionsNeverShowTheTokenOrGenericValues) {
  FXAccountItem item(std::string("7"), kc::SecretBytes(kToken), 6, 4);
  item.joinGenericDataWithDict(*platform::dict({{"session_cookies", "cookie-SECRET"}}));
  const std::string text = item.description();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
  // Keys are shown while their values are not, so a description still tells which entries an item
  // has.
  EXPECT_NE(text.find("session_cookies"), std::string::npos);
  EXPECT_EQ(item.accountTypeStr(), "Lumora");
  EXPECT_EQ(item.credentialSourceStr(), "active_account");

  // The argument order differs between the items: an account item takes the app source before the
  // credential source, a device item takes the item type before the app source.
  FXDeviceItem device("D-1", 2, 1);
  EXPECT_EQ(device.itemTypeStr(), "machine_id");
  EXPECT_EQ(device.appSourceStr(), "Corvane");
}

TEST(AccessLibraryItems, GenericAttributeOtherThanAnObjectGivesEmptyData) {
  // These are an array, a number, a quoted string, broken JSON, no bytes, an object that is
  // neither data nor string, and null. Each must give an empty dictionary and not null, so one
  // unreadable attribute does not cost the whole item.
  const platform::Id values[] = {platform::dataOf("[1,2]"), platform::dataOf("5"), platform::str("\"text\""),
                                 platform::dataOf("{broken"), platform::dataOf(""), platform::num(3), nullptr};
  for (const auto& value : values) {
    auto data = FXGenericDataFromKeychainAttribute(value);
    ASSERT_TRUE(data) << platform::describe(value);
    EXPECT_TRUE(data->empty()) << platform::describe(value);
  }
  // The attribute may be a string as well as data; both are parsed as JSON.
  EXPECT_TRUE(FXGenericDataFromKeychainAttribute(platform::str("{\"a\":1}"))->isEqual(*platform::dict({{"a", 1}})));
}

class AccessLibraryKeychainTest : public kc::testing::KeychainTest {};

TEST_F(AccessLibraryKeychainTest, AccountItemRoundTripsThroughTheKeychain) {
  const FXAccountKeychainQuery query(6, FXCredentialSourceSavedAccounts, std::string("7"));
  FXAccountItem item(std::string("7"), kc::SecretBytes(kToken), 6, 1);
  // The last argument decides whether kSecAttrType is included: true here, false in the device
  // test, where the attribute is absent.
  auto attributes = FXKeychainAttributesForAccountItem(item, query.serviceID(), query.accessGroup(), true);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->objectForKey(kc::kSecAttrGeneric), nullptr);  // no entry, no attribute
  EXPECT_TRUE(attributes->objectForKey(kc::kSecAttrType)->isEqual(*platform::num(1719165292)));
  EXPECT_EQ(platform::describe(attributes->objectForKey(kc::kSecAttrAccessible)),
            kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);

  item.joinGenericDataWithDict(*platform::dict({{"KVLoginUUID", "u-1"}}));
  attributes = FXKeychainAttributesForAccountItem(item, query.serviceID(), query.accessGroup(), true);
  // The dictionary goes to SecItemAdd unchanged, so it must already carry the class, service and
  // access group that the lookup below relies on.
  ASSERT_EQ(kc::SecItemAdd(*attributes, nullptr), kc::errSecSuccess);

  // The service name is spelled out instead of taken from the query, so a change in how names are
  // built fails here. Returning the data is needed as well, because the token is the item's value
  // and not one of its attributes.
  auto lookup = platform::dict({{kc::kSecClass, kc::kSecClassGenericPassword},
                                {kc::kSecAttrService, "lumora.savedaccounts"},
                                {kc::kSecAttrAccessGroup, query.accessGroup()},
                                {kc::kSecReturnAttributes, true},
                                {kc::kSecReturnData, true}});
  platform::Id found;
  ASSERT_EQ(kc::SecItemCopyMatching(*lookup, &found), kc::errSecSuccess);
  // The app source and credential source are passed in by the caller, so they must be those the
  // item was stored under.
  auto read = FXAccountItemFromKeychainAttributes(platform::cast<platform::Dictionary>(found).get(), 6, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->userID(), "7");
  EXPECT_EQ(read->authToken().view(), kToken);
  EXPECT_TRUE(read->genericData()->isEqual(*platform::dict({{"KVLoginUUID", "u-1"}})));
  EXPECT_EQ(FXAccountItemFromKeychainAttributes(nullptr, 6, 1), nullptr);

  // Generic data JSON cannot carry leaves the item unwritable instead of throwing.
  item.joinGenericDataWithDict(*platform::dict({{"bad", platform::dataOf("x")}}));
  // The join accepts the value and the problem shows only here, so the result has to be checked
  // for null before it is given to the keychain.
  EXPECT_EQ(FXKeychainAttributesForAccountItem(item, query.serviceID(), query.accessGroup(), false), nullptr);
}

TEST_F(AccessLibraryKeychainTest, DeviceItemRoundTripsThroughTheKeychain) {
  const FXDeviceKeychainQuery query(FXDeviceItemTypeDeviceID, 6);
  FXDeviceItem item("DEV-1", 1, 6);
  auto attributes = FXKeychainAttributesForDeviceItem(item, query.serviceID(), query.accessGroup(), false);
  // A device item belongs to no user, so it has no account attribute; the lookup below finds it by
  // service alone.
  EXPECT_EQ(attributes->objectForKey(kc::kSecAttrAccount), nullptr);
  EXPECT_EQ(attributes->objectForKey(kc::kSecAttrType), nullptr);  // only written when added
  ASSERT_EQ(kc::SecItemAdd(*attributes, nullptr), kc::errSecSuccess);
  auto lookup = platform::dict({{kc::kSecClass, kc::kSecClassGenericPassword},
                                {kc::kSecAttrService, "lumora.deviceid"},
                                {kc::kSecReturnAttributes, true},
                                {kc::kSecReturnData, true}});
  platform::Id found;
  ASSERT_EQ(kc::SecItemCopyMatching(*lookup, &found), kc::errSecSuccess);
  auto read = FXDeviceItemFromKeychainAttributes(platform::cast<platform::Dictionary>(found).get(), 1, 6);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->idString(), "DEV-1");
  // Attributes without a stored value give null rather than an item with an empty id.
  EXPECT_EQ(FXDeviceItemFromKeychainAttributes(platform::dict({}).get(), 1, 6), nullptr);
}

TEST(AccessLibraryLogData, InstanceKeyAndWaterfallAreMadeOnceOnFirstRead) {
  FXAccessLibraryLogData logData(3, std::string("settings"));
  // The key is read twice to show that the first read fixes it for the life of the object.
  const int32_t key = logData.instanceKey();
  EXPECT_NE(key, 0);
  EXPECT_EQ(logData.instanceKey(), key);
  const std::string waterfall = logData.waterfallID();
  EXPECT_EQ(waterfall.size(), 36u);
  EXPECT_EQ(logData.waterfallID(), waterfall);
  // Another instance gets a waterfall id of its own, so the id ties together only what shares one
  // log data object.
  EXPECT_NE(FXAccessLibraryLogData(std::nullopt).waterfallID(), waterfall);
  EXPECT_EQ(logData.flow(), 3);
  EXPECT_EQ(logData.logLocation(), "settings");

  // A fetch request's caller context is its log location; the caller name stays out of it.
  FXFetchRequest fetch(std::make_shared<FXAccountRequestQuery>(64, 1), "feature", "context");
  EXPECT_EQ(fetch.logData()->logLocation(), "context");
  EXPECT_EQ(fetch.logData()->callerName(), std::nullopt);
  EXPECT_EQ(fetch.logData()->flow(), 0);
  EXPECT_FALSE(fetch.skipOperateCurrentAppRule);
}

}  // namespace
