// Batched storable updates: while a caller's block runs as a batch on a queue, every storable
// object that publishes from that queue merges its pending store into the one batch store instead
// of publishing alone; the batch is published once when the block returns.
//
// A batch catches only writes made on the queue it marks: a storable written from another thread
// during the block publishes by itself at once (the mark is read on the current queue only).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/objects/object.h"
#include "tessel/layered_service.h"
#include "tessel/node_store.h"

class XQTesselGraphQLConsistency;

/// `QMTesselBatchedUpdate`: one batch in flight. Merges and the publication run in order on the
/// batch's own serial queue "com.corvane.QMTesselBatchedUpdate".
class QMTesselBatchedUpdate final : public platform::Object {
 public:
  explicit QMTesselBatchedUpdate(std::shared_ptr<tessel::consistency::LayeredService> consistency);

  /// True when the batch is still open and the merge of `snapshot` is queued; false after
  /// `publishBatch`.
  bool mergeSnapshot(const tessel::NodeStorePtr& snapshot);
  /// Closes the batch and queues the publication of its store (source "BatchedStorableUpdate").
  void publishBatch();
  /// Returns once every merge and the publication queued before it have run.
  void waitForCompletion();

  [[nodiscard]] std::string className() const override { return "QMTesselBatchedUpdate"; }

 private:
  const std::shared_ptr<tessel::consistency::LayeredService> consistency_;
  const platform::dispatch::QueuePtr queue_;
  // The store and the hand-offs to queue_ happen under this lock, so that no merge can be queued
  // behind the publication of the store it would change.
  platform::Mutex mutex_;
  std::shared_ptr<tessel::NodeStore> batchedUpdate_;  // null once published
};

/// `QMBatchTesselUpdater`, made with `initWithTesselConsistency:`; one per session.
class QMBatchTesselUpdater final : public platform::Object {
 public:
  explicit QMBatchTesselUpdater(std::shared_ptr<XQTesselGraphQLConsistency> consistency);

  [[nodiscard]] const std::shared_ptr<XQTesselGraphQLConsistency>& tesselConsistency() const { return consistency_; }

  /// Runs `block` on the calling thread as one batch, `queue` marked as running it (the caller
  /// runs on `queue`). A call on a queue already running a batch joins that batch.
  void batchStorableUpdates(const std::function<void()>& block, const platform::dispatch::QueuePtr& queue);
  /// True when a batch runs on the current queue and took `snapshot`; false otherwise (the caller
  /// then publishes by itself).
  bool mergeSnapshot(const tessel::NodeStorePtr& snapshot);

  /// When set, a batch call returns only after its store has been handed to the service.
  [[nodiscard]] bool waitForCompletion() const { return waitForCompletion_.load(); }
  void setWaitForCompletion(bool value) { waitForCompletion_.store(value); }
  /// The number of batches started (joined ones included); never reset.
  [[nodiscard]] int64_t updateCounter() const { return updateCounter_.load(); }
  void setUpdateCounter(int64_t value) { updateCounter_.store(value); }

  [[nodiscard]] std::string className() const override { return "QMBatchTesselUpdater"; }

 private:
  const std::shared_ptr<XQTesselGraphQLConsistency> consistency_;
  // The batches in progress, only on dictQueue_: touched through `activeUpdates()`, which checks
  // so (Debug builds).
  std::map<int64_t, std::shared_ptr<QMTesselBatchedUpdate>>& activeUpdates();
  std::map<int64_t, std::shared_ptr<QMTesselBatchedUpdate>> activeUpdates_;
  const platform::dispatch::QueuePtr dictQueue_;
  std::atomic<bool> waitForCompletion_{false};
  std::atomic<int64_t> updateCounter_{0};
};
