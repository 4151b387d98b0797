// Model subscription by root key or by tree; contract in model_subscription.h.
#include "widgetsupport/storables/model_subscription.h"

#include <string>

#include "graphqlmodel/fragment_model_callbacks.h"
#include "graphqlmodel/model/model_info.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "tessel/consistency/executor.h"
#include "tessel/graphql/tree_scope.h"
#include "tessel/node_key.h"

namespace {

// Subscribes a GraphQL model to the consistency service and wraps the token it gets back. A
// model's type name and strong id are read as text and, when the conditions hold, joined into a
// root key; otherwise the subscription follows the tree's own root. Both routes share one set of
// callbacks, one executor and one parameter record, and both use the same provider to say which
// fields and nodes matter. The routes differ in where the store and the query variables come from.
std::string text(const platform::Id& value) {
  if (auto string = platform::cast<platform::String>(value)) return string->utf8();
  if (auto number = platform::cast<platform::Number>(value)) return number->stringValue();
  // A null or any other kind of value becomes empty text, which later rules out the root-key
  // route.
  return {};
}

// The fields and nodes `modelInfo` reaches from the node of `root`, block-listed rows left out.
platform::Ref<XQGraphQLActiveFieldsProvider> providerOverRoot(const XQGraphQLModelInfo* modelInfo, tessel::NodeKey root,
                                                              tessel::graphql::ConsistencyBlockListPtr blocklist) {
  // The lambdas run after this function has returned, so they capture the key and block list by
  // value. `modelInfo` is a bare pointer and must outlive the provider.
  return XQGraphQLActiveFieldsProvider::withProvider(
      [modelInfo, root, blocklist](const std::shared_ptr<tessel::ActiveFields>& fields,
                                   const tessel::ReadonlyNodeStore& store, tessel::graphql::QueryVariablesPtr variables) {
        if (fields) tessel::graphql::addActiveFieldsForModelInfo(*fields, modelInfo, root, store, variables, blocklist.get());
      },
      [modelInfo, root](const tessel::ReadonlyNodeStore& store, tessel::graphql::QueryVariablesPtr variables) {
        tessel::NodeStore out;
        // When the store has no node for the root, the result is an empty store.
        if (auto node = store.get(root)) tessel::putReachableNodes(out, modelInfo, node, store, variables, false, false);
        return out;
      },
      nullptr);
}

}  // namespace

std::shared_ptr<KVGraphQLServiceToken> XQTesselGraphQLConsistencySubscribeWithModel(
    const XQTesselGraphQLConsistency& consistency, const platform::Ref<XQGraphQLModel>& model,
    XQTesselGraphQLConsistency::UpdateBlock updateCallback, const platform::dispatch::QueuePtr& callbackQueue) {
  // Everything used below is checked here, before the callback is moved away and the model info is
  // read.
  if (!model || !updateCallback || !callbackQueue || model->modelInfo() == nullptr) return nullptr;
  const XQGraphQLModelInfo* modelInfo = model->modelInfo();
  auto callbacks = tessel::graphql::ios::makeFragmentModelCallbacks(std::move(updateCallback), modelInfo);
  auto executor = std::make_shared<tessel::SerialAsyncExecutor>("tessel.callbackQueue", callbackQueue);
  tessel::graphql::SubscriptionParameters parameters;
  // A model info named "Feed" gives "FeedsubscribeWithModelInfo"; a null name must be replaced
  // first, since a string cannot be built from a null pointer.
  parameters.name = std::string(modelInfo->name ? modelInfo->name : "") + "subscribeWithModelInfo";

  auto treeWrapper = platform::cast<XQTesselTreeBase>(model->tesselTree());
  const tessel::TreePtr tree = treeWrapper ? treeWrapper->tree() : nullptr;
  const std::string typeName = text(model->graphQLTypeName());
  const std::string strongId = text(model->graphQLStrongID());
  tessel::graphql::TokenPtr token;
  // A model without a tree also passes the first test, so it can still be subscribed by key. If
  // the switch is off or either text is empty, control falls to the tree route.
  if (!(treeWrapper && treeWrapper->supportsQueryVariables()) && consistency.enableLambdaSubscribeForNonQVSupportedModels() &&
      !typeName.empty() && !strongId.empty()) {
    // Type "User" with strong id "42" gives the key text "User", the byte 0x1f, then "42". The
    // separator keeps "ab" with "c" apart from "a" with "bc".
    const tessel::NodeKey root{*tessel::emptyNodeKind(), tessel::keyTextId(typeName + '\x1f' + strongId)};
    const auto& variables = tessel::graphql::emptyQueryVariables();
    auto provider = providerOverRoot(modelInfo, root, consistency.subscriptionBlocklist())
                        ->activeFieldsProviderWithQueryVariables(variables);
    // The model's current store, read when the service asks (nothing without a tree).
    auto storeFactory = [model]() -> tessel::NodeStorePtr {
      // The tree is fetched from the model again on each call, so a tree replaced since
      // subscribing is the one read.
      auto current = platform::cast<XQTesselTreeBase>(model->tesselTree());
      if (!current || !current->tree() || !current->tree()->scope()) return nullptr;
      return tessel::makeSharedNodeStoreCopy(current->tree()->scope()->store());
    };
    token = consistency.graphQLConsistency()->subscribe(root, storeFactory, variables, std::move(provider), parameters,
                                                        std::move(callbacks), std::move(executor));
  } else if (tree && tree->root()) {
    auto provider = providerOverRoot(modelInfo, tree->root()->key(), consistency.subscriptionBlocklist())
                        ->activeFieldsProviderWithQueryVariables(tessel::graphql::queryVariablesOfTree(*tree));
    token = consistency.graphQLConsistency()->subscribe(tree, std::move(provider), parameters, std::move(callbacks),
                                                        std::move(executor));
  } else {
    return nullptr;
  }
  // Wrapping a null token would give the caller a non-null result for a subscription that was
  // never made.
  if (!token) return nullptr;
  return std::make_shared<KVGraphQLServiceToken>(std::move(token));
}

std::shared_ptr<KVGraphQLServiceToken> XQGraphQLModelSubscribeWithConsistency(
    const platform::Ref<XQGraphQLModel>& model, const std::shared_ptr<XQTesselGraphQLConsistency>& consistency,
    XQTesselGraphQLConsistency::UpdateBlock updateCallback, const platform::dispatch::QueuePtr& callbackQueue) {
  if (!consistency) return nullptr;
  return XQTesselGraphQLConsistencySubscribeWithModel(*consistency, model, std::move(updateCallback), callbackQueue);
}
