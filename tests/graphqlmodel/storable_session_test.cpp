// Subscription and update reception against a real session's consistency stack: the service and
// its engine run on the session's own queue; the object's callbacks are held until the test runs
// them, so every step is checked in a known order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "apimodels/user/qm_user.h"
#include "graphqlmodel/batch_updater.h"
#include "graphqlmodel/session_consistency.h"
#include "platform/dispatch/queue.h"
#include "session/scoped_objects.h"
#include "graphqlmodel/storable/storable_fixture.h"
#include "tessel/consistency/executor.h"
#include "widgetsupport/storables/subscription_config.h"

namespace {

using platform::str;
using storable_test::Nodes;

// Keeps posted tasks until the test runs them (the service posts from its own queue).
class HeldExecutor final : public tessel::AsyncExecutor {
 public:
  void post(const Task& task, const std::string&) override {
    std::lock_guard lock(mutex_);
    if (task) tasks_.push_back(task);
  }
  void post(const Task& task, const std::string& name, int32_t) override { post(task, name); }
  size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  bool runNext() {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return false;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
};

class InlineExecutor final : public tessel::AsyncExecutor {
 public:
  void post(const Task& task, const std::string&) override {
    if (task) task();
  }
  void post(const Task& task, const std::string& name, int32_t) override { post(task, name); }
};

// The fields a subscription of the test's users observes, sorted by JSON key.
constexpr QMAPIValueObjectField kUserFields[] = {
    {"bio\0bio", QMAPIValueObjectFieldKindString, true},
    {"pal\0pal\0QMAPIUserDict", QMAPIValueObjectFieldKindStorableObject, true},
    {"status\0status\0QMAPIAvatarStatus", QMAPIValueObjectFieldKindValueObject, true},
    {"username\0username", QMAPIValueObjectFieldKindString, true},
};
constexpr QMAPIValueObjectSchema kUserSchema{"XDTUserDict", "id", true, 4, kUserFields, true};

// A storable that records the external-update hook.
class Watched final : public QMAPIStorableObject {
 public:
  using QMAPIStorableObject::QMAPIStorableObject;
  const QMAPIValueObjectSchema* APIValueObjectSchema() const override { return &kUserSchema; }
  void updateWithExternalTree(const std::shared_ptr<XQTesselTree>& tree, const std::function<void()>& block) override {
    hooks.push_back(tree);
    block();
  }
  std::vector<std::shared_ptr<XQTesselTree>> hooks;
};

struct RealSession {
  explicit RealSession(QMAPIStorableSubscriptionConfig::Switches switches = {})
      : session(QMUserSession::make(std::make_shared<QMUser>("1"), 0, nullptr)),
        facade(QMUserSessionTesselConsistency(session)),
        updater(QMUserSessionBatchTesselUpdater(session)),
        config(std::make_shared<QMAPIStorableSubscriptionConfig>(facade, updater, switches)) {}

  std::shared_ptr<tessel::consistency::LayeredService> service() const { return facade->consistency(); }

  // Returns once the service has run every task posted before this call (its lookup answers
  // after them, on this thread's executor).
  void settle() const {
    std::promise<void> done;
    service()->lookup(
        tessel::makeEmptyNodeStore(), nullptr,
        [&done](std::unique_ptr<tessel::consistency::Update>, tessel::consistency::LayeredService::UpdateSummary&&) {
          done.set_value();
        },
        std::make_shared<InlineExecutor>());
    done.get_future().wait();
  }
  // Settles until `held` has at least `count` callbacks (deferred deliveries need more than one
  // round); false when they never come.
  bool settleFor(HeldExecutor& held, size_t count) const {
    for (int round = 0; round < 100; ++round) {
      settle();
      if (held.pending() >= count) return true;
    }
    return false;
  }
  // Publishes `store` as a change made elsewhere in the session.
  void publishElsewhere(const tessel::NodeStore& store, const std::string& source = "elsewhere") const {
    tessel::consistency::LayeredService::Request request;
    request.sourceName = source;
    service()->publish(tessel::makeSharedNodeStoreCopy(store), request);
  }

  std::shared_ptr<QMUserSession> session;
  std::shared_ptr<XQTesselGraphQLConsistency> facade;
  std::shared_ptr<QMBatchTesselUpdater> updater;
  std::shared_ptr<QMAPIStorableSubscriptionConfig> config;
};

std::string stringOr(const platform::Ref<platform::String>& value) { return value ? value->utf8() : "<nil>"; }

void runAll(HeldExecutor& held) {
  while (held.runNext()) {
  }
}

// User 42 subscribed on `held`, its first answers (if any) already applied.
std::shared_ptr<Watched> subscribedUser(const RealSession& real, HeldExecutor& held,
                                        const std::shared_ptr<HeldExecutor>& executor) {
  auto object = std::make_shared<Watched>("XDTUserDict", "42");
  object->subscribeToUpdates(real.config, nullptr, executor);
  real.settle();
  runAll(held);
  return object;
}

TEST(StorableSubscription, InitialLookupIsAppliedWithoutTheHookAndLeavesTheQueue) {
  RealSession real;
  Nodes nodes;
  nodes.addStorable("XDTUserDict", "42", {tessel::makeStringField("username", "old")});
  real.publishElsewhere(nodes.store);
  auto object = std::make_shared<Watched>("XDTUserDict", "42");
  auto held = std::make_shared<HeldExecutor>();
  object->subscribeToUpdates(real.config, nullptr, held);
  EXPECT_EQ(stringOr(object->stringForTesselKey("name", "username")), "<nil>");  // cached as nothing
  object->updateString(str("new bio"), "bio", "bio");
  ASSERT_EQ(object->cacheCount(), 1u);
  ASSERT_TRUE(real.settleFor(*held, 1));
  ASSERT_TRUE(held->runNext());  // the first answer: "InitialLookup"
  EXPECT_TRUE(object->hooks.empty());
  EXPECT_EQ(object->cacheCount(), 1u);
  EXPECT_EQ(stringOr(object->stringForTesselKey("name", "username")), "old");  // the cache was cleared
  // The object's own publish comes back and drains the queue.
  ASSERT_TRUE(real.settleFor(*held, 1));
  runAll(*held);
  EXPECT_EQ(object->cacheCount(), 0u);
  EXPECT_TRUE(object->hooks.empty());
  EXPECT_EQ(stringOr(object->stringForTesselKey("bio", "bio")), "new bio");
}

TEST(StorableSubscription, AChangeFromAnotherWriterCallsTheHookOnceWithATreeAtTheObject) {
  RealSession real;
  auto held = std::make_shared<HeldExecutor>();
  auto object = subscribedUser(real, *held, held);
  Nodes nodes;
  nodes.addStorable("XDTUserDict", "42", {tessel::makeStringField("username", "ada")});
  real.publishElsewhere(nodes.store);
  ASSERT_TRUE(real.settleFor(*held, 1));
  runAll(*held);
  ASSERT_EQ(object->hooks.size(), 1u);
  ASSERT_NE(object->hooks[0]->tree(), nullptr);
  EXPECT_EQ(object->hooks[0]->tree()->root()->key(), object->nodeKey());
  EXPECT_EQ(stringOr(object->stringForTesselKey("username", "username")), "ada");
}

TEST(StorableSubscription, ReturnedPublishesDrainTheQueue) {
  RealSession real;
  auto held = std::make_shared<HeldExecutor>();
  auto object = subscribedUser(real, *held, held);
  for (const char* v : {"a", "b", "c"}) object->updateString(str(v), "username", "username");
  EXPECT_EQ(object->updateCounter(), 3);
  EXPECT_EQ(object->cacheCount(), 3u);  // none returned yet
  ASSERT_TRUE(real.settleFor(*held, 3));
  ASSERT_TRUE(held->runNext());  // counter 1
  EXPECT_EQ(object->cacheCount(), 2u);
  ASSERT_TRUE(held->runNext());  // counter 2: one tree left
  EXPECT_EQ(object->cacheCount(), 1u);
  EXPECT_EQ(stringOr(object->stringForTesselKey("username", "username")), "c");
  ASSERT_TRUE(held->runNext());
  EXPECT_EQ(object->cacheCount(), 0u);
  EXPECT_TRUE(object->hooks.empty());

  // A returned counter that matches no queued tree trims from the front until the queue holds the
  // unreturned publishes only.
  for (const char* v : {"d", "e", "f"}) object->updateString(str(v), "username", "username");
  ASSERT_TRUE(real.settleFor(*held, 3));
  object->setUpdateCounter(8);  // as if two more publishes were on their way
  Nodes nodes;
  nodes.addStorable("XDTUserDict", "42", {tessel::makeInt64Field("_storable_update", 7)});
  real.publishElsewhere(nodes.store, object->keyText() + "_storable_update_username");
  ASSERT_TRUE(real.settleFor(*held, 4));
  for (int i = 0; i < 3; ++i) held->runNext();  // the three own publishes, counters 4 to 6
  runAll(*held);
  EXPECT_EQ(object->cacheCount(), 1u);  // 8 - 7 unreturned
}

TEST(StorableSubscription, ResubscribingCancelsTheOldSubscription) {
  RealSession real;
  auto object = std::make_shared<Watched>("XDTUserDict", "42");
  auto first = std::make_shared<HeldExecutor>();
  auto second = std::make_shared<HeldExecutor>();
  object->subscribeToUpdates(real.config, nullptr, first);
  real.settle();
  runAll(*first);
  object->subscribeToUpdates(real.config, nullptr, second);
  Nodes nodes;
  nodes.addStorable("XDTUserDict", "42", {tessel::makeStringField("username", "ada")});
  real.publishElsewhere(nodes.store);
  ASSERT_TRUE(real.settleFor(*second, 1));
  EXPECT_EQ(first->pending(), 0u);
  runAll(*second);
  EXPECT_EQ(object->hooks.size(), 1u);
}

// With the switch, a value child is observed whole; a storable child only by its identity.
TEST(StorableSubscription, TrackAnyUpdatesObservesValueChildrenWhole) {
  for (bool trackAny : {false, true}) {
    SCOPED_TRACE(trackAny);
    QMAPIStorableSubscriptionConfig::Switches switches;
    switches.enableTrackAnyUpdates = trackAny;
    RealSession real(switches);
    Nodes nodes;
    auto status = nodes.add("status", {tessel::makeBoolField("has_avatar", true)});
    auto pal = nodes.addStorable("XDTUserDict", "7", {tessel::makeStringField("username", "pal")});
    nodes.addStorable("XDTUserDict", "42",
                      {tessel::makeNodeKeyField("status", status->key()), tessel::makeNodeKeyField("pal", pal->key())});
    real.publishElsewhere(nodes.store);
    auto object = std::make_shared<Watched>("XDTUserDict", "42");
    auto held = std::make_shared<HeldExecutor>();
    object->subscribeToUpdates(real.config, nullptr, held);
    real.settle();
    runAll(*held);
    const size_t before = object->hooks.size();

    Nodes change;
    change.add("status", {tessel::makeBoolField("has_avatar", false)});  // an observed field
    real.publishElsewhere(change.store);
    ASSERT_TRUE(real.settleFor(*held, 1));
    runAll(*held);
    EXPECT_EQ(object->hooks.size(), before + 1);

    Nodes added;
    added.add("status", {tessel::makeStringField("label", "new")});  // a field the node did not have
    Nodes palChange;
    palChange.addStorable("XDTUserDict", "7", {tessel::makeStringField("username", "renamed")});
    real.publishElsewhere(added.store);
    real.publishElsewhere(palChange.store);
    real.settle();
    real.settle();
    runAll(*held);
    EXPECT_EQ(object->hooks.size(), before + 1 + (trackAny ? 1 : 0));
  }
}

// With waitForCompletion a batch call returns after its store was handed to the service: a lookup
// posted right after sees it.
TEST(StorableSubscription, WaitForCompletionReturnsAfterTheStoreReachedTheService) {
  RealSession real;
  real.updater->setWaitForCompletion(true);
  auto object = std::make_shared<Watched>("XDTUserDict", "42");
  object->subscribeToUpdates(real.config, nullptr, std::make_shared<HeldExecutor>());
  auto queue = platform::dispatch::Queue::createSerial("test.batch");
  queue->sync([&] {
    real.updater->batchStorableUpdates([&] { object->updateString(str("ada"), "username", "username"); }, queue);
  });
  real.settle();
  tessel::NodePtr node = real.service()->optimisticSnapshot()->get(object->nodeKey());
  ASSERT_NE(node, nullptr);
  const tessel::FieldPtr& field = node->findField("username");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(*tessel::fieldStringValue(*field), "ada");
}

// Two storables that point at each other, subscribed to one session, written, read, snapshotted
// and given fresh trees from several threads at once: every call returns (no lock of one storable
// is held while the other or the service is called). Run under ThreadSanitizer by
// scripts/tsan.sh tessel.
TEST(StorableStress, TwoMutualStorablesOnSeveralThreads) {
  RealSession real;
  auto apiStore = std::make_shared<storable_test::Store>();
  auto a = apiStore->objects[{"QMAPIUserDict", "1"}] = std::make_shared<QMAPIStorableObject>("XDTUserDict", "1");
  auto b = apiStore->objects[{"QMAPIUserDict", "2"}] = std::make_shared<QMAPIStorableObject>("XDTUserDict", "2");
  for (const auto& object : {a, b}) {
    object->setQMAPIStoreProvidingOnce(apiStore);
    object->subscribeToUpdates(real.config, nullptr);
  }
  a->updateStorable(b, "pal", "pal");
  b->updateStorable(a, "pal", "pal");
  Nodes mutual;
  mutual.addStorable("XDTUserDict", "2", {tessel::makeNodeKeyField("pal", a->nodeKey())});
  auto root = mutual.addStorable("XDTUserDict", "1", {tessel::makeNodeKeyField("pal", b->nodeKey())});
  auto update = std::make_shared<tessel::consistency::Update>();
  update->store = tessel::makeSharedNodeStoreCopy(mutual.store);
  auto fresh = XQTesselTree::withTreePtr(
      tessel::Tree::create(root->key(), tessel::graphql::makeTreeScopeWithGraphQL(std::move(update))));
  auto queue = platform::dispatch::Queue::createSerial("test.stress.batch");
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto& mine = (t % 2 == 0) ? a : b;
        auto& other = (t % 2 == 0) ? b : a;
        switch (t) {
          case 0:
            mine->updateString(str(std::to_string(i)), "username", "username");
            (void)other->getXQTesselTreeWithModelInfo(nullptr, true);
            break;
          case 1:
            queue->sync([&] {
              real.updater->batchStorableUpdates([&] { mine->updateString(str("b"), "bio", "bio"); }, queue);
            });
            (void)mine->stringForTesselKey("username", "username");
            break;
          case 2:
            (void)mine->updateWithTreeIfFresh(fresh);
            (void)mine->graphQLField_UNTYPED("pal");
            break;
          default:
            (void)mine->getXQTesselTreeWithModelInfo(nullptr, false);
            (void)other->storableForTesselKey("pal", "pal");
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  real.settle();
  EXPECT_GE(a->updateCounter(), kRounds);
  EXPECT_NE(a->getXQTesselTreeWithModelInfo(nullptr, true), nullptr);

  // Each holds the other; once their store ends, they go with their last outside holders.
  std::weak_ptr<QMAPIStorableObject> aLeft = a;
  std::weak_ptr<QMAPIStorableObject> bLeft = b;
  fresh.reset();
  apiStore.reset();
  a.reset();
  b.reset();
  // Deliveries of the last updates may still be queued or running on the objects' own queues,
  // each holding its storable while it runs: wait until no queue has work.
  ASSERT_TRUE(platform::dispatch::runMainQueueUntilIdle(nullptr, platform::dispatch::kWaitForever));
  EXPECT_TRUE(aLeft.expired());
  EXPECT_TRUE(bLeft.expired());
}

}  // namespace
