// The access library's operations over the keychain stand-in: saves that replace, keep or refuse,
// fetches with their rules, removes, the locked-device retry, the accessibility migration, the
// released library, and the providers read from the registry.
#include "session/accesslibrary/access_library.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/foundation/fresh_process_test.h"
#include "tests/session/accesslibrary/access_test_plugins.h"
#include "tests/session/accesslibrary/access_test_support.h"

namespace {

using namespace accesslibrary_test;
using platform::Id;
using platform::Ref;

// Requests name app sources as a bit mask, so one request can ask for several at once by joining
// these with |.
constexpr int64_t kLumora = int64_t{1} << FXAppSourceLumora;
constexpr int64_t kCorvane = int64_t{1} << FXAppSourceCorvane;
constexpr int64_t kActive = FXCredentialSourceFlagActiveAccount;
constexpr int64_t kSaved = FXCredentialSourceFlagSavedAccounts;

// The attributes of the one family item of a service.
Ref<platform::Dictionary> familyItem(const std::string& service) {
  // Reads the keychain directly and not through the library, so a test sees what was really
  // stored. Null comes back for no item, for more than one and for any failed read alike.
  Id result;
  auto query = keychainQueryForService(service, std::nullopt, FXKeychainQueryMode::read, FXFamilyAccessGroup(), false);
  if (kc::SecItemCopyMatching(*query, &result) != kc::errSecSuccess) return nullptr;
  auto items = platform::cast<platform::Array>(result);
  return items && items->count() == 1 ? platform::cast<platform::Dictionary>(items->objectAtIndex(0)) : nullptr;
}

std::string text(const Ref<platform::Dictionary>& item, const char* key) {
  // A null item or an absent attribute gives "", so a missing item shows up as a failed comparison
  // instead of a crash.
  return item ? FXStringFromDataOrString(item->objectForKey(key)).value_or("") : "";
}

class AccessLibraryOperationsTest : public AccessLibraryTest {
 protected:
  std::shared_ptr<TestConfig> config = std::make_shared<TestConfig>();
  std::shared_ptr<FXAccessLibrary> library = FXAccessLibrary::make(config, nullptr);
  // Without a config there is no event log and no configured actor, so the plain library shows the
  // rules on their own.
  std::shared_ptr<FXAccessLibrary> plain = FXAccessLibrary::make(nullptr, nullptr);
};

TEST_F(AccessLibraryOperationsTest, ActiveAccountSaveReplacesAnotherUsersItemAndSavedAccountsSitBeside) {
  EXPECT_EQ(saveAccount(*library, kLumora, kActive, "A", "tokA"), nullptr);
  // 7, 16 begin a save and 8, 17 end one that succeeded; a failed save ends with 6, 15 instead, as
  // the tests below show.
  EXPECT_EQ(config->events->numbers(), (std::vector<int64_t>{7, 16, 8, 17}));
  config->events->events.clear();

  EXPECT_EQ(saveAccount(*library, kLumora, kActive, "B", "tokB"), nullptr);
  // The 5, 20 in the middle are the pair that also ends a removal in RemoveAndDeviceItems: A's
  // item is taken out before B's is written.
  EXPECT_EQ(config->events->numbers(), (std::vector<int64_t>{7, 16, 5, 20, 8, 17}));
  EXPECT_EQ(saveAccount(*library, kLumora, kSaved, "C", "tokC"), nullptr);
  EXPECT_EQ(saveAccount(*library, kLumora, kSaved, "D", "tokD"), nullptr);
  // The active account is a single slot, so B has displaced A, while saved accounts are kept per
  // user and C and D stand side by side.
  EXPECT_EQ(familyItems(), (std::vector<std::pair<std::string, std::string>>{
                               {"lumora.activeaccount", "B"}, {"lumora.savedaccounts", "C"}, {"lumora.savedaccounts", "D"}}));

  auto active = familyItem("lumora.activeaccount");
  ASSERT_TRUE(active);
  EXPECT_EQ(text(active, kc::kSecValueData), "tokB");
  EXPECT_EQ(text(active, kc::kSecAttrAccessible), kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(platform::cast<platform::Number>(active->objectForKey(kc::kSecAttrType))->longLongValue(), 1719165292);
  // Generic data is stored as JSON text, so the name of the key can be searched for in the raw
  // attribute.
  EXPECT_NE(text(active, kc::kSecAttrGeneric).find(FXAccessLibraryAccountLastAccessedDate), std::string::npos);

  // Saving B again updates B's item in place (no removal).
  config->events->events.clear();
  EXPECT_EQ(saveAccount(*library, kLumora, kActive, "B", "tokB2"), nullptr);
  EXPECT_EQ(config->events->numbers(), (std::vector<int64_t>{7, 16, 8, 17}));
  EXPECT_EQ(text(familyItem("lumora.activeaccount"), kc::kSecValueData), "tokB2");
}

// The item to store is checked before the keychain changes: an invalid one never costs the
// existing item, and a save that writes nothing says so.
TEST_F(AccessLibraryOperationsTest, SavesThatCannotWriteFailWithoutTouchingTheKeychain) {
  ASSERT_EQ(saveAccount(*library, kLumora, kActive, "A", "tokA"), nullptr);
  config->events->events.clear();

  // The save is refused because of the token "hmacXYZ"; "tokB" for the same user went through in
  // the test above.
  auto error = saveAccount(*library, kLumora, kActive, "B", "hmacXYZ");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), FXAccessLibraryErrorInvalidItemData);
  // There is no 5, 20 here: the failure comes before the removal, so A's item was never taken out.
  EXPECT_EQ(config->events->numbers(), (std::vector<int64_t>{7, 16, 6, 15}));
  EXPECT_EQ(familyItems(), (std::vector<std::pair<std::string, std::string>>{{"lumora.activeaccount", "A"}}));
  EXPECT_EQ(text(familyItem("lumora.activeaccount"), kc::kSecValueData), "tokA");

  int writes = 0;
  // Counts adds, updates and deletes but not reads. Returning errSecSuccess injects no fault, so a
  // write that got this far would go ahead and be counted.
  kc::setFaultInjector([&](kc::Operation operation, const platform::Dictionary&) {
    if (operation != kc::Operation::copyMatching) ++writes;
    return kc::errSecSuccess;
  });
  // Each request is made afresh per library, as rules narrow a request's query in place.
  auto account = [](int64_t apps, int64_t credentials, std::optional<std::string> user, FXItemBuilder builder = nullptr) {
    // Gives back a function that holds copies of the arguments and builds a new request at each
    // call.
    return [=] {
      return std::make_shared<FXSaveRequest>(std::make_shared<FXAccountRequestQuery>(apps, credentials, user), builder,
                                             std::string("t"));
    };
  };
  auto device = [](int64_t types, FXItemBuilder builder) {
    return [=] {
      return std::make_shared<FXSaveRequest>(std::make_shared<FXDeviceRequestQuery>(kLumora, types), builder,
                                             std::string("t"));
    };
  };
  const FXItemBuilder nothing = [](const Id&) -> Id { return nullptr; };
  const FXItemBuilder deviceID = [](const Id&) -> Id { return platform::str("id"); };
  const struct {
    const char* name;
    std::function<Ref<FXSaveRequest>()> request;
    // The codes differ for another app's account: the plain library refuses the target with 1. The
    // configured actor replaces that target with the running app, so the save gets further and
    // fails with 6, as it has no builder to supply a token. Two credential sources stay two
    // targets under either library, hence 3 twice.
    int64_t plainCode;
    int64_t configuredCode;  // the configured actor (this app) takes over every target
  } cases[] = {
      {"two targets", account(kLumora, kActive | kSaved, "B"), 3, 3},
      {"no target", account(0, kActive, "B"), 3, 3},
      {"no user id", account(kLumora, kActive, std::nullopt), 4, 4},
      {"another app's account", account(kCorvane, kActive, "B"), 1, 6},
      {"builder gives nothing", account(kLumora, kActive, "B", nothing), 6, 6},
      {"no builder: the current item has no token", account(kLumora, kActive, "B"), 6, 6},
      {"device save of two types", device(3, deviceID), 3, 3},
      {"device save without builder", device(1, nullptr), 3, 3},
  };
  for (const auto& c : cases) {
    // The same case runs against both libraries, so a rule that works only with a config, or only
    // without one, is noticed.
    for (auto* lib : {library.get(), plain.get()}) {
      auto failure = save(*lib, c.request());
      ASSERT_TRUE(failure) << c.name;
      EXPECT_EQ(failure->domain(), FXAccessLibraryErrorDomain) << c.name;
      EXPECT_EQ(failure->code(), lib == plain.get() ? c.plainCode : c.configuredCode) << c.name;
    }
  }
  // None of the sixteen attempts, eight cases on two libraries, got as far as writing.
  EXPECT_EQ(writes, 0);
}

TEST_F(AccessLibraryOperationsTest, KeychainWriteFailureReachesTheCaller) {
  // Only the add fails; reads still work, so the save passes its checks and breaks at the write
  // itself.
  kc::setFaultInjector([](kc::Operation operation, const platform::Dictionary&) {
    return operation == kc::Operation::add ? kc::errSecMissingEntitlement : kc::errSecSuccess;
  });
  auto error = saveAccount(*library, kLumora, kActive, "A", "tokA");
  ASSERT_TRUE(error);
  // A keychain failure keeps its own domain and status code instead of being turned into a library
  // error; the user info adds the service and a description.
  EXPECT_EQ(error->domain(), kc::kOSStatusErrorDomain);
  EXPECT_EQ(error->code(), kc::errSecMissingEntitlement);
  EXPECT_EQ(text(error->userInfo(), "serviceID"), "lumora.activeaccount");
  EXPECT_EQ(text(error->userInfo(), "description"), "Unexpected error encountered when saving the keychain item");
  EXPECT_EQ(config->events->numbers(), (std::vector<int64_t>{7, 16, 6, 15}));
}

TEST_F(AccessLibraryOperationsTest, FetchHandsOutTheRunningAppsAccountsOnly) {
  // Nothing stored: no items, no error, the empty result record.
  auto empty = fetchAccounts(*library, kLumora, kActive | kSaved);
  // Finding nothing is not an error, so a caller has to look at the items and not only at the
  // errors.
  EXPECT_TRUE(empty.items.empty());
  EXPECT_TRUE(empty.errors.empty());
  EXPECT_EQ(config->events->records().back(), (Record{14, 4, 2, 0, 0}));

  ASSERT_EQ(saveAccount(*library, kLumora, kActive, "111", "tokB"), nullptr);
  ASSERT_EQ(saveAccount(*library, kLumora, kSaved, "222", "tokC"), nullptr);
  // User 111 now has two items with different tokens, so the token read back below tells which one
  // was handed out.
  ASSERT_EQ(saveAccount(*library, kLumora, kSaved, "111", "tokB-saved"), nullptr);
  config->events->events.clear();

  for (auto* lib : {library.get(), plain.get()}) {
    auto result = fetchAccounts(*lib, kLumora, kActive | kSaved);
    EXPECT_TRUE(result.errors.empty());
    // 111 is both active and saved: the active one wins.
    EXPECT_EQ(userIDs(result.items), (std::vector<std::string>{"111", "222"}));
    auto first = platform::cast<FXAccountItem>(result.items[0]);
    EXPECT_EQ(first->authToken().view(), "tokB");
    EXPECT_EQ(first->credentialSource(), FXCredentialSourceActiveAccount);
  }
  // One entry for each of the two items the configured library handed out; the plain library has
  // no log to add to.
  EXPECT_EQ(config->events->privacy.size(), 2u);
  EXPECT_EQ(config->events->privacy[0].uid, 111);
  EXPECT_EQ(config->events->privacy[0].callerName, "");  // the caller name stays out of the log data

  // The synchronous form gives the same.
  auto direct = library->fetch(
      std::make_shared<FXFetchRequest>(std::make_shared<FXAccountRequestQuery>(kLumora, kActive), "tests", "ctx"));
  // The query asks for active accounts only, so 222, which is only saved, is absent.
  EXPECT_EQ(userIDs(direct.items), std::vector<std::string>{"111"});

  // Another app's accounts, and an unnamed caller, are refused.
  auto other = fetchAccounts(*plain, kCorvane | kLumora, kActive);
  EXPECT_EQ(userIDs(other.items), std::vector<std::string>{"111"});
  // Each target is judged by itself: the refused app adds an error while the running app's account
  // is still returned.
  EXPECT_EQ(codes(other.errors), std::vector<int64_t>{FXAccessLibraryErrorUnallowedCaller});
  // An empty caller name is refused even for the running app's own account.
  auto unnamed = fetchAccounts(*plain, kLumora, kActive, "");
  EXPECT_TRUE(unnamed.items.empty());
  EXPECT_EQ(codes(unnamed.errors), std::vector<int64_t>{FXAccessLibraryErrorUnallowedCaller});
}

TEST_F(AccessLibraryOperationsTest, FetchWithAccessControlProviderAndAppInstallRuleSwitchedOff) {
  useBundle("com.halvern.orvish");
  // Actor 3 and the mask 8 used below name the same app, as 8 is 1 << 3.
  config->actor = 3;
  config->removeAppInstallRule = true;
  auto accessControl = std::make_shared<TestAccessControlConfig>();
  auto guarded = FXAccessLibrary::make(config, accessControl);
  EXPECT_EQ(guarded->accessControlProvider(), accessControl->provider);
  ASSERT_EQ(saveAccount(*guarded, 8, kActive, "5", "tok"), nullptr);  // the orvish app's own
  // From here another app is running, so the item saved above belongs to someone else. Without a
  // provider such a fetch is refused, as the plain library shows in the test above.
  useBundle("com.halvern.tamsin");
  // Another app may read it through the provider; no installed-app check is made.
  auto result = fetchAccounts(*guarded, 8, kActive, "reader");
  EXPECT_EQ(userIDs(result.items), std::vector<std::string>{"5"});
  EXPECT_TRUE(result.errors.empty());
  // The provider is asked with the caller name, the capability and the request's context, so it
  // can decide by any of them.
  EXPECT_EQ(accessControl->provider->asked.back(),
            (std::tuple<std::string, int64_t, std::string>{"reader", FXAccessCapabilityAccountFetch, "context"}));
}

TEST_F(AccessLibraryOperationsTest, RemoveAndDeviceItems) {
  // Removing an account that does not exist succeeds, and the events end with 5, 20 like those of
  // a real removal.
  EXPECT_TRUE(remove(*library, std::make_shared<FXAccountRequestQuery>(kLumora, kSaved, "nobody")).empty());
  EXPECT_EQ(config->events->numbers(), (std::vector<int64_t>{4, 19, 5, 20}));

  ASSERT_EQ(saveAccount(*library, kLumora, kSaved, "1", "t1"), nullptr);
  ASSERT_EQ(saveAccount(*library, kLumora, kSaved, "2", "t2"), nullptr);
  EXPECT_TRUE(remove(*plain, std::make_shared<FXAccountRequestQuery>(kLumora, kSaved, "1")).empty());
  // Both users are under one service; only the named one is removed.
  EXPECT_EQ(familyItems(), (std::vector<std::pair<std::string, std::string>>{{"lumora.savedaccounts", "2"}}));
  EXPECT_EQ(codes(remove(*plain, std::make_shared<FXAccountRequestQuery>(kCorvane, kSaved, "2"))),
            std::vector<int64_t>{FXAccessLibraryErrorWriteToOtherApp});

  auto device = std::make_shared<FXSaveRequest>(std::make_shared<FXDeviceRequestQuery>(kLumora, 1),
                                                [](const Id& current) -> Id {
                                                  // With nothing stored yet, the builder gets an empty
                                                  // string and not null, so it may read the current id
                                                  // without a check.
                                                  EXPECT_EQ(platform::cast<platform::String>(current)->utf8(), "");
                                                  return platform::str("DEVICE-1");
                                                },
                                                std::string("t"));
  EXPECT_EQ(save(*plain, device), nullptr);
  // Mask 3 asks for both device item types. Only the device id is stored, and the absent type adds
  // no error.
  auto fetched = fetch(*plain, std::make_shared<FXFetchRequest>(std::make_shared<FXDeviceRequestQuery>(kLumora, 3),
                                                                "tests", "ctx"));
  EXPECT_TRUE(fetched.errors.empty());
  // Ends the test on a wrong count, since the next line reads element 0.
  ASSERT_EQ(fetched.items.size(), 1u);
  auto item = platform::cast<FXDeviceItem>(fetched.items[0]);
  EXPECT_EQ(item->idString(), "DEVICE-1");
  EXPECT_EQ(item->itemType(), FXDeviceItemTypeDeviceID);
  EXPECT_EQ(item->appSource(), FXAppSourceLumora);
}

// A read the locked device refuses in the background is logged and retried once with the
// library's item type; in the foreground the refusal is an ordinary read error.
TEST_F(AccessLibraryOperationsTest, LockedBackgroundReadIsRetriedWithTheItemType) {
  ASSERT_EQ(saveAccount(*library, kLumora, kActive, "1", "tok"), nullptr);
  config->events->events.clear();
  bool stillLocked = false;
  std::vector<bool> typedReads;
  // Plays a locked device on which an untyped read is refused and a typed one gets through, until
  // stillLocked refuses that too. typedReads keeps the order of the attempts.
  kc::setFaultInjector([&](kc::Operation operation, const platform::Dictionary& query) {
    if (operation != kc::Operation::copyMatching) return kc::errSecSuccess;
    const bool typed = query.objectForKey(kc::kSecAttrType) != nullptr;
    typedReads.push_back(typed);
    return (typed && !stillLocked) ? kc::errSecSuccess : kc::errSecInteractionNotAllowed;
  });

  platform::Application::shared().setApplicationState(platform::ApplicationState::Background);
  auto result = fetchAccounts(*library, kLumora, kActive);
  EXPECT_EQ(userIDs(result.items), std::vector<std::string>{"1"});
  EXPECT_TRUE(result.errors.empty());
  // One untyped read, then one typed read, and no third.
  EXPECT_EQ(typedReads, (std::vector<bool>{false, true}));
  // The 10 stands for the refused read that is about to be retried; 2, 14 then end the fetch as a
  // success.
  EXPECT_EQ(config->events->numbers(), (std::vector<int64_t>{1, 13, 10, 2, 14}));

  stillLocked = true;
  typedReads.clear();
  result = fetchAccounts(*library, kLumora, kActive);
  EXPECT_TRUE(result.items.empty());
  // Both reads failed, yet the caller gets a single error, with the keychain's own domain and
  // code.
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0]->domain(), kc::kOSStatusErrorDomain);
  EXPECT_EQ(result.errors[0]->code(), kc::errSecInteractionNotAllowed);
  EXPECT_EQ(typedReads, (std::vector<bool>{false, true}));

  // Inactive does not count as background, so the refusal is final at the first read.
  platform::Application::shared().setApplicationState(platform::ApplicationState::Inactive);
  typedReads.clear();
  config->events->events.clear();
  result = fetchAccounts(*library, kLumora, kActive);
  EXPECT_EQ(codes(result.errors), std::vector<int64_t>{kc::errSecInteractionNotAllowed});
  EXPECT_EQ(typedReads, std::vector<bool>{false});
  // Without a retry there is no 10, and 12 ends the fetch instead of 2, 14.
  EXPECT_EQ(config->events->numbers(), (std::vector<int64_t>{1, 13, 12}));
}

class AccessibilityMigrationTest : public AccessLibraryTest {
 protected:
  void SetUp() override {
    AccessLibraryTest::SetUp();
    useBundle("com.halvern.corvane");
    // The base class has to be set up first. config itself already exists, because member
    // initializers run before SetUp.
    config->migrate = true;
  }
  // Adds an item straight to the keychain with the accessibility that the migration is to change.
  // The ASSERT leaves only this helper when it fails; the calling test goes on.
  void addCorvaneItem(const std::string& service, const std::optional<std::string>& account) {
    auto attributes = keychainQueryForService(service, account, FXKeychainQueryMode::update, FXFamilyAccessGroup(), false);
    attributes->setObject(platform::str(kc::kSecAttrAccessibleWhenUnlocked), kc::kSecAttrAccessible);
    attributes->setObject(platform::dataOf("secret"), kc::kSecValueData);
    ASSERT_EQ(kc::SecItemAdd(*attributes, nullptr), kc::errSecSuccess);
  }
  void migrate(const std::shared_ptr<TestConfig>& with) {
    auto library = FXAccessLibrary::make(with, nullptr);
    library->performAccessibilityMigration();
    // The migration runs on the shared queue, so an empty block run synchronously behind it waits
    // until it is done. The library is a local that lives past this line, so it is not released
    // before its work has run.
    FXAccessLibrary::sharedQueue()->sync([] {});
  }
  void migrate() { migrate(config); }
  static bool markerExists() {
    // The marker is itself a family item, so clearing the keychain also clears the record that the
    // migration ran.
    return familyItem(kFXAccessibilityMigrationMarkerService) != nullptr;
  }
  std::shared_ptr<TestConfig> config = std::make_shared<TestConfig>();
};

TEST_F(AccessibilityMigrationTest, RemarksTheRunningAppsItemsOnceAndStopsOnTheLockedDevice) {
  addCorvaneItem("corvane.activeaccount", "1");
  addCorvaneItem("corvane.deviceid", std::nullopt);

  kc::setLockState(kc::LockState::beforeFirstUnlock);
  migrate();
  // Unlock before checking: familyItem gives null for any failed read, so on a locked keychain
  // markerExists could be false whatever was stored.
  kc::setLockState(kc::LockState::unlocked);
  // An interrupted run leaves no marker, which is what lets the next run start over.
  EXPECT_FALSE(markerExists());
  EXPECT_EQ(config->events->records(), (std::vector<Record>{{11, 1, 4, 0, 0}}));  // the first target only
  EXPECT_EQ(text(familyItem("corvane.activeaccount"), kc::kSecAttrAccessible), kc::kSecAttrAccessibleWhenUnlocked);

  // The second run handles both items and writes the marker only now that nothing was refused.
  migrate();
  EXPECT_TRUE(markerExists());
  for (const char* service : {"corvane.activeaccount", "corvane.deviceid"}) {
    auto item = familyItem(service);
    EXPECT_EQ(text(item, kc::kSecAttrAccessible), kc::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly) << service;
    // The migration also sets the item type, so a typed read like the one in the locked-device
    // retry can find these items.
    EXPECT_EQ(platform::cast<platform::Number>(item->objectForKey(kc::kSecAttrType))->longLongValue(),
              kFXKeychainItemType);
  }

  // Counting updates shows that the marker stops a third run before it rewrites items that are
  // already correct.
  int updates = 0;
  kc::setFaultInjector([&](kc::Operation operation, const platform::Dictionary&) {
    if (operation == kc::Operation::update) ++updates;
    return kc::errSecSuccess;
  });
  migrate();
  EXPECT_EQ(updates, 0);
}

TEST_F(AccessibilityMigrationTest, RunsOnlyWhenConfiguredAndForADetectedApp) {
  addCorvaneItem("corvane.activeaccount", "1");
  // Three runs that must do nothing: the switch is off, then it is on under a different bundle,
  // then there is no config. They are checked together at the end, as a write by any of them would
  // remain visible.
  config->migrate = false;
  migrate();
  useBundle("com.dravik.lumora");
  config->migrate = true;
  migrate();
  migrate(nullptr);
  EXPECT_FALSE(markerExists());
  EXPECT_EQ(text(familyItem("corvane.activeaccount"), kc::kSecAttrAccessible), kc::kSecAttrAccessibleWhenUnlocked);
}

TEST_F(AccessLibraryOperationsTest, ReleasedLibraryCompletesWithTheContextError) {
  std::promise<void> release;
  // Holds up the shared queue so that the save waits behind this block. The future is shared
  // because a block that captures it may have to be copied, which a plain future does not allow.
  FXAccessLibrary::sharedQueue()->async([gate = release.get_future().share()] { gate.wait(); });
  bool done = false;
  Ref<platform::Error> error;
  library->save(std::make_shared<FXSaveRequest>(std::make_shared<FXAccountRequestQuery>(kLumora, kActive, "1"), nullptr,
                                                std::string("t")),
                [&](const Ref<platform::Error>& e) {
                  error = e;
                  done = true;
                });
  // Drops the library while its save is still queued; opening the gate before this line would let
  // the save run normally.
  library.reset();
  release.set_value();
  // The callback writes to locals of this test by reference, so the test must not return before it
  // has run.
  waitFor(done);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), FXAccessLibraryErrorContextReleased);
  EXPECT_EQ(FXErrorDescription(*error), "Context released before operation could complete");
  // The save reported an error and also left nothing behind in the keychain.
  EXPECT_TRUE(familyItems().empty());
}

TEST_F(AccessLibraryOperationsTest, ProvidersComeFromTheRegistry) {
  auto fromRegistry = FXAccessLibrary::makeFromRegistry();
  ASSERT_TRUE(fromRegistry->logger());
  EXPECT_EQ(fromRegistry->accessControlProvider(), registryAccessControlConfig()->provider);
  // The comparison above shows that the library uses this very provider object, so changing it
  // takes effect at once. It is put back right after the fetch, because other users of the
  // registry share it.
  registryAccessControlConfig()->provider->allow = false;
  auto result = fetchAccounts(*fromRegistry, kLumora, kActive, "stranger");
  registryAccessControlConfig()->provider->allow = true;
  // The app asks for its own accounts under a proper caller name, so the refusal can come only
  // from the provider.
  EXPECT_EQ(codes(result.errors), std::vector<int64_t>{FXAccessLibraryErrorUnallowedCaller});
  EXPECT_EQ(registryConfig()->events->numbers(), (std::vector<int64_t>{1, 13, 0, 9, 12}));
}

// Saves an active account and reads it back through a library without providers.
bool saveAndFetchActiveAccount() {
  auto library = FXAccessLibrary::make(nullptr, nullptr);
  bool saved = false;
  bool fetched = false;
  Ref<platform::Error> error;
  std::vector<Ref<FXItem>> items;
  // The builder gets the current item, fills in the token and returns the same object; the user id
  // comes from the request's query.
  auto builder = [](const Id& current) -> Id {
    platform::cast<FXAccountItem>(current)->setAuthToken(kc::SecretBytes("tok"));
    return current;
  };
  library->save(std::make_shared<FXSaveRequest>(std::make_shared<FXAccountRequestQuery>(kLumora, kActive, "9"), builder,
                                                std::string("t")),
                [&](const Ref<platform::Error>& e) {
                  error = e;
                  saved = true;
                });
  // Runs the main queue until the callback has set its flag. The fetch must not start earlier, or
  // it could miss the item.
  platform::dispatch::runMainQueueUntil([&] { return saved; });
  library->fetch(
      std::make_shared<FXFetchRequest>(std::make_shared<FXAccountRequestQuery>(kLumora, kActive), "pushmend", "ctx"),
      [&](const std::vector<Ref<FXItem>>& found, const FXErrors&) {
        items = found;
        fetched = true;
      });
  platform::dispatch::runMainQueueUntil([&] { return fetched; });
  // Fetch errors are not looked at, because a failed fetch also leaves the list of items without
  // user 9.
  return !error && userIDs(items) == std::vector<std::string>{"9"};
}

class AccessLibraryExtensionTest : public FreshProcessTest {};

// An extension acts for the app that contains it: Pushmend saves and reads its app's accounts.
TEST_F(AccessLibraryExtensionTest, PushmendSavesAndReadsItsAppsAccounts) {
  // The block runs in a child process, so the main bundle set there does not change the one this
  // test program runs under. Exit code 0 means success, and the empty pattern accepts any output.
  EXPECT_EXIT(
      {
        (void)platform::fs::createDirectory(root_ + "/Lumora.app");
        (void)platform::fs::createDirectory(root_ + "/Lumora.app/PlugIns");
        useMainBundle("Lumora.app/PlugIns/Pushmend.appex", platform::dict({{"CFBundleIdentifier", "com.dravik.lumora.Pushmend"}}));
        finish(saveAndFetchActiveAccount(), "save and fetch from the extension");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
