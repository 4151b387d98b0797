/*
 * Checks cancel handles, queue schedulers, groups, futures and callback executors against real
 * dispatch queues, with the order of events forced rather than left to timing. The usual pattern
 * is to hold a serial queue busy with a gate, submit or cancel work, open the gate, and then drain
 * the queue with an empty synchronous block before looking at results. Plain vectors and flags
 * written by blocks therefore need no lock: they are touched on the serial queue and read once it
 * is drained. Waits on semaphores carry a timeout so that a lost signal shows as a failure.
 * Delayed work runs on a virtual clock that the test advances itself.
 */
#include "foundation/queue_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/callback_executor.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"

namespace {

using platform::dispatch::Queue;
using platform::dispatch::QueuePtr;
using platform::dispatch::Semaphore;

constexpr uint64_t kSchedulerTimeout = 5'000'000'000;  // real nanoseconds; a test fails rather than hangs

// Holds a serial queue busy until `open` is called, so blocks submitted meanwhile stay waiting.
// The gate outlives its block: the destructor opens it if needed and waits until the block has
// left the semaphores, which live in the gate.
class QueueGate {
 public:
  // The block captures this, so the gate must stay at one address until the block is done. The
  // queue has to be serial, as a concurrent one would run later blocks beside the waiting one.
  explicit QueueGate(const QueuePtr& queue) {
    queue->async([this] {
      started_.signal();
      (void)released_.wait(kSchedulerTimeout);
      finished_.signal();
    });
    // Waits until the block is actually running, so that the queue is occupied by the time the
    // constructor returns.
    EXPECT_TRUE(started_.wait(kSchedulerTimeout));
  }
  ~QueueGate() {
    // opened_ is a plain bool, so open() and the destructor must not run on different threads at
    // the same time.
    if (!opened_) open();
    EXPECT_TRUE(finished_.wait(kSchedulerTimeout));
  }
  void open() {
    opened_ = true;
    released_.signal();
  }

 private:
  Semaphore started_;
  Semaphore released_;
  Semaphore finished_;
  bool opened_ = false;
};

// On a serial queue the empty block runs after everything submitted before it. Work that those
// earlier blocks submit in turn may land behind it and need a second drain.
void drain(const QueuePtr& queue) { queue->sync([] {}); }

// --- Cancel handles --------------------------------------------------------------------------

TEST(KVCancelHandle, CancelRunsTheBlockOnceAndMarksTheHandle) {
  int runs = 0;
  auto handle = KVCancelHandle::newWithCancelBlock([&] { ++runs; });
  EXPECT_FALSE(handle->cancelled());
  handle->cancel();
  handle->cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(handle->cancelled());
  // invalidate reports whether it disarmed a block that could still run. After a cancel nothing is
  // left to disarm.
  EXPECT_FALSE(handle->invalidate());
}

TEST(KVCancelHandle, InvalidateDisarmsWithoutCancelling) {
  int runs = 0;
  auto handle = KVCancelHandle::newWithCancelBlock([&] { ++runs; });
  EXPECT_TRUE(handle->invalidate());
  EXPECT_FALSE(handle->invalidate());
  handle->cancel();
  EXPECT_EQ(runs, 0);
  // A cancel that comes after invalidation has no effect at all, so it does not set the flag
  // either.
  EXPECT_FALSE(handle->cancelled());
  // A block given after invalidation is dropped, not stored for a later cancel.
  handle->setCancelBlock([&] { ++runs; });
  handle->cancel();
  EXPECT_EQ(runs, 0);
}

TEST(KVCancelHandle, CancelBlockMayCallBackIntoItsHandle) {
  // Declared before it is assigned so the block can capture it by reference. The block reads it
  // only during cancel, when the assignment has long been made.
  std::shared_ptr<KVCancelHandle> handle;
  bool seenCancelled = false;
  handle = KVCancelHandle::newWithCancelBlock([&] {
    seenCancelled = handle->cancelled();
    handle->cancel();  // must neither deadlock nor run the block again
  });
  handle->cancel();
  // The flag is set before the block is called, so the block already sees its handle as cancelled.
  EXPECT_TRUE(seenCancelled);
}

// --- Queue scheduler -------------------------------------------------------------------------

TEST(QMQueueScheduler, CancelBeforeStartPreventsTheBlockAfterStartHasNoEffect) {
  auto queue = Queue::createSerial("test.scheduler");
  auto scheduler = makeQMQueueScheduler(queue);
  EXPECT_EQ(scheduler->queue(), queue);

  std::atomic<int> ran{0};
  {
    // With the queue held, the cancel is certain to come before the block's turn.
    QueueGate gate(queue);
    auto handle = scheduler->scheduleCancelable([&] { ++ran; });
    handle->cancel();
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCancelHandle>(handle)->cancelled());
    gate.open();
    // Gives the cancelled block its turn. Without the drain, a count of 0 could simply mean that
    // the block had not run yet.
    drain(queue);
  }
  EXPECT_EQ(ran.load(), 0);

  Semaphore started, finish;
  // The block announces that it has begun and then parks on finish, so the cancel below lands in
  // the middle of its run.
  auto handle = scheduler->scheduleCancelable([&] {
    started.signal();
    (void)finish.wait(kSchedulerTimeout);
    ++ran;
  });
  ASSERT_TRUE(started.wait(kSchedulerTimeout));
  handle->cancel();
  finish.signal();
  drain(queue);
  EXPECT_EQ(ran.load(), 1);
  // The handle says cancelled although the block ran to its end. The flag records that cancel was
  // called, not that the work was prevented.
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCancelHandle>(handle)->cancelled());
}

TEST(QMQueueScheduler, AfterRunsAtItsDeadlineUnlessCancelled) {
  platform::VirtualClock clock;
  auto queue = Queue::createSerial("test.after");
  auto scheduler = makeQMQueueScheduler(queue);
  std::vector<std::string> ran;  // touched only on the serial queue, read after a drain

  (void)scheduler->after(0, [&] { ran.push_back("zero"); });
  // A delay of zero needs no advance of the clock, only a turn on the queue.
  drain(queue);
  EXPECT_EQ(ran, std::vector<std::string>{"zero"});

  (void)scheduler->after(2'000'000'000, [&] { ran.push_back("kept"); });
  auto cancelled = scheduler->after(2'000'000'000, [&] { ran.push_back("cancelled"); });
  // Both deadlines are at 2 s. After 1.5 s neither block is due, so one can still be cancelled.
  // The next step of 1.0 s brings the clock to 2.5 s, past both.
  clock.advanceSeconds(1.5);
  drain(queue);
  EXPECT_EQ(ran.size(), 1u);
  cancelled->cancel();
  clock.advanceSeconds(1.0);
  drain(queue);
  EXPECT_EQ(ran, (std::vector<std::string>{"zero", "kept"}));
}

TEST(QMQueueScheduler, WrapperQueueRunsOnTheSchedulersQueue) {
  auto queue = Queue::createSerial("test.base");
  // The variable's address serves as both key and value. Being static, it stays valid for as long
  // as the queue may hold it.
  static int tag;
  queue->setSpecific(&tag, &tag);
  auto scheduler = makeQMQueueScheduler(queue);
  auto wrapper = scheduler->schedulerWrapperWithLabel("test.wrapper", {});
  ASSERT_TRUE(std::dynamic_pointer_cast<_QMQueueScheduler>(wrapper));
  EXPECT_EQ(wrapper->queue()->label(), "test.wrapper");
  EXPECT_EQ(wrapper->queue()->target(), queue);

  void* seen = nullptr;
  // The block runs on the wrapper's own queue, which has no tag itself. The lookup finds it by
  // following the target to the base queue.
  std::dynamic_pointer_cast<QMSynchronousScheduler>(wrapper)->scheduleSynchronously(
      [&] { seen = platform::dispatch::getSpecific(&tag); });
  EXPECT_EQ(seen, &tag);
}

TEST(QMQueueScheduler, BarrierWaitsForEarlierBlocksOfAConcurrentQueue) {
  auto queue = Queue::createConcurrent("test.concurrent");
  auto scheduler = makeQMQueueScheduler(queue);
  // Atomic because the eight blocks may run at the same time on a concurrent queue.
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) scheduler->schedule([&] { ++finished; });
  int seenByBarrier = -1;
  // A plain int is enough here: the call returns only after the barrier block has run.
  scheduler->scheduleBarrierSynchronously([&] { seenByBarrier = finished.load(); });
  EXPECT_EQ(seenByBarrier, 8);
}

TEST(QMQueueSchedulerGroup, NotifyRunsAfterScheduledEnteredAndCancelledWork) {
  auto queue = Queue::createSerial("test.group");
  auto group = makeQMQueueScheduler(queue)->createGroup();
  EXPECT_EQ(group->queue(), queue);
  std::vector<std::string> order;  // only on the serial queue
  Semaphore notified;

  QueueGate gate(queue);
  group->schedule([&] { order.push_back("scheduled"); });
  // A cancelled block must still give up its place in the group. If it did not, the count would
  // never reach zero and the notify block would never run.
  auto cancelled = group->scheduleCancelable([&] { order.push_back("cancelled"); });
  cancelled->cancel();
  // Adds a unit of work that has no block, so the group stays busy even with the queue drained,
  // until the matching leave.
  group->enter();
  group->notify([&] {
    order.push_back("notify");
    notified.signal();
  });
  gate.open();
  drain(queue);
  EXPECT_EQ(order, std::vector<std::string>{"scheduled"});  // still entered: no notify yet
  group->leave();
  // Waits for the notify block's own signal instead of draining. The signal follows the push, so
  // order is complete when it is read.
  ASSERT_TRUE(notified.wait(kSchedulerTimeout));
  EXPECT_EQ(order, (std::vector<std::string>{"scheduled", "notify"}));
}

// --- Eager scheduler -------------------------------------------------------------------------

TEST(QMEagerQueueScheduler, RunsInlineOnItsQueueOnlyWhenNothingIsPending) {
  auto queue = Queue::createSerial("test.eager");
  auto eager = _QMEagerQueueScheduler::initWithQueue(queue);
  std::vector<std::string> order;  // only on the queue (or inline on it)

  // From the queue with nothing pending: before scheduleCancelable returns, no handle.
  queue->sync([&] {
    // A null result means the block has already run and there is nothing to cancel, so callers
    // must not treat null as a failure.
    auto result = eager->scheduleCancelable([&] { order.push_back("inline"); });
    order.push_back("returned");
    EXPECT_EQ(result, nullptr);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "returned"}));

  // From another thread: queued, with a canceler. While that block is pending, even a call made
  // on the queue itself (by a block that runs first) must wait behind it.
  order.clear();
  {
    // The gate fixes the sequence. The async block goes in first and "queued" second, both before
    // anything runs. Once opened, the async block finds "queued" pending, so its own call is put
    // behind and returns a handle, giving "got handle", "queued", "behind". Running inline there
    // would let later work overtake earlier work.
    QueueGate gate(queue);
    queue->async([&] {
      auto result = eager->scheduleCancelable([&] { order.push_back("behind"); });
      order.push_back(result ? "got handle" : "ran inline");
    });
    auto queued = eager->scheduleCancelable([&] { order.push_back("queued"); });
    EXPECT_TRUE(std::dynamic_pointer_cast<KVAtomicCanceler>(queued));
    gate.open();
  }
  drain(queue);
  drain(queue);  // the block queued from the queue was submitted after the first drain's
  EXPECT_EQ(order, (std::vector<std::string>{"got handle", "queued", "behind"}));
}

TEST(QMEagerQueueScheduler, CancelledBlockIsSkippedAndReleasesThePendingCount) {
  auto queue = Queue::createSerial("test.eager.cancel");
  auto eager = _QMEagerQueueScheduler::initWithQueue(queue);
  bool skippedRan = false;
  {
    QueueGate gate(queue);
    auto canceler = eager->scheduleCancelable([&] { skippedRan = true; });
    ASSERT_TRUE(canceler);
    // The skipped block must still lower the pending count when its turn comes, or the scheduler
    // would never run anything inline again.
    canceler->cancel();
    gate.open();
  }
  drain(queue);
  EXPECT_FALSE(skippedRan);

  bool inlineRan = false;
  // Tests the count through its effect: inline running needs nothing pending, so a null result
  // shows that the cancelled block was taken off.
  queue->sync([&] {
    auto result = eager->scheduleCancelable([&] { inlineRan = true; });
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(inlineRan);
  });
}

TEST(QMEagerQueueScheduler, RunsInlineFromAQueueTargetingItsQueueAndForgetsItsTagWhenGone) {
  auto queue = Queue::createSerial("test.eager.base");
  auto child = Queue::createSerial("test.eager.child", queue);
  auto eager = _QMEagerQueueScheduler::initWithQueue(queue);
  // The scheduler's address is the key of its tag on the queue. It is saved before the reset and
  // afterwards used only as a key, never dereferenced.
  const void* key = eager.get();
  bool inlineRan = false;
  // The caller is on the child queue, yet the tag is found through its target, so this counts as
  // being on the scheduler's queue.
  child->sync([&] { EXPECT_EQ(eager->scheduleCancelable([&] { inlineRan = true; }), nullptr); });
  EXPECT_TRUE(inlineRan);

  eager.reset();
  // A tag left behind could be mistaken for that of a later scheduler allocated at the same
  // address.
  EXPECT_EQ(queue->getSpecific(key), nullptr);
}

// --- Futures and on-dealloc blocks -----------------------------------------------------------

class ScheduledModel final : public QMStorableObject {
 public:
  explicit ScheduledModel(std::string pk) : pk_(std::move(pk)) {}
  std::string pk() const override { return pk_; }
  std::string className() const override { return "Model"; }

 private:
  std::string pk_;
};

TEST(QMObjectFuture, PendingFutureTakesOnlyOneObjectWithItsKey) {
  QMObjectFuture future("42", nullptr);
  EXPECT_EQ(future.object(), nullptr);
  // An object with another key is refused and so is null, and neither uses up the future: the
  // object with key "42" is still accepted afterwards.
  EXPECT_FALSE(future.fulfill(std::make_shared<ScheduledModel>("43")));
  EXPECT_FALSE(future.fulfill(nullptr));
  auto first = std::make_shared<ScheduledModel>("42");
  EXPECT_TRUE(future.fulfill(first));
  // The key matches, but the future is already fulfilled. The first object stays, as the pointer
  // comparison below confirms.
  EXPECT_FALSE(future.fulfill(std::make_shared<ScheduledModel>("42")));
  EXPECT_EQ(future.object(), first);
  EXPECT_EQ(future.pk(), "42");
}

TEST(QMOnDeallocBlock, RunsItsBlockWhenTheLastOwnerLetsGo) {
  int runs = 0;
  auto object = std::make_shared<QMOnDeallocBlock>([&] { ++runs; });
  auto second = object;
  object.reset();
  // One owner is left, so the block has not run. It runs inside the second reset, on the thread
  // that lets go last.
  EXPECT_EQ(runs, 0);
  second.reset();
  EXPECT_EQ(runs, 1);
  { QMOnDeallocBlock empty(nullptr); }  // no block: nothing to call
}

// --- Callback executors ----------------------------------------------------------------------

// Records every callback as one line of text.
class RecordingCallbacks final : public QMNetworkCallbacks {
 public:
  void retryHandler(const platform::Id&) override { add("retry"); }
  void cacheHandler(const platform::Id&) override { add("cache"); }
  void startHandler() override { add("start"); }
  void bytesSent(int64_t a, int64_t b, int64_t c) override {
    add("sent " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
  }
  void responseReceived(const platform::Ref<platform::HTTPURLResponse>&) override { add("response"); }
  // Builds the text during the call, so the record does not depend on the buffer later. The length
  // is passed because the bytes have no terminator.
  void bytesReceived(const uint8_t* bytes, uint64_t len, int64_t total) override {
    add("received " + std::string(reinterpret_cast<const char*>(bytes), len) + " " + std::to_string(total));
  }
  void timeFirstByteFlushedCalledMs(int64_t t) override { add("flushed " + std::to_string(t)); }
  void timeLastByteAckedCalledMs(int64_t t, int64_t l) override {
    add("acked " + std::to_string(t) + " " + std::to_string(l));
  }
  void success(const QMNetworkRequestSummary& s) override { add("success " + std::to_string(s.totalBytesDownloaded)); }
  void failure(const platform::Ref<platform::Error>&, const QMNetworkRequestSummary&) override { add("failure"); }

  std::vector<std::string> lines() {
    // Returns a copy made under the lock, since callbacks may arrive on a queue while the test
    // thread reads.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Calls each callback once, in the order of kEveryCallback. The buffer must hold at least three
// writable bytes. The numbers 1 to 8 all differ, so a swapped argument or a misrouted callback
// shows in the recorded text.
void sendEveryCallback(QMNetworkCallbacks& callbacks, uint8_t* buffer) {
  callbacks.retryHandler(nullptr);
  callbacks.cacheHandler(nullptr);
  callbacks.startHandler();
  callbacks.bytesSent(1, 2, 3);
  callbacks.timeFirstByteFlushedCalledMs(4);
  callbacks.timeLastByteAckedCalledMs(5, 6);
  callbacks.responseReceived(nullptr);
  callbacks.bytesReceived(buffer, 3, 7);
  // An executor that kept the pointer instead of the bytes would later deliver "Xbc".
  buffer[0] = 'X';  // the caller reuses its buffer at once
  QMNetworkRequestSummary summary;
  summary.totalBytesDownloaded = 8;
  callbacks.success(summary);
  callbacks.failure(nullptr, {});
}

// The two optional callbacks must stay at the front, because the test without them compares from
// the third entry on.
const std::vector<std::string> kEveryCallback = {
    "retry", "cache", "start", "sent 1 2 3", "flushed 4", "acked 5 6",
    "response", "received abc 7", "success 8", "failure"};

TEST(QMCallbackExecutor, EachCallbackReachesItsOwnBlockAndOptionalOnesMaySkip) {
  RecordingCallbacks sink;
  // The optional lambdas are wrapped in ObjectHandler because a bare lambda and nullptr have no
  // common type in a conditional expression.
  auto make = [&](bool withOptional) {
    return std::make_shared<QMCallbackExecutor>(
        withOptional ? QMCallbackExecutor::ObjectHandler([&](const platform::Id& o) { sink.retryHandler(o); }) : nullptr,
        withOptional ? QMCallbackExecutor::ObjectHandler([&](const platform::Id& o) { sink.cacheHandler(o); }) : nullptr,
        [&] { sink.startHandler(); },
        [&](int64_t a, int64_t b, int64_t c) { sink.bytesSent(a, b, c); },
        [&](int64_t t) { sink.timeFirstByteFlushedCalledMs(t); },
        [&](int64_t t, int64_t l) { sink.timeLastByteAckedCalledMs(t, l); },
        [&](const platform::Ref<platform::HTTPURLResponse>& r) { sink.responseReceived(r); },
        [&](const uint8_t* b, uint64_t n, int64_t t) { sink.bytesReceived(b, n, t); },
        [&](const QMNetworkRequestSummary& s) { sink.success(s); },
        [&](const platform::Ref<platform::Error>& e, const QMNetworkRequestSummary& s) { sink.failure(e, s); });
  };
  uint8_t buffer[] = {'a', 'b', 'c'};
  sendEveryCallback(*make(true), buffer);
  EXPECT_EQ(sink.lines(), kEveryCallback);

  // A fresh buffer is needed, as the first round left an 'X' in the other one.
  uint8_t again[] = {'a', 'b', 'c'};
  auto withoutOptional = make(false);
  sendEveryCallback(*withoutOptional, again);
  auto lines = sink.lines();
  // The sink keeps adding lines, so the first 10 belong to the round before. The 8 that follow
  // must equal the expected list without "retry" and "cache".
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 10, lines.end()),
            std::vector<std::string>(kEveryCallback.begin() + 2, kEveryCallback.end()));
}

TEST(QMCallbackExecutor, RefusesAMissingRequiredBlock) {
  // Takes any arguments, so one lambda fits every handler type. Only the third argument, the start
  // block, is missing among the required ones, so it alone must cause the exception.
  auto none = [](auto...) {};
  EXPECT_THROW(QMCallbackExecutor(nullptr, nullptr, nullptr, none, none, none, none, none, none, none),
               platform::Exception);
}

TEST(QMAsyncCallbackExecutor, DeliversInOrderOnItsQueueWithACopyOfTheBytes) {
  auto queue = Queue::createSerial("test.callbacks");
  auto sink = std::make_shared<RecordingCallbacks>();
  auto executor = QMAsyncCallbackExecutor::initWithQueue(queue, sink);
  uint8_t buffer[] = {'a', 'b', 'c'};
  {
    QueueGate gate(queue);  // nothing is delivered before every call has returned
    sendEveryCallback(*executor, buffer);
    executor.reset();       // queued blocks keep the executor and its target alive
    // All ten calls have returned and the buffer already starts with 'X', yet nothing has been
    // delivered.
    EXPECT_TRUE(sink->lines().empty());
    gate.open();
  }
  drain(queue);
  // "received abc 7" shows that the bytes were copied during the call, as delivery began only
  // after the buffer had been overwritten.
  EXPECT_EQ(sink->lines(), kEveryCallback);
}

}  // namespace
