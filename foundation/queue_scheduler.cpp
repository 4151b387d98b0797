// Queue, eager and group schedulers, the cancel handles they return, object futures and on-dealloc
// blocks. The contracts are in queue_scheduler.h.
#include "foundation/queue_scheduler.h"

#include <utility>

#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"

using platform::dispatch::Block;
using platform::dispatch::Group;
using platform::dispatch::Queue;
using platform::dispatch::QueuePtr;
using platform::dispatch::WorkItem;
using platform::dispatch::WorkItemPtr;

namespace {

// A cancel handle whose block cancels `item`: cancelling before the queue starts the item keeps
// it from running; afterwards the work item ignores the cancel.
std::shared_ptr<KORUCancelable> cancelHandleFor(const WorkItemPtr& item) {
  return KVCancelHandle::newWithCancelBlock([item] { item->cancel(); });
}

}  // namespace

// --- KVCancelHandle ----------------------------------------------------------------------------

std::shared_ptr<KVCancelHandle> KVCancelHandle::newWithCancelBlock(CancelBlock block) {
  auto handle = std::make_shared<KVCancelHandle>();
  handle->setCancelBlock(std::move(block));
  return handle;
}

void KVCancelHandle::setCancelBlock(CancelBlock block) {
  platform::MutexLock lock(mutex_);
  // An invalidated handle must stay without a block, so a late block is dropped.
  if (invalidated_) return;
  cancelBlock_ = std::move(block);
}

void KVCancelHandle::cancel() {
  CancelBlock taken;
  {
    platform::MutexLock lock(mutex_);
    if (invalidated_) return;
    taken = std::move(cancelBlock_);
    cancelBlock_ = nullptr;
    cancelled_ = true;
    invalidated_ = true;
  }
  // Outside the lock: the block may call back into this handle.
  if (taken) taken();
}

bool KVCancelHandle::invalidate() {
  CancelBlock dropped;
  platform::MutexLock lock(mutex_);
  const bool wasInvalidated = invalidated_;
  invalidated_ = true;
  dropped = std::move(cancelBlock_);
  cancelBlock_ = nullptr;
  return !wasInvalidated;
}

bool KVCancelHandle::cancelled() const {
  platform::MutexLock lock(mutex_);
  return cancelled_;
}

// --- _QMQueueScheduler -------------------------------------------------------------------------

std::shared_ptr<_QMQueueScheduler> makeQMQueueScheduler(QueuePtr queue) {
  return std::make_shared<_QMQueueScheduler>(std::move(queue));
}

void _QMQueueScheduler::schedule(QMSchedulerBlock block) { queue_->async(std::move(block)); }

std::shared_ptr<KORUCancelable> _QMQueueScheduler::scheduleCancelable(QMSchedulerBlock block) {
  auto item = WorkItem::create(std::move(block));
  queue_->async(item);
  return cancelHandleFor(item);
}

void _QMQueueScheduler::scheduleSynchronously(const QMSchedulerBlock& block) { queue_->sync(block); }

void _QMQueueScheduler::scheduleBarrier(QMSchedulerBlock block) {
  queue_->asyncBarrier(std::move(block));
}

void _QMQueueScheduler::scheduleBarrierSynchronously(const QMSchedulerBlock& block) {
  queue_->syncBarrier(block);
}

std::shared_ptr<KORUCancelable> _QMQueueScheduler::after(uint64_t delayNanos, QMSchedulerBlock block) {
  auto item = WorkItem::create(std::move(block));
  queue_->after(delayNanos, item);
  return cancelHandleFor(item);
}

std::shared_ptr<QMGroup> _QMQueueScheduler::createGroup() {
  return std::make_shared<QMQueueSchedulerGroup>(queue_);
}

std::shared_ptr<QMScheduler> _QMQueueScheduler::schedulerWrapperWithLabel(
    const std::string& label, platform::dispatch::QueueAttributes attributes) {
  return makeQMQueueScheduler(Queue::create(label, attributes, queue_));
}

double _QMQueueScheduler::currentAbsoluteTime() const { return platform::absoluteTime(); }

double _QMQueueScheduler::currentMediaTime() const { return platform::mediaTime(); }

// --- _QMEagerQueueScheduler --------------------------------------------------------------------

_QMEagerQueueScheduler::_QMEagerQueueScheduler(QueuePtr queue) : queue_(std::move(queue)) {
  queue_->setSpecific(this, this);
}

std::shared_ptr<_QMEagerQueueScheduler> _QMEagerQueueScheduler::initWithQueue(QueuePtr queue) {
  return std::make_shared<_QMEagerQueueScheduler>(std::move(queue));
}

_QMEagerQueueScheduler::~_QMEagerQueueScheduler() {
  // The queue may outlive the scheduler; a stale tag would make a later scheduler at the same
  // address believe it runs on this queue.
  queue_->setSpecific(this, nullptr);
}

void _QMEagerQueueScheduler::schedule(QMSchedulerBlock block) {
  (void)scheduleCancelable(std::move(block));
}

std::shared_ptr<KORUCancelable> _QMEagerQueueScheduler::scheduleCancelable(QMSchedulerBlock block) {
  const int32_t previous = queuedCount_.fetch_add(1);
  if (previous == 0 && platform::dispatch::getSpecific(this) == this) {
    // On our own queue with nothing of ours waiting: running now keeps the order.
    block();
    queuedCount_.fetch_sub(1);
    return nullptr;
  }
  auto canceler = std::make_shared<KVAtomicCanceler>();
  auto self = std::static_pointer_cast<_QMEagerQueueScheduler>(shared_from_this());
  queue_->async([canceler, self, block = std::move(block)] {
    if (!canceler->wasCanceled()) block();
    // Released also for a skipped block, so the scheduler can run inline again.
    self->queuedCount_.fetch_sub(1);
  });
  return canceler;
}

// --- QMQueueSchedulerGroup ---------------------------------------------------------------------

QMQueueSchedulerGroup::QMQueueSchedulerGroup(QueuePtr queue)
    : queue_(std::move(queue)), group_(Group::create()) {}

void QMQueueSchedulerGroup::enter() { group_->enter(); }

void QMQueueSchedulerGroup::leave() { group_->leave(); }

void QMQueueSchedulerGroup::notify(QMSchedulerBlock block) { group_->notify(queue_, std::move(block)); }

void QMQueueSchedulerGroup::schedule(QMSchedulerBlock block) {
  queue_->async(group_, std::move(block));
}

std::shared_ptr<KORUCancelable> QMQueueSchedulerGroup::scheduleCancelable(QMSchedulerBlock block) {
  auto item = WorkItem::create(std::move(block));
  queue_->async(group_, [item] { item->perform(); });
  return cancelHandleFor(item);
}

// --- QMObjectFuture, QMOnDeallocBlock ----------------------------------------------------------

QMObjectFuture::QMObjectFuture(std::string pk, std::shared_ptr<QMStorableObject> object)
    : object_(std::move(object)), pk_(std::move(pk)) {}

std::shared_ptr<QMStorableObject> QMObjectFuture::object() const {
  platform::MutexLock lock(mutex_);
  return object_;
}

bool QMObjectFuture::fulfill(const std::shared_ptr<QMStorableObject>& object) {
  if (!object) return false;
  platform::MutexLock lock(mutex_);
  if (object_ || object->pk() != pk_) return false;
  object_ = object;
  return true;
}

QMOnDeallocBlock::~QMOnDeallocBlock() {
  if (deallocBlock_) deallocBlock_();
}
