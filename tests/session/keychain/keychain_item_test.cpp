// Keychain items (values, copies, equality, hash, descriptions, attribute conversion) and item
// controllers (service ids, access groups, the containing app's bundle), the latter over the
// platform keychain.
#include "session/keychain/keychain_item.h"

#include <gtest/gtest.h>

#include "platform/files/file_system.h"
#include "platform/keychain/keychain_fixture.h"

namespace {

namespace kc = platform::keychain;
using platform::Id;
using platform::Ref;

// Serves as the secret value and also as the access token in the generic data, so one search of a
// description covers both places.
constexpr const char* kToken = "EAAtokenSECRET123";

// Adds bundle directories under the fixture's root, for the tests that derive service ids, access
// groups or the containing app from a bundle.
class KeychainItemTest : public kc::testing::KeychainTest {
 protected:
  // A bundle directory whose Info.plist holds the given identifier (none when empty) and entries.
  Ref<platform::Bundle> makeBundle(const std::string& relativePath, const std::string& identifier,
                                   const std::string& extra = "") {
    const std::string path = root_ + "/" + relativePath;
    // The path may be nested, as in Lumora.app/PlugIns/Pushmend.appex, so missing parents have to
    // be created too. The checks here are EXPECTs because a fatal assertion cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(platform::fs::createDirectory(path));
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    if (!identifier.empty()) plist += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>";
    // The extra text goes into the dictionary as it is, so it must consist of complete key and
    // value elements.
    EXPECT_TRUE(platform::fs::writeFile(path + "/Info.plist", plist + extra + "</dict></plist>\n"));
    return platform::Bundle::bundleWithPath(path);
  }
};

// Sets all six properties and builds a new object on each call, so two results are equal by value
// and never by identity.
Ref<KVKeychainItem> fullItem() {
  return std::make_shared<KVKeychainItem>("svc", "42", kc::SecretBytes(kToken),
                                          platform::str(kc::kSecAttrAccessibleAfterFirstUnlock), platform::boolean(false),
                                          platform::dict({{kKVActiveProfileAccessTokenKey, kToken}, {"claim", "c-7"}}));
}

TEST(KeychainItem, EqualityAndHashTakeEveryProperty) {
  const KVKeychainItem nil1, nil2;
  EXPECT_TRUE(nil1.isEqual(nil2));
  EXPECT_EQ(nil1.hash(), nil2.hash());
  // Six zero hashes combined from seed 0.
  uint64_t seed = 0;
  // Spells out the combining step so that a change to the hash is noticed. Each of the six unset
  // properties adds a hash of 0, yet the seed still changes every round: the first turns 0 into
  // the constant itself. Unsigned arithmetic wraps, so overflow is harmless.
  for (int i = 0; i < 6; ++i) seed ^= 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
  EXPECT_EQ(nil1.hash(), seed);

  const Ref<KVKeychainItem> base = fullItem();
  EXPECT_TRUE(base->isEqual(*fullItem()));
  EXPECT_EQ(base->hash(), fullItem()->hash());
  // An object of another class compares unequal, even one whose text matches the service id.
  EXPECT_FALSE(base->isEqual(*platform::str("svc")));
  // Each entry differs from base in exactly one property, in constructor order, so a property left
  // out of isEqual makes its own entry fail. Two of them replace a value with nil.
  const Ref<KVKeychainItem> differing[] = {
      std::make_shared<KVKeychainItem>("other", "42", kc::SecretBytes(kToken), base->accessibleAttr(),
                                       base->synchronizableAttr(), base->genericData()),
      base->copyWithUserID(std::nullopt),
      base->copyWithSecretValue(kc::SecretBytes("other")),
      base->copyWithAccessibleAttr(platform::str(kc::kSecAttrAccessibleWhenUnlocked)),
      base->copyWithSynchronizableAttr(nullptr),
      base->copyWithGenericData(platform::dict({{"claim", "c-7"}})),  // differs only in generic data
  };
  // Compared in both directions, because a nil property may be on either side and equality must be
  // symmetric.
  for (const auto& item : differing) {
    EXPECT_FALSE(base->isEqual(*item)) << item->description();
    EXPECT_FALSE(item->isEqual(*base)) << item->description();
  }
}

TEST(KeychainItem, CopiesReplaceOnePropertyEach) {
  const Ref<KVKeychainItem> base = fullItem();
  // The expected item is rebuilt from base's other properties, so a copy that lost or changed one
  // of them would not be equal.
  EXPECT_TRUE(base->copyWithUserID("7")->isEqual(*std::make_shared<KVKeychainItem>(
      "svc", "7", *base->secretValue(), base->accessibleAttr(), base->synchronizableAttr(), base->genericData())));
  EXPECT_EQ(base->copyWithSecretValue(std::nullopt)->secretValue(), std::nullopt);
  EXPECT_EQ(base->copyWithSecretValue(std::nullopt)->userID(), "42");
  // The static form must match an empty item with that one property set; the others stay nil.
  EXPECT_TRUE(KVKeychainItem::itemWithSecretValue(kc::SecretBytes("s"))->isEqual(
      *KVKeychainItem().copyWithSecretValue(kc::SecretBytes("s"))));
  EXPECT_EQ(KVKeychainItem::itemWithSecretValue(kc::SecretBytes("s"))->serviceID(), std::nullopt);
  EXPECT_TRUE(KVKeychainItem::itemWithSynchronizableAttr(platform::boolean(true))
                  ->synchronizableAttr()
                  ->isEqual(*platform::boolean(true)));

  // Generic values: set, replace, remove; an item without generic data gets a one-key dictionary.
  const struct {
    // The dictionary the item starts with; null means it has no generic data.
    Ref<platform::Dictionary> generic;
    // Null asks for the key to be removed.
    Id value;
    Ref<platform::Dictionary> expected;
  } cases[] = {
      {nullptr, platform::str("v"), platform::dict({{"k", "v"}})},
      {platform::dict({{"a", 1}}), platform::str("v"), platform::dict({{"a", 1}, {"k", "v"}})},
      {platform::dict({{"a", 1}, {"k", "old"}}), platform::str("v"), platform::dict({{"a", 1}, {"k", "v"}})},
      {platform::dict({{"a", 1}, {"k", "old"}}), nullptr, platform::dict({{"a", 1}})},
      {nullptr, nullptr, platform::dict({})},
  };
  for (const auto& c : cases) {
    const Ref<KVKeychainItem> item = base->copyWithGenericData(c.generic);
    const Ref<KVKeychainItem> copy = item->copyWithGenericValue(c.value, "k");
    // Even removing a key from an item without generic data gives an empty dictionary, not null,
    // as the last case shows. A fatal check is needed because the next line dereferences the
    // result.
    ASSERT_TRUE(copy->genericData());
    EXPECT_TRUE(copy->genericData()->isEqual(*c.expected)) << copy->genericData()->description();
    // Putting the starting dictionary back must give the original item again, which can only hold
    // if the other five properties were left alone.
    EXPECT_TRUE(copy->copyWithGenericData(c.generic)->isEqual(*item));  // nothing else changed
    // Without generic data there is no dictionary to dereference or compare.
    if (c.generic) {
      EXPECT_TRUE(item->genericData()->isEqual(*c.generic));  // the receiver kept its own
    }
  }
  EXPECT_TRUE(base->genericValueForKey("claim")->isEqual(*platform::str("c-7")));
  EXPECT_FALSE(base->genericValueForKey("missing"));
}

TEST(KeychainItem, DescriptionNeverShowsTheSecretOrTheAccessToken) {
  const std::string description = fullItem()->description();
  EXPECT_EQ(description.find(kToken), std::string::npos) << description;
  EXPECT_EQ(description.rfind("KVKeychainItem { serviceID: svc, userID: 42, secretValue: <redacted>, ", 0), 0u)
      << description;
  // Redaction takes out the access token entry alone; other claims in the same dictionary stay
  // readable.
  EXPECT_NE(description.find("c-7"), std::string::npos) << description;
  EXPECT_NE(description.find("kSecAttrAccessibleAfterFirstUnlock"), std::string::npos) << description;
  // An unset secret prints as (null) and not as <redacted>, so a description still tells whether a
  // secret is present.
  EXPECT_EQ(KVKeychainItem().description(),
            "KVKeychainItem { serviceID: (null), userID: (null), secretValue: (null), accessibleAttr: (null), "
            "synchronizableAttr: (null), genericData: (null) }");
}

TEST(KeychainItem, AttributesReadBackAsTextJSONDictionariesOrNil) {
  using platform::dataOf;
  // Text attributes may arrive as a string, like the service, or as UTF-8 bytes, like the account;
  // both end up as text. The generic bytes are parsed as JSON.
  auto item = KVKeychainItemFromAttributes(*platform::dict({
      {kc::kSecAttrService, "svc"},
      {kc::kSecAttrAccount, dataOf(std::string_view("42"))},
      {kc::kSecValueData, dataOf(std::string_view(kToken))},
      {kc::kSecAttrAccessible, "kSecAttrAccessibleWhenUnlocked"},
      {kc::kSecAttrSynchronizable, true},
      {kc::kSecAttrGeneric, dataOf(std::string_view(R"({"a":1})"))},
  }));
  EXPECT_TRUE(item->isEqual(KVKeychainItem("svc", "42", kc::SecretBytes(kToken),
                                           platform::str("kSecAttrAccessibleWhenUnlocked"), platform::boolean(true),
                                           platform::dict({{"a", 1}}))))
      << item->description();

  // Empty text, bytes that are not UTF-8, other kinds, and generic JSON that is no dictionary.
  item = KVKeychainItemFromAttributes(*platform::dict({
      {kc::kSecAttrService, ""},
      {kc::kSecAttrAccount, dataOf(std::string_view("\xff\xfe"))},
      {kc::kSecValueData, 12},
      {kc::kSecAttrGeneric, dataOf(std::string_view("[1,2]"))},
  }));
  // Each unusable attribute becomes nil by itself without failing the conversion, and an empty
  // service string counts as nil too, so the result equals an empty item.
  EXPECT_TRUE(item->isEqual(KVKeychainItem())) << item->description();
  EXPECT_FALSE(KVKeychainItemFromAttributes(*platform::dict({{kc::kSecAttrGeneric, "not json"}}))->genericData());
}

TEST_F(KeychainItemTest, ItemsRoundTripThroughTheKeychain) {
  const KVKeychainItemController controller("svc", "TEAM.shared", "42");
  // The controller's service and user match those in fullItem(), so loadItem finds what was saved
  // here.
  ASSERT_TRUE(controller.saveItem(fullItem(), nullptr));
  platform::Ref<platform::Error> error;
  Ref<KVKeychainItem> loaded = controller.loadItem(&error);
  ASSERT_TRUE(loaded) << error->description();
  EXPECT_TRUE(loaded->isEqual(*fullItem())) << loaded->description();

  // Generic data that cannot be written as JSON is left out, without an error; the rest is kept.
  auto unwritable = fullItem()->copyWithGenericData(platform::dict({{"when", platform::date(0)}}));
  ASSERT_TRUE(controller.saveItem(unwritable, &error));
  loaded = controller.loadItem(nullptr);
  // The second save left the generic attribute out, and an update does not touch attributes it
  // does not name, so the dictionary from the first save is still stored.
  EXPECT_TRUE(loaded->genericData()->isEqual(*fullItem()->genericData()));
  EXPECT_TRUE(controller.keychainDictionaryForData(unwritable)->objectForKey(kc::kSecAttrGeneric) == nullptr);
  // An object that is not a keychain item gives no dictionary at all.
  EXPECT_FALSE(controller.keychainDictionaryForData(platform::str("not an item")));
}

TEST_F(KeychainItemTest, ResultConversion) {
  const KVKeychainItemController controller("com.example.app.graph", "TEAM.shared", "42");
  // A null result stands for nothing found and still gives an item, filled with the controller's
  // own service and user but without a secret. Callers must therefore look at secretValue to learn
  // whether anything was stored.
  auto empty = platform::cast<KVKeychainItem>(controller.dataForKeychainResult(nullptr));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isEqual(KVKeychainItem("com.example.app.graph", "42"))) << empty->description();
  EXPECT_EQ(empty->secretValue(), std::nullopt);
  const KVKeychainItemController noUser("svc", std::nullopt);
  EXPECT_TRUE(platform::cast<KVKeychainItem>(noUser.dataForKeychainResult(nullptr))->isEqual(KVKeychainItem("svc")));
  // With a real result the properties come from its attributes alone: the service stays nil here
  // and is not filled in from the controller.
  EXPECT_TRUE(platform::cast<KVKeychainItem>(controller.dataForKeychainResult(platform::dict({{"kSecAttrAccount", "7"}})))
                  ->isEqual(KVKeychainItem(std::nullopt, "7")));
  // A result that is neither null nor a dictionary converts to null.
  EXPECT_FALSE(controller.dataForKeychainResult(platform::arr({1})));
  EXPECT_TRUE(controller.limitToOneResult());
  EXPECT_TRUE(controller.supportsServicesWithMultipleAccounts());
}

TEST_F(KeychainItemTest, ServiceIDsFromServiceNamesAndBundles) {
  const Ref<platform::Bundle> app = makeBundle("App.app", "com.example.app");
  const Ref<platform::Bundle> anonymous = makeBundle("Anonymous.app", "");
  // A bare name such as "graph" is appended to the bundle's identifier, com.example.app giving
  // com.example.app.graph, so it has no id without a bundle or an identifier. Full names that are
  // known pass through unchanged and need no bundle. Unknown and empty names give none, even with
  // a bundle.
  const struct {
    const char* service;
    Ref<platform::Bundle> bundle;
    std::optional<std::string> expected;
  } cases[] = {
      {"graph", app, "com.example.app.graph"},
      {"graph", anonymous, std::nullopt},
      {"graph", nullptr, std::nullopt},
      {"com.halvern.deviceid", app, "com.halvern.deviceid"},
      {"com.halvern.deviceid", nullptr, "com.halvern.deviceid"},
      {"com.example.shared", app, "com.example.shared"},  // named by this program's registry
      {"unknown.service", app, std::nullopt},
      {"", app, std::nullopt},
  };
  for (const auto& c : cases) {
    auto controller = KVKeychainItemController::withService(c.service, c.bundle, "42");
    // A controller is returned even when the service has no id; only serviceID is empty, while the
    // user and access group are still set.
    EXPECT_EQ(controller->serviceID(), c.expected) << c.service;
    EXPECT_EQ(controller->userID(), "42");
    // The fallback group, used while the main bundle names none. This has to be checked before the
    // main bundle is replaced further down.
    EXPECT_EQ(controller->accessGroup(), "KVTEAMID00.platformFamily");
  }
  EXPECT_EQ(KVKeychainItemController::keychainWithService("com.halvern.deviceid")->serviceID(), "com.halvern.deviceid");
  EXPECT_EQ(KVKeychainItemController::keychainWithService("graph", app)->userID(), std::nullopt);
  // The session keychain is the "graph" service of the given app, so its id follows the same rule
  // as in the table.
  EXPECT_EQ(KVKeychainItemController::sessionKeychainWithAppBundle(app)->serviceID(), "com.example.app.graph");
  auto mainApp = KVKeychainItemController::mainAppSessionKeychain();
  EXPECT_EQ(mainApp->serviceID(), "com.halvern.graph");
  EXPECT_EQ(mainApp->userID(), std::nullopt);

  // The access group from the main bundle's property list, when it names one.
  platform::Bundle::setMainBundlePath(
      makeBundle("Main.app", "com.example.main", "<key>KVKeychainAccessGroup</key><string>TEAM.shared</string>")
          ->bundlePath());
  EXPECT_EQ(KVKeychainDefaultAccessGroup(), "TEAM.shared");
  // The group comes from the main bundle even though the service id comes from app, whose own
  // property list names no group.
  EXPECT_EQ(KVKeychainItemController::sessionKeychainWithAppBundle(app)->accessGroup(), "TEAM.shared");
  platform::Bundle::setMainBundlePath(
      makeBundle("Empty.app", "com.example.empty", "<key>KVKeychainAccessGroup</key><string></string>")->bundlePath());
  // An empty string in the property list counts as no group, so the fallback applies again.
  EXPECT_EQ(KVKeychainDefaultAccessGroup(), "KVTEAMID00.platformFamily");
}

TEST(KeychainServiceBundlePrefix, ReverseDomainFamilies) {
  // Identifiers are cut to their first three components, or to five when the third is
  // "playground": a.b.playground.x.y.z loses only z. A leading dot is kept and not counted, so
  // .a.b.c.d becomes .a.b.c. Shorter identifiers come back unchanged, and so does an empty one.
  const struct {
    const char* identifier;
    const char* prefix;
  } cases[] = {
      {"a.b.c.d", "a.b.c"},
      {"a.b", "a.b"},
      {"a.b.c", "a.b.c"},
      {"a.b.playground.x.y", "a.b.playground.x.y"},
      {"a.b.playground.x.y.z", "a.b.playground.x.y"},
      {"a.b.playground.x", "a.b.playground.x"},
      {".a.b.c.d", ".a.b.c"},
      {".a.b.c", ".a.b.c"},
      {".a.b.playground.x.y", ".a.b.playground.x.y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KVKeychainServiceBundlePrefix(c.identifier), c.prefix) << c.identifier;
}

TEST_F(KeychainItemTest, ContainingAppIsTwoUpOrTheMainBundle) {
  // The outer app needs its own property list, since its identifier is what the lookup is checked
  // against.
  makeBundle("Lumora.app", "com.example.lumora");
  platform::Bundle::setMainBundlePath(makeBundle("Lumora.app/PlugIns/Pushmend.appex", "com.example.lumora.Pushmend")
                                          ->bundlePath());
  // Two steps up from Pushmend.appex lead past PlugIns to Lumora.app.
  EXPECT_EQ(KVKeychainContainingAppBundle()->bundleIdentifier(), "com.example.lumora");
  // Nothing exists at this path, so two steps up there is no bundle and the lookup falls back to
  // the main bundle itself. With no property list to supply an identifier, the two are compared by
  // path.
  platform::Bundle::setMainBundlePath(root_ + "/missing/PlugIns/Pushmend.appex");
  EXPECT_EQ(KVKeychainContainingAppBundle()->bundlePath(), platform::Bundle::mainBundle()->bundlePath());
}

}  // namespace
