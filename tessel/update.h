// The values that cross the boundary of the consistency service and its engine: the request that
// accompanies every write, subscription and lookup, the update a subscriber receives (also the
// subscription handle), the summaries that say where an update came from, and the small records
// the service keeps for its optimistic snapshot and queue-delay decisions.
//
// Stores travel as std::shared_ptr<const NodeStore> and active fields as
// std::shared_ptr<const ActiveFields>: both are immutable once published. They live beside the
// trees, which hold updates, rather than in consistency/, which builds on the tree store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "tessel/active_fields.h"
#include "tessel/node_key.h"
#include "tessel/node_store.h"

namespace tessel {

namespace internal {

// The engine's view of one subscription; the engine implements it. Handles and tokens refer to
// it only weakly.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Clears the callback atomically: nothing more is delivered, and the engine drops the
  // subscriber at its next sweep. Safe from any thread, any number of times.
  virtual void cancel() = 0;
};

}  // namespace internal

namespace consistency {

struct ConnectionInfo {
  std::string connectionFieldName;
  int32_t updateStartIndex = 0;
  int32_t updateEndIndex = 0;
  bool hasError = false;
  std::string errorMessage;
};

// How a published store enters the engine (the request's update kind).
enum class EngineOperation { Publish, PassivePublish, Supplement, PassivePublishWithoutPostProcessor };

// The operation of update kind `kind`: 0 publish, 1 passive publish, 2 supplement, 3 passive
// publish without the post-processor; any other kind selects nothing and the request is dropped.
inline std::optional<EngineOperation> engineOperationForUpdateKind(int32_t kind) {
  switch (kind) {
    case 0:
      return EngineOperation::Publish;
    case 1:
      return EngineOperation::PassivePublish;
    case 2:
      return EngineOperation::Supplement;
    case 3:
      return EngineOperation::PassivePublishWithoutPostProcessor;
    default:
      return std::nullopt;
  }
}

// What a subscriber receives, and the subscription handle: subscribe gives one holding the
// published store, initiate one without a store, a lookup one without a subscriber.
struct Update {
  NodeStorePtr store;
  ActiveFieldsPtr activeFields;
  std::weak_ptr<internal::Subscriber> subscriber;
};

}  // namespace consistency

namespace internal {

// The engine-side request, built by the service from the caller's request.
struct Request {
  std::string sourceName;
  std::string secondName;
  std::string debugSourceName;
  std::string sourceModule;
  bool isUpdateFromMutation = false;
  bool deferred = false;  // the service delays the notification
  bool carriedFlag = false;
  consistency::ConnectionInfo connectionInfo;
  std::optional<NodeKey> nodeKey;
};

struct UpdateSummaryEntry {
  std::string firstUpdatedFieldName;  // empty for a lookup result
  Request request;
};

// One notification's origin: one entry per applied request, in order, and the changed nodes when
// the subscriber asked for them.
struct UpdateSummary {
  std::vector<UpdateSummaryEntry> entries;
  NodeStorePtr changedNodes;
};

// Taken when a task is posted and inspected when it runs, to tell how far the queue is behind.
struct QueueState {
  bool enabled = false;
  std::chrono::steady_clock::time_point enqueuedAt;
  int64_t maxQueueLatencyMs = 500;
  bool deferWhileCountedPending = false;
};

// Reads the current store and gives the nodes to write (null for nothing) and their request.
using MutationFunction = std::function<std::pair<NodeStorePtr, Request>(const NodeStore&)>;

// Told of every publish: the published store, its request and the resulting store.
using PublishPostProcessor = std::function<void(const NodeStore&, const Request&, const NodeStorePtr&)>;
// Told of the nodes a prune removed.
using PruningPostProcessor = std::function<void(std::vector<NodePtr>&&)>;

// A mutation the engine keeps until it is committed; compared by identity.
struct OptimisticMutation {
  MutationFunction apply;
  std::string name;
};

}  // namespace internal

namespace consistency {

// The service's latest view of the engine store including optimistic mutations. Any thread may
// read it while the service queue replaces it: load and store are atomic with respect to each
// other. A short lock stands in for std::atomic<std::shared_ptr>, whose lock-bit implementation in
// the installed standard library ThreadSanitizer cannot follow (it reports every use as a race).
class OptimisticSnapshotHolder {
 public:
  explicit OptimisticSnapshotHolder(NodeStorePtr initial) : snapshot_(std::move(initial)) {}
  NodeStorePtr load() const {
    platform::MutexLock lock(mutex_);
    return snapshot_;
  }
  void store(NodeStorePtr snapshot) {
    platform::MutexLock lock(mutex_);
    snapshot_.swap(snapshot);  // the old store is released after the lock, by `snapshot`
  }

 private:
  mutable platform::Mutex mutex_;
  NodeStorePtr snapshot_ KV_GUARDED_BY(mutex_);
};

// Returned by optimistically-mutate.
struct OptimisticMutationHandle {
  std::shared_ptr<internal::OptimisticMutation> mutation;
  std::function<void(const NodeStorePtr&)> commit;
  std::function<void()> afterCommit;  // asks the service to consider persisting
};

}  // namespace consistency
}  // namespace tessel
