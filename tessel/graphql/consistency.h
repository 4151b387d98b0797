// The consistency service in terms of GraphQL trees: subscribe, look up and publish trees, and
// receive every update as a tree over a GraphQL scope with a status record. `Consistency` is the
// interface a decorator (analytics_consistency.h) stands in front of; `ConsistencyService`
// forwards to the session's layered service and keeps no state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tessel/consistency/executor.h"
#include "tessel/consistency/tokens.h"
#include "tessel/graphql/query_variables.h"
#include "tessel/graphql/tree_scope.h"
#include "tessel/layered_service.h"
#include "tessel/tree.h"

namespace tessel::data {
struct LiveQueryData;
struct AdaptiveGraphQLMetadata;
}  // namespace tessel::data

namespace tessel::graphql {

struct LayerAnalyticsInfo {
  struct FibrelInfo;  // network timings and headers of a fetch
  struct CacheInfo;
  std::shared_ptr<const FibrelInfo> fibrelLayerInfo;
  std::shared_ptr<const CacheInfo> cacheLayerInfo;
};

using ConnectionInfo = consistency::ConnectionInfo;

// Where an update's data came from.
struct Summary {
  static constexpr int32_t kSourceConsistency = 3;
  static constexpr int32_t kSourceConnectionUpdate = 5;

  int32_t source = 0;
  std::string sourceName;
  std::string debugSourceName;
  LayerAnalyticsInfo layerAnalyticsInfo;
  bool isFinal = true;
  std::shared_ptr<data::LiveQueryData> liveQueryData;
  std::shared_ptr<data::AdaptiveGraphQLMetadata> adaptiveGraphQLMetadata;
  bool isUpdateFromMutation = false;
  bool isAdaptivePrefetchReject = false;
  bool cacheSyncedWithConsistency = false;
  bool shouldSuppressCallbacksForStoreData = false;
  std::string firstUpdatedFieldName;
  std::string sourceModule;
  ConnectionInfo connectionInfo;
  NodeStorePtr consistencySyncedSnapshot;
};

struct Error {
  // The HTTP stack's part of a failure.
  struct NetworkLayer {
    std::string domain;
    uint16_t statusCode = 0;
  };
  // The GraphQL error a server answered with.
  struct Response {
    std::string domain;
    int32_t code = 0;
    std::string description;
    std::string summary;
    std::string additionalInfoFromREST;
    bool isSilent = false;
    bool isTransient = false;
    bool requiresReauthentication = false;
  };

  int32_t code = 0;
  std::string message;
  std::optional<NetworkLayer> networkLayer;
  std::optional<Response> response;
  int32_t connectionErrorCode = 0;  // 0 when the connection did not fail
};

// What a status reports of the network fetch behind an update.
struct LayerAnalyticsInfo::FibrelInfo {
  std::string requestId;
  uint16_t statusCode = 0;
};

// Receives a subscription's or lookup's updates.
class TreeCallbacks {
 public:
  virtual ~TreeCallbacks() = default;
  // `tree` is null when the delivered store has no node for the root.
  virtual void onUpdate(std::shared_ptr<Tree> tree, const Summary& status) = 0;
  virtual void onError(const Error& error, const Summary& status) = 0;
};

// What a subscription or publish is made with.
struct SubscriptionParameters {
  std::string name;             // the model name; the request's source name
  std::string debugSourceName;  // the caller's label; the debug source name of a publish
  bool critical = false;
  bool isUpdateFromMutation = false;
  bool partialConsistency = false;
  std::function<std::string(const Tree&)> treeJsonEncoder;
  std::string sourceModule;
};

using TokenPtr = std::shared_ptr<halvern::mobile::graphstore::ServiceToken>;
using ProviderPtr = consistency::LayeredService::ProviderPtr;
using ExecutorPtr = std::shared_ptr<AsyncExecutor>;
using CallbacksPtr = std::shared_ptr<TreeCallbacks>;

class Consistency {
 public:
  virtual ~Consistency() = default;
  virtual std::shared_ptr<consistency::LayeredService> consistency() = 0;
  virtual TokenPtr subscribe(TreePtr tree, ProviderPtr provider, const SubscriptionParameters& parameters,
                             CallbacksPtr callbacks, ExecutorPtr executor) = 0;
  virtual TokenPtr subscribe(NodeKey root, consistency::LayeredService::StoreFactory factory,
                             QueryVariablesPtr variables, ProviderPtr provider,
                             const SubscriptionParameters& parameters, CallbacksPtr callbacks,
                             ExecutorPtr executor) = 0;
  virtual void lookup(TreePtr tree, ProviderPtr provider, CallbacksPtr callbacks, ExecutorPtr executor) = 0;
  virtual void lookup(NodeStorePtr store, ProviderPtr provider, std::function<void(NodeStorePtr)> callback,
                      ExecutorPtr executor) = 0;
  virtual NodeStore lookupSnapshot(NodeStorePtr store, ProviderPtr provider) = 0;
  virtual void publish(TreePtr tree, ProviderPtr provider, const SubscriptionParameters& parameters) = 0;
  virtual void publishLambda(internal::MutationFunction function, TreePtr tree,
                             const SubscriptionParameters& parameters) = 0;
};

class ConsistencyService final : public Consistency {
 public:
  explicit ConsistencyService(std::shared_ptr<consistency::LayeredService> service) : service_(std::move(service)) {}

  std::shared_ptr<consistency::LayeredService> consistency() override { return service_; }
  TokenPtr subscribe(TreePtr tree, ProviderPtr provider, const SubscriptionParameters& parameters,
                     CallbacksPtr callbacks, ExecutorPtr executor) override;
  TokenPtr subscribe(NodeKey root, consistency::LayeredService::StoreFactory factory, QueryVariablesPtr variables,
                     ProviderPtr provider, const SubscriptionParameters& parameters, CallbacksPtr callbacks,
                     ExecutorPtr executor) override;
  void lookup(TreePtr tree, ProviderPtr provider, CallbacksPtr callbacks, ExecutorPtr executor) override;
  void lookup(NodeStorePtr store, ProviderPtr provider, std::function<void(NodeStorePtr)> callback,
              ExecutorPtr executor) override;
  NodeStore lookupSnapshot(NodeStorePtr store, ProviderPtr provider) override;
  void publish(TreePtr tree, ProviderPtr provider, const SubscriptionParameters& parameters) override;
  void publishLambda(internal::MutationFunction function, TreePtr tree,
                     const SubscriptionParameters& parameters) override;

 private:
  std::shared_ptr<consistency::LayeredService> service_;
};

// Hands a subscription's updates on as trees: drops null trees and, after each delivery,
// reports the fields the tree's readers looked at so the subscription follows them.
class SubscriptionUpdateCallbacks final : public TreeCallbacks {
 public:
  SubscriptionUpdateCallbacks(CallbacksPtr inner, bool skipActiveFieldsRefresh, int64_t rootId,
                              std::string requestName, bool useActiveFieldsGenerator)
      : inner_(std::move(inner)),
        skipActiveFieldsRefresh_(skipActiveFieldsRefresh),
        rootId_(rootId),
        requestName_(std::move(requestName)),
        useActiveFieldsGenerator_(useActiveFieldsGenerator) {}

  void onUpdate(std::shared_ptr<Tree> tree, const Summary& status) override;
  void onError(const Error& error, const Summary& status) override;

 private:
  CallbacksPtr inner_;
  bool skipActiveFieldsRefresh_;
  [[maybe_unused]] int64_t rootId_;  // kept with the request, as the callbacks were made for it
  std::string requestName_;
  [[maybe_unused]] bool useActiveFieldsGenerator_;
};

// The layered service's update callback that turns each update into a tree of `root` over a
// GraphQL scope (owned by `owner` when given, so the tree's reads are reported to it) and a
// status record, and hands both to `callbacks`.
consistency::LayeredService::UpdateCallback wrapCallbacks(const NodeKey& root,
                                                          const std::shared_ptr<consistency::LayeredService>& owner,
                                                          CallbacksPtr callbacks, QueryVariablesPtr variables);

}  // namespace tessel::graphql
