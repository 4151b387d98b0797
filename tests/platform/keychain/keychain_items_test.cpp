// The keychain's dictionary calls: primary keys, matching, result shapes, updates, bad
// dictionaries, access groups, lock states, fault injection and the unavailable services.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "keychain_fixture.h"
#include "platform/keychain/keychain.h"

namespace platform::keychain {
namespace {

using testing::KeychainTest;

// Holds only class, service and account, so the same dictionary serves as a query and as the base
// of an add.
Ref<MutableDictionary> generic(std::string service, std::string account) {
  return mdict({{kSecClass, kSecClassGenericPassword}, {kSecAttrService, service}, {kSecAttrAccount, account}});
}

// Changes the dictionary it is given and returns that same object. Callers pass a freshly built
// one, so no shared query is altered, and an entry given here replaces an earlier one with the
// same key.
Ref<MutableDictionary> with(Ref<MutableDictionary> d, std::initializer_list<std::pair<Lit, Lit>> more) {
  for (const auto& [key, value] : more) d->setObject(value.id(), key.id());
  return d;
}

Ref<MutableDictionary> add(std::string service, std::string account, std::string secret) {
  return with(generic(std::move(service), std::move(account)), {{kSecValueData, dataOf(std::string_view(secret))}});
}

// Data is taken as raw bytes and a string as UTF-8. Null or another type gives "(none)", so a
// failed comparison prints something readable instead of crashing.
std::string textOf(const Id& value) {
  if (auto data = cast<Data>(value)) return std::string(data->bytes().begin(), data->bytes().end());
  if (auto text = cast<String>(value)) return text->utf8();
  return "(none)";
}

// The stored value of one generic item, or "status <n>".
std::string secretOf(const std::string& service, const std::string& account,
                     std::initializer_list<std::pair<Lit, Lit>> more = {}) {
  Id result;
  // The extra pairs go in last, so a caller can narrow the query by group or label, or widen it
  // with kSecAttrSynchronizableAny.
  auto query = with(with(generic(service, account), {{kSecReturnData, true}}), more);
  const OSStatus status = SecItemCopyMatching(*query, &result);
  return status == errSecSuccess ? textOf(result) : "status " + std::to_string(status);
}

// A generic password is identified by service, account, access group and the synchronizable flag.
// The label is not part of the key, so the third add is still a duplicate although its label and
// secret differ.
TEST_F(KeychainTest, PrimaryKeysDecideDuplicatesPerClass) {
  ASSERT_EQ(SecItemAdd(*add("svc", "a", "1"), nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(*add("svc", "a", "2"), nullptr), errSecDuplicateItem);
  EXPECT_EQ(SecItemAdd(*with(add("svc", "a", "3"), {{kSecAttrLabel, "other label"}}), nullptr), errSecDuplicateItem);
  // Synchronizable, another account, another group, another class: other keys.
  EXPECT_EQ(SecItemAdd(*with(add("svc", "a", "4"), {{kSecAttrSynchronizable, true}}), nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(*add("svc", "b", "5"), nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(*with(add("svc", "a", "6"), {{kSecAttrAccessGroup, "other"}}), nullptr), errSecSuccess);

  // Internet passwords also count port and protocol in their key. With the other attributes equal,
  // 443 against 8443 or HTTPS against HTTP makes a separate item, while repeating 443 with HTTPS
  // is a duplicate.
  auto internet = [](long long port, const char* protocol) {
    return mdict({{kSecClass, kSecClassInternetPassword},
                  {kSecAttrServer, "example.com"},
                  {kSecAttrPort, port},
                  {kSecAttrProtocol, protocol},
                  {kSecAttrAuthenticationType, "kSecAttrAuthenticationTypeHTTPBasic"},
                  {kSecAttrAccount, "a"},
                  {kSecValueData, dataOf(std::string_view("pw"))}});
  };
  EXPECT_EQ(SecItemAdd(*internet(443, "kSecAttrProtocolHTTPS"), nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(*internet(443, "kSecAttrProtocolHTTPS"), nullptr), errSecDuplicateItem);
  EXPECT_EQ(SecItemAdd(*internet(8443, "kSecAttrProtocolHTTPS"), nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(*internet(443, "kSecAttrProtocolHTTP"), nullptr), errSecSuccess);

  Id found;
  // Only one of the three stored items has port 8443, so the query is unambiguous. The server and
  // the group come back although the query names neither; the group is "default" because the add
  // gave none.
  ASSERT_EQ(SecItemCopyMatching(*dict({{kSecClass, kSecClassInternetPassword},
                                       {kSecAttrPort, 8443},
                                       {kSecReturnAttributes, true}}),
                                &found),
            errSecSuccess);
  auto attributes = cast<Dictionary>(found);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(textOf(attributes->objectForKey(std::string_view(kSecAttrServer))), "example.com");
  EXPECT_EQ(cast<Number>(attributes->objectForKey(std::string_view(kSecAttrPort)))->longLongValue(), 8443);
  EXPECT_EQ(textOf(attributes->objectForKey(std::string_view(kSecAttrAccessGroup))), "default");
  EXPECT_FALSE(attributes->objectForKey(std::string_view(kSecValueData)));  // data was not asked for
}

// The flag is part of the key, so svc/a can exist twice, once synchronizable and once local. A
// query that leaves the flag out behaves like one that sets it to false.
TEST_F(KeychainTest, QueriesWithoutTheSynchronizableKeyMatchOnlyLocalItems) {
  ASSERT_EQ(SecItemAdd(*with(add("svc", "a", "cloud"), {{kSecAttrSynchronizable, true}}), nullptr), errSecSuccess);
  // -25300 is errSecItemNotFound: the item exists, but only as a synchronizable one.
  EXPECT_EQ(secretOf("svc", "a"), "status -25300");
  EXPECT_EQ(secretOf("svc", "a", {{kSecAttrSynchronizable, kSecAttrSynchronizableAny}}), "cloud");
  EXPECT_EQ(secretOf("svc", "a", {{kSecAttrSynchronizable, true}}), "cloud");
  ASSERT_EQ(SecItemAdd(*add("svc", "a", "local"), nullptr), errSecSuccess);
  EXPECT_EQ(secretOf("svc", "a"), "local");
  EXPECT_EQ(secretOf("svc", "a", {{kSecAttrSynchronizable, false}}), "local");
  // The wildcard matches both svc/a items, so this single delete removes the pair and the query
  // after it finds neither.
  EXPECT_EQ(SecItemDelete(*with(generic("svc", "a"), {{kSecAttrSynchronizable, kSecAttrSynchronizableAny}})),
            errSecSuccess);
  EXPECT_EQ(secretOf("svc", "a", {{kSecAttrSynchronizable, kSecAttrSynchronizableAny}}), "status -25300");
}

TEST_F(KeychainTest, ResultsTakeTheShapeTheMatchAndReturnFlagsAskFor) {
  ASSERT_EQ(SecItemAdd(*add("svc", "a", "one"), nullptr), errSecSuccess);
  ASSERT_EQ(SecItemAdd(*add("svc", "b", "two"), nullptr), errSecSuccess);
  struct Case {
    const char* limit;
    bool data, attributes;
    const char* shape;  // class of the result, and of its first element for arrays
  };
  // Limit one gives the bare value and limit all gives an array. Asking for both data and
  // attributes gives a dictionary that also carries kSecValueData; asking for neither still
  // succeeds and leaves the result null, which makes it a plain existence check.
  const Case cases[] = {
      {kSecMatchLimitOne, true, false, "Data"},
      {kSecMatchLimitOne, false, true, "Dictionary"},
      {kSecMatchLimitOne, true, true, "Dictionary+data"},
      {kSecMatchLimitOne, false, false, "null"},
      {kSecMatchLimitAll, true, false, "Array of 2 Data"},
      {kSecMatchLimitAll, false, true, "Array of 2 Dictionary"},
      {kSecMatchLimitAll, true, true, "Array of 2 Dictionary+data"},
  };
  // Describes a single value only. Arrays come out as "?" here and are described by the loop
  // below.
  auto shapeOf = [](const Id& value) -> std::string {
    if (!value) return "null";
    if (auto d = cast<Dictionary>(value)) {
      return d->objectForKey(std::string_view(kSecValueData)) ? "Dictionary+data" : "Dictionary";
    }
    if (isKind<Data>(value)) return "Data";
    return "?";
  };
  for (const Case& c : cases) {
    Id result;
    auto query = dict({{kSecClass, kSecClassGenericPassword},
                       {kSecMatchLimit, c.limit},
                       {kSecReturnData, c.data},
                       {kSecReturnAttributes, c.attributes}});
    ASSERT_EQ(SecItemCopyMatching(*query, &result), errSecSuccess);
    std::string shape = shapeOf(result);
    // The count and the first element replace the "?", for example "Array of 2 Data" for the two
    // items added above.
    if (auto array = cast<Array>(result)) {
      shape = "Array of " + std::to_string(array->count()) + " " + shapeOf(array->objectAtIndex(0));
    }
    EXPECT_EQ(shape, c.shape) << c.limit << " " << c.data << c.attributes;
  }
  Id first;
  // Without a match limit the query acts as limit one: the result is bare data, not an array, even
  // though two items match.
  ASSERT_EQ(SecItemCopyMatching(*dict({{kSecClass, kSecClassGenericPassword}, {kSecReturnData, true}}), &first),
            errSecSuccess);
  EXPECT_EQ(textOf(first), "one");  // the first added
  Id added;
  // An add that carries a return flag hands the new item back in the same shapes as a query.
  ASSERT_EQ(SecItemAdd(*with(add("svc", "c", "three"), {{kSecReturnAttributes, true}}), &added), errSecSuccess);
  EXPECT_TRUE(isKind<Dictionary>(added));
}

TEST_F(KeychainTest, UpdatesChangeEveryMatchOrNone) {
  ASSERT_EQ(SecItemAdd(*add("svc", "a", "one"), nullptr), errSecSuccess);
  ASSERT_EQ(SecItemAdd(*add("svc", "b", "two"), nullptr), errSecSuccess);
  // The secret and the label change in one call. Account b does not match the query and must keep
  // its value.
  ASSERT_EQ(SecItemUpdate(*generic("svc", "a"),
                          *dict({{kSecValueData, dataOf(std::string_view("uno"))}, {kSecAttrLabel, "first"}})),
            errSecSuccess);
  EXPECT_EQ(secretOf("svc", "a"), "uno");
  EXPECT_EQ(secretOf("svc", "a", {{kSecAttrLabel, "first"}}), "uno");  // the label matches now
  EXPECT_EQ(secretOf("svc", "b"), "two");

  // Renaming a onto b's key collides: nothing changes.
  EXPECT_EQ(SecItemUpdate(*generic("svc", "a"), *dict({{kSecAttrAccount, "b"}})), errSecDuplicateItem);
  EXPECT_EQ(secretOf("svc", "a"), "uno");
  // Both items into one key collide with each other.
  EXPECT_EQ(SecItemUpdate(*dict({{kSecClass, kSecClassGenericPassword}}), *dict({{kSecAttrAccount, "c"}})),
            errSecDuplicateItem);
  // Moving to another group.
  ASSERT_EQ(SecItemUpdate(*generic("svc", "b"), *dict({{kSecAttrAccessGroup, "moved"}})), errSecSuccess);
  // The item moves and is not copied: the same service and account are found under "moved" and no
  // longer under "default".
  EXPECT_EQ(secretOf("svc", "b", {{kSecAttrAccessGroup, "moved"}}), "two");
  EXPECT_EQ(secretOf("svc", "b", {{kSecAttrAccessGroup, "default"}}), "status -25300");

  // An update that matches nothing is an error, whereas an empty set of changes on an existing
  // item succeeds.
  EXPECT_EQ(SecItemUpdate(*generic("svc", "zzz"), *dict({{kSecAttrLabel, "x"}})), errSecItemNotFound);
  EXPECT_EQ(SecItemUpdate(*generic("svc", "a"), *dict({})), errSecSuccess);  // nothing to change
  // At this point a is in "default" and b in "moved". A query without a group reaches both, so the
  // second delete has nothing left to find.
  EXPECT_EQ(SecItemDelete(*dict({{kSecClass, kSecClassGenericPassword}})), errSecSuccess);  // every group
  EXPECT_EQ(SecItemDelete(*dict({{kSecClass, kSecClassGenericPassword}})), errSecItemNotFound);
}

TEST_F(KeychainTest, MalformedDictionariesAreParameterErrors) {
  // Each entry breaks one rule: no class, an unsupported class, an unknown key, a value of the
  // wrong type, a key of the other class, or a value outside the known set. The group name becomes
  // part of a path below the keychain directory, so "../escape" would point outside it.
  const Ref<Dictionary> bad[] = {
      dict({{kSecAttrService, "no class"}}),
      dict({{kSecClass, "kSecClassCertificate"}}),
      dict({{kSecClass, kSecClassGenericPassword}, {"kSecAttrColour", "unknown key"}}),
      dict({{kSecClass, kSecClassGenericPassword}, {kSecAttrService, 12}}),
      dict({{kSecClass, kSecClassGenericPassword}, {kSecAttrServer, "internet only"}}),
      dict({{kSecClass, kSecClassGenericPassword}, {kSecAttrAccessible, "kSecAttrAccessibleSometimes"}}),
      dict({{kSecClass, kSecClassInternetPassword}, {kSecAttrProtocol, "kSecAttrProtocolGopher"}}),
      dict({{kSecClass, kSecClassInternetPassword}, {kSecAttrPort, "443"}}),
      dict({{kSecClass, kSecClassGenericPassword}, {kSecAttrAccessGroup, "../escape"}}),
      dict({{kSecClass, kSecClassGenericPassword}, {kSecMatchLimit, "kSecMatchLimitTwo"}}),
  };
  for (const Ref<Dictionary>& d : bad) {
    // Add and query must refuse the same dictionaries. The description in the message tells which
    // entry failed.
    EXPECT_EQ(SecItemAdd(*d, nullptr), errSecParam) << d->description();
    EXPECT_EQ(SecItemCopyMatching(*d, nullptr), errSecParam) << d->description();
  }
  // The wildcard only makes sense in a search; a stored item has to be either synchronizable or
  // local.
  EXPECT_EQ(SecItemAdd(*with(add("s", "a", "x"), {{kSecAttrSynchronizable, kSecAttrSynchronizableAny}}), nullptr),
            errSecParam);
  // A secret can be returned by a query but is not accepted as a search criterion.
  EXPECT_EQ(SecItemCopyMatching(*with(generic("s", "a"), {{kSecValueData, dataOf(std::string_view("x"))}}), nullptr),
            errSecParam);
  // The class selects items and cannot be changed by an update.
  EXPECT_EQ(SecItemUpdate(*generic("s", "a"), *dict({{kSecClass, kSecClassInternetPassword}})), errSecParam);
  EXPECT_FALSE(fs::fileExists(keychainDir()));  // refused before any file was touched
}

TEST_F(KeychainTest, DeclaredAccessGroupsLimitEveryCall) {
  // None declared: every group, and "default" for an add without one.
  ASSERT_EQ(SecItemAdd(*add("svc", "a", "in-default"), nullptr), errSecSuccess);
  EXPECT_TRUE(fs::fileExists(groupPath("default")));
  ASSERT_EQ(SecItemAdd(*with(add("svc", "a", "in-x"), {{kSecAttrAccessGroup, "x"}}), nullptr), errSecSuccess);

  // Each source declares the same two groups by a different route and takes them back, so one loop
  // body can check all three.
  struct Source {
    const char* name;
    std::function<void()> declare;
    std::function<void()> undo;
  };
  // In the environment variable, blanks around a name and the empty entry after the last comma are
  // dropped: " TEAM.one , x," reads as TEAM.one and x.
  const Source sources[] = {
      {"setter", [] { setAccessGroups(std::vector<std::string>{"TEAM.one", "x"}); }, [] { setAccessGroups(std::nullopt); }},
      {"environment", [] { ::setenv(kAccessGroupsEnvironmentVariable, " TEAM.one , x,", 1); },
       [] { ::unsetenv(kAccessGroupsEnvironmentVariable); }},
      {"Info.plist",
       [this] {
         ASSERT_TRUE(fs::writeFile(root_ + "/Test.app/Info.plist",
                                   R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                                   "<key>keychain-access-groups</key><array><string>TEAM.one</string>"
                                   "<string>x</string></array></dict></plist>"));
         // Set after the plist is written, so the main bundle is taken up with the file in place;
         // undo likewise removes the file before setting the path again.
         Bundle::setMainBundlePath(root_ + "/Test.app");
       },
       [this] {
         ASSERT_TRUE(fs::removeItem(root_ + "/Test.app/Info.plist"));
         Bundle::setMainBundlePath(root_ + "/Test.app");
       }},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    source.declare();
    EXPECT_EQ(accessGroups(), (std::vector<std::string>{"TEAM.one", "x"}));
    // The first declared group is the default, which is where the next add lands since it names no
    // group.
    EXPECT_EQ(defaultAccessGroup(), "TEAM.one");
    ASSERT_EQ(SecItemAdd(*add("svc", "b", "first group"), nullptr), errSecSuccess);
    EXPECT_EQ(secretOf("svc", "b", {{kSecAttrAccessGroup, "TEAM.one"}}), "first group");
    // A query without a group searches the declared groups only.
    EXPECT_EQ(secretOf("svc", "a"), "in-x");
    // Naming an undeclared group is reported as a missing entitlement, not as an empty result;
    // -34018 is errSecMissingEntitlement. The update is refused for the group it would move the
    // item into, although its query finds an item in x.
    auto foreign = with(add("svc", "c", "s"), {{kSecAttrAccessGroup, "default"}});
    EXPECT_EQ(SecItemAdd(*foreign, nullptr), errSecMissingEntitlement);
    EXPECT_EQ(secretOf("svc", "a", {{kSecAttrAccessGroup, "default"}}), "status -34018");
    EXPECT_EQ(SecItemUpdate(*generic("svc", "a"), *dict({{kSecAttrAccessGroup, "default"}})),
              errSecMissingEntitlement);
    EXPECT_EQ(SecItemDelete(*with(generic("svc", "a"), {{kSecAttrAccessGroup, "default"}})),
              errSecMissingEntitlement);
    // Each round adds svc/b again, so without this delete the next source's add would be a
    // duplicate.
    EXPECT_EQ(SecItemDelete(*generic("svc", "b")), errSecSuccess);
    source.undo();
  }
  // With nothing declared any more the item in "default" is reachable again, unchanged by the
  // refused calls.
  EXPECT_EQ(secretOf("svc", "a", {{kSecAttrAccessGroup, "default"}}), "in-default");
}

TEST_F(KeychainTest, LockStatesRefuseByAccessibilityClass) {
  // The account doubles as the secret, so a successful read of "wu" returns "wu".
  auto withClass = [](const char* account, const char* accessible) {
    return with(add("svc", account, account), {{kSecAttrAccessible, accessible}});
  };
  ASSERT_EQ(SecItemAdd(*withClass("wu", kSecAttrAccessibleWhenUnlocked), nullptr), errSecSuccess);
  ASSERT_EQ(SecItemAdd(*withClass("wutdo", kSecAttrAccessibleWhenUnlockedThisDeviceOnly), nullptr), errSecSuccess);
  // The class as the UTF-8 bytes of its name, as the session store writes it.
  ASSERT_EQ(SecItemAdd(*with(add("svc", "afu", "afu"),
                             {{kSecAttrAccessible, dataOf(std::string_view(kSecAttrAccessibleAfterFirstUnlock))}}),
                       nullptr),
            errSecSuccess);
  ASSERT_EQ(SecItemAdd(*withClass("afutdo", kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly), nullptr),
            errSecSuccess);

  // While locked, the when-unlocked classes are refused and the after-first-unlock ones keep
  // working; the ThisDeviceOnly variants behave like their counterparts. -25308 is
  // errSecInteractionNotAllowed, which lets a caller tell a locked item from a missing one.
  setLockState(LockState::locked);
  EXPECT_EQ(secretOf("svc", "wu"), "status -25308");
  EXPECT_EQ(secretOf("svc", "wutdo"), "status -25308");
  EXPECT_EQ(secretOf("svc", "afu"), "afu");
  EXPECT_EQ(secretOf("svc", "afutdo"), "afutdo");
  // For an add, the class of the new item decides.
  EXPECT_EQ(SecItemAdd(*withClass("new-wu", kSecAttrAccessibleWhenUnlocked), nullptr), errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemAdd(*withClass("new-afu", kSecAttrAccessibleAfterFirstUnlock), nullptr), errSecSuccess);
  // The item can be reached in this state, but the class it would receive cannot, so the update is
  // refused.
  EXPECT_EQ(SecItemUpdate(*generic("svc", "afu"), *dict({{kSecAttrAccessible, kSecAttrAccessibleWhenUnlocked}})),
            errSecInteractionNotAllowed);
  EXPECT_EQ(SecItemDelete(*generic("svc", "wu")), errSecInteractionNotAllowed);

  // The strictest state: the after-first-unlock classes, readable while merely locked, are now
  // refused for reading and adding too.
  setLockState(LockState::beforeFirstUnlock);
  EXPECT_EQ(secretOf("svc", "afu"), "status -25308");
  EXPECT_EQ(SecItemAdd(*withClass("x", kSecAttrAccessibleAfterFirstUnlock), nullptr), errSecInteractionNotAllowed);

  // The environment decides when no state was set; an unknown value reads nothing and is reported.
  setLockState(std::nullopt);
  ::setenv(kLockStateEnvironmentVariable, "locked", 1);
  EXPECT_EQ(secretOf("svc", "wu"), "status -25308");
  EXPECT_EQ(secretOf("svc", "afu"), "afu");
  ::setenv(kLockStateEnvironmentVariable, "before-first-unlock", 1);
  EXPECT_EQ(secretOf("svc", "afu"), "status -25308");
  ::setenv(kLockStateEnvironmentVariable, "sort-of", 1);
  EXPECT_EQ(lockState(), LockState::beforeFirstUnlock);
  ::unsetenv(kLockStateEnvironmentVariable);
  // With neither a set state nor the variable the keychain counts as unlocked. The item is still
  // there because the earlier delete was refused.
  EXPECT_EQ(secretOf("svc", "wu"), "wu");
}

TEST_F(KeychainTest, InjectedFaultsAnswerBeforeTheStore) {
  int calls = 0;
  // errSecSuccess lets the call go on to the store; another status becomes its answer. Only a
  // copyMatching among the first two calls fails here: the add is call 1 and passes because of its
  // operation, the first read is call 2 and gets errSecIO, which is -36, and the second read is
  // call 3 and passes.
  setFaultInjector([&](Operation operation, const Dictionary&) {
    ++calls;
    return operation == Operation::copyMatching && calls <= 2 ? errSecIO : errSecSuccess;
  });
  ASSERT_EQ(SecItemAdd(*add("svc", "a", "v"), nullptr), errSecSuccess);  // call 1
  EXPECT_EQ(secretOf("svc", "a"), "status -36");                         // call 2
  EXPECT_EQ(secretOf("svc", "a"), "v");                                  // call 3
  setFaultInjector([](Operation, const Dictionary&) { return errSecMissingEntitlement; });
  EXPECT_EQ(SecItemDelete(*generic("svc", "a")), errSecMissingEntitlement);
  // The typed save passes through the injector as well, not just the dictionary calls.
  EXPECT_EQ(save("g", GenericPasswordItem{}), errSecMissingEntitlement);
  setFaultInjector(nullptr);
  // The injected delete never reached the store, so the item has survived it.
  EXPECT_EQ(secretOf("svc", "a"), "v");
}

TEST_F(KeychainTest, AccessControlIsStoredNotEnforcedAndTheWebServicesAreUnavailable) {
  Ref<Error> error;
  EXPECT_FALSE(SecAccessControlCreateWithFlags(kSecAttrAccessibleWhenUnlocked, 1, &error));
  EXPECT_EQ(error->code(), errSecUnimplemented);

  // Built directly, since the creating function above reports itself as unimplemented.
  auto control = std::make_shared<AccessControl>(kSecAttrAccessibleWhenUnlockedThisDeviceOnly, 0x40000000);
  ASSERT_EQ(SecItemAdd(*with(add("svc", "a", "guarded"), {{kSecAttrAccessControl, control}}), nullptr), errSecSuccess);
  EXPECT_EQ(secretOf("svc", "a"), "guarded");  // no authentication asked for
  Id found;
  ASSERT_EQ(SecItemCopyMatching(*with(generic("svc", "a"), {{kSecReturnAttributes, true}}), &found), errSecSuccess);
  // The object comes back with the attributes and must equal the one that was added.
  auto stored = cast<AccessControl>(cast<Dictionary>(found)->objectForKey(std::string_view(kSecAttrAccessControl)));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isEqual(*control));
  // The add gave no kSecAttrAccessible of its own, so the class inside the access control object
  // is what refuses the read.
  setLockState(LockState::locked);  // its class is a when-unlocked one
  EXPECT_EQ(secretOf("svc", "a"), "status -25308");
  setLockState(std::nullopt);

  int completions = 0;
  // Both completions must run before their calls return: they write to a local counter that is
  // checked straight afterwards, with no waiting.
  SecRequestSharedWebCredential("example.com", std::nullopt, [&](Ref<Array> credentials, Ref<Error> e) {
    EXPECT_FALSE(credentials);
    EXPECT_EQ(e->code(), errSecUnimplemented);
    ++completions;
  });
  SecAddSharedWebCredential("example.com", "a", "pw", [&](Ref<Error> e) {
    EXPECT_EQ(e->code(), errSecUnimplemented);
    ++completions;
  });
  EXPECT_EQ(completions, 2);
  EXPECT_FALSE(SecCreateSharedWebCredentialPassword(&error));
  EXPECT_EQ(error->code(), errSecUnimplemented);
}

}  // namespace
}  // namespace platform::keychain
