// The GraphQL consistency service (consistency.h).
#include "tessel/graphql/consistency.h"

#include <utility>

namespace tessel::graphql {
namespace {

using consistency::LayeredService;

// The request every subscription of a tree rooted at `root` is made with.
LayeredService::Request subscriptionRequest(const NodeKey& root, const SubscriptionParameters& parameters) {
  LayeredService::Request request;
  request.sourceName = parameters.name;
  request.updateKind = 2;
  request.isUpdateFromMutation = parameters.isUpdateFromMutation;
  request.filterToActiveFields = true;
  request.filterOption = 1;
  request.nodeKey = root;
  request.sourceModule = parameters.sourceModule;
  return request;
}

// Leaves the node key unset: publish fills it in, while publishLambda passes the root as a
// separate argument.
LayeredService::Request publishRequest(const SubscriptionParameters& parameters, bool withProvider) {
  LayeredService::Request request;
  request.sourceName = parameters.name;
  request.updateKind = 1;
  request.critical = parameters.critical;
  request.isUpdateFromMutation = parameters.isUpdateFromMutation;
  // A provider turns filtering to active fields on with option 0; without one it is off with
  // option 1. Subscriptions combine filtering with option 1.
  request.filterToActiveFields = withProvider;
  request.filterOption = withProvider ? 0 : 1;
  request.debugSourceName = parameters.debugSourceName;
  request.sourceModule = parameters.sourceModule;
  return request;
}

// A tree whose scope has no update, or an update without a store, yields an empty store, so
// callers do not pass a null one on. The tree must have a scope.
NodeStorePtr storeOfTree(const Tree& tree) {
  const auto& update = tree.scope()->update();
  return update && update->store ? update->store : makeEmptyNodeStore();
}

// Common end of both subscribe overloads. A non-empty factory selects initiate and the store is
// ignored; otherwise the store is used. The service comes in twice because wrapCallbacks needs a
// shared pointer to derive its weak one from.
TokenPtr subscribeThrough(LayeredService& service, const NodeKey& root, NodeStorePtr store,
                          LayeredService::StoreFactory factory, const QueryVariablesPtr& variables,
                          const ProviderPtr& provider, const SubscriptionParameters& parameters,
                          CallbacksPtr callbacks, ExecutorPtr executor, const std::shared_ptr<LayeredService>& self) {
  // From here on the callbacks are non-null even if the caller gave none. Both overloads therefore
  // clear the executor beforehand when callbacks are missing, and the executor alone decides below
  // whether an update function is made.
  callbacks = std::make_shared<SubscriptionUpdateCallbacks>(
      std::move(callbacks), false, static_cast<int64_t>(root.id), parameters.name,
      provider != nullptr && static_cast<bool>(provider->recordActiveFields));
  const LayeredService::Request request = subscriptionRequest(root, parameters);
  LayeredService::UpdateCallback update;
  // Without an executor the function stays empty, but the subscription is still made and a token
  // returned. The test has to come before the executor is moved into the call below.
  if (executor) {
    update = wrapCallbacks(root, provider && provider->recordTreeReads ? self : nullptr, callbacks, variables);
  }
  std::unique_ptr<consistency::Update> handle =
      factory ? service.initiate(std::move(factory), provider, std::move(update), std::move(executor), request)
              : service.subscribe(std::move(store), provider, std::move(update), std::move(executor), request);
  return std::make_shared<data::ConsistencyUpdateToken>(std::move(handle));
}

}  // namespace

// The owner is held weakly, so a stored callback does not keep the service alive. Callbacks and
// variables are held strongly and are reused on each call.
LayeredService::UpdateCallback wrapCallbacks(const NodeKey& root, const std::shared_ptr<LayeredService>& owner,
                                             CallbacksPtr callbacks, QueryVariablesPtr variables) {
  if (!callbacks) return nullptr;
  return [root, weakOwner = std::weak_ptr<LayeredService>(owner), callbacks = std::move(callbacks),
          variables = std::move(variables)](std::unique_ptr<consistency::Update> update,
                                            LayeredService::UpdateSummary&& summary) {
    // Null when no owner was given or the service is already gone; the update is still delivered,
    // over a scope without an owner.
    const std::shared_ptr<LayeredService> owner = weakOwner.lock();
    auto scope = std::make_shared<TreeScopeWithGraphQL>(std::shared_ptr<const consistency::Update>(std::move(update)),
                                                        owner, variables);
    // The result may be null and is passed on as it is. SubscriptionUpdateCallbacks drops it for
    // subscriptions, whereas lookup callbacks receive it.
    TreePtr tree = Tree::create(root, std::move(scope));
    Summary status;
    status.source = Summary::kSourceConsistency;
    status.isFinal = false;
    // Only the last entry describes the update: with entries from sources "A" and then "B", the
    // status names "B". Without entries the names stay empty and the source stays 3.
    if (!summary.entries.empty()) {
      const internal::UpdateSummaryEntry& last = summary.entries.back();
      status.sourceName = last.request.sourceName;
      status.debugSourceName = last.request.debugSourceName;
      status.isUpdateFromMutation = last.request.isUpdateFromMutation;
      status.firstUpdatedFieldName = last.firstUpdatedFieldName;
      status.sourceModule = last.request.sourceModule;
      // A named connection field changes the source from 3 to 5, and only then is the connection
      // info filled in.
      if (!last.request.connectionInfo.connectionFieldName.empty()) {
        status.source = Summary::kSourceConnectionUpdate;
        status.connectionInfo = last.request.connectionInfo;
      }
    }
    callbacks->onUpdate(std::move(tree), status);
  };
}

TokenPtr ConsistencyService::subscribe(TreePtr tree, ProviderPtr provider, const SubscriptionParameters& parameters,
                                       CallbacksPtr callbacks, ExecutorPtr executor) {
  // A null tree roots nothing: there is nothing to subscribe to.
  if (!tree || !tree->root()) return std::make_shared<halvern::mobile::graphstore::EmptyToken>();
  if (!callbacks) executor = nullptr;  // no update function without both
  return subscribeThrough(*service_, tree->root()->key(), storeOfTree(*tree), nullptr, queryVariablesOfTree(*tree),
                          provider, parameters, std::move(callbacks), std::move(executor), service_);
}

// Needs no tree: the root key is given and the factory supplies the store.
TokenPtr ConsistencyService::subscribe(NodeKey root, consistency::LayeredService::StoreFactory factory,
                                       QueryVariablesPtr variables, ProviderPtr provider,
                                       const SubscriptionParameters& parameters, CallbacksPtr callbacks,
                                       ExecutorPtr executor) {
  if (!callbacks) executor = nullptr;
  // An empty factory would send subscribeThrough down its other branch, with the null store passed
  // below.
  if (!factory) factory = [] { return makeEmptyNodeStore(); };  // an initiation always has a store
  return subscribeThrough(*service_, root, nullptr, std::move(factory),
                          variables ? std::move(variables) : emptyQueryVariables(), provider, parameters,
                          std::move(callbacks), std::move(executor), service_);
}

// Unlike subscribe, this does nothing at all when callbacks or executor are missing, and the
// caller is not told.
void ConsistencyService::lookup(TreePtr tree, ProviderPtr provider, CallbacksPtr callbacks, ExecutorPtr executor) {
  if (!tree || !tree->root() || !callbacks || !executor) return;
  // The callbacks go in without the SubscriptionUpdateCallbacks layer and without an owner, so a
  // lookup does not refresh active fields after delivery.
  service_->lookup(storeOfTree(*tree), provider,
                   wrapCallbacks(tree->root()->key(), nullptr, std::move(callbacks), queryVariablesOfTree(*tree)),
                   std::move(executor));
}

void ConsistencyService::lookup(NodeStorePtr store, ProviderPtr provider, std::function<void(NodeStorePtr)> callback,
                                ExecutorPtr executor) {
  if (!callback || !executor) return;
  service_->lookup(
      store, provider,
      [callback = std::move(callback)](std::unique_ptr<consistency::Update> update, LayeredService::UpdateSummary&&) {
        // A missing update reaches the caller as a null store, so the callback must accept null.
        callback(update ? update->store : nullptr);
      },
      std::move(executor));
}

NodeStore ConsistencyService::lookupSnapshot(NodeStorePtr store, ProviderPtr provider) {
  return service_->lookupInSnapshot(store, provider, false);
}

void ConsistencyService::publish(TreePtr tree, ProviderPtr provider, const SubscriptionParameters& parameters) {
  if (!tree || !tree->root()) return;
  LayeredService::Request request = publishRequest(parameters, provider != nullptr);
  request.nodeKey = tree->root()->key();
  service_->publish(storeOfTree(*tree), provider, request);
}

void ConsistencyService::publishLambda(internal::MutationFunction function, TreePtr tree,
                                       const SubscriptionParameters& parameters) {
  if (!tree || !tree->root()) return;
  // No provider is involved, so the request is built unfiltered, with option 1.
  LayeredService::Request request = publishRequest(parameters, false);
  NodeKey root = tree->root()->key();
  service_->publishLambda(std::move(function), std::move(root), storeOfTree(*tree), request);
}

void SubscriptionUpdateCallbacks::onUpdate(std::shared_ptr<Tree> tree, const Summary& status) {
  if (!tree) return;
  // The receiver runs first because its reads decide which fields the refresh below reports. The
  // tree is copied, not moved, since it is used again afterwards.
  if (inner_) inner_->onUpdate(tree, status);
  if (!skipActiveFieldsRefresh_) tree->updateActiveFields();
}

void SubscriptionUpdateCallbacks::onError(const Error& error, const Summary& status) {
  if (inner_) inner_->onError(error, status);
}

}  // namespace tessel::graphql
