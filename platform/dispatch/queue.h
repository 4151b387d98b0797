// Dispatch queues: the process's only way of running work off the caller's stack. Groups,
// semaphores and once-flags are in sync.h; timer and memory-pressure sources in source.h; the
// clocks behind `after` in clock.h.
//
// What a queue promises (and what it does not):
//
//  * A queue is an order, not a thread. Work submitted to a queue runs on some thread the
//    dispatch layer picks (a pool thread, the main thread for the main queue, or the caller's own
//    thread for `sync`). Nothing may assume two blocks of one queue run on the same thread; use
//    queue-specific values, not thread identity or thread-locals, to ask "am I on this queue?".
//  * Serial queue: blocks run one at a time, in submission order (FIFO). Everything a block did
//    happens-before the next block of that queue starts, so state touched only from one serial
//    queue needs no lock. Two submissions from different threads are ordered by whichever
//    submission call returned first.
//  * Concurrent queue: blocks start in submission order but may run at the same time. A barrier
//    block waits until every block submitted before it has finished, runs alone, and blocks
//    submitted after it start only when it has finished. Barriers on the global queues act as
//    plain blocks (the global queues are shared by everyone and cannot be fenced).
//  * Target queue: a queue's blocks ultimately run "on" its target. A queue targeting a serial
//    queue is serialised with that queue and with every other queue targeting it. Without an
//    explicit target a queue targets the default global queue. Target chains must not form a
//    cycle (DispatchError).
//  * `sync` runs the block on the calling thread once the queue would have run it, and returns
//    after the block. Calling `sync` on a serial queue (or a queue whose target chain contains a
//    serial queue) that the calling thread is already running is a deadlock, and so is `sync`
//    onto the main queue from the main thread; both throw DispatchError instead of hanging.
//  * A block that throws out of `async` work terminates the process (as a crash would); `sync`
//    passes the exception to its caller.
//  * Quality-of-service classes are recorded and otherwise ignored: every queue runs on the same
//    pool of threads.
//
// Lifetime: a queue lives while someone holds it or it has work pending. The main queue, the
// global queues and the thread pool are created on first use and never destroyed: at process
// exit, threads still running or waiting are simply stopped by the exit, so shutdown with work
// still queued neither hangs nor touches destroyed objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform::dispatch {

using Block = std::function<void()>;

class Queue;
class Group;
class WorkItem;
using QueuePtr = std::shared_ptr<Queue>;
using GroupPtr = std::shared_ptr<Group>;
using WorkItemPtr = std::shared_ptr<WorkItem>;

/// A misuse of the dispatch layer that would otherwise deadlock or corrupt state: `sync` onto a
/// queue the caller is running, over-resuming a source, unbalanced group leave, a target cycle,
/// running the main queue off the main thread, re-entering a once-flag.
class DispatchError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// Quality-of-service classes: accepted everywhere a queue is made, recorded, not acted upon.
enum class QoS { Unspecified, Background, Utility, Default, UserInitiated, UserInteractive };

struct QueueAttributes {
  bool concurrent = false;
  QoS qos = QoS::Unspecified;

  static QueueAttributes serial(QoS qos = QoS::Unspecified) { return {false, qos}; }
  static QueueAttributes concurrentQueue(QoS qos = QoS::Unspecified) { return {true, qos}; }
};

/// Nanoseconds meaning "no time limit" for waits.
inline constexpr uint64_t kWaitForever = UINT64_MAX;

/// A block that can be cancelled until it starts. Submit it with `Queue::async` or `Queue::after`
/// (once). `cancel` before the block starts keeps it from running; after it has started, `cancel`
/// has no effect on that run. `isCancelled` reports whether `cancel` was called, in both cases.
class WorkItem {
 public:
  [[nodiscard]] static WorkItemPtr create(Block block);
  /// A block marked with a quality-of-service class (`enforced`: the class wins over the queue's
  /// when it is higher). Recorded like every class here, not acted upon.
  [[nodiscard]] static WorkItemPtr createWithQoS(Block block, QoS qos, bool enforced);

  [[nodiscard]] QoS qos() const;
  [[nodiscard]] bool qosEnforced() const;

  void cancel();
  [[nodiscard]] bool isCancelled() const;

  /// Runs the block on the calling thread unless the item is cancelled.
  void perform();

  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;
  ~WorkItem();

 private:
  explicit WorkItem(Block block);
  struct State;
  std::unique_ptr<State> state_;
};

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  /// A new queue. `target` nullptr means the default global queue.
  [[nodiscard]] static QueuePtr create(std::string label, QueueAttributes attributes = {},
                                       QueuePtr target = nullptr);
  [[nodiscard]] static QueuePtr createSerial(std::string label, QueuePtr target = nullptr) {
    return create(std::move(label), QueueAttributes::serial(), std::move(target));
  }
  [[nodiscard]] static QueuePtr createConcurrent(std::string label, QueuePtr target = nullptr) {
    return create(std::move(label), QueueAttributes::concurrentQueue(), std::move(target));
  }

  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] bool isSerial() const;
  [[nodiscard]] QoS qos() const;

  /// Changes where the queue's blocks run; nullptr means the default global queue. Blocks already
  /// handed to the old target finish there; the serial order of this queue is kept across the
  /// change. Setting the target of the main or a global queue, or making a cycle, is a
  /// DispatchError.
  void setTarget(QueuePtr target);
  [[nodiscard]] QueuePtr target() const;

  void async(Block block);
  void async(const WorkItemPtr& item);
  /// `async` with the group entered now and left when the block has run.
  void async(const GroupPtr& group, Block block);
  /// Barrier (see the contract above); plain `async` on serial and global queues.
  void asyncBarrier(Block block);

  /// Runs the block on the calling thread in the queue's order; see the contract above.
  void sync(const Block& block);
  void syncBarrier(const Block& block);

  /// Submits the block `delayNanos` after now, measured on the monotonic clock (virtual when a
  /// virtual clock is installed). A delay of 0 submits it at once.
  void after(uint64_t delayNanos, Block block);
  void after(uint64_t delayNanos, const WorkItemPtr& item);
  /// Submits the block once the monotonic clock reaches `deadlineNanos`; UINT64_MAX (also the
  /// result of a delay too long to add) means never.
  void afterDeadline(uint64_t deadlineNanos, Block block);

  /// Suspension, counted: after n `suspend` calls the queue starts no block until n `resume`
  /// calls. A block already running finishes; blocks submitted meanwhile (also `sync` callers,
  /// which wait) keep their order and run after the last resume. Queues targeting a suspended
  /// queue wait with it. Resuming a queue that is not suspended, and suspending the main or a
  /// global queue, is a DispatchError.
  void suspend();
  void resume();
  [[nodiscard]] bool isSuspended() const;

  /// True when the calling thread runs a block of this queue, or of a queue whose blocks it
  /// runs (one that targets it); for the main queue, also on the main thread outside any block.
  [[nodiscard]] bool isCurrent() const;

  /// Queue-specific values: an untyped, unowned pointer per key (the key is compared by address).
  /// `value` nullptr removes the key. Look-ups through the running queue's target chain are done
  /// with the free function `getSpecific`.
  void setSpecific(const void* key, void* value);
  /// The value set on this queue itself, or nullptr.
  [[nodiscard]] void* getSpecific(const void* key) const;

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  struct State;  // defined in queue.cpp

 private:
  explicit Queue(std::unique_ptr<State> state);
  static QueuePtr makeRoot(std::string label, int kind, QoS qos);
  void syncImpl(const Block& block, bool barrier);
  bool trySyncInPlace(const Block& block, bool barrier);
  void checkSyncDeadlock(bool barrier) const;
  friend QueuePtr mainQueue();
  friend void* getSpecific(const void* key);
  friend QueuePtr globalQueue(QoS);
  std::unique_ptr<State> state_;
};

/// The main queue: a serial queue whose blocks run only on the main thread, and only while the
/// program runs it (see the runner below).
[[nodiscard]] QueuePtr mainQueue();

/// The global concurrent queue of a class (one pool of threads serves them all).
[[nodiscard]] QueuePtr globalQueue(QoS qos = QoS::Default);

namespace detail {
[[noreturn]] void stopOffQueue(const Queue& queue);
}  // namespace detail

/// For code whose contract says it runs on `queue`: in Debug builds, a call from anywhere else
/// (see Queue::isCurrent) ends the process with a message naming the queue and the caller's
/// queue. Release builds check nothing.
inline void assertOnQueue(const Queue& queue) {
#ifndef NDEBUG
  if (!queue.isCurrent()) detail::stopOffQueue(queue);
#else
  (void)queue;
#endif
}

/// The label of the queue whose block the calling thread is running; the main queue's label on
/// the main thread outside any block; "" on any other thread outside any block.
[[nodiscard]] std::string currentQueueLabel();

/// The value stored under `key` on the queue the calling thread is running, or on the first queue
/// of its target chain that has one; nullptr when none has. On the main thread outside any block
/// the main queue counts as the running queue.
[[nodiscard]] void* getSpecific(const void* key);

// --- Main-queue runner. The program's main thread drives the main queue; nothing else does.
// Each function below must be called on the main thread (DispatchError otherwise).

/// Runs main-queue blocks until none is waiting (including blocks submitted meanwhile); returns
/// how many ran.
size_t drainMainQueue();

/// Runs main-queue blocks as they arrive until `done()` returns true (checked before waiting and
/// after every batch of blocks, and on `wakeMainQueue`) or `timeoutNanos` of real time have
/// passed. Returns the last value of `done()`. While the system refuses the pool a thread, the
/// pool's jobs that no thread of its own is free to take run here too, one after another between
/// the main queue's blocks; without an event thread the deadlines behind `after` and timer sources
/// are kept here as well.
bool runMainQueueUntil(const std::function<bool()>& done, uint64_t timeoutNanos = kWaitForever);

/// Like runMainQueueUntil, until no block handed to any queue is waiting or running (a delayed
/// block counts once it is due) and `done()`, when given, holds. A program calls it before it
/// ends its process, so that work queued by what it ran (reports, flushes, state published on
/// the main queue) is not cut off; work that keeps queueing more work runs into the timeout.
bool runMainQueueUntilIdle(const std::function<bool()>& done, uint64_t timeoutNanos);

/// Makes a waiting `runMainQueueUntil` look at its `done` predicate again. Any thread.
void wakeMainQueue();

/// How many thread starts for the pool the system has refused in this process (a limit on its
/// threads, no memory for a stack). Since the first, jobs handed to the pool may wait for a thread
/// that cannot be had, taken one after another by the threads there are. Any thread.
[[nodiscard]] uint64_t refusedThreadStarts();

/// For tests of what a process does without threads: from now on (until called with false) every
/// pool thread the pool asks for is refused as the system refuses one (std::system_error). A job
/// that no thread is free to take goes to the main thread while it runs the main queue; when the
/// main thread does not, or is blocked in a dispatch wait meanwhile, the job ends the process for
/// lack of resources (platform/process/resource_exhaustion.h): at once when the pool has no thread,
/// else once every thread has stayed blocked in a dispatch wait for a second.
void refuseThreadStartsForTesting(bool refuse);

/// For tests of a thread limit: the next `starts` thread starts the dispatch layer asks for (pool
/// threads, the event thread) go through and every one after them is refused as the system refuses
/// one; a negative count lifts the limit. What the layer does then: jobs go on on the threads
/// there are, the main thread's included while it runs the main queue (see runMainQueueUntil), and
/// the process ends only where no thread can ever take them.
void refuseThreadStartsAfterForTesting(int64_t starts);

}  // namespace platform::dispatch
