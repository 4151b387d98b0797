// Auth-header stores, a user's view of them and the session's manager: values kept in the
// keychain as one JSON dictionary, written once per change, in order, and handed out only as
// tokens and joined headers.
#include "networking/auth_header_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "apimodels/user/qm_user.h"
#include "foundation/host_app_identity.h"
#include "platform/codable/codable.h"
#include "session/scoped_objects.h"
#include "tests/session/accesslibrary/access_test_support.h"

namespace {

namespace kc = platform::keychain;
using accesslibrary_test::AccessLibraryTest;

class AuthHeaderManagerTest : public AccessLibraryTest {
 protected:
  // Counts the keychain writes the store hands over, and runs them in order.
  class CountingScheduler final : public QMScheduler {
   public:
    void schedule(QMSchedulerBlock block) override {
      ++scheduled;
      queue_->async(std::move(block));
    }
    [[nodiscard]] platform::dispatch::QueuePtr queue() const override { return queue_; }
    std::atomic<int> scheduled{0};

   private:
    platform::dispatch::QueuePtr queue_ = platform::dispatch::Queue::createSerial("tests.authheaders");
  };

  void TearDown() override {
    // Scheduled writes and copies finish in this test's container, not the next one's: the
    // keychain writes on the scheduler's queue, the account copies they start on the library's
    // queue, then the copies' completions on the main queue.
    drain();
    FXAccessLibrary::sharedQueue()->sync([] {});
    ASSERT_TRUE(platform::dispatch::runMainQueueUntilIdle([] { return true; }, 20'000'000'000ull));
    AccessLibraryTest::TearDown();
  }

  static std::shared_ptr<QMUserSession> session(const std::string& pk, std::shared_ptr<QMDeviceSession> device) {
    return QMUserSession::make(std::make_shared<QMUser>(pk), 0, std::move(device));
  }

  std::shared_ptr<QMAuthHeaderStore> makeStore(const std::string& name = "authheaders") {
    auto store = std::make_shared<QMAuthHeaderStore>(coffer, name, "key", scheduler);
    store->setAccessLibraryForTesting(library);
    return store;
  }
  void drain() { scheduler->queue()->sync([] {}); }

  std::shared_ptr<KeyCoffer> coffer = KeyCoffer::keyChainStoreWithService("tests.authheaders.service");
  std::shared_ptr<CountingScheduler> scheduler = std::make_shared<CountingScheduler>();
  std::shared_ptr<accesslibrary_test::TestConfig> config = std::make_shared<accesslibrary_test::TestConfig>();
  std::shared_ptr<FXAccessLibrary> library = FXAccessLibrary::make(config, nullptr);
};

std::string secretText(const kc::SecretBytes& secret) { return std::string(secret.view()); }

TEST_F(AuthHeaderManagerTest, ServiceNamesFollowTheHostAppKind) {
  const std::pair<long, std::string> cases[] = {
      {foundation::kQMBundleHostAppKindCorvane, "com.halvern.corvane.users.authheaders"},
      {foundation::kQMBundleHostAppKindLumora, "com.dravik.lumora.users.authheaders"},
      {foundation::kQMBundleHostAppKindPlayground, "com.halvern.playground.users.authheaders"},
      {99, "com.halvern.corvane.users.authheaders"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(QMUserScopedServiceName(kind, "authheaders"), name) << kind;
}

TEST_F(AuthHeaderManagerTest, SessionsOfOneDeviceShareItsStores) {
  auto device = QMDeviceSession::make();
  auto first = session("1", device);
  auto manager = QMUserSessionAuthHeaderManager(first);
  ASSERT_TRUE(manager);
  EXPECT_EQ(QMUserSessionAuthHeaderManager(first), manager);
  EXPECT_EQ(manager->userPK(), "1");
  ASSERT_TRUE(manager->authHeaderStore());
  ASSERT_TRUE(manager->loggingClaimStore());
  EXPECT_EQ(manager->authHeaderStore()->storeName(), "authheaders");
  EXPECT_EQ(manager->loggingClaimStore()->storeName(), "loggingclaims");
  EXPECT_EQ(manager->authHeaderStore()->keychainKey(),
            QMUserScopedServiceName(foundation::QMBundleHostAppKind(), "authheaders"));

  auto second = QMUserSessionAuthHeaderManager(session("2", device));
  EXPECT_NE(second, manager);
  EXPECT_EQ(second->authHeaderStore(), manager->authHeaderStore());
  EXPECT_EQ(second->loggingClaimStore(), manager->loggingClaimStore());
}

TEST_F(AuthHeaderManagerTest, WithoutADeviceSessionThereAreNoStoresAndNothingHappens) {
  auto manager = QMUserSessionAuthHeaderManager(session("1", nullptr));
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->authHeaderStore());
  EXPECT_FALSE(manager->loggingClaimStore());
  manager->updateAuthHeader(kc::SecretBytes("v"));
  EXPECT_FALSE(manager->authHeader());
  EXPECT_FALSE(manager->hasAuthHeader());
  EXPECT_EQ(secretText(manager->joinedAuthHeaderForOtherUsers({"1"})), "");
}

TEST_F(AuthHeaderManagerTest, ValuesSurviveInTheKeychainAndAnEqualValueWritesNothing) {
  // Each write made is logged once as started (7); a change found already made is not.
  auto writes = [this] {
    const auto records = config->events->records();
    return std::count(records.begin(), records.end(), accesslibrary_test::Record{7, 1, 3, 0, 0});
  };
  auto store = makeStore();
  store->setAuthHeader(kc::SecretBytes("v1"), "1", false);
  store->setAuthHeader(kc::SecretBytes("v1"), "1", false);
  drain();
  EXPECT_EQ(writes(), 1);

  store->setAuthHeader(kc::SecretBytes("v2 \"quoted\" é"), "2", false);
  store->setAuthHeader(std::nullopt, "1", false);
  store->setAuthHeader(std::nullopt, "1", false);  // already absent: nothing to write
  drain();
  EXPECT_EQ(writes(), 3);
  EXPECT_EQ(store->failedKeychainWrites(), 0u);

  // The keychain holds the last update's whole dictionary.
  auto reread = makeStore();
  ASSERT_EQ(reread->authHeaders()->size(), 1u);
  EXPECT_FALSE(reread->authHeaderForUserPk("1"));
  EXPECT_EQ(secretText(*reread->authHeaderForUserPk("2")), "v2 \"quoted\" é");
  EXPECT_EQ(reread->description(), "<QMAuthHeaderStore: authheaders, 1 values>");
}

// Two stores over one item, as two processes: each decides whether its change is already made on
// the item as it is under the item's update lock, never on the copy it read when it was made.
TEST_F(AuthHeaderManagerTest, AChangeIsDecidedOnTheStoredItemNotOnTheProcesssCopy) {
  auto first = makeStore();
  auto second = makeStore();  // reads no value for "1"
  first->setAuthHeader(kc::SecretBytes("v1"), "1", false);
  drain();
  second->setAuthHeader(std::nullopt, "1", false);  // its copy lacks "1"; the item holds it
  drain();
  EXPECT_FALSE(makeStore()->authHeaderForUserPk("1"));

  auto third = makeStore();  // reads no value for "1"
  first->setAuthHeader(kc::SecretBytes("v2"), "1", false);
  drain();
  auto fourth = makeStore();  // reads "v2"
  third->setAuthHeader(kc::SecretBytes("v3"), "1", false);
  drain();
  fourth->setAuthHeader(kc::SecretBytes("v2"), "1", false);  // its copy holds "v2"; the item holds "v3"
  drain();
  const auto stored = makeStore()->authHeaderForUserPk("1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(secretText(*stored), "v2");
  // What the item held is each store's copy once its write is done: the other's users stay.
  second->setAuthHeader(kc::SecretBytes("w"), "2", false);
  drain();
  EXPECT_EQ(secretText(*second->authHeaderForUserPk("1")), "v2");
  for (const auto& store : {first, second, third, fourth}) EXPECT_EQ(store->failedKeychainWrites(), 0u);
}

TEST_F(AuthHeaderManagerTest, AnItemThatIsNoDictionaryOfTextsGivesNoValues) {
  for (const std::string stored : {"not json", "[\"v\"]", "{\"1\":5,\"2\":\"v2\"}"}) {
    ASSERT_TRUE(coffer->setString(stored, "key"));
    auto store = makeStore();
    EXPECT_FALSE(store->authHeaderForUserPk("1")) << stored;
    EXPECT_EQ(store->authHeaders()->size(), stored.find("v2") != std::string::npos ? 1u : 0u) << stored;
  }
}

TEST_F(AuthHeaderManagerTest, TokensAndJoinedHeaders) {
  auto store = makeStore();
  QMUserAuthHeaderManager("1", store, nullptr).updateAuthHeader(kc::SecretBytes("v1"));
  QMUserAuthHeaderManager("3", store, nullptr).updateAuthHeader(kc::SecretBytes("v\"3"));
  QMUserAuthHeaderManager("4", store, nullptr).updateAuthHeader(kc::SecretBytes(""));

  auto decoded = [](const kc::SecretBytes& token) {
    auto bytes = platform::base64Decode(token.view());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
  };
  EXPECT_EQ(decoded(QMUserAuthHeaderManager("2", store, nullptr).authToken()), R"({"sessionid":"","authorization":""})");
  EXPECT_EQ(decoded(QMUserAuthHeaderManager("3", store, nullptr).authToken()),
            R"({"sessionid":"","authorization":"v\"3"})");

  QMUserAuthHeaderManager manager("1", store, nullptr);
  EXPECT_TRUE(manager.hasAuthHeader());
  EXPECT_FALSE(QMUserAuthHeaderManager("4", store, nullptr).hasAuthHeader());
  EXPECT_EQ(secretText(manager.joinedAuthHeaderForOtherUsers({"1", "2", "3"})), "v1,v\"3");
  EXPECT_EQ(secretText(manager.joinedAuthHeaderForOtherUsers({"4", "2"})), "");
  EXPECT_EQ(secretText(manager.joinedAuthHeaderForOtherUsers({})), "");
}

TEST_F(AuthHeaderManagerTest, LoggingClaimsLiveInTheirOwnStore) {
  auto headers = makeStore();
  auto claims = makeStore("loggingclaims");
  QMUserAuthHeaderManager manager("1", headers, claims);
  manager.updateLoggingClaimHeader(kc::SecretBytes("claim"));
  EXPECT_EQ(secretText(*manager.loggingClaimHeader()), "claim");
  EXPECT_FALSE(manager.authHeader());
}

TEST_F(AuthHeaderManagerTest, AccessLibraryRecordsAndTheAccountCopy) {
  auto store = makeStore();
  QMUserAuthHeaderManager("7", store, nullptr).updateAuthHeader(kc::SecretBytes("v7"));
  drain();
  // The keychain write's records: two before it, its outcome after it (the library's own records
  // of the copy run on its queue and may come in between).
  const auto records = config->events->records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0], (accesslibrary_test::Record{7, 1, 3, 0, 0}));
  EXPECT_EQ(records[1], (accesslibrary_test::Record{16, 1, 3, 0, 0}));
  EXPECT_NE(std::find(records.begin() + 2, records.end(), accesslibrary_test::Record{17, 1, 3, 0, 0}), records.end());

  // The copy is the running app's inactive logged-in account of the user.
  constexpr int64_t kRunningApp = int64_t{1} << FXAppSourceLumora;
  auto accounts = fetchAccounts(*library, kRunningApp, 2);
  ASSERT_EQ(accounts.items.size(), 1u);
  auto account = platform::cast<FXAccountItem>(accounts.items[0]);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->userID(), "7");
  EXPECT_EQ(secretText(account->authToken()), "v7");

  // No copy for another store, an empty value, or a plain store update.
  makeStore("loggingclaims")->setAuthHeader(kc::SecretBytes("c8"), "8", true);
  store->setAuthHeader(kc::SecretBytes(""), "9", true);
  store->setAuthHeader(kc::SecretBytes("v10"), "10", false);
  drain();
  EXPECT_EQ(accesslibrary_test::userIDs(fetchAccounts(*library, kRunningApp, 2).items), std::vector<std::string>{"7"});
}

}  // namespace
