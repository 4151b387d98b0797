/*
 * Checks how the GraphQL layer translates between trees and the stores of the layered service
 * beneath it. Some tests call the function made by wrapCallbacks directly or subscribe against a
 * recording double, to see how update summaries become statuses and parameters become requests.
 * Others run a real service over an engine, where a published tree goes through a queue that the
 * test drains by hand and comes back to the subscriber as a new tree. In those, a result may be
 * checked only after the queue has run.
 */
#include "tessel/graphql/consistency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tessel/consistency/service_fixture.h"
#include "tests/tessel/graphql/graphql_doubles.h"

namespace tessel {
namespace {

using enginetest::fields;
using enginetest::key;
using enginetest::node;
using enginetest::store;
using enginetest::value;
using graphql::Summary;
using graphqltest::delivered;
using graphqltest::entry;
using graphqltest::RecordingCallbacks;
using graphqltest::RecordingLayeredService;
using servicetest::fixedProvider;
using servicetest::InlineExecutor;
using servicetest::shared;

// The update carries no active fields, and the scope is made without a service or query variables,
// so the tree is just a view of the given store.
TreePtr treeOf(NodeStore s, uint64_t root) {
  auto update = std::make_shared<const consistency::Update>(consistency::Update{shared(std::move(s)), nullptr, {}});
  return Tree::create(key(root), graphql::makeTreeScopeWithGraphQL(std::move(update)));
}

// Apart from the name the values are fixed, and the tests look for them again in the requests and
// statuses that come out the other end.
graphql::SubscriptionParameters parameters(const std::string& name) {
  graphql::SubscriptionParameters p;
  p.name = name;
  p.debugSourceName = "ClientPublish";
  p.isUpdateFromMutation = true;
  p.sourceModule = "feed";
  return p;
}

TEST(GraphQLConsistency, WrappedUpdatesCarryTheLastRequestAsTheirStatus) {
  struct Case {
    const char* what;
    std::string connectionField;
    int32_t source;
  };
  // The connection field of the last entry decides the source: empty gives a consistency update,
  // "edges" a connection update.
  for (const Case& c : {Case{"plain", "", Summary::kSourceConsistency},
                        Case{"connection", "edges", Summary::kSourceConnectionUpdate}}) {
    auto callbacks = std::make_shared<RecordingCallbacks>();
    auto update = graphql::wrapCallbacks(key(1), nullptr, callbacks, graphql::emptyQueryVariables());
    consistency::LayeredService::UpdateSummary summary;
    // Two entries with different names and fields show which one fills the status; it is the last,
    // and nothing of "older" appears in it.
    summary.entries.push_back(entry("older", "age"));
    summary.entries.push_back(entry("newer", "name", c.connectionField));
    // The wrapped function is called directly, without a service or executor, so the callbacks
    // have already run when it returns.
    update(delivered(shared(store({node(1, {{"name", "ada"}})}))), std::move(summary));

    ASSERT_EQ(1u, callbacks->calls.size()) << c.what;
    const Summary& status = callbacks->calls[0].status;
    EXPECT_EQ(c.source, status.source) << c.what;
    EXPECT_FALSE(status.isFinal) << c.what;
    EXPECT_EQ("newer", status.sourceName) << c.what;
    EXPECT_EQ("debug newer", status.debugSourceName) << c.what;
    EXPECT_EQ("name", status.firstUpdatedFieldName) << c.what;
    EXPECT_EQ("feed", status.sourceModule) << c.what;
    EXPECT_TRUE(status.isUpdateFromMutation) << c.what;
    EXPECT_EQ(c.connectionField, status.connectionInfo.connectionFieldName) << c.what;
    // The entry carries the indexes 4 and 9 in both cases. The zeros expected for the plain case
    // show that they are copied only along with a connection field.
    EXPECT_EQ(c.connectionField.empty() ? 0 : 4, status.connectionInfo.updateStartIndex) << c.what;
    EXPECT_EQ(c.connectionField.empty() ? 0 : 9, status.connectionInfo.updateEndIndex) << c.what;
    ASSERT_NE(nullptr, callbacks->calls[0].tree) << c.what;
    EXPECT_EQ(key(1), callbacks->calls[0].tree->root()->key()) << c.what;
  }
}

TEST(GraphQLConsistency, AStoreWithoutTheRootIsANullTreeThatOnlyLookupsReceive) {
  auto lookupCallbacks = std::make_shared<RecordingCallbacks>();
  auto inner = std::make_shared<RecordingCallbacks>();
  // This wrapper is what holds back an update without a tree; the bare callbacks next to it stand
  // for a lookup, which must learn that nothing was found.
  auto subscriptionCallbacks = std::make_shared<graphql::SubscriptionUpdateCallbacks>(inner, false, 1, "Model", false);
  for (const graphql::CallbacksPtr& callbacks : {graphql::CallbacksPtr(lookupCallbacks), graphql::CallbacksPtr(subscriptionCallbacks)}) {
    consistency::LayeredService::UpdateSummary summary;
    summary.entries.push_back(entry("server", "name"));
    // The store holds only node 2 while the root is node 1, so no tree can be made.
    graphql::wrapCallbacks(key(1), nullptr, callbacks, graphql::emptyQueryVariables())(
        delivered(shared(store({node(2, {{"name", "bo"}})}))), std::move(summary));
  }
  ASSERT_EQ(1u, lookupCallbacks->calls.size());
  EXPECT_EQ(nullptr, lookupCallbacks->calls[0].tree);
  // The status is filled from the summary even when the tree is null.
  EXPECT_EQ("server", lookupCallbacks->calls[0].status.sourceName);
  EXPECT_TRUE(inner->calls.empty());
}

TEST(GraphQLConsistency, SubscriptionsWithoutCallbacksOrExecutorAreStillRegistered) {
  auto layered = std::make_shared<RecordingLayeredService>();
  graphql::ConsistencyService service(layered);
  const TreePtr tree = treeOf(store({node(1, {{"name", "ada"}})}), 1);
  auto provider = fixedProvider(fields({{1, {}}}));
  auto executor = std::make_shared<InlineExecutor>();
  auto callbacks = std::make_shared<RecordingCallbacks>();

  // Without callbacks, or in the next call without an executor, no update can be delivered. The
  // layered service is still asked to subscribe, but with an empty callback, which it therefore
  // has to accept.
  service.subscribe(tree, provider, parameters("Model"), nullptr, executor);
  service.subscribe(tree, provider, parameters("Model"), callbacks, nullptr);
  service.subscribe(tree, provider, parameters("Model"), callbacks, executor);
  // The overload that takes a key and a store factory goes to initiate() instead of subscribe(),
  // and the double runs the factory to obtain the store.
  service.subscribe(key(1), [] { return shared(store({node(1, {{"name", "cy"}})})); }, nullptr, provider,
                    parameters("Initiated"), callbacks, executor);

  ASSERT_EQ(4u, layered->subscriptions.size());
  EXPECT_FALSE(layered->subscriptions[0].callback);
  EXPECT_FALSE(layered->subscriptions[1].callback);
  EXPECT_TRUE(layered->subscriptions[2].callback);
  EXPECT_TRUE(layered->subscriptions[3].initiated);
  EXPECT_EQ("cy", value(*layered->subscriptions[3].store, 1, "name"));
  // All four ways to subscribe must build the same request, apart from the source name.
  for (const auto& subscription : layered->subscriptions) {
    const auto& request = subscription.request;
    EXPECT_EQ(2, request.updateKind);
    EXPECT_TRUE(request.filterToActiveFields);
    EXPECT_EQ(1, request.filterOption);
    EXPECT_TRUE(request.isUpdateFromMutation);
    EXPECT_FALSE(request.critical);
    // The parameters had "ClientPublish" here, but a subscription's request leaves it out; a
    // publish does carry it.
    EXPECT_EQ("", request.debugSourceName);
    EXPECT_EQ("feed", request.sourceModule);
    // The node key is the root of the given tree, or the key itself in the factory overload.
    EXPECT_EQ(std::optional<NodeKey>(key(1)), request.nodeKey);
  }
  EXPECT_EQ("Initiated", layered->subscriptions[3].request.sourceName);
  // A pointer comparison: the tree's own store is handed down, not a copy of it.
  EXPECT_EQ(tree->scope()->update()->store, layered->subscriptions[0].store);
}

// Through a real service: a publish reaches a tree subscriber as a tree of the new data, and a
// cancelled token stops it.
TEST(GraphQLConsistency, PublishedTreesReachSubscribersUntilTheTokenIsCancelled) {
  auto engine = std::make_shared<internal::Engine>();
  // The service works on this queue, so nothing published below takes effect on the subscriber
  // until runAll.
  auto queue = std::make_shared<servicetest::ManualExecutor>();
  auto service = std::make_shared<graphql::ConsistencyService>(consistency::Service::make(engine, queue));
  auto callbacks = std::make_shared<RecordingCallbacks>();
  auto token = service->subscribe(treeOf(store({node(1, {{"name", "ada"}})}), 1), fixedProvider(fields({{1, {}}})),
                                  parameters("Model"), callbacks, std::make_shared<InlineExecutor>());
  queue->runAll();
  EXPECT_TRUE(callbacks->calls.empty());  // it holds what the store holds
  // The store passed in has node 1 without fields; "ada" is filled in from what the service took
  // from the subscription.
  EXPECT_EQ("ada", value(service->lookupSnapshot(shared(store({node(1, {})})), nullptr), 1, "name"));

  service->publish(treeOf(store({node(1, {{"name", "bo"}})}), 1), nullptr, parameters("Writer"));
  queue->runAll();
  ASSERT_EQ(1u, callbacks->calls.size());
  ASSERT_NE(nullptr, callbacks->calls[0].tree);
  EXPECT_EQ("bo", value(*callbacks->calls[0].tree->scope()->update()->store, 1, "name"));
  // The status names the publisher, not the subscriber, whose name is "Model".
  EXPECT_EQ("Writer", callbacks->calls[0].status.sourceName);
  EXPECT_EQ("ClientPublish", callbacks->calls[0].status.debugSourceName);

  token->cancel();
  // The value differs from the last one, so without the cancel this publish would have been
  // delivered as a second call.
  service->publish(treeOf(store({node(1, {{"name", "cy"}})}), 1), nullptr, parameters("Writer"));
  queue->runAll();
  EXPECT_EQ(1u, callbacks->calls.size());
}

// Reads one more field of every tree it receives.
class ReadingCallbacks final : public graphql::TreeCallbacks {
 public:
  // The value is thrown away: the lookup is made for its side effect, the read of "age" that the
  // tree's scope records.
  void onUpdate(std::shared_ptr<Tree> tree, const Summary&) override {
    lookupFieldWithPositionHint(*tree, "age", false, nullptr);
    ++updates;
  }
  void onError(const graphql::Error&, const Summary&) override {}
  int updates = 0;
};

// A subscription whose trees record their reads follows what its callbacks read: after the
// first update read "age", a change of "age" alone reaches it.
TEST(GraphQLConsistency, FieldsReadFromDeliveredTreesJoinTheSubscription) {
  auto engine = std::make_shared<internal::Engine>();
  auto queue = std::make_shared<servicetest::ManualExecutor>();
  auto layered = consistency::Service::make(engine, queue);
  graphql::ConsistencyService service(layered);
  // Gives the service an "age" of "3" before the subscription exists, so that the later "4" is a
  // change to a known field.
  layered->publish(shared(store({node(1, {{"name", "ada"}, {"age", "3"}})})), servicetest::request("seed"));
  // At first the subscription covers only "name" of node 1. Were "age" listed here, the last step
  // would prove nothing.
  auto provider = fixedProvider(fields({{1, {"name"}}}));
  provider->recordTreeReads = true;
  auto callbacks = std::make_shared<ReadingCallbacks>();
  auto token = service.subscribe(treeOf(store({node(1, {{"name", "ada"}})}), 1), provider, parameters("Model"),
                                 callbacks, std::make_shared<InlineExecutor>());
  queue->runAll();

  // Changes only "name", which is covered from the start, so the first tree is delivered and its
  // callback gets to read "age".
  service.publish(treeOf(store({node(1, {{"name", "bo"}})}), 1), nullptr, parameters("Writer"));
  queue->runAll();  // delivers, and the reported read of "age" widens the subscription
  ASSERT_EQ(1, callbacks->updates);
  // Leaves "name" out, so this update can reach the subscriber only through the field added by the
  // earlier read.
  service.publish(treeOf(store({node(1, {{"age", "4"}})}), 1), nullptr, parameters("Writer"));
  queue->runAll();
  EXPECT_EQ(2, callbacks->updates);
}

}  // namespace
}  // namespace tessel
