// Performance markers about the consistency layer: a decorator in front of the GraphQL
// consistency service logs a point for every subscription and, through wrapped callbacks, one
// short marker for every consistency update a subscriber receives. Lookups and publishes pass
// through unlogged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "perfmarkers/mrk.h"
#include "tessel/graphql/consistency.h"

namespace tessel::graphql {

inline constexpr int32_t kConsistencyUpdateMarkerId = 3215971;
inline constexpr int32_t kSubscriptionPointMarkerId = 3222532;

class AnalyticsConsistencyService final : public Consistency {
 public:
  // `logger` is not owned and must outlive the service and every subscription made through it.
  AnalyticsConsistencyService(std::shared_ptr<Consistency> inner, halvern::perflogger::MRKBase* logger,
                              int32_t markerId = kConsistencyUpdateMarkerId)
      : inner_(std::move(inner)), logger_(logger), markerId_(markerId) {}

  std::shared_ptr<consistency::LayeredService> consistency() override { return inner_->consistency(); }
  TokenPtr subscribe(TreePtr tree, ProviderPtr provider, const SubscriptionParameters& parameters,
                     CallbacksPtr callbacks, ExecutorPtr executor) override;
  TokenPtr subscribe(NodeKey root, consistency::LayeredService::StoreFactory factory, QueryVariablesPtr variables,
                     ProviderPtr provider, const SubscriptionParameters& parameters, CallbacksPtr callbacks,
                     ExecutorPtr executor) override;
  void lookup(TreePtr tree, ProviderPtr provider, CallbacksPtr callbacks, ExecutorPtr executor) override {
    inner_->lookup(std::move(tree), std::move(provider), std::move(callbacks), std::move(executor));
  }
  void lookup(NodeStorePtr store, ProviderPtr provider, std::function<void(NodeStorePtr)> callback,
              ExecutorPtr executor) override {
    inner_->lookup(std::move(store), std::move(provider), std::move(callback), std::move(executor));
  }
  NodeStore lookupSnapshot(NodeStorePtr store, ProviderPtr provider) override {
    return inner_->lookupSnapshot(std::move(store), std::move(provider));
  }
  void publish(TreePtr tree, ProviderPtr provider, const SubscriptionParameters& parameters) override {
    inner_->publish(std::move(tree), std::move(provider), parameters);
  }
  void publishLambda(internal::MutationFunction function, TreePtr tree,
                     const SubscriptionParameters& parameters) override {
    inner_->publishLambda(std::move(function), std::move(tree), parameters);
  }

 private:
  CallbacksPtr wrap(CallbacksPtr callbacks, const SubscriptionParameters& parameters);

  std::shared_ptr<Consistency> inner_;
  halvern::perflogger::MRKBase* logger_;
  int32_t markerId_;
};

// Logs a marker for each consistency update (source 3) before handing it on.
class AnalyticsConsistencyCallbacks final : public TreeCallbacks {
 public:
  AnalyticsConsistencyCallbacks(CallbacksPtr inner, halvern::perflogger::MRKBase* logger, int32_t markerId,
                                std::string subscriberTag)
      : inner_(std::move(inner)), logger_(logger), markerId_(markerId), subscriberTag_(std::move(subscriberTag)) {}

  void onUpdate(std::shared_ptr<Tree> tree, const Summary& status) override;
  void onError(const Error& error, const Summary& status) override;

 private:
  CallbacksPtr inner_;
  halvern::perflogger::MRKBase* logger_;
  int32_t markerId_;
  std::string subscriberTag_;
};

// The point "gql_subscription" for a new subscription tagged `tag`.
void logSubscription(halvern::perflogger::MRKBase* logger, const std::string& tag, const std::string& module);

// The field of a field name: the text before any '(' and after the first ':' before it.
std::string_view fieldPartOfFieldName(std::string_view name);

// The next marker instance key of the process: 2147483647, then one less for each call.
int32_t nextConsistencyMarkerInstanceKey();

}  // namespace tessel::graphql
