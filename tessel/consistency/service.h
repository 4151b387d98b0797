// The consistency service: the thread-safe front of one session's consistency engine. Every call
// becomes a task on the service's serial executor, where the engine does the work; the service
// adds the counting of queued work, the decision to hold subscriber notifications back while the
// queue is behind (and to flush them in batches once it has caught up), the scheduling of pruning
// and persistence, a snapshot any thread reads without waiting, and callbacks that run on each
// subscriber's own executor.
//
// Tasks hold the service weakly (they do nothing once it is gone) and the engine and snapshot
// holder strongly. The service's queue-delay clock is platform::monotonicNanos, so a test's
// virtual clock decides how long a task waited.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tessel/consistency/engine.h"
#include "tessel/consistency/executor.h"
#include "tessel/layered_service.h"

namespace tessel::consistency {

// Gives the file path of a persistence stash.
class PersistPathProvider {
 public:
  virtual ~PersistPathProvider() = default;
  virtual std::string pathForStash(const std::string& stashIdentifier) = 0;
};

struct ServiceSettings {
  int32_t pruneInterval = 256;       // every n-th request schedules a prune; negative: never; 0: always
  bool deferNotifications = false;   // the queue-delay rule is on
  int64_t maxQueueLatencyMs = 500;   // queue delay beyond which notifications are held back
  bool usePriorities = false;        // tasks are posted with a priority
  int32_t fullPruneInterval = 0;     // every n-th prune is full; 0: every prune
  bool deferPruneWhileBusy = true;   // a full prune waits while requests are queued
  bool deferWhileCountedPending = false;  // any counted pending request holds notifications back
  int32_t persistInterval = -1;      // every n-th eligible request persists; negative: never
  std::shared_ptr<PersistPathProvider> pathProvider;
  std::shared_ptr<AsyncExecutor> persistExecutor;
};

class Service final : public LayeredService, public std::enable_shared_from_this<Service> {
 public:
  using OptimisticSnapshotHolder = consistency::OptimisticSnapshotHolder;

  static constexpr int32_t kFlushBatch = 32;
  static constexpr int32_t kFlushRetries = 32;
  static constexpr const char* kPersistStashIdentifier = "TesselNodePersisterStashID";

  // The engine is used only from tasks on `executor`.
  static std::shared_ptr<Service> make(std::shared_ptr<internal::LayeredEngine> engine,
                                       std::shared_ptr<AsyncExecutor> executor, ServiceSettings settings = {});
  Service(std::shared_ptr<internal::LayeredEngine> engine, std::shared_ptr<AsyncExecutor> executor,
          ServiceSettings settings);
  // Queues the cancelling of every subscriber; the engine lives until that task has run.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::unique_ptr<Update> subscribe(NodeStorePtr store, const ProviderPtr& provider, UpdateCallback callback,
                                    ExecutorPtr executor, const Request& request) override;
  std::unique_ptr<Update> initiate(StoreFactory factory, const ProviderPtr& provider, UpdateCallback callback,
                                   ExecutorPtr executor, const Request& request) override;
  std::unique_ptr<Update> publishAndSubscribe(NodeStorePtr store, const ProviderPtr& provider,
                                              UpdateCallback callback, ExecutorPtr executor,
                                              const Request& request) override;
  void updateSubscription(NodeStorePtr store, const ActiveFieldsProvider& provider,
                          const std::shared_ptr<const Update>& update, const std::string& reason,
                          const std::string& secondName) override;
  void lookup(const NodeStorePtr& store, const ProviderPtr& provider, UpdateCallback callback,
              ExecutorPtr executor) override;
  NodeStore lookupInSnapshot(const NodeStorePtr& store, const ProviderPtr& provider, bool storeOverrides) override;
  void* readSnapshot(const SnapshotReader& reader, void* argument) override;
  void publish(NodeStorePtr store, const ProviderPtr& provider, const Request& request) override;
  void publish(NodeStorePtr store, const Request& request) override;
  void publishLambda(internal::MutationFunction mutation, NodeKey&& key, NodeStorePtr store,
                     const Request& request) override;
  void apply(internal::MutationFunction mutation, const Request& request) override;
  std::unique_ptr<OptimisticMutationHandle> optimisticallyMutate(internal::MutationFunction mutation,
                                                                 const Request& request) override;
  void maybeSchedulePrune(bool force, bool forceFull, bool forceFieldPrune) override;
  void maybeSchedulePersist(bool eligible) override;
  void retainNodeKeys(const std::string& sourceName, const NodeStore& store) override;
  int64_t subscriberCount() const override;
  void setPublishPostProcessor(internal::PublishPostProcessor processor) override;
  void setPruningPostProcessor(internal::PruningPostProcessor processor) override;
  NodeStorePtr optimisticSnapshot() const override;

  // Queued work as counted now (tests and tools watch the queue through these).
  int32_t pendingTotal() const { return pendingTotal_.load(); }
  int32_t pendingCritical() const { return pendingCritical_.load(); }
  bool flushScheduled() const { return flushScheduled_.load(); }
  bool prunePending() const { return prunePending_.load(); }

 private:
  internal::QueueState queueState() const;
  bool shouldDefer(const internal::QueueState& state) const;
  void post(std::function<void()> task, const char* name, int32_t priority);
  void count(bool critical);
  void uncount(bool critical);
  std::shared_ptr<internal::EngineSubscriber> makeSubscriber(const NodeStorePtr& store, const ProviderPtr& provider,
                                                             UpdateCallback callback, ExecutorPtr executor,
                                                             const Request& request);
  std::unique_ptr<Update> subscribeWithTask(const char* taskName, StoreFactory factory, NodeStorePtr store,
                                            const ProviderPtr& provider, UpdateCallback callback,
                                            ExecutorPtr executor, const Request& request);
  void runEngineOperation(const NodeStore& store, const internal::Request& request, int32_t updateKind);
  void storeSnapshot();
  void scheduleFlush();
  void flushDeferred(int32_t retries, const internal::QueueState& state);

  std::shared_ptr<internal::LayeredEngine> engine_;
  std::shared_ptr<OptimisticSnapshotHolder> snapshot_;
  std::shared_ptr<AsyncExecutor> executor_;
  ServiceSettings settings_;
  std::atomic<int32_t> pruneCallCounter_{0};
  std::atomic<int32_t> fullPruneCounter_{0};
  std::atomic<bool> flushScheduled_{false};
  std::atomic<int32_t> pendingCritical_{0};
  std::atomic<int32_t> pendingCounted_{0};
  std::atomic<int32_t> pendingTotal_{0};
  std::atomic<bool> prunePending_{false};
  std::atomic<int32_t> persistCounter_{0};
};

}  // namespace tessel::consistency
