// The session's announcers and user store against a real user session (Glancewell's registry, an
// empty configuration, so every switch is off) with a virtual clock.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <system_error>
#include <vector>

#include "apimodels/user/qm_user.h"
#include "graphqlmodel/session_consistency.h"
#include "platform/app/container.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "session/scoped_objects.h"
#include "tessel/consistency/executor.h"
#include "tessel/layered_service.h"
#include "tests/platform/files/scratch_directory.h"
#include "widgetsupport/services/api_store.h"
#include "widgetsupport/services/feature_fetcher.h"
#include "widgetsupport/services/session_announcers.h"
#include "widgetsupport/services/user_map.h"
#include "widgetsupport/storables/consistency_interop.h"

namespace {

using platform::dict;
using platform::str;

// Returns once no work is queued or running on any queue (the session's service and the users'
// update queues among them).
void settleAllQueues() {
  // A failed ASSERT returns from this helper only: the caller runs on, but the test is marked as
  // failed.
  ASSERT_TRUE(platform::dispatch::runMainQueueUntilIdle(nullptr, platform::dispatch::kWaitForever));
}

class UserStoreTest : public ::testing::Test {
 protected:
  // The container root has to point at the scratch folder before the session is made, because work
  // the session queues may write there.
  void SetUp() override {
    root = scratch.path();
    ASSERT_FALSE(root.empty());
    platform::Container::setRootPath(root);
    session = newSession("100");
  }
  void TearDown() override {
    session.reset();
    // Work the session queued (defaults, stores) may still be writing into the container: the
    // folder goes once no queue has work.
    settleAllQueues();
    // With an error code the removal reports failure instead of throwing, so a leftover folder
    // shows up as a failed expectation that names it.
    std::error_code error;
    std::filesystem::remove_all(root, error);
    EXPECT_FALSE(error) << "cannot remove " << root << ": " << error.message();
  }

  static std::shared_ptr<QMUserSession> newSession(const std::string& pk) {
    return QMUserSession::make(QMUser::make(pk), 0, nullptr);
  }

  // Declared ahead of the session and so destroyed after it, since members go in reverse order.
  // Time stands still unless a test advances it.
  platform::VirtualClock clock;
  platform::testing::ScratchDirectory scratch{"user_store_test."};
  std::string root;
  std::shared_ptr<QMUserSession> session;
};

// Counts `userWasParsed`.
class ParsedUsers final : public QMUserParsingAnnouncer {
 public:
  // The list owns what it records, so a parsed user stays alive as long as the listener does, even
  // though the map holds its users weakly.
  void userWasParsed(const std::shared_ptr<QMUser>& user) override { users.push_back(user); }
  std::vector<std::shared_ptr<QMUser>> users;
};

// Holds the session's consistency service: work handed to it after `close` waits until `open`
// (a lookup whose answer, on the service's own thread, waits for the gate).
class ServiceGate {
 public:
  explicit ServiceGate(const std::shared_ptr<QMUserSession>& session)
      : service_(QMUserSessionTesselConsistency(session)->consistency()) {}
  // Opening here too releases the service's thread when a test leaves early through a failed
  // assertion.
  ~ServiceGate() { open(); }
  // Asks for a lookup on an empty store whose callback blocks. The inline executor runs that
  // callback on the thread that posts it, the service's own, so later work queues up behind it.
  // The callback captures the shared future by value and therefore does not depend on the gate
  // object still existing.
  void close() {
    service_->lookup(
        tessel::makeEmptyNodeStore(), nullptr,
        [released = released_](std::unique_ptr<tessel::consistency::Update>,
                                tessel::consistency::LayeredService::UpdateSummary&&) { released->wait(); },
        std::make_shared<InlineExecutor>());
  }
  void open() {
    // Setting a promise twice throws. The flag lets a test open the gate itself and the destructor
    // call this again.
    if (opened_) return;
    opened_ = true;
    gate_.set_value();
  }

 private:
  // Runs a task where it is posted.
  class InlineExecutor final : public tessel::AsyncExecutor {
   public:
    void post(const Task& task, const std::string&) override {
      if (task) task();
    }
    // The last argument is ignored: the task still runs at once, on the posting thread.
    void post(const Task& task, const std::string& name, int32_t) override { post(task, name); }
  };
  std::shared_ptr<tessel::consistency::LayeredService> service_;
  std::promise<void> gate_;
  // Must stay declared after gate_, because members are initialized in declaration order and this
  // one takes its future from that promise.
  std::shared_ptr<std::shared_future<void>> released_ = std::make_shared<std::shared_future<void>>(gate_.get_future());
  bool opened_ = false;
};

using Accessor = std::function<std::shared_ptr<void>(const std::shared_ptr<QMUserSession>&)>;

TEST_F(UserStoreTest, EachAccessorKeepsOneObjectPerSessionAndNoTwoAccessorsShareOne) {
  const std::vector<Accessor> accessors = {
      [](const auto& s) { return QMUserSessionDigitalResetAnnouncer(s); },
      [](const auto& s) { return QMUserSessionUserParsingAnnouncer(s); },
      [](const auto& s) { return QMUserSessionComposerViewControllerLifecycleAnnouncer(s); },
      [](const auto& s) { return QMUserSessionK57NumberActivityFeedNotificationsAnnouncer(s); },
      [](const auto& s) { return QMUserSessionTvNotificationsEventAnnouncer(s); },
      [](const auto& s) { return QMUserSessionCompanionTabBarAnnouncer(s); },
      [](const auto& s) { return QMUserSessionUserMap(s); },
      [](const auto& s) { return QMUserSessionAPIStore(s); },
      [](const auto& s) { return QMUserSessionFeatureFetching(s); },
      [](const auto& s) { return QMUserSessionConsistencyInteropPublishToTessel(s); },
  };
  auto other = newSession("200");
  // Holds the addresses from all accessors and both sessions together. Ten accessors over two
  // sessions must insert twenty different addresses; a repeat means that two accessors, or two
  // sessions, share an object.
  std::set<void*> seen;
  for (size_t i = 0; i < accessors.size(); ++i) {
    auto first = accessors[i](session);
    ASSERT_NE(first, nullptr) << i;
    EXPECT_EQ(accessors[i](session), first) << i;
    auto elsewhere = accessors[i](other);
    EXPECT_NE(elsewhere, first) << i;
    EXPECT_TRUE(seen.insert(first.get()).second) << i;
    EXPECT_TRUE(seen.insert(elsewhere.get()).second) << i;
  }
}

TEST_F(UserStoreTest, DictionariesNamingOneAccountGiveOneAnnouncedUserAndOthersNone) {
  auto map = QMUserSessionUserMap(session);
  auto parsed = std::make_shared<ParsedUsers>();
  QMUserSessionUserParsingAnnouncer(session)->addListener(parsed);

  // Holding this result matters: the map has only a weak reference, so without it the next
  // dictionary could produce a new instance.
  auto byId = map->userWithDict(dict({{"id", "7"}, {"username", "seven"}}));
  ASSERT_NE(byId, nullptr);
  // The account may be named under "id", "pk" or "external_id", and as text or as a number: the
  // number 7 and the string "7" lead to the same user.
  EXPECT_EQ(map->userWithDict(dict({{"pk", 7}})), byId);
  EXPECT_EQ(map->userWithDict(dict({{"external_id", "7"}, {"full_name", "Seven"}})), byId);
  EXPECT_EQ(byId->pk(), "7");
  // The two later dictionaries carry no username, and parsing them must not clear the one already
  // set.
  ASSERT_NE(byId->username(), nullptr);
  EXPECT_EQ(byId->username()->utf8(), "seven");
  // The announcement is made per parsed dictionary, not per new user: one user parsed three times
  // gives three entries.
  EXPECT_EQ(parsed->users.size(), 3u);

  // Three inputs that give no user: a dictionary without an account key, a string in place of a
  // dictionary, and null.
  for (const auto& unusable : {platform::Id(dict({{"username", "nobody"}})), platform::Id(str("7")), platform::Id()}) {
    EXPECT_EQ(map->userWithDict(unusable), nullptr);
  }
  // Both results are temporaries that live until the comparison ends, so the weakly held user
  // cannot vanish between the two calls, whichever is evaluated first.
  EXPECT_EQ(map->edgeObjectWithDict(dict({{"pk", "8"}})), map->objectWithPk("8", nullptr));
  EXPECT_EQ(parsed->users.size(), 3u) << "neither a rejected dictionary nor a list element is announced";
}

TEST_F(UserStoreTest, ConsolidationKeepsTheFirstInstanceAndFillsOnlyItsMissingIdentityFields) {
  auto map = QMUserSessionUserMap(session);
  EXPECT_EQ(map->objectWithPk("100", nullptr), std::dynamic_pointer_cast<QMUser>(session->user())) << "the session's own user is the canonical one";

  auto held = map->userWithDict(dict({{"pk", "8"}, {"pl_addressable", true}}));
  ASSERT_NE(held, nullptr);
  // Made outside the map, so for a moment two instances exist for pk 8. It differs from the held
  // one in three fields: two that the held user lacks and one, plAddressable, that it already has
  // with the opposite value.
  auto decoded = QMUser::make("8");
  decoded->setInteropMessagingUserKvid(str("kv-8"));
  decoded->setPlAddressable(platform::boolean(false));
  decoded->set_private_plEligibility(platform::num(2));

  // The held instance is returned, not the decoded one. It takes over "kv-8" and the eligibility
  // 2, which it was missing, while its own true for plAddressable survives the decoded false.
  EXPECT_EQ(map->consolidateDeserializedObject(decoded), held);
  ASSERT_NE(held->interopMessagingUserKvid(), nullptr);
  EXPECT_EQ(held->interopMessagingUserKvid()->utf8(), "kv-8");
  ASSERT_NE(held->plAddressable(), nullptr);
  EXPECT_TRUE(held->plAddressable()->boolValue()) << "a value the held user has is kept";
  ASSERT_NE(held->_private_plEligibility(), nullptr);
  EXPECT_EQ(held->_private_plEligibility()->intValue(), 2);

  auto fresh = QMUser::make("9");
  // With no user known for pk 9, the passed instance itself becomes the map's entry and is tied to
  // the session's API store.
  EXPECT_EQ(map->consolidateDeserializedObject(fresh), fresh);
  EXPECT_EQ(map->objectWithPk("9", nullptr), fresh);
  EXPECT_EQ(fresh->APIStore(), QMUserSessionAPIStore(session));
}

// Two users whose fields hold each other keep each other alive (the map holds them weakly) until
// the session ends; then they go with their last outside holder, also when the session's service
// delivers the updates of their writes only after the end.
TEST_F(UserStoreTest, UsersHoldingEachOtherAreFreedOnceTheSessionEnds) {
  // Declared first so that it is destroyed last, after the users and the map reference below.
  ServiceGate gate(session);
  auto map = QMUserSessionUserMap(session);
  auto a = std::dynamic_pointer_cast<QMUser>(map->objectWithPk("31", nullptr));
  auto b = std::dynamic_pointer_cast<QMUser>(map->objectWithPk("32", nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Closed before the writes, so the updates they send to the service wait behind the blocked
  // lookup.
  gate.close();
  a->updateStorable(b, "pal", "pal");
  b->updateStorable(a, "pal", "pal");
  EXPECT_EQ(a->storableForTesselKey("pal", "pal"), b);
  EXPECT_EQ(b->storableForTesselKey("pal", "pal"), a);
  a->updateString(str("ada"), "username", "username");

  // Weak references show whether the users are still alive without keeping them so.
  std::weak_ptr<QMUser> aLeft = a;
  std::weak_ptr<QMUser> bLeft = b;
  // From here only the "pal" field of a owns b.
  b.reset();
  EXPECT_FALSE(bLeft.expired()) << "a holds b while the session lasts";

  // The order is the point of the test: the scope ends first, then the gate opens, so the pending
  // updates arrive after the end. They must not restore the references that the end has cleared.
  session->scopeWillEnd();
  gate.open();
  settleAllQueues();
  // The test's own reference still holds a, which makes it possible to look at its fields after
  // the end.
  ASSERT_FALSE(aLeft.expired());
  EXPECT_EQ(a->stringForTesselKey("username", "username")->utf8(), "ada") << "plain fields stay";
  EXPECT_EQ(a->storableForTesselKey("pal", "pal"), nullptr) << "a no longer holds b";
  EXPECT_TRUE(bLeft.expired());
  // This was the last holder. Had b or a late update still owned a, the weak reference would not
  // expire.
  a.reset();
  EXPECT_TRUE(aLeft.expired());
}

TEST_F(UserStoreTest, NameFuturesAreFulfilledByACaseInsensitiveMatchOfAnOrdinaryUser) {
  auto map = QMUserSessionUserMap(session);
  struct Case {
    const char* requested;
    platform::Ref<platform::Dictionary> parsed;
    bool fulfilled;
  };
  // Case is ignored in both directions. The third user has exactly the requested name but a
  // nonzero "interop_user_type", so it does not count as an ordinary user; the fourth shares only
  // a prefix, which is not enough.
  const Case cases[] = {
      {"Alice", dict({{"pk", "20"}, {"username", "alice"}}), true},
      {"bob", dict({{"pk", "21"}, {"username", "BOB"}}), true},
      {"carol", dict({{"pk", "22"}, {"username", "carol"}, {"interop_user_type", 1}}), false},
      {"dave", dict({{"pk", "23"}, {"username", "daveX"}}), false},
  };
  std::vector<std::shared_ptr<QMUser>> users;  // the map holds its users weakly
  for (const Case& c : cases) {
    auto future = map->futureForUsername(c.requested);
    ASSERT_NE(future, nullptr) << c.requested;
    // The local variable keeps the future alive, so asking again finds the same one.
    EXPECT_EQ(map->futureForUsername(c.requested), future) << "one future per name while it is held";
    auto user = map->userWithDict(c.parsed);
    ASSERT_NE(user, nullptr) << c.requested;
    EXPECT_EQ(future->user(), c.fulfilled ? user : nullptr) << c.requested;
    users.push_back(user);
  }
  // A name asked for after its user was parsed is answered at once; no name, no future.
  auto late = map->futureForUsername("ALICE");
  // "ALICE" matches the stored "alice" without another parse; users[0] is what keeps that user
  // alive for the lookup.
  EXPECT_EQ(late->user(), users[0]);
  EXPECT_EQ(map->futureForUsername(""), nullptr);
}

// Keeps the completions of the checks it is asked for.
class Requester final : public QMConsistencyCheckRequesting {
 public:
  // Stores the completion without calling it, so each test step decides when, or whether, a check
  // finishes. The configs must be what the caller's closure made from the JSON, and the identifier
  // is the pk of the session's user.
  void checkConsistencyForServerConfigs(const platform::Id& configs, const std::string& json, bool serverSide,
                                        const std::string& identifier, std::function<void()> completion) override {
    EXPECT_EQ(platform::cast<platform::String>(configs)->utf8(), "configs of " + json);
    EXPECT_TRUE(serverSide);
    EXPECT_EQ(identifier, "100");
    completions.push_back(std::move(completion));
  }
  std::vector<std::function<void()>> completions;
};

TEST_F(UserStoreTest, ConsistencyChecksStartOncePerIntervalAndALostCompletionHoldsOnlyUntilItEnds) {
  auto fetcher = QMUserSessionFeatureFetching(session);
  auto requester = std::make_shared<Requester>();
  // The 60 is the interval in seconds; the closure turns the JSON text into the configs that the
  // requester expects.
  const auto check = [&] {
    fetcher->checkConsistencyIfNecessary([](const std::string& json) { return str("configs of " + json); }, "{}",
                                         requester, 60, true, false);
  };
  check();
  check();
  ASSERT_EQ(requester->completions.size(), 1u) << "a second call while the first runs starts none";
  // Finishing the check ends the running state but does not permit a new check yet; the interval
  // still has to pass.
  requester->completions[0]();
  EXPECT_FALSE(fetcher->isCheckingConsistency());
  clock.advanceSeconds(59);
  check();
  EXPECT_EQ(requester->completions.size(), 1u) << "finished, but within the interval";
  // Now exactly 60 seconds have passed, and the boundary counts as elapsed: the second check
  // starts.
  clock.advanceSeconds(1);
  check();
  ASSERT_EQ(requester->completions.size(), 2u);

  // The second check's completion never comes: checks stay held for one interval only.
  clock.advanceSeconds(30);
  // The clock is at 90 and the second check began at 60, so it still counts as running and blocks
  // this call.
  check();
  EXPECT_EQ(requester->completions.size(), 2u);
  EXPECT_TRUE(fetcher->isCheckingConsistency());
  // At 120 a full interval has passed since the second check began, so a third starts although the
  // second never completed.
  clock.advanceSeconds(30);
  check();
  EXPECT_EQ(requester->completions.size(), 3u);
}

TEST_F(UserStoreTest, TheStoreFindsTheUserCreatorByExactNameAndReadsItsFlagsOff) {
  auto store = QMUserSessionAPIStore(session);
  EXPECT_EQ(store->APIStore(), store);
  EXPECT_EQ(store->userLauncherSet(), session->launcherSet());
  EXPECT_EQ(store->storableObjectCreatorWithTypeName("QMAPIUserDict"), QMUserSessionUserMap(session));
  // Near misses: one letter short, one letter too many, another type, an empty name and another
  // prefix. A prefix or partial match would wrongly accept some of them.
  for (const char* name : {"QMAPIUserDic", "QMAPIUserDictX", "QMAPIMediaDict", "", "XDTUserDict"}) {
    EXPECT_EQ(store->storableObjectCreatorWithTypeName(name), nullptr) << name;
  }
  EXPECT_EQ(store->storableObjectCreatorWithTypeName(nullptr), nullptr);
  EXPECT_FALSE(store->shouldContinueOnNullableFieldErrors());
  EXPECT_FALSE(store->shouldCacheFieldsInValueObjects());
  EXPECT_FALSE(store->shouldSkipPrimitiveProtocolConformanceCheck());
  // A store built from two nulls must still answer its flag, with false.
  EXPECT_FALSE(QMSessionAPIStore(nullptr, nullptr).shouldCacheFieldsInValueObjects());
}

TEST_F(UserStoreTest, AUserFromJSONComesFromTheSessionsUserMap) {
  auto store = QMUserSessionAPIStore(session);
  auto user = QMUser::valueWithJSONDictionary(dict({{"pk", "31"}, {"username", "u"}}), store, nullptr);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(QMUserSessionUserMap(session)->objectWithPk("31", nullptr), user);
  // Without a store there is no map to take the user from, so a valid pk alone yields null.
  EXPECT_EQ(QMUser::valueWithJSONDictionary(dict({{"pk", "31"}}), nullptr, nullptr), nullptr);
}

}  // namespace
