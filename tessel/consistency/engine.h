// The consistency engine: one session's normalised data. It merges every published store into a
// mutable working store, re-applies pending optimistic mutations over confirmed data, hands
// readers an immutable snapshot, works out for each subscriber which observed nodes and fields
// changed, and notifies it at once or later in a batch. Pruning removes what no subscriber
// observes, retention keeps what must be persisted, and persistence writes it on an executor of
// its own.
//
// The engine is not thread-safe: every operation runs on the consistency service's serial
// executor. Only a subscriber's callback slot is shared with other threads (a token may cancel
// from anywhere), which is why it is an atomic shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessel/active_fields.h"
#include "tessel/consistency/executor.h"
#include "tessel/consistency/persist.h"
#include "tessel/node_store.h"
#include "tessel/update.h"

namespace tessel::internal {

// Holds a subscriber's callback. The callback receives the subscriber's view, its active fields
// and the summary of what it is told about.
class SubscriberImpl {
 public:
  using Callback = std::function<void(const NodeStorePtr&, const ActiveFieldsPtr&, UpdateSummary&&)>;

  virtual ~SubscriberImpl() = default;
  void setCallback(Callback callback) {
    callback_.store(std::make_shared<const Callback>(std::move(callback)));
  }
  std::shared_ptr<const Callback> callback() const { return callback_.load(); }
  // Safe from any thread, any number of times.
  void cancel() { callback_.store(nullptr); }

 private:
  std::atomic<std::shared_ptr<const Callback>> callback_;
};

// The engine's record of one subscription. Everything but the callback slot is read and written
// on the engine's executor only.
class EngineSubscriber final : public Subscriber {
 public:
  EngineSubscriber(std::shared_ptr<SubscriberImpl> impl, std::shared_ptr<ActiveFieldsProvider> provider,
                   bool deliverChangedNodes)
      : impl(std::move(impl)), provider(std::move(provider)), deliverChangedNodes(deliverChangedNodes) {}

  void cancel() override { impl->cancel(); }
  bool cancelled() const { return !impl->callback(); }

  std::shared_ptr<SubscriberImpl> impl;
  ActiveFieldsPtr activeFields;                    // what it observes
  NodeStorePtr store;                              // its view as last delivered
  std::shared_ptr<ActiveFieldsProvider> provider;  // fixed fields, or computes them from a store
  UpdateSummary pendingSummary;                    // accumulated while deferred
  bool deferred = false;                           // a notification is owed
  bool deliverChangedNodes = false;
};

struct PruneOptions {
  bool partial = false;
  bool forceFieldPrune = false;
};

// Decides whether two string field values count as equal for fields a subscriber marks for it.
using StringComparator = std::function<bool(const std::string&, const std::string&)>;

struct EngineSettings {
  bool twoLevelPrune = false;        // partial prunes look at released keys, full ones at added keys too
  bool incrementalPrune = false;     // prunes look at incremental candidates only
  bool fieldPruning = false;         // prunes also drop fields no subscriber selects
  bool trimCandidates = false;       // trim surviving candidates instead of the periodic sweep
  bool trackFieldPruneCandidates = false;  // the sweep visits recorded candidates only
  int32_t fieldPruneMinimumFields = 0;     // nodes with fewer fields are never trimmed
  int32_t fieldPruneInterval = 0;          // the field sweep runs on every n-th prune
  int32_t snapshotRefreshThreshold = 0;    // changes allowed before the snapshot is refreshed
  bool retention = false;                  // off in the product; nothing is retained then
  std::unordered_set<std::string> retentionAllowList;  // empty: every source name
  StringComparator stringComparator;
};

class LayeredEngine {
 public:
  using PublishPostProcessor = internal::PublishPostProcessor;
  using PruningPostProcessor = internal::PruningPostProcessor;

  virtual std::shared_ptr<SubscriberImpl> createSubscriberImpl() = 0;
  virtual ~LayeredEngine() = default;
  virtual void subscribeOrUpdate(const std::shared_ptr<EngineSubscriber>& subscriber, ActiveFieldsPtr activeFields,
                                 bool deferred) = 0;
  virtual void publish(const NodeStore& store, const Request& request) = 0;
  virtual void supplement(const NodeStore& store, const Request& request) = 0;
  virtual void passivePublish(const NodeStore& store, const Request& request, bool runPostProcessor) = 0;
  virtual void publishLambda(const MutationFunction& mutation, const NodeKey& key, const NodeStore& store,
                             const std::string& sourceName, const std::string& debugSourceName) = 0;
  virtual void apply(const MutationFunction& mutation, const std::string& sourceName,
                     const std::string& debugSourceName) = 0;
  virtual void optimisticallyMutate(const std::shared_ptr<OptimisticMutation>& mutation) = 0;
  virtual void commit(const std::shared_ptr<OptimisticMutation>& mutation, const NodeStorePtr& confirmed) = 0;
  virtual void prune(PruneOptions options) = 0;
  // Writes the retained nodes to `path` on `executor` (nothing when none are retained, the path is
  // empty or there is no executor); `done` hears how the write went (persist.h).
  virtual void persist(const std::string& path, const std::shared_ptr<AsyncExecutor>& executor,
                       persist::PersistDone done = {}) = 0;
  virtual void retainNodeKeys(const std::string& sourceName, const NodeStore& store) = 0;
  // Notifies up to `maximum` deferred subscribers; true when no more were owed.
  virtual bool flushDeferred(int32_t maximum) = 0;
  virtual int64_t subscriberCount() const = 0;
  virtual void setPublishPostProcessor(PublishPostProcessor processor) = 0;
  virtual void setPruningPostProcessor(PruningPostProcessor processor) = 0;
  virtual void cancelAll() = 0;
  // The snapshot, refreshed first when the working store changed since it was taken.
  virtual NodeStorePtr currentStore() = 0;
  virtual NodeStorePtr lastSnapshot() const = 0;
};

class Engine final : public LayeredEngine {
 public:
  explicit Engine(EngineSettings settings = {});

  std::shared_ptr<SubscriberImpl> createSubscriberImpl() override;
  ~Engine() override = default;
  void subscribeOrUpdate(const std::shared_ptr<EngineSubscriber>& subscriber, ActiveFieldsPtr activeFields,
                         bool deferred) override;
  void publish(const NodeStore& store, const Request& request) override;
  void supplement(const NodeStore& store, const Request& request) override;
  void passivePublish(const NodeStore& store, const Request& request, bool runPostProcessor) override;
  void publishLambda(const MutationFunction& mutation, const NodeKey& key, const NodeStore& store,
                     const std::string& sourceName, const std::string& debugSourceName) override;
  void apply(const MutationFunction& mutation, const std::string& sourceName,
             const std::string& debugSourceName) override;
  void optimisticallyMutate(const std::shared_ptr<OptimisticMutation>& mutation) override;
  void commit(const std::shared_ptr<OptimisticMutation>& mutation, const NodeStorePtr& confirmed) override;
  void prune(PruneOptions options) override;
  void persist(const std::string& path, const std::shared_ptr<AsyncExecutor>& executor,
               persist::PersistDone done = {}) override;
  void retainNodeKeys(const std::string& sourceName, const NodeStore& store) override;
  bool flushDeferred(int32_t maximum) override;
  // Also read by other threads (the service answers it without a task), hence atomic.
  int64_t subscriberCount() const override { return subscriberCount_.load(std::memory_order_relaxed); }
  void setPublishPostProcessor(PublishPostProcessor processor) override {
    publishPostProcessor_ = std::move(processor);
  }
  void setPruningPostProcessor(PruningPostProcessor processor) override {
    pruningPostProcessor_ = std::move(processor);
  }
  void cancelAll() override;
  NodeStorePtr currentStore() override;
  NodeStorePtr lastSnapshot() const override { return snapshot_; }

  // The working store itself (tests and tools inspect it; readers use the snapshot).
  const NodeStore& workingStore() const { return working_; }
  const NodeKeySet& retainedKeys() const { return retainedKeys_; }

 private:
  using SubscriberList = std::vector<std::shared_ptr<EngineSubscriber>>;

  // ---- merging (engine.cpp)
  bool overrideMerge(const NodeStore& incoming, NodeStore& changes);
  bool fillInMerge(const NodeStore& incoming, NodeStore& target, NodeStore* changes);
  void noteChange();
  void rebase(const NodeStorePtr& base, const NodeStore* published, NodeStore& changes);
  void runPublishPostProcessor(const NodeStore& store, const Request& request);
  void publishMutationResult(std::pair<NodeStorePtr, Request>&& result, const std::string& sourceName,
                             const std::string& debugSourceName);

  // ---- subscribers (engine.cpp)
  SubscriberList::iterator findSubscriber(const EngineSubscriber* subscriber);
  struct ChangeTest {
    NodePtr firstChanged;  // reduced to the selected fields
    std::shared_ptr<NodeStore> changedNodes;
  };
  ChangeTest changeTest(const ActiveFields& fields, const NodeStorePtr& oldView, bool collect) const;
  void notifySubscribers(const NodeStore& changes, const Request& request, const std::function<void()>& onRelevant);
  bool stringComparedEqual(const EngineSubscriber& subscriber, const Node& changed) const;
  void markDeferred(EngineSubscriber& subscriber, UpdateSummaryEntry entry);
  void deliver(EngineSubscriber& subscriber, UpdateSummaryEntry* entry, NodeStorePtr changedNodes);
  void dropCancelledSubscribers();
  void refreshSubscriberCount() {
    subscriberCount_.store(static_cast<int64_t>(subscribers_.size()), std::memory_order_relaxed);
  }

  // ---- pruning and retention (engine_prune.cpp)
  void trackNewKeys(const NodeStore& incoming);
  void releaseCandidate(const NodeKey& key);
  void reselectCandidate(const NodeKey& key);
  bool isPrunable(const NodeKey& key) const;
  bool treatCandidate(const NodeKey& key, PruneOptions options, std::vector<NodePtr>& removed);
  bool fieldSweep(PruneOptions options);
  NodePtr trimFields(const Node& node) const;

  EngineSettings settings_;
  NodeStore working_;
  NodeStorePtr snapshot_;
  std::atomic<int64_t> subscriberCount_{0};
  SubscriberList subscribers_;  // ordered by address
  NodeKeySet releasedKeys_;
  PublishPostProcessor publishPostProcessor_;
  PruningPostProcessor pruningPostProcessor_;
  NodeStorePtr optimisticBase_;
  std::vector<std::shared_ptr<OptimisticMutation>> pendingMutations_;
  NodeKeySet addedKeys_;
  NodeKeySet fieldPruneCandidates_;
  NodeKeySet incrementalCandidates_;
  int32_t fieldPruneCounter_ = 0;
  NodeKeySet retainedKeys_;
  int32_t changesSinceSnapshot_ = 0;
};

}  // namespace tessel::internal
