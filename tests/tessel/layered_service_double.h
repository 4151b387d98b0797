// A layered service that does nothing: test doubles derive from it and override what they watch.
#pragma once

#include <memory>
#include <string>

#include "tessel/layered_service.h"

namespace tessel::testing {

// Answers layered service calls with inert results, so a derived double overrides just the calls
// it watches. Subscribing hands the given store straight back inside an Update, queries return
// empty, null or zero, and the remaining calls have no effect. No state is kept between calls, and
// no callback, executor or mutation function passed in is run.
class NullLayeredService : public consistency::LayeredService {
 public:
  std::unique_ptr<consistency::Update> subscribe(NodeStorePtr store, const ProviderPtr&, UpdateCallback, ExecutorPtr,
                                                 const Request&) override {
    // The result is non-null even for a null store, which then sits inside the Update.
    return std::make_unique<consistency::Update>(consistency::Update{std::move(store), nullptr, {}});
  }
  std::unique_ptr<consistency::Update> initiate(StoreFactory, const ProviderPtr&, UpdateCallback, ExecutorPtr,
                                                const Request&) override {
    // The factory is not called, so this Update carries no store from it.
    return std::make_unique<consistency::Update>();
  }
  std::unique_ptr<consistency::Update> publishAndSubscribe(NodeStorePtr store, const ProviderPtr&, UpdateCallback,
                                                           ExecutorPtr, const Request&) override {
    // Nothing is published; the answer is the same as for subscribe.
    return std::make_unique<consistency::Update>(consistency::Update{std::move(store), nullptr, {}});
  }
  void updateSubscription(NodeStorePtr, const ActiveFieldsProvider&, const std::shared_ptr<const consistency::Update>&,
                          const std::string&, const std::string&) override {}
  // The callback is dropped uncalled, so a test that waits for it needs an override.
  void lookup(const NodeStorePtr&, const ProviderPtr&, UpdateCallback, ExecutorPtr) override {}
  NodeStore lookupInSnapshot(const NodeStorePtr&, const ProviderPtr&, bool) override { return {}; }
  void* readSnapshot(const SnapshotReader&, void*) override { return nullptr; }
  void publish(NodeStorePtr, const ProviderPtr&, const Request&) override {}
  void publish(NodeStorePtr, const Request&) override {}
  // The key is bound by reference but not moved from, so the caller's key keeps its value.
  void publishLambda(internal::MutationFunction, NodeKey&&, NodeStorePtr, const Request&) override {}
  void apply(internal::MutationFunction, const Request&) override {}
  std::unique_ptr<consistency::OptimisticMutationHandle> optimisticallyMutate(internal::MutationFunction,
                                                                              const Request&) override {
    // Code that uses the handle needs an override that returns one.
    return nullptr;
  }
  void maybeSchedulePrune(bool, bool, bool) override {}
  void maybeSchedulePersist(bool) override {}
  void retainNodeKeys(const std::string&, const NodeStore&) override {}
  // Stays zero after subscribe, since subscriptions are not counted.
  int64_t subscriberCount() const override { return 0; }
  void setPublishPostProcessor(internal::PublishPostProcessor) override {}
  void setPruningPostProcessor(internal::PruningPostProcessor) override {}
  NodeStorePtr optimisticSnapshot() const override { return nullptr; }
};

}  // namespace tessel::testing
