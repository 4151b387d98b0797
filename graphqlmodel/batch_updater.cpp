/*
 * Gathers the stores published during a block into one store and publishes that store after the
 * block. The batch number is the link: batchStorableUpdates sets it as the queue's specific value
 * and as key in a map, and mergeSnapshot reads it back to find the batch. The map is touched only
 * on dictQueue_, while merging and publishing run on the batch's own serial queue. The batch must
 * be in the map before the block starts.
 */
#include "graphqlmodel/batch_updater.h"

#include <cstdint>

#include "graphqlmodel/session_consistency.h"

namespace {

// Marks a queue running a batch; the value is the batch number.
const char kBatchKey = 0;

}  // namespace

// ---- QMTesselBatchedUpdate --------------------------------------------------------------------

QMTesselBatchedUpdate::QMTesselBatchedUpdate(std::shared_ptr<tessel::consistency::LayeredService> consistency)
    : consistency_(std::move(consistency)),
      queue_(platform::dispatch::Queue::createSerial("com.corvane.QMTesselBatchedUpdate")),
      batchedUpdate_(tessel::makeEmptyNodeStore()) {}

bool QMTesselBatchedUpdate::mergeSnapshot(const tessel::NodeStorePtr& snapshot) {
  platform::MutexLock lock(mutex_);
  if (!batchedUpdate_) return false;
  if (!snapshot) return true;
  // The copied pointer keeps the store alive for this merge after publishBatch has emptied the
  // member.
  queue_->async([store = batchedUpdate_, snapshot] {
    for (const auto& entry : *snapshot) {
      const tessel::NodePtr& existing = store->find(entry.first);
      store->put(existing ? tessel::mergeNodeFields(entry.second, existing) : entry.second);
    }
  });
  return true;
}

void QMTesselBatchedUpdate::publishBatch() {
  platform::MutexLock lock(mutex_);
  if (!batchedUpdate_) return;
  // Moving the store out under the lock closes the batch: later merges return false and a second
  // call returns early. The closure is mutable so that it can pass the store on.
  queue_->async([consistency = consistency_, store = std::move(batchedUpdate_)]() mutable {
    if (!consistency) return;
    tessel::consistency::LayeredService::Request request;
    request.sourceName = "BatchedStorableUpdate";
    request.updateKind = 0;
    request.filterOption = 1;
    consistency->publish(std::move(store), request);
  });
  batchedUpdate_.reset();
}

void QMTesselBatchedUpdate::waitForCompletion() {
  queue_->sync([] {});
}

// ---- QMBatchTesselUpdater ---------------------------------------------------------------------

QMBatchTesselUpdater::QMBatchTesselUpdater(std::shared_ptr<XQTesselGraphQLConsistency> consistency)
    : consistency_(std::move(consistency)),
      dictQueue_(platform::dispatch::Queue::createSerial("com.corvane.QMBatchTesselUpdater")) {}

void QMBatchTesselUpdater::batchStorableUpdates(const std::function<void()>& block,
                                                const platform::dispatch::QueuePtr& queue) {
  // Numbers start at 1 because 0 would become a null mark, which reads as no batch. Joined calls
  // use up a number too.
  const int64_t number = updateCounter_.fetch_add(1) + 1;
  if (platform::dispatch::getSpecific(&kBatchKey) != nullptr || !queue) {
    // Joins the batch already running on this queue (or, without a queue, runs unbatched).
    if (block) block();
    return;
  }
  auto batch = std::make_shared<QMTesselBatchedUpdate>(consistency_ ? consistency_->consistency() : nullptr);
  queue->setSpecific(&kBatchKey, reinterpret_cast<void*>(static_cast<intptr_t>(number)));
  dictQueue_->sync([&] { activeUpdates()[number] = batch; });
  if (block) block();
  // Once the mark is gone, mergeSnapshot on this queue returns false. The local pointer keeps the
  // batch alive after the erase.
  queue->setSpecific(&kBatchKey, nullptr);
  dictQueue_->sync([&] { activeUpdates().erase(number); });
  batch->publishBatch();
  if (waitForCompletion()) batch->waitForCompletion();
}

std::map<int64_t, std::shared_ptr<QMTesselBatchedUpdate>>& QMBatchTesselUpdater::activeUpdates() {
  platform::dispatch::assertOnQueue(*dictQueue_);
  return activeUpdates_;
}

bool QMBatchTesselUpdater::mergeSnapshot(const tessel::NodeStorePtr& snapshot) {
  void* marked = platform::dispatch::getSpecific(&kBatchKey);
  if (marked == nullptr) return false;
  const auto number = static_cast<int64_t>(reinterpret_cast<intptr_t>(marked));
  std::shared_ptr<QMTesselBatchedUpdate> batch;
  // Only the lookup runs on dictQueue_; the copied pointer lets the merge happen outside it.
  dictQueue_->sync([&] {
    auto& updates = activeUpdates();
    auto at = updates.find(number);
    if (at != updates.end()) batch = at->second;
  });
  return batch && batch->mergeSnapshot(snapshot);
}
