// Schedulers: objects that run blocks on one dispatch queue, described by a small family of
// protocols so that code needing only deferred execution depends on neither a queue, a group nor a
// timer. Also the two cancel handles that scheduling returns, a locked object holder
// (`QMObjectFuture`) and an object that runs a block when it goes (`QMOnDeallocBlock`). The
// network-callback fan-out objects are in callback_executor.h.
//
// What a scheduler guarantees is what its queue guarantees (see platform/dispatch/queue.h):
// schedulers add no locks and no ordering of their own. A serial queue runs scheduled blocks one
// at a time in submission order; a concurrent queue only starts them in that order.
//
// Protocols are abstract classes; a class conforms by deriving from them. Scheduled blocks take no
// arguments and return nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/storable_object.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/objects/object.h"

using QMSchedulerBlock = platform::dispatch::Block;

// ---------------------------------------------------------------------------------------------
// Protocols

/// Something that can be cancelled once.
class KORUCancelable {
 public:
  virtual ~KORUCancelable() = default;
  virtual void cancel() = 0;
};

class QMScheduler {
 public:
  virtual ~QMScheduler() = default;
  virtual void schedule(QMSchedulerBlock block) = 0;
  [[nodiscard]] virtual platform::dispatch::QueuePtr queue() const = 0;
};

class QMCancelableScheduler {
 public:
  virtual ~QMCancelableScheduler() = default;
  /// Null when there is nothing left to cancel (the block already ran).
  virtual std::shared_ptr<KORUCancelable> scheduleCancelable(QMSchedulerBlock block) = 0;
};

class QMSynchronousScheduler {
 public:
  virtual ~QMSynchronousScheduler() = default;
  virtual void scheduleSynchronously(const QMSchedulerBlock& block) = 0;
};

class QMBarrierScheduler {
 public:
  virtual ~QMBarrierScheduler() = default;
  virtual void scheduleBarrier(QMSchedulerBlock block) = 0;
  virtual void scheduleBarrierSynchronously(const QMSchedulerBlock& block) = 0;
};

class QMGroup;

class QMGroupScheduler {
 public:
  virtual ~QMGroupScheduler() = default;
  [[nodiscard]] virtual std::shared_ptr<QMGroup> createGroup() = 0;
};

class QMWrappableScheduler {
 public:
  virtual ~QMWrappableScheduler() = default;
  /// A scheduler over a new queue (`label`, `attributes`) that targets this scheduler's queue.
  /// The result is a queue scheduler, so it conforms to every protocol `_QMQueueScheduler` does.
  [[nodiscard]] virtual std::shared_ptr<QMScheduler> schedulerWrapperWithLabel(
      const std::string& label, platform::dispatch::QueueAttributes attributes) = 0;
};

class QMAfterScheduler {
 public:
  virtual ~QMAfterScheduler() = default;
  /// Runs the block `delayNanos` after now; cancelling the result before then prevents it.
  virtual std::shared_ptr<KORUCancelable> after(uint64_t delayNanos, QMSchedulerBlock block) = 0;
};

class QMDateScheduler : public virtual QMAfterScheduler {
 public:
  /// Wall-clock seconds since 2001-01-01.
  [[nodiscard]] virtual double currentAbsoluteTime() const = 0;
  /// Monotonic seconds.
  [[nodiscard]] virtual double currentMediaTime() const = 0;
};

class QMGroup : public virtual QMScheduler, public virtual QMCancelableScheduler {
 public:
  virtual void enter() = 0;
  virtual void leave() = 0;
  /// Runs the block on the group's queue once every entered or scheduled piece of work is done.
  virtual void notify(QMSchedulerBlock block) = 0;
};

// ---------------------------------------------------------------------------------------------
// Cancel handles

/// A cancel handle carrying the block that cancels the work. The block runs at most once, on the
/// thread of the first `cancel`, outside the handle's lock (it may call back into the handle).
///
///   state        | cancel              | invalidate     | setCancelBlock
///   -------------+---------------------+----------------+----------------
///   live         | runs block; → done  | → invalidated  | stores the block
///   invalidated  | nothing             | returns false  | drops the block
///
/// "done" is invalidated with `cancelled` true. Invariant: once invalidated the handle holds no
/// block; `cancelled` implies invalidated.
class KVCancelHandle final : public platform::Object, public KORUCancelable {
 public:
  using CancelBlock = std::function<void()>;

  [[nodiscard]] static std::shared_ptr<KVCancelHandle> newWithCancelBlock(CancelBlock block);
  KVCancelHandle() = default;

  void setCancelBlock(CancelBlock block);
  void cancel() override;
  /// Makes the handle inert without cancelling. True when this call did it (the handle was
  /// live), false when it was already invalidated or cancelled.
  bool invalidate();
  [[nodiscard]] bool cancelled() const;

  [[nodiscard]] std::string className() const override { return "KVCancelHandle"; }

 private:
  mutable platform::Mutex mutex_;
  bool cancelled_ KV_GUARDED_BY(mutex_) = false;
  bool invalidated_ KV_GUARDED_BY(mutex_) = false;
  CancelBlock cancelBlock_ KV_GUARDED_BY(mutex_);
};

/// A cancel flag without a block: the work it was handed with checks it before running.
class KVAtomicCanceler final : public platform::Object, public KORUCancelable {
 public:
  void cancel() override { wasCanceled_.store(true, std::memory_order_seq_cst); }
  [[nodiscard]] bool wasCanceled() const { return wasCanceled_.load(std::memory_order_seq_cst); }
  [[nodiscard]] std::string className() const override { return "KVAtomicCanceler"; }

 private:
  std::atomic<bool> wasCanceled_{false};
};

// ---------------------------------------------------------------------------------------------
// Schedulers

/// A scheduler over one dispatch queue; every operation is the queue operation of the same name.
class _QMQueueScheduler final : public platform::Object,
                                public virtual QMScheduler,
                                public virtual QMCancelableScheduler,
                                public QMDateScheduler,
                                public QMSynchronousScheduler,
                                public QMGroupScheduler,
                                public QMBarrierScheduler,
                                public QMWrappableScheduler {
 public:
  /// Use `makeQMQueueScheduler`.
  explicit _QMQueueScheduler(platform::dispatch::QueuePtr queue) : queue_(std::move(queue)) {}

  void schedule(QMSchedulerBlock block) override;
  [[nodiscard]] platform::dispatch::QueuePtr queue() const override { return queue_; }
  /// The block runs unless the handle is cancelled before the queue starts it; cancelling later
  /// has no effect on that run.
  std::shared_ptr<KORUCancelable> scheduleCancelable(QMSchedulerBlock block) override;
  void scheduleSynchronously(const QMSchedulerBlock& block) override;
  void scheduleBarrier(QMSchedulerBlock block) override;
  void scheduleBarrierSynchronously(const QMSchedulerBlock& block) override;
  /// A delay of 0 runs the block on the queue's next turn. Cancel before the deadline (or before
  /// the queue starts the block) prevents it.
  std::shared_ptr<KORUCancelable> after(uint64_t delayNanos, QMSchedulerBlock block) override;
  [[nodiscard]] std::shared_ptr<QMGroup> createGroup() override;
  [[nodiscard]] std::shared_ptr<QMScheduler> schedulerWrapperWithLabel(
      const std::string& label, platform::dispatch::QueueAttributes attributes) override;
  [[nodiscard]] double currentAbsoluteTime() const override;
  [[nodiscard]] double currentMediaTime() const override;

  [[nodiscard]] std::string className() const override { return "_QMQueueScheduler"; }

 private:
  const platform::dispatch::QueuePtr queue_;
};

/// A new queue scheduler whose queue is `queue`.
[[nodiscard]] std::shared_ptr<_QMQueueScheduler> makeQMQueueScheduler(
    platform::dispatch::QueuePtr queue);

/// A scheduler that runs a block inline when doing so cannot reorder work: the caller is already
/// running on the scheduler's queue (or on a queue targeting it) and no block submitted through
/// this scheduler is still waiting or running. Otherwise the block is queued behind the pending
/// ones and keeps their order.
///
/// The scheduler tags its queue with a queue-specific value (key and value: the scheduler) to
/// recognise it; the tag is removed when the scheduler goes. Two eager schedulers may share a
/// queue, each with its own tag and pending count.
class _QMEagerQueueScheduler final : public platform::Object,
                                     public virtual QMScheduler,
                                     public virtual QMCancelableScheduler {
 public:
  [[nodiscard]] static std::shared_ptr<_QMEagerQueueScheduler> initWithQueue(
      platform::dispatch::QueuePtr queue);
  ~_QMEagerQueueScheduler() override;

  /// `scheduleCancelable` with the result dropped.
  void schedule(QMSchedulerBlock block) override;
  /// Inline: the block has run when this returns and the result is null. Queued: a
  /// `KVAtomicCanceler`; cancelling it before the queue reaches the block skips the block (the
  /// pending count is released either way).
  std::shared_ptr<KORUCancelable> scheduleCancelable(QMSchedulerBlock block) override;
  [[nodiscard]] platform::dispatch::QueuePtr queue() const override { return queue_; }

  [[nodiscard]] std::string className() const override { return "_QMEagerQueueScheduler"; }

  explicit _QMEagerQueueScheduler(platform::dispatch::QueuePtr queue);

 private:
  std::atomic<int32_t> queuedCount_{0};
  const platform::dispatch::QueuePtr queue_;
};

/// A dispatch group bound to one queue.
class QMQueueSchedulerGroup final : public platform::Object, public QMGroup {
 public:
  explicit QMQueueSchedulerGroup(platform::dispatch::QueuePtr queue);

  void enter() override;
  void leave() override;
  void notify(QMSchedulerBlock block) override;
  void schedule(QMSchedulerBlock block) override;
  std::shared_ptr<KORUCancelable> scheduleCancelable(QMSchedulerBlock block) override;
  [[nodiscard]] platform::dispatch::QueuePtr queue() const override { return queue_; }

  [[nodiscard]] std::string className() const override { return "QMQueueSchedulerGroup"; }

 private:
  const platform::dispatch::QueuePtr queue_;
  const platform::dispatch::GroupPtr group_;
};

// ---------------------------------------------------------------------------------------------
// Companions

/// A locked holder of one model object for a primary key. A future made without an object is
/// pending; `fulfill` gives it its object once, and only an object with the same primary key.
class QMObjectFuture final : public platform::Object {
 public:
  QMObjectFuture(std::string pk, std::shared_ptr<QMStorableObject> object);

  [[nodiscard]] std::shared_ptr<QMStorableObject> object() const;
  [[nodiscard]] const std::string& pk() const { return pk_; }
  /// Stores `object` when the future holds none yet and the object's `pk` equals the future's;
  /// returns whether it did. A future that holds an object is never overwritten.
  bool fulfill(const std::shared_ptr<QMStorableObject>& object);

  [[nodiscard]] std::string className() const override { return "QMObjectFuture"; }

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<QMStorableObject> object_ KV_GUARDED_BY(mutex_);
  const std::string pk_;
};

/// Runs its block (when it has one) when the object is destroyed, on the thread that drops the
/// last reference. Owners keep it exactly as long as the work the block finishes.
class QMOnDeallocBlock final : public platform::Object {
 public:
  explicit QMOnDeallocBlock(std::function<void()> deallocBlock)
      : deallocBlock_(std::move(deallocBlock)) {}
  ~QMOnDeallocBlock() override;
  QMOnDeallocBlock(const QMOnDeallocBlock&) = delete;
  QMOnDeallocBlock& operator=(const QMOnDeallocBlock&) = delete;

  [[nodiscard]] std::string className() const override { return "QMOnDeallocBlock"; }

 private:
  std::function<void()> deallocBlock_;
};
