/*
 * Drives the consistency service one queued task at a time and checks what reaches the engine, the
 * snapshot and the subscribers. Service calls post named tasks to a manual queue, and nothing runs
 * until a test picks the next task or runs them all. Callbacks run inline and fill an Inbox, so
 * its contents can be checked as soon as the queue step returns. A virtual clock makes tasks look
 * delayed, which together with queued critical requests decides when notifications are deferred.
 * The last test swaps in real serial executors and several threads to check ordering end to end.
 */
#include "tessel/consistency/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"
#include "tests/tessel/consistency/service_fixture.h"

namespace tessel {
namespace {

using consistency::Service;
using consistency::ServiceSettings;
using enginetest::fields;
using enginetest::key;
using enginetest::node;
using enginetest::store;
using enginetest::value;
using servicetest::fixedProvider;
using servicetest::Inbox;
using servicetest::InlineExecutor;
using servicetest::ManualExecutor;
using servicetest::request;
using servicetest::shared;

// These must match the names the service posts exactly, because runNext and count select tasks by
// comparing strings. With a wrong name count returns 0, so a check that expects no task would pass
// without proving anything.
constexpr const char* kPublishTask = "consistency::Service::publish";
constexpr const char* kPruneTask = "consistency::Service::maybeSchedulePrune";
constexpr const char* kScheduleFlushTask = "consistency::Service::_scheduleFlushOfDeferredUpdates";
constexpr const char* kFlushTask = "consistency::Service::_flushDeferredUpdates";
// Scales milliseconds to the units taken by the clock and by Semaphore::wait; 20 * kMillis is
// therefore past a maxQueueLatencyMs of 10.
constexpr uint64_t kMillis = 1'000'000;

// Each test gets a fresh engine and queue. Because callbacks run inline, an update is in the inbox
// by the time the queue task that caused it returns.
class ServiceTest : public ::testing::Test {
 protected:
  // Reads the engine and queue members at the time of the call, so a test that needs another
  // engine has to replace the member first.
  std::shared_ptr<Service> make(ServiceSettings settings = {}) {
    return Service::make(engine, queue, std::move(settings));
  }
  // Publishes `s` and runs everything queued.
  void seed(Service& service, NodeStore s) {
    // This publish also counts as one call towards the prune interval, which is why tests that
    // count calls start from 1 after seeding. Running the queue also runs whatever a test had left
    // in it.
    service.publish(shared(std::move(s)), request("seed"));
    queue->runAll();
  }
  // A subscriber observing every field of node `id`, registered at once; its first view is empty,
  // so it is told what the store holds for the node.
  std::unique_ptr<consistency::Update> watch(Service& service, uint64_t id, Inbox& inbox) {
    // Kind 2 selects the supplement operation. The callback keeps a pointer to the inbox, so the
    // inbox has to outlive every delivery. When the node already holds data, the inbox has one
    // update on return, and the tests count from there.
    auto handle = service.publishAndSubscribe(makeEmptyNodeStore(), fixedProvider(fields({{id, {}}})),
                                              inbox.callback(), callbacks, request("watch", 2));
    queue->runAll();
    return handle;
  }

  // Declared first, so it is constructed before the engine and executors and destroyed after them.
  platform::VirtualClock clock;  // queue delay moves only when a test says so
  std::shared_ptr<internal::Engine> engine = std::make_shared<internal::Engine>();
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
  std::shared_ptr<InlineExecutor> callbacks = std::make_shared<InlineExecutor>();
};

// Posts one task of each sort without running any, then compares the whole queue with a table. The
// publishes show the rule for requests: an ordinary one gets priority 0 and a critical one gets 1.
TEST_F(ServiceTest, TasksCarryTheirNamesAndPriorities) {
  ServiceSettings settings;
  settings.usePriorities = true;
  // Turns pruning off, so no prune task can slip in between the expected entries.
  settings.pruneInterval = -1;
  auto service = make(settings);
  Inbox inbox;
  auto handle = service->publishAndSubscribe(makeEmptyNodeStore(), fixedProvider(fields({{1, {}}})),
                                             inbox.callback(), callbacks, request("s", 2, true));
  service->publish(shared(store({node(1, {{"name", "ada"}})})), request("p"));
  service->publish(shared(store({node(1, {{"name", "bo"}})})), request("c", 0, true));
  service->lookup(makeEmptyNodeStore(), nullptr, inbox.callback(), callbacks);
  service->updateSubscription(makeEmptyNodeStore(), *fixedProvider(fields({{1, {}}})),
                              std::shared_ptr<const consistency::Update>(std::move(handle)), "r", "");
  auto mutation = service->optimisticallyMutate([](const NodeStore&) { return std::make_pair(NodeStorePtr(), internal::Request{}); },
                                                request("m"));
  // Committed before the mutation's own task has run; the queue keeps the two in order, with the
  // commit behind the mutation.
  mutation->commit(nullptr);

  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"consistency::Service::_publishAndSubscribe", 1},
      {kPublishTask, 0},
      {kPublishTask, 1},
      {"consistency::Service::lookup", 1},
      {"consistency::Service::updateSubscription", 0},
      {"consistency::Service::optimisticallyMutate", 0},
      {"consistency::Service::optimisticallyMutate::commitFn", 1},
  };
  // Has to be an ASSERT, because the loop below indexes the queue by the table's size.
  ASSERT_EQ(expected.size(), queue->queue.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, queue->queue[i].name) << i;
    EXPECT_EQ(expected[i].second, queue->queue[i].priority) << i;
  }
  EXPECT_EQ(7, service->pendingTotal());  // the lookup and the subscription update count too
  // Four tasks were posted with priority 1 but only three count as critical, so the critical count
  // cannot be derived from the priorities.
  EXPECT_EQ(2 + 1, service->pendingCritical());
  queue->runAll();
  EXPECT_EQ(0, service->pendingTotal());
  EXPECT_EQ(0, service->pendingCritical());
}

TEST_F(ServiceTest, NegativePruneIntervalNeverPrunesEvenWhenForced) {
  ServiceSettings settings;
  settings.pruneInterval = -1;
  auto service = make(settings);
  seed(*service, store({node(9, {{"name", "nobody watches"}})}));
  // Even with all three flags set no task is posted, so the unwatched node 9 survives.
  service->maybeSchedulePrune(true, true, true);
  EXPECT_EQ(0, queue->count(kPruneTask));
  queue->runAll();
  EXPECT_TRUE(service->optimisticSnapshot()->contains(key(9)));
}

TEST_F(ServiceTest, EveryIntervalthCallSchedulesOnePrune) {
  auto service = make();  // interval 256, every prune full
  service->publish(shared(store({node(9, {{"name", "nobody watches"}})})), request("seed"));  // call 1
  // Calls 2 to 255 add 254 to the seeding publish, which makes 255, one short of the interval.
  for (int call = 2; call < 256; ++call) service->maybeSchedulePrune(false, false, false);
  EXPECT_EQ(0, queue->count(kPruneTask));
  service->maybeSchedulePrune(false, false, false);  // call 256
  EXPECT_EQ(1, queue->count(kPruneTask));
  // Another 255 calls again stop one short. The prune scheduled earlier has not run yet, so the
  // queue still holds exactly that one.
  for (int call = 1; call < 256; ++call) service->maybeSchedulePrune(false, false, false);
  EXPECT_EQ(1, queue->count(kPruneTask));  // the count started again

  queue->runAll();
  EXPECT_FALSE(service->optimisticSnapshot()->contains(key(9)));
}

// Shows that a full prune gives way to waiting requests and stays pending, and that a pending
// prune no longer waits for the interval to come round.
TEST_F(ServiceTest, FullPruneMeetingQueuedRequestsIsPutOffUntilTheNextCall) {
  ServiceSettings settings;
  settings.pruneInterval = 10;
  auto service = make(settings);
  seed(*service, store({node(9, {{"name", "nobody watches"}})}));  // call 1
  for (int call = 2; call <= 10; ++call) service->maybeSchedulePrune(false, false, false);
  ASSERT_EQ(1, queue->count(kPruneTask));
  // These publishes are calls 1 to 3 of the new interval and remain queued, so the prune below
  // meets three pending requests.
  for (uint64_t id = 20; id < 23; ++id) service->publish(shared(store({node(id, {{"x", "1"}})})), request("w"));
  ASSERT_EQ(3, service->pendingTotal());

  // Picked by name, so the prune runs ahead of the three publishes. It leaves node 9 in place and
  // only marks itself as pending.
  ASSERT_TRUE(queue->runNext(kPruneTask));
  EXPECT_TRUE(service->prunePending());
  EXPECT_TRUE(engine->workingStore().contains(key(9)));

  service->maybeSchedulePrune(false, false, false);  // the 4th call of 10, yet it schedules
  EXPECT_EQ(1, queue->count(kPruneTask));
  // The publishes come first in the queue, so no request is waiting by the time the second prune
  // runs, and node 9 goes.
  queue->runAll();
  EXPECT_FALSE(service->prunePending());
  EXPECT_FALSE(engine->workingStore().contains(key(9)));
}

TEST_F(ServiceTest, ForcedPruneRunsWhileRequestsAreQueued) {
  auto service = make();
  seed(*service, store({node(9, {{"name", "nobody watches"}})}));
  service->publish(shared(store({node(20, {{"x", "1"}})})), request("w"));
  // Dropping the task without running it means nothing lowers the pending count. An unforced full
  // prune would be put off in this state; the forced one has to complete in a single run.
  queue->queue.clear();  // leave the count as if the publish were still queued
  service->maybeSchedulePrune(true, true, false);
  ASSERT_TRUE(queue->runNext(kPruneTask));
  EXPECT_FALSE(service->prunePending());
  EXPECT_FALSE(engine->workingStore().contains(key(9)));
}

// Two publishes that both waited too long must produce one update naming both sources, not one
// update each.
TEST_F(ServiceTest, QueueDelayCoalescesNotificationsIntoOneFlush) {
  ServiceSettings settings;
  settings.deferNotifications = true;
  settings.maxQueueLatencyMs = 10;
  auto service = make(settings);
  seed(*service, store({node(1, {{"name", "ada"}})}));
  Inbox inbox;
  auto handle = watch(*service, 1, inbox);
  ASSERT_EQ(1u, inbox.size());

  service->publish(shared(store({node(1, {{"name", "bo"}})})), request("first"));
  service->publish(shared(store({node(1, {{"age", "3"}})})), request("second"));
  // Both publishes have now waited 20 ms against a limit of 10, so their notifications are
  // deferred to a flush.
  clock.advance(20 * kMillis);
  queue->runAll();
  // One update came from watch and one from the flush. Sources are listed in publishing order, and
  // the store carries the fields of both publishes.
  ASSERT_EQ(2u, inbox.size());
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), inbox.updates[1].sources);
  EXPECT_EQ("bo", value(*inbox.updates[1].store, 1, "name"));
  EXPECT_EQ("3", value(*inbox.updates[1].store, 1, "age"));
  EXPECT_FALSE(service->flushScheduled());
}

// No queue latency is configured here, so it is the waiting critical request alone that defers the
// ordinary notification. Tasks are run by name to stop between the steps, with inbox a watching
// node 1 and inbox b node 2.
TEST_F(ServiceTest, CriticalPublishIsDeliveredAtOnceAndHoldsBackTheFlushOfEarlierWork) {
  ServiceSettings settings;
  settings.deferNotifications = true;
  settings.pruneInterval = -1;
  auto service = make(settings);
  seed(*service, store({node(1, {{"name", "ada"}}), node(2, {{"name", "x"}})}));
  Inbox a;
  Inbox b;
  auto ha = watch(*service, 1, a);
  auto hb = watch(*service, 2, b);

  service->publish(shared(store({node(1, {{"name", "bo"}})})), request("ordinary"));
  service->publish(shared(store({node(2, {{"name", "y"}})})), request("urgent", 0, true));
  ASSERT_TRUE(queue->runNext(kPublishTask));  // "ordinary": a critical request waits behind it
  EXPECT_EQ(1u, a.size());
  ASSERT_TRUE(queue->runNext(kScheduleFlushTask));  // postponed while "urgent" is queued
  EXPECT_EQ(1u, a.size());
  ASSERT_TRUE(queue->runNext(kPublishTask));  // "urgent" itself is not held back
  ASSERT_EQ(2u, b.size());
  // Only the critical source is listed: delivering it does not drag the deferred work of node 1
  // along.
  EXPECT_EQ((std::vector<std::string>{"urgent"}), b.updates[1].sources);
  EXPECT_EQ(1u, a.size());
  // With nothing critical left in the queue, the postponed flush can finally deliver to a.
  queue->runAll();
  ASSERT_EQ(2u, a.size());
  EXPECT_EQ((std::vector<std::string>{"ordinary"}), a.updates[1].sources);
}

// A flush that keeps meeting a slow queue is put off a limited number of times, so subscribers are
// not starved. The schedule task accounts for postponement 1 and 31 flush runs for 2 to 32; the
// next run delivers.
TEST_F(ServiceTest, FlushMeetingQueueDelayIsPostponedThirtyTwoTimesThenRuns) {
  ServiceSettings settings;
  settings.deferNotifications = true;
  settings.maxQueueLatencyMs = 10;
  settings.pruneInterval = -1;
  auto service = make(settings);
  seed(*service, store({node(1, {{"name", "ada"}})}));
  Inbox inbox;
  auto handle = watch(*service, 1, inbox);

  service->publish(shared(store({node(1, {{"name", "bo"}})})), request("late"));
  // Makes the first publish late, so its notification is deferred and a schedule task is posted.
  clock.advance(20 * kMillis);
  ASSERT_TRUE(queue->runNext(kPublishTask));
  // Never run in this test: selecting tasks by name steps over it, which keeps one request waiting
  // throughout.
  service->publish(shared(store({node(2, {{"x", "1"}})})), request("still queued"));

  clock.advance(20 * kMillis);
  ASSERT_TRUE(queue->runNext(kScheduleFlushTask));  // postponement 1
  for (int postponement = 2; postponement <= 32; ++postponement) {
    // Each postponement posts a new flush task, so the clock must move again before that one
    // counts as delayed too.
    clock.advance(20 * kMillis);
    ASSERT_TRUE(queue->runNext(kFlushTask)) << postponement;
    ASSERT_EQ(1u, inbox.size()) << postponement;
  }
  clock.advance(20 * kMillis);
  ASSERT_TRUE(queue->runNext(kFlushTask));
  ASSERT_EQ(2u, inbox.size());
  EXPECT_EQ("bo", value(*inbox.updates[1].store, 1, "name"));
  EXPECT_EQ(1, service->pendingTotal());  // ran although work was still queued
}

// A subscription needs both a callback and an executor. With either one absent the call still
// returns an update holding the very store passed in, but without a live subscriber, and the write
// becomes passive although the request's kind is 0.
TEST_F(ServiceTest, PublishAndSubscribeWithNobodyToTellPublishesPassively) {
  auto service = make();
  seed(*service, store({node(1, {{"name", "ada"}})}));
  Inbox inbox;
  struct Case {
    const char* what;
    bool withCallback;
    bool withExecutor;
  };
  for (const Case& c : {Case{"no callback", false, true}, Case{"no executor", true, false}}) {
    NodeStorePtr published = shared(store({node(9, {{"name", "unobserved"}})}));
    auto update = service->publishAndSubscribe(published, nullptr,
                                               c.withCallback ? inbox.callback() : nullptr,
                                               c.withExecutor ? callbacks : nullptr, request("quiet", 0));
    ASSERT_NE(nullptr, update) << c.what;
    EXPECT_EQ(published, update->store) << c.what;
    EXPECT_TRUE(update->subscriber.expired()) << c.what;
    // The queue is emptied at the end of each round, so one publish task is expected in both
    // cases.
    EXPECT_EQ(1, queue->count(kPublishTask)) << c.what;
    queue->runAll();
    // Passive: nothing of the store overlapped the engine's data, so nothing was written.
    EXPECT_FALSE(service->optimisticSnapshot()->contains(key(9))) << c.what;
  }
  // The same data through a plain publish does get written, which shows that the absence above
  // comes from passive publishing and not from the data.
  service->publish(shared(store({node(9, {{"name", "unobserved"}})})), request("loud", 0));
  queue->runAll();
  EXPECT_TRUE(service->optimisticSnapshot()->contains(key(9)));
  EXPECT_EQ(0u, inbox.size());
}

TEST_F(ServiceTest, OptimisticMutationShowsAtOnceAndANullCommitRollsItBack) {
  auto service = make();
  seed(*service, store({node(1, {{"name", "ada"}})}));
  Inbox inbox;
  auto handle = watch(*service, 1, inbox);
  auto written = shared(store({node(1, {{"name", "bo"}})}));
  // The function ignores the store it is given and returns a prepared one, which is laid over the
  // seeded data until the commit.
  auto mutation = service->optimisticallyMutate(
      [written](const NodeStore&) { return std::make_pair(written, internal::Request{}); }, request("like"));
  queue->runAll();
  EXPECT_EQ("bo", value(*service->optimisticSnapshot(), 1, "name"));
  ASSERT_EQ(2u, inbox.size());
  EXPECT_EQ("bo", value(*inbox.updates[1].store, 1, "name"));

  // A null commit brings no replacement data, so dropping the optimistic layer uncovers the seeded
  // "ada". The subscriber hears of this as a third update, after "ada" and "bo".
  mutation->commit(nullptr);
  queue->runAll();
  EXPECT_EQ("ada", value(*service->optimisticSnapshot(), 1, "name"));
  ASSERT_EQ(3u, inbox.size());
  EXPECT_EQ("ada", value(*inbox.updates[2].store, 1, "name"));
}

// Fields held by only one side are always kept: city comes from the given store and age from the
// snapshot. Only name is in both, and the last argument decides it: false gives "ada", true gives
// "zed".
TEST_F(ServiceTest, LookupsCombineTheSnapshotWithTheGivenStore) {
  auto service = make();
  seed(*service, store({node(1, {{"name", "ada"}, {"age", "3"}})}));
  const NodeStorePtr asked = shared(store({node(1, {{"name", "zed"}, {"city", "x"}})}));

  const NodeStore snapshotWins = service->lookupInSnapshot(asked, nullptr, false);
  EXPECT_EQ("ada", value(snapshotWins, 1, "name"));
  EXPECT_EQ("x", value(snapshotWins, 1, "city"));
  EXPECT_EQ("3", value(snapshotWins, 1, "age"));
  EXPECT_EQ("zed", value(service->lookupInSnapshot(asked, nullptr, true), 1, "name"));

  Inbox inbox;
  // The queued form resolves the conflict as false does above, in favour of the snapshot.
  service->lookup(asked, nullptr, inbox.callback(), callbacks);
  EXPECT_EQ(0u, inbox.size());  // answered from the queue, never inline
  queue->runAll();
  ASSERT_EQ(1u, inbox.size());
  EXPECT_EQ("ada", value(*inbox.updates[0].store, 1, "name"));
  EXPECT_EQ("ConsistencyLookup", inbox.updates[0].debugSource);
  EXPECT_EQ("", inbox.updates[0].firstField);
}

TEST_F(ServiceTest, UpdatingASubscriptionKeepsOneSubscriberAndFollowsItsNewFields) {
  auto service = make();
  seed(*service, store({node(1, {{"name", "ada"}}), node(2, {{"name", "x"}})}));
  Inbox inbox;
  // Converted to a shared handle because updateSubscription takes one; the handle tells the
  // service which subscriber to change.
  std::shared_ptr<const consistency::Update> handle = watch(*service, 1, inbox);
  service->updateSubscription(makeEmptyNodeStore(), *fixedProvider(fields({{1, {}}, {2, {}}})), handle,
                              "Tree::updateActiveFields", "");
  queue->runAll();
  // A count of 2 would mean that the update had added a second subscriber instead of changing the
  // first.
  EXPECT_EQ(1, service->subscriberCount());
  service->publish(shared(store({node(2, {{"name", "y"}})})), request("server"));
  queue->runAll();
  // Looks at the last update rather than at a total, so the test does not depend on whether
  // changing the fields sends an update of its own.
  ASSERT_FALSE(inbox.updates.empty());
  EXPECT_EQ((std::vector<std::string>{"server"}), inbox.updates.back().sources);
}

// Leaves a publish and a mutation in the queue, then drops the service. Neither may touch the
// engine or the inbox when it runs later: the engine must still say "ada", not "bo" or "cy".
TEST_F(ServiceTest, CallsAfterTheLastOwnerLetGoAreAcceptedAndDoNothing) {
  auto service = make();
  seed(*service, store({node(1, {{"name", "ada"}})}));
  Inbox inbox;
  auto handle = watch(*service, 1, inbox);
  service->publish(shared(store({node(1, {{"name", "bo"}})})), request("queued"));
  auto mutation = service->optimisticallyMutate(
      [](const NodeStore&) { return std::make_pair(shared(store({node(1, {{"name", "cy"}})})), internal::Request{}); },
      request("m"));
  // Releasing the last owner posts a cleanup task behind the queued work. The fixture still owns
  // the engine, so its state can be checked afterwards.
  service.reset();
  EXPECT_EQ(1, queue->count("consistency::Service::cleanup"));
  queue->runAll();
  EXPECT_EQ(1u, inbox.size());
  EXPECT_EQ("ada", value(engine->workingStore(), 1, "name"));
  EXPECT_EQ(0, engine->subscriberCount());  // the cleanup task still reached the engine

  // The mutation handle outlives the service; both calls must return without posting anything.
  mutation->commit(nullptr);
  mutation->afterCommit();
  EXPECT_TRUE(queue->queue.empty());
}

// Without a path provider even a direct request to persist posts nothing. Once configured, only
// requests that come from a mutation count towards the interval.
TEST_F(ServiceTest, PersistenceIsDormantUntilConfiguredThenRunsOnEveryNthEligibleRequest) {
  struct Paths final : consistency::PersistPathProvider {
    std::string pathForStash(const std::string& stash) override { return "/nowhere/" + stash; }
  };
  auto fromMutation = [](uint64_t id) {
    auto r = request("like");
    r.isUpdateFromMutation = true;
    return std::make_pair(shared(store({node(id, {{"liked", "yes"}})})), r);
  };
  auto dormant = make();
  auto [first, firstRequest] = fromMutation(1);
  dormant->publish(first, firstRequest);
  dormant->maybeSchedulePersist(true);
  EXPECT_EQ(0, queue->count("consistency::Service::maybeSchedulePersist"));
  // Empties the queue the two services share, so the counts below belong to the second one alone.
  queue->runAll();

  internal::EngineSettings retaining;
  retaining.retention = true;
  // Must come before the second make, which picks up whatever engine the member holds.
  engine = std::make_shared<internal::Engine>(retaining);
  auto disk = std::make_shared<ManualExecutor>();
  ServiceSettings settings;
  settings.persistInterval = 2;
  settings.pathProvider = std::make_shared<Paths>();
  settings.persistExecutor = disk;
  auto service = make(settings);
  auto [a, aRequest] = fromMutation(1);
  service->publish(a, aRequest);  // eligible request 1 of 2
  service->publish(shared(store({node(2, {{"x", "1"}})})), request("server"));  // not eligible
  EXPECT_EQ(0, queue->count("consistency::Service::maybeSchedulePersist"));
  auto [b, bRequest] = fromMutation(3);
  // Second eligible request, which completes the interval of 2; the server publish in between did
  // not count.
  service->publish(b, bRequest);
  EXPECT_EQ(1, queue->count("consistency::Service::maybeSchedulePersist"));
  queue->runAll();
  // Persisting takes two hops, a task on the service queue and then one on the disk executor. The
  // test never runs the latter, so nothing is written to the made-up path.
  ASSERT_EQ(1u, disk->queue.size());  // the write itself goes to the persist executor
  EXPECT_EQ("TesselNodePersister::persistToDisk", disk->queue[0].name);
}

// Real executors on several threads: the subscriber's last update and a lookup queued after
// every publish agree.
TEST(ServiceThreads, UpdatesCrossThreadsInOrder) {
  auto engine = std::make_shared<internal::Engine>();
  auto executor = std::make_shared<SerialAsyncExecutor>("tessel.consistency");
  auto callbackQueue = std::make_shared<SerialAsyncExecutor>("tessel.callbackQueue");
  auto service = Service::make(engine, executor);
  Inbox inbox;
  auto handle = service->publishAndSubscribe(makeEmptyNodeStore(), fixedProvider(fields({{1, {}}})),
                                             inbox.callback(), callbackQueue, request("watch", 2));
  std::vector<std::thread> writers;
  // Four writers make 25 publishes each to the same field, with the text doubling as the source
  // name. Which one comes last varies, so the checks compare results with each other instead of
  // with a fixed value.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&service, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string text = std::to_string(t) + "-" + std::to_string(i);
        service->publish(shared(store({node(1, {{"n", text.c_str()}})})), request(text));
        (void)service->optimisticSnapshot();
        (void)service->subscriberCount();
      }
    });
  }
  // All 100 publishes are queued before the lookup is posted, so on the serial executor the lookup
  // runs after them.
  for (auto& writer : writers) writer.join();
  platform::dispatch::Semaphore done;
  std::string looked;
  service->lookup(shared(store({node(1, {})})), nullptr,
                  [&](std::unique_ptr<consistency::Update> update, consistency::LayeredService::UpdateSummary&&) {
                    looked = value(*update->store, 1, "n");
                    done.signal();
                  },
                  callbackQueue);
  // The lookup's callback shares a serial queue with the subscriber's updates and comes behind
  // them. Once it signals, looked is set and the inbox is complete, so both are read without the
  // lock.
  ASSERT_TRUE(done.wait(10'000 * kMillis));
  ASSERT_FALSE(inbox.updates.empty());
  EXPECT_EQ(looked, value(*inbox.updates.back().store, 1, "n"));
  // Value and source name were the same text at publishing, so this also shows that the last
  // update names the publish it carries.
  EXPECT_EQ(looked, inbox.updates.back().sources.back());
}

}  // namespace
}  // namespace tessel
