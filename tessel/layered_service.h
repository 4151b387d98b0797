// The consistency service as its clients see it: trees report newly read fields through it (they
// keep it weakly as their scope's owner), the GraphQL layer subscribes, looks up and publishes
// through it, and storable objects reach it for optimistic mutations. The one implementation is
// tessel::consistency::Service (consistency/service.h); no operation reports an error, and every
// write returns before its work has run on the service's executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessel/active_fields.h"
#include "tessel/update.h"

namespace tessel {
class AsyncExecutor;
}

namespace tessel::consistency {

class LayeredService {
 public:
  // Accompanies every write, subscription and lookup; copied into the task that carries it.
  struct Request {
    std::string sourceName;
    std::string secondName;
    int32_t updateKind = 0;  // see engineOperationForUpdateKind
    bool critical = false;
    bool isUpdateFromMutation = false;
    bool filterToActiveFields = false;
    int32_t filterOption = 0;  // projection mode of that filter
    bool lookUpFirst = false;
    bool carriedFlag = false;
    std::string debugSourceName;
    std::optional<NodeKey> nodeKey;
    ConnectionInfo connectionInfo;
    bool deliverChangedNodes = false;
    std::string sourceModule;
  };

  // What a subscriber's callback receives beside the update.
  struct UpdateSummary {
    std::vector<internal::UpdateSummaryEntry> entries;
    NodeStorePtr changedNodes;
  };

  using ProviderPtr = std::shared_ptr<ActiveFieldsProvider>;
  using ExecutorPtr = std::shared_ptr<AsyncExecutor>;
  // Runs on the subscriber's executor, once per update, in the order the updates were made.
  using UpdateCallback = std::function<void(std::unique_ptr<Update>, UpdateSummary&&)>;
  using StoreFactory = std::function<NodeStorePtr()>;
  // Called with the snapshot and the caller's argument; its result is handed back.
  using SnapshotReader = std::function<void*(const NodeStorePtr&, void*)>;

  virtual ~LayeredService() = default;

  // Registers a subscriber for the nodes `provider` observes in `store`; the store is looked up
  // in the snapshot first when the request asks for it.
  virtual std::unique_ptr<Update> subscribe(NodeStorePtr store, const ProviderPtr& provider, UpdateCallback callback,
                                            ExecutorPtr executor, const Request& request) = 0;
  // A subscription whose store is made by `factory` on the service's executor.
  virtual std::unique_ptr<Update> initiate(StoreFactory factory, const ProviderPtr& provider, UpdateCallback callback,
                                           ExecutorPtr executor, const Request& request) = 0;
  // Without a callback or an executor only publishes (kind 0 then as a passive publish) and
  // returns an update holding the store and no subscriber.
  virtual std::unique_ptr<Update> publishAndSubscribe(NodeStorePtr store, const ProviderPtr& provider,
                                                      UpdateCallback callback, ExecutorPtr executor,
                                                      const Request& request) = 0;
  // Changes the subscription of `update` to `provider`'s fields, supplementing it with `store`.
  virtual void updateSubscription(NodeStorePtr store, const ActiveFieldsProvider& provider,
                                  const std::shared_ptr<const Update>& update, const std::string& reason,
                                  const std::string& secondName) = 0;
  // One asynchronous answer on `executor`: the snapshot's data for the nodes of `store`.
  virtual void lookup(const NodeStorePtr& store, const ProviderPtr& provider, UpdateCallback callback,
                      ExecutorPtr executor) = 0;
  // The same at once, from the latest snapshot; with `storeOverrides` the given store's fields
  // win over the snapshot's, otherwise they only fill what the snapshot lacks.
  virtual NodeStore lookupInSnapshot(const NodeStorePtr& store, const ProviderPtr& provider,
                                     bool storeOverrides) = 0;
  virtual void* readSnapshot(const SnapshotReader& reader, void* argument) = 0;
  virtual void publish(NodeStorePtr store, const ProviderPtr& provider, const Request& request) = 0;
  virtual void publish(NodeStorePtr store, const Request& request) = 0;
  virtual void publishLambda(internal::MutationFunction mutation, NodeKey&& key, NodeStorePtr store,
                             const Request& request) = 0;
  virtual void apply(internal::MutationFunction mutation, const Request& request) = 0;
  virtual std::unique_ptr<OptimisticMutationHandle> optimisticallyMutate(internal::MutationFunction mutation,
                                                                         const Request& request) = 0;
  virtual void maybeSchedulePrune(bool force, bool forceFull, bool forceFieldPrune) = 0;
  virtual void maybeSchedulePersist(bool eligible) = 0;
  virtual void retainNodeKeys(const std::string& sourceName, const NodeStore& store) = 0;
  // May be stale: read without waiting for the executor.
  virtual int64_t subscriberCount() const = 0;
  virtual void setPublishPostProcessor(internal::PublishPostProcessor processor) = 0;
  virtual void setPruningPostProcessor(internal::PruningPostProcessor processor) = 0;
  // The latest view including optimistic mutations, as of the last task that stored it.
  virtual NodeStorePtr optimisticSnapshot() const = 0;
};

}  // namespace tessel::consistency
