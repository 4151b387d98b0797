// The consistency engine: change detection, passive publishes, optimistic mutations with rebase
// and rollback, field changes of a subscriber, deferral and flush, cancellation, the string
// comparator, the snapshot threshold and the post-processors.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/tessel/consistency/engine_fixture.h"

namespace tessel::enginetest {
namespace {

TEST(Engine, PublishEqualFieldByFieldNotifiesNobodyAndKeepsTheSnapshot) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}, {"age", "3"}})}), request("server"));
  Recorder a = subscribe(engine, fields({{1, {}}}));
  // Subscribing to a node that is already stored delivers its view at once, so counts in these
  // tests start at 1. The assertion also guards `last()`, which needs a delivery.
  ASSERT_EQ(1u, a.count());
  EXPECT_EQ("InitialLookup", a.last().summary.entries.at(0).request.sourceName);
  // Kept to compare pointers: equality further down shows that the very same snapshot object is
  // still in use, not just one with equal contents.
  const NodeStorePtr before = engine.currentStore();

  engine.publish(store({node(1, {{"name", "ada"}, {"age", "3"}})}), request("again"));  // new objects, equal values
  EXPECT_EQ(1u, a.count());
  EXPECT_EQ(before, engine.currentStore());

  // Carries "age" alone. A publish merges by field, so "name" must still be "ada" in the delivered
  // view.
  engine.publish(store({node(1, {{"age", "4"}})}), request("older"));
  ASSERT_EQ(2u, a.count());
  EXPECT_EQ("age", a.last().summary.entries.at(0).firstUpdatedFieldName);
  EXPECT_EQ("older", a.last().summary.entries.at(0).request.sourceName);
  EXPECT_EQ("4", value(*a.last().view, 1, "age"));
  EXPECT_EQ("ada", value(*a.last().view, 1, "name"));
}

TEST(Engine, OnlyChangesOfSelectedFieldsNotify) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}, {"age", "3"}}), node(2, {{"x", "1"}})}), request("server"));
  Recorder a = subscribe(engine, fields({{1, {"name"}}}), false, /*changedNodes=*/true);
  ASSERT_EQ(1u, a.count());
  // Changes a field that is not selected on an observed node, and a node that is not observed at
  // all. Neither may cause a delivery.
  engine.publish(store({node(1, {{"age", "4"}}), node(2, {{"x", "2"}})}), request("unseen"));
  EXPECT_EQ(1u, a.count());
  // Both fields change, but the subscriber selects only "name", so that is the one reported as the
  // first updated field.
  engine.publish(store({node(1, {{"age", "5"}, {"name", "bo"}})}), request("seen"));
  ASSERT_EQ(2u, a.count());
  EXPECT_EQ("name", a.last().summary.entries.at(0).firstUpdatedFieldName);
  // The changed nodes hold the selected fields only.
  ASSERT_TRUE(a.last().summary.changedNodes);
  EXPECT_EQ("bo", value(*a.last().summary.changedNodes, 1, "name"));
  EXPECT_EQ("<none>", value(*a.last().summary.changedNodes, 1, "age"));
}

TEST(Engine, PassivePublishReachesTheStoreOnlyWhenSomeSubscriberCares) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}}), node(2, {{"x", "1"}})}), request("server"));
  // Observes node 1 only. Node 2 is stored without an observer, which the second passive publish
  // below relies on.
  Recorder a = subscribe(engine, fields({{1, {}}}));
  const NodeStorePtr before = engine.currentStore();

  // Unobserved and overlapping nothing: nothing changes.
  engine.passivePublish(store({node(7, {{"y", "1"}}), node(8, {{"y", "2"}})}), request("passive"), true);
  EXPECT_EQ(1u, a.count());
  // Still the two nodes of the first publish: neither 7 nor 8 was added.
  EXPECT_EQ(2u, engine.workingStore().size());
  EXPECT_EQ(before, engine.currentStore());

  // Overlapping an unobserved node: still not written.
  engine.passivePublish(store({node(2, {{"x", "9"}})}), request("passive"), true);
  EXPECT_EQ("1", value(engine.workingStore(), 2, "x"));
  EXPECT_EQ(1u, a.count());

  // Overlapping an observed node: written, with the new nodes beside it, and delivered.
  engine.passivePublish(store({node(1, {{"name", "bo"}}), node(9, {{"z", "1"}})}), request("passive"), true);
  ASSERT_EQ(2u, a.count());
  EXPECT_EQ("bo", value(*a.last().view, 1, "name"));
  // Nobody observes node 9. It is stored because it came in the same publish as the observed node
  // 1.
  EXPECT_EQ("1", value(engine.workingStore(), 9, "z"));
}

TEST(Engine, PendingMutationSurvivesServerPublishesAndANullCommitRollsItBack) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}})}), request("server"));
  Recorder a = subscribe(engine, fields({{1, {"name"}}}));
  // Node 2 does not exist yet, so this subscriber gets no first view and its count starts at 0.
  // The later publish of node 2 is its first delivery.
  Recorder b = subscribe(engine, fields({{2, {}}}));
  ASSERT_EQ(1u, a.count());

  auto m = mutation("rename", store({node(1, {{"name", "cy"}})}));
  engine.optimisticallyMutate(m);
  ASSERT_EQ(2u, a.count());
  // The mutation returns an empty request, so the source name seen here is the mutation's own
  // name.
  EXPECT_EQ("rename", a.last().summary.entries.at(0).request.sourceName);
  EXPECT_EQ("cy", value(*engine.currentStore(), 1, "name"));

  // Touches another node while the mutation is pending. The value "cy" must survive in the current
  // store without a second delivery to its observer.
  engine.publish(store({node(2, {{"x", "1"}})}), request("server"));
  EXPECT_EQ("cy", value(*engine.currentStore(), 1, "name"));
  EXPECT_EQ(2u, a.count());  // its node did not change
  EXPECT_EQ(1u, b.count());

  // A server publish of the mutated node changes the base; the mutation still wins (its
  // observers hear of the published change and still see the mutation's value).
  engine.publish(store({node(1, {{"name", "bo"}})}), request("server"));
  EXPECT_EQ("cy", value(*engine.currentStore(), 1, "name"));
  ASSERT_EQ(3u, a.count());
  EXPECT_EQ("cy", value(*a.last().view, 1, "name"));

  // A null store means that there is no confirmed result, so the mutation's value is dropped. What
  // shows is "bo", which the server published in the meantime, and not the "ada" from before the
  // mutation.
  engine.commit(m, nullptr);
  EXPECT_EQ("bo", value(*engine.currentStore(), 1, "name"));
  ASSERT_EQ(4u, a.count());
  EXPECT_EQ("Optimistic:Commit", a.last().summary.entries.at(0).request.debugSourceName);
  EXPECT_EQ("bo", value(*a.last().view, 1, "name"));
  EXPECT_EQ(1u, b.count());

  engine.commit(m, nullptr);  // no longer pending: nothing happens
  EXPECT_EQ(4u, a.count());
}

TEST(Engine, CommitWithAConfirmedStoreKeepsTheConfirmedValueAndLaterMutations) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}, {"bio", "x"}})}), request("server"));
  // The two mutations write different fields of one node, so the effect of each commit can be read
  // separately.
  auto first = mutation("first", store({node(1, {{"name", "cy"}})}));
  auto second = mutation("second", store({node(1, {{"bio", "y"}})}));
  engine.optimisticallyMutate(first);
  engine.optimisticallyMutate(second);
  // The confirmed "dee" replaces the optimistic "cy" and becomes part of the base. The second
  // mutation is still pending, so "bio" stays "y".
  engine.commit(first, std::make_shared<const NodeStore>(store({node(1, {{"name", "dee"}})})));
  EXPECT_EQ("dee", value(*engine.currentStore(), 1, "name"));
  EXPECT_EQ("y", value(*engine.currentStore(), 1, "bio"));
  // Rolls back "bio" to the base value "x". "dee" stays, because it was confirmed and does not
  // belong to this mutation.
  engine.commit(second, nullptr);
  EXPECT_EQ("dee", value(*engine.currentStore(), 1, "name"));
  EXPECT_EQ("x", value(*engine.currentStore(), 1, "bio"));

  // A mutation that writes nothing is not kept.
  auto empty = std::make_shared<internal::OptimisticMutation>();
  empty->name = "nothing";
  // The null store pointer in the pair is how a mutation says that it writes nothing.
  empty->apply = [](const NodeStore&) { return std::make_pair(NodeStorePtr(), Request{}); };
  engine.optimisticallyMutate(empty);
  engine.publish(store({node(1, {{"name", "eve"}})}), request("server"));
  EXPECT_EQ("eve", value(*engine.currentStore(), 1, "name"));
}

TEST(Engine, ChangingASubscribersFieldsKeepsOneEntryAndComparesWithItsOldView) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}, {"age", "3"}})}), request("server"));
  Recorder a = subscribe(engine, fields({{1, {"name"}}}));
  ASSERT_EQ(1u, a.count());

  // Passes the same subscriber object again, which updates its entry and does not add a second
  // one.
  engine.subscribeOrUpdate(a.subscriber, fields({{1, {"name", "age"}}}), false);
  EXPECT_EQ(1, engine.subscriberCount());
  EXPECT_EQ(1u, a.count());  // the new field was already in its view

  // Stores node 2 without telling anyone, so the subscriber's old view lacks it. Selecting the
  // node in the next call then shows a difference from that view, and this brings a delivery under
  // "InitialLookup".
  engine.supplement(store({node(2, {{"x", "1"}})}), request("supplement"));
  engine.subscribeOrUpdate(a.subscriber, fields({{1, {"name"}}, {2, {}}}), false);
  EXPECT_EQ(1, engine.subscriberCount());
  ASSERT_EQ(2u, a.count());
  EXPECT_EQ("InitialLookup", a.last().summary.entries.at(0).request.sourceName);
  EXPECT_EQ("x", a.last().summary.entries.at(0).firstUpdatedFieldName);

  // Had the updates left an older entry behind, this publish could reach the subscriber more than
  // once and the count would pass 3.
  engine.publish(store({node(2, {{"x", "2"}})}), request("server"));
  EXPECT_EQ(3u, a.count());  // one entry, one delivery
}

TEST(Engine, SupplementAddsOnlyAbsentFieldsAndNotifiesNobody) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}})}), request("server"));
  Recorder a = subscribe(engine, fields({{1, {}}}));
  // "name" is present and keeps "ada", although the value offered differs. "age" is absent and is
  // added. The subscriber selects all fields and still hears nothing.
  engine.supplement(store({node(1, {{"name", "zed"}, {"age", "3"}})}), request("supplement"));
  EXPECT_EQ(1u, a.count());
  EXPECT_EQ("ada", value(*engine.currentStore(), 1, "name"));
  EXPECT_EQ("3", value(*engine.currentStore(), 1, "age"));
}

TEST(Engine, FlushNotifiesAtMostTheMaximumAndReportsWhetherMoreRemain) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}})}), request("server"));
  std::vector<Recorder> recorders;
  for (int i = 0; i < 40; ++i) recorders.push_back(subscribe(engine, fields({{1, {}}})));
  engine.publish(store({node(1, {{"name", "bo"}})}), request("first", /*deferred=*/true));
  engine.publish(store({node(1, {{"age", "3"}})}), request("second", /*deferred=*/true));
  // Subtracts the first view that each of the 40 recorders got on subscribing, so this counts only
  // what came from the deferred publishes.
  const auto delivered = [&] {
    std::size_t n = 0;
    for (const auto& r : recorders) n += r.count() - 1;
    return n;
  };
  EXPECT_EQ(0u, delivered());

  // The result tells whether the queue is done: 40 subscribers are owed an update, 32 get it, and
  // false means that some remain. The next call delivers to the other 8 and returns true.
  EXPECT_FALSE(engine.flushDeferred(32));
  EXPECT_EQ(32u, delivered());
  EXPECT_TRUE(engine.flushDeferred(32));
  EXPECT_EQ(40u, delivered());
  for (const auto& r : recorders) {
    ASSERT_EQ(2u, r.count());  // both deferred publishes coalesced into one delivery
    // The single delivery carries one summary entry per publish, in publishing order, and its view
    // shows the state after both.
    ASSERT_EQ(2u, r.last().summary.entries.size());
    EXPECT_EQ("first", r.last().summary.entries[0].request.sourceName);
    EXPECT_EQ("second", r.last().summary.entries[1].request.sourceName);
    EXPECT_EQ("3", value(*r.last().view, 1, "age"));
  }
  // With nothing owed, the call returns true and delivers nothing.
  EXPECT_TRUE(engine.flushDeferred(32));
  EXPECT_EQ(40u, delivered());
}

TEST(Engine, ASubscriberCancelledWhileOwedADeferredUpdateGetsNothing) {
  Engine engine;
  engine.publish(store({node(1, {{"name", "ada"}})}), request("server"));
  Recorder a = subscribe(engine, fields({{1, {}}}));
  Recorder b = subscribe(engine, fields({{1, {}}}));
  engine.publish(store({node(1, {{"name", "bo"}})}), request("later", true));
  // Joining at once makes sure that the cancellation is complete before the flush starts, so the
  // outcome does not depend on timing.
  std::thread([&] { a.subscriber->cancel(); }).join();  // a token may cancel from any thread
  EXPECT_TRUE(engine.flushDeferred(10));
  // Only the first view counts here, while the other subscriber gets the deferred update as its
  // second delivery. The cancelled entry is gone after the flush.
  EXPECT_EQ(1u, a.count());
  EXPECT_EQ(2u, b.count());
  EXPECT_EQ(1, engine.subscriberCount());

  // A cancelled subscriber is not notified at once either, and is dropped by the notification.
  b.subscriber->cancel();
  engine.publish(store({node(1, {{"name", "cy"}})}), request("server"));
  EXPECT_EQ(2u, b.count());
  EXPECT_EQ(0, engine.subscriberCount());
}

TEST(Engine, StringComparatorDecidesForMarkedFields) {
  internal::EngineSettings settings;
  // Equal when equal up to a query string.
  settings.stringComparator = [](const std::string& a, const std::string& b) {
    // Cuts each string at its first "?", so "a.jpg?sig=1" and "a.jpg?sig=2" both become "a.jpg"
    // and count as equal. Without a "?", `find` returns `npos` and `substr` keeps the whole
    // string.
    return a.substr(0, a.find('?')) == b.substr(0, b.find('?'));
  };
  Engine engine(settings);
  engine.publish(store({node(1, {{"url", "http://x/a.jpg?sig=1"}, {"name", "ada"}})}), request("server"));
  auto observed = fields({{1, {"url", "name"}}});
  // Marks "url" alone for the comparator, so "name" is still compared as a field.
  observed->addAnyUpdateField(key(1), "url");
  Recorder a = subscribe(engine, observed);
  ASSERT_EQ(1u, a.count());

  // Differs only after the "?", so nobody is notified. The comparator decides about notification
  // and not about storage: the new string is written all the same.
  engine.publish(store({node(1, {{"url", "http://x/a.jpg?sig=2"}})}), request("resigned"));
  EXPECT_EQ(1u, a.count());
  EXPECT_EQ("http://x/a.jpg?sig=2", value(*engine.currentStore(), 1, "url"));  // still stored
  engine.publish(store({node(1, {{"url", "http://x/b.jpg?sig=2"}})}), request("moved"));
  EXPECT_EQ(2u, a.count());
  engine.publish(store({node(1, {{"name", "bo"}})}), request("renamed"));  // unmarked: field equality
  EXPECT_EQ(3u, a.count());
}

TEST(Engine, SnapshotIsRefreshedByTheThresholdOrOnRead) {
  internal::EngineSettings settings;
  // With a threshold of 2, the first two publishes leave the old snapshot in place and the third
  // one refreshes it.
  settings.snapshotRefreshThreshold = 2;
  Engine engine(settings);
  const NodeStorePtr empty = engine.lastSnapshot();
  engine.publish(store({node(1, {{"a", "1"}})}), request("1"));
  engine.publish(store({node(1, {{"a", "2"}})}), request("2"));
  // Read through `lastSnapshot`, because `currentStore` would refresh the snapshot and spoil what
  // is being measured.
  EXPECT_EQ(empty, engine.lastSnapshot());
  engine.publish(store({node(1, {{"a", "3"}})}), request("3"));
  EXPECT_NE(empty, engine.lastSnapshot());
  EXPECT_EQ("3", value(*engine.lastSnapshot(), 1, "a"));
  // The first publish after a refresh, so the snapshot still shows "3". Reading `currentStore`
  // then brings it up to date, and after that both calls return the same pointer.
  engine.publish(store({node(1, {{"a", "4"}})}), request("4"));
  EXPECT_EQ("3", value(*engine.lastSnapshot(), 1, "a"));
  EXPECT_EQ("4", value(*engine.currentStore(), 1, "a"));
  EXPECT_EQ(engine.currentStore(), engine.lastSnapshot());
}

TEST(Engine, PublishLambdaSupplementsAMissingNodeAndPublishesUnderItsNames) {
  Engine engine;
  std::vector<std::string> posted;
  // Records both names along with the value in the current store, which shows that the change is
  // already in place when the post-processor runs.
  engine.setPublishPostProcessor([&](const NodeStore&, const Request& r, const NodeStorePtr& current) {
    posted.push_back(r.sourceName + "/" + r.debugSourceName + "/" + value(*current, 1, "likes"));
  });
  Recorder a = subscribe(engine, fields({{1, {}}}));
  // Appends a "+" to whatever it finds, so the length of the result shows how many times it ran
  // and on which base.
  internal::MutationFunction like = [](const NodeStore& current) {
    const std::string likes = value(current, 1, "likes");
    Request ignored;
    // The caller's names replace the one set here: the recorded posts say "like" and "apply",
    // never "ignored".
    ignored.sourceName = "ignored";
    return std::make_pair(makeSharedNodeStoreMoved(store({node(1, {{"likes", (likes + "+").c_str()}})})), ignored);
  };
  // Node 1 is missing, so the fallback store supplies "0" first and the function turns it into
  // "0+".
  engine.publishLambda(like, key(1), store({node(1, {{"likes", "0"}})}), "like", "Like:Tap");
  EXPECT_EQ("0+", value(*engine.currentStore(), 1, "likes"));
  // The node exists now, so the fallback "x" is not used and "0+" becomes "0++".
  engine.publishLambda(like, key(1), store({node(1, {{"likes", "x"}})}), "like", "Like:Tap");
  EXPECT_EQ("0++", value(*engine.currentStore(), 1, "likes"));
  // Takes neither key nor fallback store and runs the function on the store as it stands.
  engine.apply(like, "apply", "Apply");
  EXPECT_EQ("0+++", value(*engine.currentStore(), 1, "likes"));
  EXPECT_EQ((std::vector<std::string>{"like/Like:Tap/0+", "like/Like:Tap/0++", "apply/Apply/0+++"}), posted);
  ASSERT_EQ(3u, a.count());  // no first view: node 1 did not exist when it subscribed
  EXPECT_TRUE(a.last().summary.entries.at(0).request.isUpdateFromMutation);
}

TEST(Engine, CancelAllCancelsEverySubscriberAndClearsThePostProcessors) {
  Engine engine;
  int posts = 0;
  engine.setPublishPostProcessor([&](const NodeStore&, const Request&, const NodeStorePtr&) { ++posts; });
  // The store is empty, so neither subscriber gets a first view and the total at the end can be 0.
  Recorder a = subscribe(engine, fields({{1, {}}}));
  Recorder b = subscribe(engine, fields({{1, {}}}));
  engine.cancelAll();
  EXPECT_EQ(0, engine.subscriberCount());
  EXPECT_TRUE(a.subscriber->cancelled());
  EXPECT_TRUE(b.subscriber->cancelled());
  // The engine still accepts a publish after `cancelAll`, but neither the post-processor nor the
  // former subscribers hear of it.
  engine.publish(store({node(1, {{"a", "1"}})}), request("server"));
  EXPECT_EQ(0, posts);
  EXPECT_EQ(0u, a.count() + b.count());
}

TEST(Engine, ComputedFieldsFollowTheStoreAtEachDelivery) {
  Engine engine;
  // Builds node 1 with an edge to another node, which the string-only fixture helper cannot do.
  const auto withOwner = [](uint64_t owner) {
    Node::Builder builder(emptyNodeKind());
    builder.setId(1);
    builder.setField(makeNodeKeyFieldForName("owner", key(owner)));
    return builder.build();
  };
  engine.publish(store({withOwner(2), node(2, {{"name", "ada"}}), node(3, {{"name", "bo"}})}), request("server"));
  // Observes node 1 and whichever node its owner edge points at.
  auto provider = std::make_shared<ActiveFieldsProvider>(
      nullptr,
      [](const std::shared_ptr<ActiveFields>& observed, const ReadonlyNodeStore& current) {
        observed->addAllFields(key(1));
        if (const NodePtr root = current.get(key(1))) {
          // Relies on node 1 having an "owner" field whenever it is stored, since the result of
          // `findField` is dereferenced without a check. The inner condition skips an owner field
          // that yields no key.
          if (const NodeKey* owner = fieldNodeKey(*root->findField("owner"))) observed->addAllFields(*owner);
        }
      },
      nullptr);
  auto first = makeStringActiveFields();
  // Computes the first set by hand, because the subscription needs one to start with. The engine
  // computes later sets through the provider passed to `subscribe`.
  provider->recordActiveFields(first, engine.workingStore());
  Recorder a = subscribe(engine, first, false, false, provider);
  ASSERT_EQ(1u, a.count());
  EXPECT_FALSE(a.last().view->contains(key(3)));  // the view holds the reachable nodes only

  // Moves the edge from node 2 to node 3. Node 3 itself does not change, yet it must appear in the
  // new view because it is now reachable.
  engine.publish(store({withOwner(3)}), request("new owner"));
  ASSERT_EQ(2u, a.count());
  EXPECT_EQ("bo", value(*a.last().view, 3, "name"));
  // Node 2 left the observed set when the owner changed, so its update brings no delivery, while
  // the update of node 3 below does.
  engine.publish(store({node(2, {{"name", "cy"}})}), request("old owner"));
  EXPECT_EQ(2u, a.count());
  engine.publish(store({node(3, {{"name", "dee"}})}), request("owner"));
  EXPECT_EQ(3u, a.count());
}

TEST(Engine, SubscribersAreKeptInAddressOrder) {
  Engine engine;
  engine.publish(store({node(1, {{"a", "1"}})}), request("server"));
  std::vector<Recorder> recorders;
  for (int i = 0; i < 50; ++i) recorders.push_back(subscribe(engine, fields({{1, {}}})));
  // Updates every second subscriber. Each existing entry must be found again among the 50, or the
  // count would grow beyond 50.
  for (int i = 0; i < 50; i += 2) engine.subscribeOrUpdate(recorders[i].subscriber, fields({{1, {"a"}}}), false);
  EXPECT_EQ(50, engine.subscriberCount());
  // Cancels i = 0, 3, ..., 48, which is 17 subscribers. The publish drops them, and 50 - 17 = 33
  // remain.
  for (int i = 0; i < 50; i += 3) recorders[i].subscriber->cancel();
  engine.publish(store({node(1, {{"a", "2"}})}), request("server"));
  EXPECT_EQ(33, engine.subscriberCount());
  // Cancelled subscribers have only their first view, the others that and the publish. Narrowing
  // the fields above brought no delivery of its own.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(i % 3 == 0 ? 1u : 2u, recorders[i].count()) << i;
}

}  // namespace
}  // namespace tessel::enginetest
