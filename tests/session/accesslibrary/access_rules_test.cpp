// Account validation, the account handler's filters, the family's bundle identifiers and the
// preprocessing rules, called directly.
#include "session/accesslibrary/access_rules.h"

#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "session/accesslibrary/access_handlers.h"
#include "tests/session/accesslibrary/access_test_support.h"

namespace {

using namespace accesslibrary_test;
using platform::Ref;

constexpr const char* kPrefix = "Error in validating FXAccountItem data - ";

Ref<FXAccountItem> account(std::optional<std::string> user, std::string token, int64_t app = FXAppSourceLumora,
                           int64_t kind = FXCredentialSourceActiveAccount) {
  return std::make_shared<FXAccountItem>(std::move(user), kc::SecretBytes(token), app, kind);
}

std::string description(const Ref<platform::Error>& error) { return FXErrorDescription(*error); }

// Field checks do not stop at the first problem: their messages are joined into one code-6 error,
// so a missing user and a missing token give a single error with both texts. The hmac message ends
// in "|" without the trailing space the others have, and the comparison is exact.
TEST(AccessLibraryValidation, FailedChecksMakeOneCodeSixError) {
  const struct {
    const char* name;
    Ref<FXAccountItem> item;
    const char* message;  // after the prefix; null when the item is valid
  } cases[] = {
      {"hmac token", account("1", "hmacABC"), "invalid auth token - hmac received |"},
      {"no user, no token", account(std::nullopt, ""), "user id missing | auth token missing | "},
      {"empty user", account("", "t"), "user id missing | "},
      {"no app", account("1", "t", FXAppSourceNone), "app source missing | "},
      {"app outside the family", account("1", "t", 7), "app source unknown | "},
      {"no kind", account("1", "t", FXAppSourceLumora, FXCredentialSourceMissing), "credential source missing | "},
      {"valid", account("1", "EAAtoken"), nullptr},
  };
  for (const auto& c : cases) {
    FXErrors errors;
    EXPECT_EQ(FXValidateAccountItem(c.item.get(), errors), c.message == nullptr) << c.name;
    if (!c.message) {
      EXPECT_TRUE(errors.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0]->domain(), FXAccessLibraryErrorDomain);
    EXPECT_EQ(errors[0]->code(), FXAccessLibraryErrorInvalidItemData) << c.name;
    EXPECT_EQ(description(errors[0]), std::string(kPrefix) + c.message) << c.name;
  }
}

class SavedAccountLifetimeTest : public AccessLibraryTest {};

// A saved account lives 85 days after its last access (365 for index 0's own accounts read by
// index 0's app); the stored time plus the lifetime must be later than now, to the second.
TEST_F(SavedAccountLifetimeTest, ExpiresToTheSecond) {
  // Validation is not handed this clock; it reads the current time itself, so the virtual clock
  // has to be in place and set before the first item is checked.
  platform::VirtualClock clock;
  constexpr double kNow = 1'800'000'000.5;
  clock.setWallSeconds(kNow);
  const int64_t now = 1'800'000'000;
  // The 85-day limit is 85 * 86400 = 7344000 seconds. Accessed exactly that long ago, the stored
  // time plus the lifetime is 1800000000, which is not later than now, so the item has expired;
  // one second less gives 1800000001, which is later than 1800000000.5. The 365-day limit is
  // 31536000 seconds. The last row shows that index 2's items get the short limit even inside
  // index 0's app.
  const struct {
    const char* bundle;
    int64_t app, kind, accessedAgo;
    bool valid;
  } cases[] = {
      {"com.dravik.lumora", FXAppSourceLumora, FXCredentialSourceSavedAccounts, 7'344'000, false},
      {"com.dravik.lumora", FXAppSourceLumora, FXCredentialSourceSavedAccounts, 7'343'999, true},
      {"com.dravik.lumora", FXAppSourceLumora, FXCredentialSourceActiveAccount, 99'000'000, true},  // not saved
      {"com.dravik.lumora", 0, FXCredentialSourceSavedAccounts, 7'344'000, false},  // index 0 read elsewhere
      {"com.halvern.tamsin", 0, FXCredentialSourceSavedAccounts, 7'344'000, true},
      {"com.halvern.tamsin", 0, FXCredentialSourceSavedAccounts, 31'536'000, false},
      {"com.halvern.tamsin", 2, FXCredentialSourceSavedAccounts, 7'344'000, false},
  };
  for (const auto& c : cases) {
    useBundle(c.bundle);
    auto item = account("1", "EAAtoken", c.app, c.kind);
    item->joinGenericDataWithDict(*platform::dict({{FXAccessLibraryAccountLastAccessedDate, now - c.accessedAgo}}));
    FXErrors errors;
    EXPECT_EQ(FXValidateAccountItem(item.get(), errors), c.valid) << c.bundle << " " << c.app << " " << c.accessedAgo;
    if (!c.valid) {
      // Expiry has its own code and text, without the prefix of the field checks.
      ASSERT_EQ(codes(errors), std::vector<int64_t>{FXAccessLibraryErrorExpiredSavedToken});
      EXPECT_EQ(description(errors[0]), "Saved account auth token has expired");
    }
  }
}

// Of user A's three Lumora items the active one wins, since kind 4 is above 3 (inactive) and 1
// (saved). The Corvane item survives because items compete per user and app together. User B's two
// items tie at kind 1 and the earlier one is kept.
TEST(AccessLibraryAccountHandler, DropsInvalidItemsAndKeepsTheHighestKindPerUserAndApp) {
  auto events = std::make_shared<RecordingEventLogger>();
  auto logger = std::make_shared<FXAccessLibraryLogger>(events);
  auto query = std::make_shared<FXAccountRequestQuery>(64 | 2, kFXAllCredentialFlags);
  FXAccessLibraryAccountRequestHandler handler(query, logger, std::make_shared<FXAccessLibraryLogData>(std::nullopt),
                                               nullptr);
  auto savedA = account("A", "t1", FXAppSourceLumora, FXCredentialSourceSavedAccounts);
  auto activeA = account("A", "t2", FXAppSourceLumora, FXCredentialSourceActiveAccount);
  auto inactiveA = account("A", "t3", FXAppSourceLumora, FXCredentialSourceInactiveLoggedInAccounts);
  auto otherAppA = account("A", "t4", FXAppSourceCorvane, FXCredentialSourceSavedAccounts);
  auto savedB1 = account("B", "t5", FXAppSourceLumora, FXCredentialSourceSavedAccounts);
  auto savedB2 = account("B", "t6", FXAppSourceLumora, FXCredentialSourceSavedAccounts);
  auto invalid = account("C", "hmac1", FXAppSourceLumora, FXCredentialSourceActiveAccount);

  FXErrors errors;
  auto kept = handler.sanitizeItems({savedA, invalid, activeA, inactiveA, otherAppA, savedB1, savedB2}, errors);
  std::vector<Ref<FXItem>> expected{activeA, otherAppA, savedB1};
  EXPECT_EQ(kept, expected);
  // Duplicates are dropped silently; the one error and the one rejected event belong to the hmac
  // item, app 6 and kind 4.
  EXPECT_EQ(codes(errors), std::vector<int64_t>{FXAccessLibraryErrorInvalidItemData});
  EXPECT_EQ(events->records(), (std::vector<Record>{{FXEventV2TargetRejected, 6, 4, 0, 0}}));
}

// The request query targets B in both calls, yet A's item is read through forAnyone: the decision
// rests on the keychain query passed in, and a query without a target user accepts an item of
// another user.
TEST(AccessLibraryAccountHandler, ItemsOfAnotherUserThanTheTargetAreNotRead) {
  auto query = std::make_shared<FXAccountRequestQuery>(64, 1, "B");
  FXAccessLibraryAccountRequestHandler handler(query, nullptr, std::make_shared<FXAccessLibraryLogData>(std::nullopt),
                                               nullptr);
  auto attributes = platform::dict({{kc::kSecAttrAccount, "A"}, {kc::kSecValueData, platform::dataOf("tok")}});
  const FXAccountKeychainQuery forB(FXAppSourceLumora, FXCredentialSourceActiveAccount, "B");
  const FXAccountKeychainQuery forAnyone(FXAppSourceLumora, FXCredentialSourceActiveAccount, std::nullopt);
  EXPECT_EQ(handler.deserializeItem(*attributes, forB), nullptr);
  auto item = platform::cast<FXAccountItem>(handler.deserializeItem(*attributes, forAnyone));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->userID(), "A");
  EXPECT_EQ(item->authToken().view(), "tok");
}

TEST(AccessLibraryApps, BundleIdentifierTableAndDetection) {
  EXPECT_EQ(FXBundleIdentifiersForAppSource(6),
            (std::set<std::string>{"com.dravik.lumora", "com.dravik.lumora.localDevelopment", "com.dravik.lumora.master",
                                   "com.dravik.lumora.rc"}));
  // Apps 0 and 2 share one set, so the set alone cannot tell which of them is running; the
  // detection test below expects index 2 for the lite bundle.
  EXPECT_EQ(FXBundleIdentifiersForAppSource(0), FXBundleIdentifiersForAppSource(2));
  EXPECT_TRUE(FXBundleIdentifiersForAppSource(0).contains("com.halvern.tamsin"));
  EXPECT_TRUE(FXBundleIdentifiersForAppSource(2).contains("com.halvern.tamsinlite"));
  EXPECT_TRUE(FXBundleIdentifiersForAppSource(-1).empty());
  EXPECT_TRUE(FXBundleIdentifiersForAppSource(7).empty());
}

class AccessLibraryDetectionTest : public AccessLibraryTest {};

// Flag and index are separate answers: an app can have a valid index and still get flag 0, as
// indexes 5 and 6 do. An unrecognised bundle gives flag 0 and index -1.
TEST_F(AccessLibraryDetectionTest, RunningAppIsFoundByItsBundleIdentifier) {
  const struct {
    const char* bundle;
    int64_t flag, index;
  } cases[] = {
      {"com.halvern.tamsinlite", 4, 2},
      {"com.halvern.corvane", 2, 1},
      {"com.dravik.lumora.rc", 0, 6},  // this product is never detected
      {"com.halvern.workchat", 0, 5},
      {"com.example.other", 0, -1},
      {"com.dravik.lumora.Pushmend", 0, -1},  // an extension acts for its app only inside its folder
  };
  for (const auto& c : cases) {
    useBundle(c.bundle);
    EXPECT_EQ(FXCurrentAppFlag(), c.flag) << c.bundle;
    EXPECT_EQ(FXRunningAppSource(), c.index) << c.bundle;
  }
}

// --- Rules ---------------------------------------------------------------------------------------

class AccessRulesTest : public AccessLibraryTest {
 protected:
  std::shared_ptr<RecordingEventLogger> events = std::make_shared<RecordingEventLogger>();
  FXAccessLibraryLogger logger{events};

  // The caller name is filled in because fetches without one are refused; the target user "7" is
  // checked again after narrowing.
  static Ref<FXFetchRequest> fetchRequest(int64_t apps, int64_t credentials, std::string caller = "feature") {
    return std::make_shared<FXFetchRequest>(std::make_shared<FXAccountRequestQuery>(apps, credentials, "7"),
                                            std::move(caller), "ctx");
  }
  // Lists one app number per expanded target, so an app appears once for each credential kind
  // still in the request.
  static std::vector<int64_t> apps(const Ref<FXRequest>& request) {
    std::vector<int64_t> out;
    for (const auto& query : request->query()->keychainQueries()) out.push_back(query->appSource());
    return out;
  }
};

TEST_F(AccessRulesTest, ProviderRestrictionsNarrowOrStopAccountFetches) {
  auto provider = std::make_shared<TestAccessControl>();
  // These numbers are bit positions of flags, not the numbers FXCredentialSourceForFlag returns:
  // app 0 is flag 1, and 0 to 3 stand for credential flags 1, 2, 4 and 8. That is why the narrowed
  // request below still has four targets.
  provider->restrictions = FXAccessRestrictions{{0}, {0, 1, 2, 3}};
  // The rule asks the provider on each call and keeps no copy of the restrictions, so the later
  // changes to provider take effect without building a new rule.
  auto rule = FXAccessControlRule(provider, FXAccessCapabilityAccountFetch);

  // Nothing of apps {2, 64} is allowed: stopped with one code-2 error.
  FXErrors errors;
  auto request = fetchRequest(2 | 64, 15);
  EXPECT_EQ(rule(request, errors, &logger), nullptr);
  ASSERT_EQ(codes(errors), std::vector<int64_t>{FXAccessLibraryErrorUnallowedCaller});
  EXPECT_EQ(description(errors[0]),
            "Unallowed caller of access library: 'feature' (Unregistered App Source or Credential Source)");
  EXPECT_EQ(request->logData()->error(), errors[0]);
  // Two apps times four kinds make eight targets. Their rejected rows come first as a block, then
  // the denied rows.
  std::vector<int64_t> denied(8, FXEventV2TargetRejected);
  denied.insert(denied.end(), 8, FXEventV2CallerDenied);
  EXPECT_EQ(events->numbers(), denied);

  // Apps {1, 64}: the same error, and a new request over app flag 1 only, same caller.
  errors.clear();
  // Callers must go on with the returned request, because a narrowed one is a new object that
  // takes over the caller name and target user.
  auto narrowed = platform::cast<FXFetchRequest>(rule(fetchRequest(1 | 64, 15), errors, &logger));
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(codes(errors), std::vector<int64_t>{FXAccessLibraryErrorUnallowedCaller});
  EXPECT_EQ(apps(narrowed), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(narrowed->callerName, "feature");
  EXPECT_EQ(platform::cast<FXAccountRequestQuery>(narrowed->query())->targetUserID(), "7");

  // Empty credential numbers, or a device fetch: unchanged.
  provider->restrictions = FXAccessRestrictions{{0}, {}};
  errors.clear();
  request = fetchRequest(2 | 64, 15);
  EXPECT_EQ(rule(request, errors, &logger), request);
  provider->restrictions = FXAccessRestrictions{{0}, {0}};
  auto device = std::make_shared<FXFetchRequest>(std::make_shared<FXDeviceRequestQuery>(64, 1), "feature", "ctx");
  EXPECT_EQ(FXAccessControlRule(provider, FXAccessCapabilityDeviceFetch)(device, errors, &logger), device);
  EXPECT_TRUE(errors.empty());
  // The provider is asked about a device fetch too, under its own capability, although the
  // restrictions are then not applied.
  EXPECT_EQ(std::get<1>(provider->asked.back()), FXAccessCapabilityDeviceFetch);

  // A caller the provider does not know.
  provider->allow = false;
  EXPECT_EQ(rule(fetchRequest(64, 1), errors, &logger), nullptr);
  EXPECT_EQ(description(errors.back()), "Unallowed caller of access library: 'feature' (Caller not found)");
}

// Without a provider nothing would keep a caller from reading every app's tokens: account fetches
// keep the running app's own targets only, and every fetch must name its caller.
TEST_F(AccessRulesTest, WithoutProviderAccountFetchesReadOnlyTheRunningAppsItems) {
  auto rule = FXAccessControlRule(nullptr, FXAccessCapabilityAccountFetch);
  FXErrors errors;
  auto request = fetchRequest(2 | 64, 1 | 4);
  // Unlike narrowing by a provider, this drops the foreign targets from the same request object
  // and lets it go on, while the error still records that something was dropped. Flag 2 is app 1,
  // whose two kinds are gone; the two kinds of app 6 stay.
  EXPECT_EQ(rule(request, errors, &logger), request);
  EXPECT_EQ(apps(request), (std::vector<int64_t>{6, 6}));
  ASSERT_EQ(codes(errors), std::vector<int64_t>{FXAccessLibraryErrorUnallowedCaller});
  EXPECT_EQ(description(errors[0]), "Unallowed caller of access library: 'feature' (No access control provider)");
  EXPECT_EQ(events->records(), (std::vector<Record>{{0, 1, 4, 0, 0}, {0, 1, 1, 0, 0}, {9, 1, 4, 0, 0}, {9, 1, 1, 0, 0}}));

  errors.clear();
  EXPECT_EQ(rule(fetchRequest(2, 1), errors, &logger), nullptr);
  EXPECT_EQ(codes(errors), std::vector<int64_t>{FXAccessLibraryErrorUnallowedCaller});

  for (auto capability : {FXAccessCapabilityAccountFetch, FXAccessCapabilityDeviceFetch}) {
    errors.clear();
    // The missing name is refused even though flag 64 is the running app's own, and the device
    // capability is held to the same rule.
    auto unnamed = fetchRequest(64, 1, "");
    EXPECT_EQ(FXAccessControlRule(nullptr, capability)(unnamed, errors, &logger), nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(description(errors[0]), "Unallowed caller of access library: '' (Caller not found)");
  }
  auto device = std::make_shared<FXFetchRequest>(std::make_shared<FXDeviceRequestQuery>(2 | 64, 1), "feature", "ctx");
  errors.clear();
  EXPECT_EQ(FXAccessControlRule(nullptr, FXAccessCapabilityDeviceFetch)(device, errors, &logger), device);
  EXPECT_EQ(apps(device), (std::vector<int64_t>{1, 6}));
}

TEST_F(AccessRulesTest, OperateCurrentAppRejectsOtherAppsTargets) {
  useBundle("com.halvern.tamsin");
  // Flags 1, 32 and 64 are apps 0, 5 and 6, while the running app is 0. The item builder can be
  // null because the rule judges targets and does not build an item.
  auto request = std::make_shared<FXSaveRequest>(std::make_shared<FXAccountRequestQuery>(1 | 32 | 64, 1, "7"),
                                                 nullptr, std::string("here"));
  FXErrors errors;
  EXPECT_EQ(FXOperateCurrentAppRule(nullptr)(request, errors, &logger), request);
  EXPECT_EQ(apps(request), std::vector<int64_t>{0});
  // There is one error per rejected target, in flag order: errors[0] is for app 5 and errors[1]
  // for app 6, whose name is checked below.
  ASSERT_EQ(codes(errors), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(description(errors[0]), "Write failed - not allowed to write to a different account type from current app");
  auto info = errors[1]->userInfo();
  EXPECT_EQ(platform::cast<platform::String>(info->objectForKey("sourceBundleIdentifier"))->utf8(), "com.halvern.tamsin");
  EXPECT_EQ(platform::cast<platform::String>(info->objectForKey("appSource"))->utf8(), "Lumora");
  EXPECT_EQ(events->numbers(), (std::vector<int64_t>{0, 0}));

  // A configured actor re-points every target to itself; skipping the rule leaves them as they are.
  auto config = std::make_shared<TestConfig>();
  // With an actor of 0, targets 1 and 6 are both rewritten to 0. They are not merged, so two equal
  // targets remain.
  config->actor = 0;
  request = std::make_shared<FXSaveRequest>(std::make_shared<FXAccountRequestQuery>(2 | 64, 1, "7"), nullptr,
                                            std::string("here"));
  errors.clear();
  EXPECT_EQ(FXOperateCurrentAppRule(config)(request, errors, &logger), request);
  EXPECT_EQ(apps(request), (std::vector<int64_t>{0, 0}));
  EXPECT_TRUE(errors.empty());
  auto skipping = std::make_shared<FXRemoveRequest>(std::make_shared<FXAccountRequestQuery>(64, 1), std::nullopt);
  skipping->skipOperateCurrentAppRule = true;
  EXPECT_EQ(FXOperateCurrentAppRule(nullptr)(skipping, errors, &logger), skipping);
  EXPECT_EQ(apps(skipping), std::vector<int64_t>{6});
}

TEST_F(AccessRulesTest, AppInstalledKeepsTheRunningAppAndOpenableOnes) {
  // App 3 is the running app and app 1 becomes openable through the environment variable set
  // below, so two of the seven apps stay and five are rejected. The rule reports the rejections as
  // events and adds no errors.
  useBundle("com.halvern.orvish", platform::dict({{"CFBundleURLTypes", platform::arr({platform::dict(
                                                                           {{"CFBundleURLSchemes", platform::arr({"orvish"})}})})}}));
  ::setenv(platform::kInstalledURLSchemesEnvironmentVariable, "corvane", 1);
  auto request = fetchRequest(kFXAllAppFlags, 1);
  FXErrors errors;
  EXPECT_EQ(FXAppInstalledRule()(request, errors, &logger), request);
  EXPECT_EQ(apps(request), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(events->numbers(), (std::vector<int64_t>(5, FXEventV2TargetRejected)));

  ::unsetenv(platform::kInstalledURLSchemesEnvironmentVariable);
  // This bundle is given no URL scheme and the variable is gone, so no target passes and the
  // request stops, again without an error.
  useBundle("com.example.elsewhere");
  EXPECT_EQ(FXAppInstalledRule()(fetchRequest(2 | 64, 1), errors, &logger), nullptr);
  EXPECT_TRUE(errors.empty());
}

TEST_F(AccessRulesTest, SaveShapeRules) {
  FXErrors errors;
  auto save = [](Ref<FXRequestQuery> query) {
    return std::make_shared<FXSaveRequest>(std::move(query), nullptr, std::string("where"));
  };
  // No target at all stops the save without an error, while two targets (one app, credential flags
  // 1 and 4) stop it with a code that names the problem.
  EXPECT_EQ(FXSingleTargetRule()(save(std::make_shared<FXAccountRequestQuery>(0, 1, "7")), errors, &logger), nullptr);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(FXSingleTargetRule()(save(std::make_shared<FXAccountRequestQuery>(64, 5, "7")), errors, &logger), nullptr);
  ASSERT_EQ(codes(errors), std::vector<int64_t>{FXAccessLibraryErrorMultipleTargets});
  EXPECT_EQ(platform::cast<platform::String>(errors[0]->userInfo()->objectForKey("logLocation"))->utf8(), "where");
  EXPECT_EQ(events->numbers(), (std::vector<int64_t>{6, 6}));

  errors.clear();
  EXPECT_EQ(FXSaveNeedsUserIDRule()(save(std::make_shared<FXAccountRequestQuery>(64, 1)), errors, &logger), nullptr);
  EXPECT_EQ(codes(errors), std::vector<int64_t>{FXAccessLibraryErrorMissingUserID});
  errors.clear();
  // A device save is stopped by this rule too, but without an error.
  EXPECT_EQ(FXSaveNeedsUserIDRule()(save(std::make_shared<FXDeviceRequestQuery>(64, 1)), errors, &logger), nullptr);
  EXPECT_TRUE(errors.empty());

  // The last-accessed stamp wraps the caller's builder and keeps the query and log location.
  platform::VirtualClock clock;
  // The fraction .25 has an exact binary form, so the final comparison shows that the stamp keeps
  // fractions instead of whole seconds.
  clock.setWallSeconds(1'700'000'000.25);
  auto original = std::make_shared<FXSaveRequest>(
      std::make_shared<FXAccountRequestQuery>(64, 1, "7"),
      [](const platform::Id& current) -> platform::Id {
        platform::cast<FXAccountItem>(current)->setAuthToken(kc::SecretBytes("new"));
        return current;
      },
      std::string("where"));
  // The rule cannot stamp the item yet, since the item is made when the builder runs. It returns a
  // second request whose builder calls the original one; the query object is shared and the log
  // location carried over.
  auto stamped = platform::cast<FXSaveRequest>(FXLastAccessedDateRule()(original, errors, &logger));
  ASSERT_TRUE(stamped);
  EXPECT_NE(stamped, original);
  EXPECT_EQ(stamped->query(), original->query());
  EXPECT_EQ(stamped->logData()->logLocation(), "where");
  // Running the wrapped builder shows both effects on one item: the token turns from "old" into
  // "new", and the clock's time lands in its generic data.
  auto item = platform::cast<FXAccountItem>(stamped->itemBuilder(account("7", "old")));
  EXPECT_EQ(item->authToken().view(), "new");
  auto when = platform::cast<platform::Number>(item->genericData()->objectForKey(FXAccessLibraryAccountLastAccessedDate));
  ASSERT_TRUE(when);
  EXPECT_DOUBLE_EQ(when->doubleValue(), 1'700'000'000.25);
}

}  // namespace
