// Which subscription a model gets, against a consistency double that records the calls.
#include "widgetsupport/storables/model_subscription.h"

#include <gtest/gtest.h>

#include "graphqlmodel/model/model_info_loader.h"
#include "tessel/consistency/tokens.h"
#include "tessel/graphql/tree_scope.h"
#include "tests/tessel/graphql/reader_fragment_doubles.h"

namespace {

using namespace tessel;

// Stands in for the consistency service and writes down which subscribe overload was reached:
// entries start with "tree" or "root". Both return a real token, so the code under test sees a
// successful subscription.
class RecordingConsistency final : public graphql::Consistency {
 public:
  std::shared_ptr<consistency::LayeredService> consistency() override { return nullptr; }
  // A missing tree, provider or callbacks object adds "(incomplete)" to the entry, so an exact
  // comparison of the calls also catches a half-filled request.
  graphql::TokenPtr subscribe(TreePtr tree, graphql::ProviderPtr provider, const graphql::SubscriptionParameters& p,
                              graphql::CallbacksPtr callbacks, graphql::ExecutorPtr) override {
    calls.push_back("tree " + p.name + (tree && provider && callbacks ? "" : " (incomplete)"));
    return std::make_shared<halvern::mobile::graphstore::EmptyToken>();
  }
  graphql::TokenPtr subscribe(NodeKey root, consistency::LayeredService::StoreFactory, graphql::QueryVariablesPtr,
                              graphql::ProviderPtr, const graphql::SubscriptionParameters& p, graphql::CallbacksPtr,
                              graphql::ExecutorPtr) override {
    calls.push_back("root " + std::to_string(root.id) + " " + p.name);
    return std::make_shared<halvern::mobile::graphstore::EmptyToken>();
  }
  // The remaining methods do nothing and record nothing; a call that went to one of them would not
  // show up in the list.
  void lookup(TreePtr, graphql::ProviderPtr, graphql::CallbacksPtr, graphql::ExecutorPtr) override {}
  void lookup(NodeStorePtr, graphql::ProviderPtr, std::function<void(NodeStorePtr)>, graphql::ExecutorPtr) override {}
  NodeStore lookupSnapshot(NodeStorePtr, graphql::ProviderPtr) override { return {}; }
  void publish(TreePtr, graphql::ProviderPtr, const graphql::SubscriptionParameters&) override {}
  void publishLambda(internal::MutationFunction, TreePtr, const graphql::SubscriptionParameters&) override {}
  std::vector<std::string> calls;
};

// Builds a model over one node. The node in the store, the tree's root key and the field infos
// have to agree: id 1 in both places, and the two string fields under the keys that the infos
// list.
platform::Ref<XQGraphQLModel> userModel() {
  // Parsed once and kept for the whole run, so each model made here shares the same infos.
  static const auto infos = XQGraphQLModelInfoSet::fromJSON(
      R"({"name":"User","fields":[{"key":"__typename","selector":"typeName","kind":1},
                                    {"key":"strong_id__","selector":"strongId","kind":1}]})");
  NodeStore store;
  store.put(graphqltest::nodeWithId(1, {makeStringField("__typename", "User"), makeStringField("strong_id__", "u1")}));
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(std::move(store)), nullptr, {}});
  // The scope carries query variables, though an empty set. The test on query variables below
  // depends on their being there.
  auto tree = Tree::create(NodeKey{*emptyNodeKind(), 1}, std::make_shared<graphql::TreeScopeWithGraphQL>(std::move(update), graphql::emptyQueryVariables()));
  return XQGraphQLModel::withTree(XQTesselTree::withTreePtr(tree), infos->root());
}

TEST(ModelSubscription, IncompleteRequestsRegisterNothing) {
  auto service = std::make_shared<RecordingConsistency>();
  auto facade = std::make_shared<XQTesselGraphQLConsistency>(service, false, nullptr, true);
  const auto queue = platform::dispatch::Queue::createSerial("model.subscription.test");
  const XQTesselGraphQLConsistency::UpdateBlock block = [](const auto&, const auto&) {};
  auto model = userModel();
  // Fatal, because the model is dereferenced below to get its tree.
  ASSERT_NE(model, nullptr);
  // Each of the four calls leaves out one part: the queue, the block, the model info and, last,
  // the consistency facade. Each must give a null token.
  EXPECT_EQ(XQTesselGraphQLConsistencySubscribeWithModel(*facade, model, block, nullptr), nullptr);
  EXPECT_EQ(XQTesselGraphQLConsistencySubscribeWithModel(*facade, model, nullptr, queue), nullptr);
  EXPECT_EQ(XQTesselGraphQLConsistencySubscribeWithModel(*facade, XQGraphQLModel::withTree(model->tree(), nullptr),
                                                         block, queue),
            nullptr);
  EXPECT_EQ(XQGraphQLModelSubscribeWithConsistency(model, nullptr, block, queue), nullptr);
  // A null token alone would not prove that nothing was registered; the empty list shows that no
  // subscription reached the service.
  EXPECT_TRUE(service->calls.empty());
}

TEST(ModelSubscription, ATreeWithQueryVariablesIsSubscribedByTreeWhateverTheLambdaSwitch) {
  const auto queue = platform::dispatch::Queue::createSerial("model.subscription.test");
  const XQTesselGraphQLConsistency::UpdateBlock block = [](const auto&, const auto&) {};
  // A new service for each switch value keeps the recorded calls apart.
  for (bool lambdaSwitch : {false, true}) {
    auto service = std::make_shared<RecordingConsistency>();
    auto facade = std::make_shared<XQTesselGraphQLConsistency>(service, false, nullptr, lambdaSwitch);
    EXPECT_NE(XQGraphQLModelSubscribeWithConsistency(userModel(), facade, block, queue), nullptr);
    // The name is the model's name "User" joined directly to "subscribeWithModelInfo", with no
    // separator. Comparing the whole list also proves that there was a single call, made by tree.
    EXPECT_EQ(service->calls, std::vector<std::string>{"tree UsersubscribeWithModelInfo"}) << lambdaSwitch;
  }
}

}  // namespace
