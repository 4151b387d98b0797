// Serial, concurrent, main and global queues over one elastic thread pool, with `sync` hand-off,
// barriers, target chains and queue-specific values. Delayed submission goes through
// timer_service.cpp; groups and semaphores are in sync.cpp.
//
// How work flows: a queue never owns a thread. A serial queue with pending blocks hands one
// "drain" job to its target (another queue, the thread pool, or the main-thread runner); the
// drain runs up to kDrainBatch blocks in order and then hands itself back to the target if more
// are waiting, so queues sharing a target take turns (on the default global queue only when other
// jobs are waiting for a pool thread). A concurrent queue hands each block to its
// target as its own job, holding back a barrier until the blocks before it have finished and the
// blocks after it until the barrier has finished. Each thread keeps the stack of queues it is
// currently running (outermost target first); it answers "current queue" and detects `sync`
// deadlocks.
#include "platform/dispatch/queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <vector>


#include "platform/base/mutex.h"
#include "platform/crashclient/signal_stack.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/exit_quiesce.h"
#include "platform/dispatch/sync.h"
#include "platform/dispatch/thread_name.h"
#include "platform/dispatch/timer_service.h"
#include "platform/process/process_exit.h"
#include "platform/process/process_info.h"
#include "platform/process/resource_exhaustion.h"

namespace platform::dispatch {

namespace {

constexpr int kDrainBatch = 16;
// Pool threads are created when work waits and no thread is idle, up to this many: at once while
// fewer threads run jobs than the process has processors (threads blocked in `sync`, group and
// semaphore waits do not count), else once a job has waited kStarvationGrace, since a thread
// running a job may be waiting outside dispatch for work still queued behind it.
constexpr int kMaxPoolThreads = 64;
constexpr uint64_t kStarvationGraceNanos = 2'000'000;
// A thread the system refuses leaves the jobs to the threads the process has: the pool's own, and
// the main thread while it runs the main queue (runMainQueueUntil), which takes them one after
// another between its own blocks. Anywhere else, or blocked in a dispatch wait, the main thread
// takes none: with no pool thread at all the process then ends for lack of threads at once; a job
// no pool thread is free to take (every one blocked in a dispatch wait) has a thread asked for
// again this often, and refused for kNoThreadGrace on end, with no thread freed or started
// meanwhile, the jobs would wait for ever: the process ends the same way.
constexpr uint64_t kThreadRetryNanos = 50'000'000;
constexpr uint64_t kNoThreadGraceNanos = 1'000'000'000;
// How long an exiting process waits for pool threads still running a job; past it, the exit goes
// on (a job stuck outside a dispatch wait must not hang the exit).
constexpr auto kExitGrace = std::chrono::seconds(2);

using Job = std::function<void()>;

std::atomic<bool> gExiting{false};
// Thread starts refused from now on (refuseThreadStartsForTesting), or the starts before the
// next one refused (>= 0): see refuseThreadStartsAfterForTesting.
std::atomic<bool> gRefuseThreadStartsForTesting{false};
std::atomic<int64_t> gThreadStartsLeftForTesting{-1};
// The pool's thread starts the system refused (refusedThreadStarts).
std::atomic<uint64_t> gRefusedThreadStarts{0};
// Per thread: whether the calling thread is one of the pool's workers.
thread_local bool tPoolThread = false;
// Per thread: the nesting of BlockedInWait on this pool thread.
thread_local int tBlockedDepth = 0;

// Where a queue's jobs go: the pool, the main-thread runner, or another queue.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void submitJob(Job job) = 0;
};

// Runs a job or a block. An exception escaping it terminates the process where it was thrown, as
// documented (also on the main thread's runner: unwinding through a drain would leave the queue
// marked as draining and stuck), except for memory that cannot be had: the process then ends with
// one line and status 1 (resource_exhaustion.h).
void runGuarded(const Job& job) noexcept { platform::endingOnLackOfMemory(job); }

// Whether a test refuses the next thread start: every pool thread's (refuseThreadStartsForTesting),
// or every start after a count, the event thread's included.
bool startRefusedForTesting(bool poolThread) {
  if (poolThread && gRefuseThreadStartsForTesting.load(std::memory_order_relaxed)) return true;
  int64_t left = gThreadStartsLeftForTesting.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return true;
    if (gThreadStartsLeftForTesting.compare_exchange_weak(left, left - 1)) return false;
  }
  return false;
}

class ThreadPool final : public Executor {
 public:
  void submitJob(Job job) override { submit(std::move(job), false, false); }

  // `ownThread`: a job that may wait for as long as it lasts (an expiring activity), which only a
  // pool thread runs, never the main thread between its blocks. `first`: a job that is to start at
  // once (runOnPoolThread) goes before those waiting, should it have to wait for a thread.
  void submit(Job job, bool ownThread, bool first) {
    bool wake = false;
    Grow grow = Grow::none;
    {
      platform::MutexLock lock(mutex_);
      const uint64_t now = platform::detail::realMonotonicNanos();
      if (first) {
        jobs_.push_front(Waiting{std::move(job), now, ownThread});
      } else {
        jobs_.push_back(Waiting{std::move(job), now, ownThread});
      }
      // While exiting the job is kept, never run and never released: what it holds may refer to
      // objects the exit is destroying.
      if (exiting_) return;
      // Wake an idle thread that is not already on its way; otherwise perhaps add a thread (see
      // growLocked).
      if (idle_ > waking_) {
        ++waking_;
        wake = true;
      } else {
        grow = growLocked();
      }
    }
    // Outside the lock, so that the woken thread does not block on it straight away.
    if (wake) available_.notify_one();
    act(grow);
  }

  // True when jobs are waiting for a thread.
  bool hasWaitingJobs() {
    platform::MutexLock lock(mutex_);
    return !jobs_.empty();
  }

  // The process is exiting (on the calling thread): no job starts any more, and the caller waits
  // until no other pool thread runs one, at most kExitGrace.
  void stopForExit() {
    platform::UniqueLock lock(mutex_);
    if (exiting_) return;
    exiting_ = true;
    gExiting.store(true, std::memory_order_release);
    // A forked child has none of the pool's threads, whatever the counts it copied say.
    if (platform::ProcessInfo::processIdentifier() != pid_) return;
    const int64_t own = tPoolThread && tBlockedDepth == 0 ? 1 : 0;  // a job that called exit
    (void)quiet_.wait_for(lock, kExitGrace, [&]() KV_REQUIRES(mutex_) { return running_ <= own; });
  }

  // A pool thread running a job enters (true) or leaves (false) a dispatch wait. A thread that
  // blocks frees its processor: a job waiting for a thread may get a new one at once.
  void blockedInWait(bool entering) {
    platform::UniqueLock lock(mutex_);
    if (entering) {
      --running_;
      quiet_.notify_all();
      const Grow grow = exiting_ ? Grow::none : growLocked();
      lock.unlock();
      act(grow);
      return;
    }
    parkIfExiting(lock);
    ++running_;
    refusedSince_ = 0;  // a thread is free again: a refusal before counts no more
  }

  // The main thread starts (true) or stops (false) running the main queue: meanwhile it takes the
  // jobs no pool thread can (runOneForMain). Nested runs count.
  void mainRunsQueue(bool starting) {
    platform::MutexLock lock(mutex_);
    mainRunning_ += starting ? 1 : -1;
  }

  // The main thread enters (true) or leaves (false) a dispatch wait: meanwhile it takes no job.
  // Jobs left to it that no pool thread is free to take then count as refused anew (refused).
  void mainBlockedInWait(bool entering) {
    Left left;
    {
      platform::MutexLock lock(mutex_);
      mainBlocked_ = entering;
      if (entering && mainRunning_ > 0 && startsRefused_ && idle_ == 0 && starting_ == 0 && hasJobForMainLocked()) {
        left = leftLocked();
      }
    }
    settle(left, "the main thread waits");
  }

  // On the main thread, between the main queue's blocks: runs one job the pool has no thread for
  // (a start was refused and no thread is idle); false when there is none.
  bool runOneForMain() {
    Job job;
    {
      platform::MutexLock lock(mutex_);
      if (exiting_ || !startsRefused_ || idle_ > waking_) return false;
      auto found = std::find_if(jobs_.begin(), jobs_.end(), [](const Waiting& w) { return !w.ownThread; });
      if (found == jobs_.end()) return false;
      job = std::move(found->job);
      jobs_.erase(found);
      lastTaken_ = platform::detail::realMonotonicNanos();
    }
    runGuarded(job);
    return true;
  }

 private:
  enum class Grow { none, start, check };

  struct Waiting {
    Job job;
    uint64_t since;  // real monotonic nanoseconds when it was queued
    bool ownThread = false;  // see submit
  };

  // A job waits that the main thread may take.
  bool hasJobForMainLocked() KV_REQUIRES(mutex_) {
    return std::any_of(jobs_.begin(), jobs_.end(), [](const Waiting& w) { return !w.ownThread; });
  }

  // What to do, with jobs waiting and no idle thread left for them: start a thread now when fewer
  // threads run jobs than there are processors, or when the oldest job has waited kStarvationGrace
  // while no thread took a job (it may be what a running job waits for outside dispatch; jobs are
  // taken in order, so while threads take jobs every waiting one gets its turn); otherwise have
  // the event thread look again when that grace ends. Short jobs behind busy threads are thus
  // taken by those threads instead of each costing a thread start, and a long stall adds one
  // thread per grace, not one per waiting job. Only one new thread starts at a time: while one is
  // starting, it looks again once it has taken a job (see workerMain), so a burst of submissions
  // costs a submitter at most one thread start. A `start` is reserved here; the caller starts it
  // (or arms the check) with `act`, outside the lock.
  Grow growLocked() KV_REQUIRES(mutex_) {
    if (jobs_.empty() || idle_ > waking_ || starting_ > 0 || threads_ >= kMaxPoolThreads) return Grow::none;
    const uint64_t due = detail::deadlineAfter(std::max(jobs_.front().since, lastTaken_), kStarvationGraceNanos);
    if (running_ + waking_ < processors_ || due <= platform::detail::realMonotonicNanos()) {
      ++threads_;
      ++starting_;
      return Grow::start;
    }
    if (checkAt_ != 0 && checkAt_ <= due) return Grow::none;
    checkAt_ = due;
    return Grow::check;
  }

  void act(Grow grow) {
    if (grow == Grow::start) {
      startThread();
    } else if (grow == Grow::check) {
      uint64_t at = 0;
      {
        platform::MutexLock lock(mutex_);
        at = checkAt_;
      }
      if (at != 0) detail::TimerService::shared().checkAtRealTime(at, [this] { starvationCheck(); });
    }
  }

  // On the event thread, when the grace of the oldest waiting job has passed.
  void starvationCheck() {
    Grow grow = Grow::none;
    {
      platform::MutexLock lock(mutex_);
      checkAt_ = 0;
      if (!exiting_) grow = growLocked();
    }
    act(grow);
  }

  // During an exit a pool thread never returns to the work it ran: it waits here until the
  // process ends.
  void parkIfExiting(platform::UniqueLock& lock) KV_REQUIRES(mutex_) {
    while (exiting_) parked_.wait(lock);
  }

  // A thread the system refuses (no memory for its stack, a process or thread limit) leaves the
  // jobs to the threads already running; with none at all nothing would ever run them, and the
  // process ends with one line. Nor would anything run them while every thread is blocked in a
  // dispatch wait (an expiring activity waiting for the very work queued behind it): the thread is
  // asked for again every kThreadRetry, and when it is still refused after kNoThreadGrace with
  // no thread free all along, the process ends the same way. The time counts only while no thread
  // is free: a thread that wakes, finishes its job or starts ends it, so a refusal long past
  // never counts towards a later stall.
  void startThread() {
    try {
      if (startRefusedForTesting(true)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "refused for testing");
      }
      // What the pool does between jobs needs memory too (a thread started, a check armed):
      // without it the process ends as it does when a job meets the lack.
      std::thread([this] { platform::endingOnLackOfMemory([this] { workerMain(); }); }).detach();
    } catch (const std::system_error& error) {
      refused(error.what());
    } catch (const std::bad_alloc&) {
      refused("no memory for the thread");  // its own state could not be made: refused all the same
    }
  }

  // A start refused for `reason`: it is no longer under way (see startThread). The jobs are left
  // to the threads there are: the pool's, and the main thread while it runs the main queue and is
  // not blocked in a dispatch wait (see kThreadRetryNanos).
  void refused(const char* reason) {
    Left left;
    {
      platform::MutexLock lock(mutex_);
      --threads_;
      --starting_;
      startsRefused_ = true;
      left = leftLocked();
      gRefusedThreadStarts.fetch_add(1, std::memory_order_relaxed);
    }
    settle(left, reason);
  }

  // What becomes of waiting jobs that no thread was started for.
  struct Left {
    bool stuck = false;       // no thread can ever take them: the process ends
    bool wakeMain = false;    // the main thread takes them
    uint64_t retryAt = 0;     // a thread is asked for again then
  };

  Left leftLocked() KV_REQUIRES(mutex_) {
    Left left;
    const uint64_t now = platform::detail::realMonotonicNanos();
    // A job that needs a thread of its own (an activity) waits for one, and ends nothing.
    const bool waiting = hasJobForMainLocked();
    const bool noneFree = waiting && running_ == 0 && idle_ == 0 && starting_ == 0;
    const bool mainTakes = mainRunning_ > 0 && !mainBlocked_ && waiting;
    if (!noneFree || mainTakes) refusedSince_ = 0;
    if (platform::endingForLackOfResources()) {
      // The process is ending already; what its hand-over queues meanwhile goes with it.
    } else if (mainTakes) {
      left.wakeMain = true;
    } else if (threads_ == 0) {
      left.stuck = waiting;
    } else if (noneFree) {
      if (refusedSince_ == 0) refusedSince_ = now;
      left.stuck = now - refusedSince_ >= kNoThreadGraceNanos;
      if (!left.stuck && !exiting_ && (checkAt_ == 0 || checkAt_ > now + kThreadRetryNanos)) {
        left.retryAt = checkAt_ = now + kThreadRetryNanos;
      }
    }
    return left;
  }

  void settle(const Left& left, const char* reason) {
    if (left.stuck) platform::endForLackOfResources("dispatch: no thread can be started for the work", reason);
    if (left.wakeMain) wakeMainQueue();
    // Without an event thread nothing looks again while the main thread waits: no thread can
    // come for the jobs, and the process ends as above.
    if (left.retryAt != 0 &&
        !detail::TimerService::shared().checkAtRealTime(left.retryAt, [this] { starvationCheck(); })) {
      platform::endForLackOfResources("dispatch: no thread can be started for the work", reason);
    }
  }

  void workerMain() {
    platform::setCurrentThreadName("dispatch.worker");
    platform::crashclient::ensureAlternateSignalStack();
    tPoolThread = true;
    // No exit guard of its own: a thread_local with a destructor takes memory to register, at a
    // thread's start, and glibc aborts when it has none. A job ends the process through
    // platform::exitProcess, which stops the pool as the guard would (gBeforeExitSet below).
    platform::UniqueLock lock(mutex_);
    --starting_;
    refusedSince_ = 0;  // a start succeeded
    startsRefused_ = false;
    for (;;) {
      while (jobs_.empty() || exiting_) {
        parkIfExiting(lock);
        if (!jobs_.empty()) break;
        ++idle_;
        available_.wait(lock);
        --idle_;
        if (waking_ > 0) --waking_;
      }
      Job job = std::move(jobs_.front().job);
      jobs_.pop_front();
      ++running_;
      refusedSince_ = 0;
      lastTaken_ = platform::detail::realMonotonicNanos();
      // Jobs still waiting with no idle thread for them: this thread looks for the submitters,
      // which left it to the thread that was starting.
      const Grow grow = growLocked();
      lock.unlock();
      act(grow);
      runGuarded(job);
      job = nullptr;  // release captures before taking the lock again
      lock.lock();
      --running_;
      refusedSince_ = 0;  // this thread is free for the next job
      if (exiting_) quiet_.notify_all();
    }
  }

 public:
  // Arms the exit guard of the calling thread: its destructor runs when this thread calls exit,
  // before any static destructor.
  static void armExitGuard();

 private:

  platform::Mutex mutex_;
  platform::CondVar available_;
  std::deque<Waiting> jobs_ KV_GUARDED_BY(mutex_);
  uint64_t checkAt_ KV_GUARDED_BY(mutex_) = 0;  // when the armed starvation check runs, 0: none armed
  uint64_t lastTaken_ KV_GUARDED_BY(mutex_) = 0;  // when a pool thread last took a job
  const int64_t processors_ = platform::ProcessInfo::activeProcessorCount();
  int64_t idle_ KV_GUARDED_BY(mutex_) = 0;  // threads waiting for a job
  int64_t waking_ KV_GUARDED_BY(mutex_) = 0;  // idle threads notified but not yet running
  int threads_ KV_GUARDED_BY(mutex_) = 0;
  int starting_ KV_GUARDED_BY(mutex_) = 0;  // threads created that have not yet taken the lock
  const int pid_ = platform::ProcessInfo::processIdentifier();  // the process whose threads these are
  int64_t running_ KV_GUARDED_BY(mutex_) = 0;  // threads in a job and not blocked in a dispatch wait
  // The first refused start since no thread has been free, 0: a thread is free or none was refused.
  uint64_t refusedSince_ KV_GUARDED_BY(mutex_) = 0;
  // The last start asked for was refused (none has succeeded since): the main thread takes jobs.
  bool startsRefused_ KV_GUARDED_BY(mutex_) = false;
  bool mainBlocked_ KV_GUARDED_BY(mutex_) = false;  // the main thread is in a dispatch wait
  int mainRunning_ KV_GUARDED_BY(mutex_) = 0;  // runMainQueueUntil calls under way
  bool exiting_ KV_GUARDED_BY(mutex_) = false;
  platform::CondVar quiet_;   // running_ dropped during an exit
  platform::CondVar parked_;  // never notified: pool threads wait on it once exiting
};

ThreadPool& pool() {
  static ThreadPool* p = new ThreadPool();  // never destroyed: see the lifetime note in queue.h
  return *p;
}

struct ExitGuard {
  ExitGuard() = default;
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  ~ExitGuard() { pool().stopForExit(); }
};

void ThreadPool::armExitGuard() {
  // Per thread: its destructor runs when the arming thread (the main thread) exits.
  thread_local ExitGuard guard;
  (void)guard;
}

// The main thread's guard, armed while static objects are made (on the main thread), so that it
// is in place before any pool thread exists.
[[maybe_unused]] const bool gMainThreadGuardArmed = (ThreadPool::armExitGuard(), true);
// An exit on another thread, through platform::exitProcess, stops the pool the same way first.
[[maybe_unused]] const bool gBeforeExitSet = (platform::setBeforeExit([] { pool().stopForExit(); }), true);

class MainRunner final : public Executor {
 public:
  // The main thread is notified after the lock is let go, so that it does not block on the lock
  // straight away (the runner is never destroyed).
  void submitJob(Job job) override {
    {
      platform::MutexLock lock(mutex_);
      jobs_.push_back(std::move(job));
      ++wakeups_;
    }
    changed_.notify_all();
  }

  void wake() {
    {
      platform::MutexLock lock(mutex_);
      ++wakeups_;
    }
    changed_.notify_all();
  }

  // Runs the jobs waiting now and any that arrive meanwhile; false when there were none.
  bool runOne() {
    Job job;
    {
      platform::MutexLock lock(mutex_);
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    return true;
  }

  // Waits until a job or a wake-up arrives after `seen`, or the real-time deadline passes.
  uint64_t waitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline, bool forever) {
    platform::UniqueLock lock(mutex_);
    auto changed = [&]() KV_REQUIRES(mutex_) { return wakeups_ != seen || !jobs_.empty(); };
    if (forever) {
      changed_.wait(lock, changed);
    } else {
      changed_.wait_until(lock, deadline, changed);
    }
    return wakeups_;
  }

  uint64_t wakeups() {
    platform::MutexLock lock(mutex_);
    return wakeups_;
  }

 private:
  platform::Mutex mutex_;
  platform::CondVar changed_;
  std::deque<Job> jobs_ KV_GUARDED_BY(mutex_);
  uint64_t wakeups_ KV_GUARDED_BY(mutex_) = 0;
};

MainRunner& mainRunner() {
  static MainRunner* r = new MainRunner();
  return *r;
}

std::atomic<size_t> gMainBlocksRun{0};

// Blocks handed to any queue and not yet finished (see runMainQueueUntilIdle). The main runner is
// woken when the count drops to zero, but only while someone waits for that.
std::atomic<int64_t> gPendingBlocks{0};
std::atomic<int> gIdleWaiters{0};

void blockQueued() { gPendingBlocks.fetch_add(1, std::memory_order_relaxed); }
void blockFinished() {
  if (gPendingBlocks.fetch_sub(1, std::memory_order_acq_rel) == 1 && gIdleWaiters.load(std::memory_order_acquire) > 0)
    mainRunner().wake();
}

}  // namespace

namespace detail {

bool exiting() { return gExiting.load(std::memory_order_acquire); }

bool onPoolThread() { return tPoolThread; }

void runOnPoolThread(std::function<void()> job, bool ownThread) { pool().submit(std::move(job), ownThread, true); }

BlockedInWait::BlockedInWait() : counted_(tBlockedDepth == 0 && (tPoolThread || platform::isMainThread())) {
  ++tBlockedDepth;
  if (!counted_) return;
  if (tPoolThread) {
    pool().blockedInWait(true);
  } else {
    pool().mainBlockedInWait(true);
  }
}

BlockedInWait::~BlockedInWait() {
  --tBlockedDepth;
  if (!counted_) return;
  if (tPoolThread) {
    pool().blockedInWait(false);
  } else {
    pool().mainBlockedInWait(false);
  }
}

}  // namespace detail

uint64_t refusedThreadStarts() { return gRefusedThreadStarts.load(std::memory_order_relaxed); }

void refuseThreadStartsForTesting(bool refuse) { gRefuseThreadStartsForTesting.store(refuse); }

void refuseThreadStartsAfterForTesting(int64_t starts) { gThreadStartsLeftForTesting.store(starts < 0 ? -1 : starts); }

bool detail::threadStartRefusedForTesting() { return startRefusedForTesting(false); }

// ---------------------------------------------------------------------------------------------

struct WorkItem::State {
  Block block;
  std::atomic<bool> cancelled{false};
  QoS qos = QoS::Unspecified;
  bool qosEnforced = false;
};

WorkItem::WorkItem(Block block) : state_(std::make_unique<State>()) {
  state_->block = std::move(block);
}
WorkItem::~WorkItem() = default;

WorkItemPtr WorkItem::create(Block block) { return WorkItemPtr(new WorkItem(std::move(block))); }

WorkItemPtr WorkItem::createWithQoS(Block block, QoS qos, bool enforced) {
  WorkItemPtr item(new WorkItem(std::move(block)));
  item->state_->qos = qos;
  item->state_->qosEnforced = enforced;
  return item;
}

QoS WorkItem::qos() const { return state_->qos; }
bool WorkItem::qosEnforced() const { return state_->qosEnforced; }

void WorkItem::cancel() { state_->cancelled.store(true); }
bool WorkItem::isCancelled() const { return state_->cancelled.load(); }
void WorkItem::perform() {
  if (state_->cancelled.load()) return;
  if (state_->block) state_->block();
}

// ---------------------------------------------------------------------------------------------

enum class Kind { Serial, Concurrent, Main, Global };

struct Handoff;

struct Item {
  Item() = default;
  Item(Job j, bool isBarrier, std::shared_ptr<Handoff> turn = nullptr)
      : job(std::move(j)), barrier(isBarrier), handoff(std::move(turn)) {}

  Job job;
  bool barrier = false;
  // Set on the hand-off of a `sync` caller (see syncImpl): a serial queue that runs straight on a
  // global queue lends itself to the caller instead of running `job`.
  std::shared_ptr<Handoff> handoff;
};

// The caller's side of a `sync`: when the queue reaches the caller's turn it tells the caller to
// go and stays held until the caller's block has finished. A serial queue that runs straight on a
// global queue is lent: its drain stops there, its thread goes back to the pool, and the caller
// lets the queue go again (`lent`). Any other queue runs `job`, which holds the queue (and its
// target chain) on its thread meanwhile.
struct Handoff {
  platform::Mutex mutex;
  platform::CondVar changed;
  bool started KV_GUARDED_BY(mutex) = false;
  bool finished KV_GUARDED_BY(mutex) = false;
  bool lent = false;                      // written before started, read after
  std::vector<Queue::State*> frames;      // written before started, read after

  void start(bool lend, const std::vector<Queue::State*>& running) {
    platform::MutexLock lock(mutex);
    frames = running;
    lent = lend;
    started = true;
    changed.notify_all();
  }
};

struct Queue::State : public Executor {
  std::string label;
  Kind kind = Kind::Serial;
  QoS qos = QoS::Unspecified;
  std::weak_ptr<Queue> self;

  mutable platform::Mutex mutex;
  QueuePtr target KV_GUARDED_BY(mutex);  // nullptr = default global queue
  std::map<const void*, void*> specifics KV_GUARDED_BY(mutex);
  std::deque<Item> items KV_GUARDED_BY(mutex);
  bool drainScheduled KV_GUARDED_BY(mutex) = false;  // serial and main
  int running KV_GUARDED_BY(mutex) = 0;  // concurrent: blocks started, not done
  bool barrierRunning KV_GUARDED_BY(mutex) = false;  // concurrent
  int suspendCount KV_GUARDED_BY(mutex) = 0;  // no block starts while > 0

  // Jobs handed to this queue by a queue targeting it are plain blocks of this queue.
  void submitJob(Job job) override { push(Item{std::move(job), false}); }

  void push(Item item);
  Executor& targetExecutor() KV_REQUIRES(mutex);
  void scheduleDrainLocked() KV_REQUIRES(mutex);
  void drain();
  void pumpLocked() KV_REQUIRES(mutex);
  void runConcurrent(Item item);
};

namespace {

// Per thread: the queues the calling thread is running, outermost first. A thread_local pointer
// to a list made on first use, not a thread_local vector: a thread_local with a destructor is
// registered with the C library at its first touch, which takes memory, and glibc aborts when it
// has none; a failed `new` here is an ordinary lack of memory. A thread-specific key's destructor
// (one of the process's first keys: setting it takes no memory) frees the list when the thread ends.
void freeRunningQueues(void* list) { delete static_cast<std::vector<Queue::State*>*>(list); }
pthread_key_t gRunningQueuesKey;
const bool gRunningQueuesKeyMade = pthread_key_create(&gRunningQueuesKey, freeRunningQueues) == 0;

std::vector<Queue::State*>& runningQueues() {
  thread_local std::vector<Queue::State*>* list = nullptr;  // per thread: see above
  if (list == nullptr) {
    list = new std::vector<Queue::State*>();
    if (gRunningQueuesKeyMade) (void)pthread_setspecific(gRunningQueuesKey, list);
  }
  return *list;
}

struct RunningFrame {
  explicit RunningFrame(Queue::State* q) { runningQueues().push_back(q); }
  ~RunningFrame() { runningQueues().pop_back(); }
  RunningFrame(const RunningFrame&) = delete;
  RunningFrame& operator=(const RunningFrame&) = delete;
};

bool isRunning(const Queue::State* q) {
  const std::vector<Queue::State*>& running = runningQueues();
  return std::find(running.begin(), running.end(), q) != running.end();
}

}  // namespace

Executor& Queue::State::targetExecutor() {
  if (kind == Kind::Main) return mainRunner();
  if (kind == Kind::Global) return pool();
  if (target) return *target->state_;
  return *globalQueue(QoS::Default)->state_;
}

void Queue::State::push(Item item) {
  blockQueued();
  if (kind == Kind::Global) {
    // Global queues impose no order and live for the whole process: straight to the pool.
    pool().submitJob([this, job = std::move(item.job)] {
      {
        RunningFrame frame(this);
        job();
      }
      blockFinished();
    });
    return;
  }
  platform::MutexLock lock(mutex);
  items.push_back(std::move(item));
  if (kind == Kind::Serial || kind == Kind::Main) {
    scheduleDrainLocked();
  } else {
    pumpLocked();
  }
}

void Queue::State::scheduleDrainLocked() {
  if (drainScheduled || suspendCount > 0) return;
  drainScheduled = true;
  // The job holds the queue so that a queue dropped by its owner still runs what it was given.
  targetExecutor().submitJob([q = self.lock()] { q->state_->drain(); });
}

void Queue::State::drain() {
  RunningFrame frame(this);
  for (;;) {
    for (int n = 0; n < kDrainBatch; ++n) {
      Item item;
      bool lend = false;
      {
        platform::MutexLock lock(mutex);
        // During an exit the rest is left unrun, as by a process whose threads have stopped.
        if (items.empty() || suspendCount > 0 || detail::exiting()) {
          drainScheduled = false;
          return;
        }
        item = std::move(items.front());
        items.pop_front();
        // The queue stays held (drainScheduled) by the `sync` caller until it lets it go, so this
        // thread need not wait with it.
        lend = item.handoff && kind == Kind::Serial && (!target || target->state_->kind == Kind::Global);
      }
      if (lend) {
        item.handoff->start(true, runningQueues());
        return;  // the caller counts the block finished when it lets the queue go
      }
      runGuarded(item.job);
      item.job = nullptr;  // its captures are part of the work: release them before counting it done
      blockFinished();
      if (kind == Kind::Main) gMainBlocksRun.fetch_add(1);
    }
    platform::MutexLock lock(mutex);
    // A queue on the default global queue keeps its thread while no other job waits for one:
    // handing itself back would only wake another thread to carry on where this one stopped.
    if (kind == Kind::Serial && !target && !items.empty() && !pool().hasWaitingJobs()) continue;
    drainScheduled = false;
    // Hand the rest back to the target so that other work on it gets a turn.
    if (!items.empty()) scheduleDrainLocked();
    return;
  }
}

void Queue::State::pumpLocked() {
  while (!items.empty() && !barrierRunning && suspendCount == 0) {
    Item& front = items.front();
    if (front.barrier && kind != Kind::Global) {
      if (running > 0) return;
      barrierRunning = true;
    } else {
      ++running;
    }
    Item item = std::move(front);
    items.pop_front();
    targetExecutor().submitJob([q = self.lock(), item = std::move(item)]() mutable {
      q->state_->runConcurrent(std::move(item));
    });
    if (barrierRunning) return;
  }
}

void Queue::State::runConcurrent(Item item) {
  {
    RunningFrame frame(this);
    runGuarded(item.job);
  }
  const bool barrier = item.barrier && kind != Kind::Global;
  item.job = nullptr;
  blockFinished();
  platform::MutexLock lock(mutex);
  if (barrier) {
    barrierRunning = false;
  } else {
    --running;
  }
  pumpLocked();
}

// ---------------------------------------------------------------------------------------------

Queue::Queue(std::unique_ptr<State> state) : state_(std::move(state)) {}
Queue::~Queue() = default;

QueuePtr Queue::create(std::string label, QueueAttributes attributes, QueuePtr target) {
  auto state = std::make_unique<State>();
  state->label = std::move(label);
  state->kind = attributes.concurrent ? Kind::Concurrent : Kind::Serial;
  state->qos = attributes.qos;
  QueuePtr q(new Queue(std::move(state)));
  q->state_->self = q;
  if (target) q->setTarget(std::move(target));
  return q;
}

const std::string& Queue::label() const { return state_->label; }
bool Queue::isSerial() const { return state_->kind == Kind::Serial || state_->kind == Kind::Main; }
QoS Queue::qos() const { return state_->qos; }

void Queue::setTarget(QueuePtr target) {
  if (state_->kind == Kind::Main || state_->kind == Kind::Global) {
    throw DispatchError("dispatch: the target of '" + state_->label + "' cannot be changed");
  }
  for (QueuePtr t = target; t; t = t->target()) {
    if (t.get() == this) {
      throw DispatchError("dispatch: targeting '" + (target ? target->label() : std::string()) +
                          "' from '" + state_->label + "' would make a cycle");
    }
  }
  platform::MutexLock lock(state_->mutex);
  state_->target = std::move(target);
}

QueuePtr Queue::target() const {
  if (state_->kind == Kind::Main || state_->kind == Kind::Global) return nullptr;
  platform::MutexLock lock(state_->mutex);
  return state_->target ? state_->target : globalQueue(QoS::Default);
}

void Queue::suspend() {
  if (state_->kind == Kind::Main || state_->kind == Kind::Global) {
    throw DispatchError("dispatch: '" + state_->label + "' cannot be suspended");
  }
  platform::MutexLock lock(state_->mutex);
  ++state_->suspendCount;
}

void Queue::resume() {
  platform::MutexLock lock(state_->mutex);
  if (state_->suspendCount == 0) {
    throw DispatchError("dispatch: '" + state_->label + "' resumed more often than suspended");
  }
  if (--state_->suspendCount > 0) return;
  if (state_->items.empty()) return;
  if (state_->kind == Kind::Serial) {
    state_->scheduleDrainLocked();
  } else {
    state_->pumpLocked();
  }
}

bool Queue::isSuspended() const {
  platform::MutexLock lock(state_->mutex);
  return state_->suspendCount > 0;
}

void Queue::async(Block block) { state_->push(Item{std::move(block), false}); }

void Queue::async(const WorkItemPtr& item) {
  state_->push(Item{[item] { item->perform(); }, false});
}

void Queue::async(const GroupPtr& group, Block block) {
  group->enter();
  state_->push(Item{[group, block = std::move(block)] {
                      // Leave also when the block throws; the exception then terminates anyway,
                      // but a waiter must not be left hanging meanwhile.
                      struct Leave {
                        Group* g;
                        ~Leave() { g->leave(); }
                      } leave{group.get()};
                      block();
                    },
                    false});
}

void Queue::asyncBarrier(Block block) { state_->push(Item{std::move(block), true}); }

void Queue::checkSyncDeadlock(bool barrier) const {
  const bool mainThread = platform::isMainThread();
  // Walk the queue and its targets: a serial queue in the chain that this thread is running can
  // never be reached again while this thread waits for it; nor can the main queue from the main
  // thread, which is the only thread that runs it.
  const Queue* q = this;
  QueuePtr hold;
  for (bool first = true; q; first = false) {
    const bool running = isRunning(q->state_.get());
    if ((q->isSerial() && running) || (first && barrier && running) ||
        (q->state_->kind == Kind::Main && mainThread)) {
      throw DispatchError("dispatch: sync onto '" + label() + "' from a thread that is running '" +
                          q->label() + "' would deadlock");
    }
    hold = q->target();
    q = hold.get();
  }
}

bool Queue::trySyncInPlace(const Block& block, bool barrier) {
  State& st = *state_;
  if (st.kind == Kind::Main) return false;
  if (st.kind == Kind::Global) {
    RunningFrame frame(&st);
    block();
    return true;
  }
  // Only a queue that runs straight on a global queue can be taken over by the caller alone; a
  // queue further down a chain needs its targets too, which the hand-off below provides.
  {
    platform::MutexLock lock(st.mutex);
    if (st.target && st.target->state_->kind != Kind::Global) return false;
    if (!st.items.empty() || st.suspendCount > 0) return false;
    if (st.kind == Kind::Serial) {
      if (st.drainScheduled) return false;
      st.drainScheduled = true;  // the caller holds the queue; pushes meanwhile wait for release
    } else if (barrier) {
      if (st.barrierRunning || st.running > 0) return false;
      st.barrierRunning = true;
    } else {
      if (st.barrierRunning) return false;
      ++st.running;
    }
  }
  struct Release {
    State& st;
    bool barrier;
    ~Release() {
      platform::MutexLock lock(st.mutex);
      if (st.kind == Kind::Serial) {
        st.drainScheduled = false;
        if (!st.items.empty()) st.scheduleDrainLocked();
      } else {
        if (barrier) {
          st.barrierRunning = false;
        } else {
          --st.running;
        }
        st.pumpLocked();
      }
    }
  } release{st, barrier};
  RunningFrame frame(&st);
  block();
  return true;
}

void Queue::syncImpl(const Block& block, bool barrier) {
  checkSyncDeadlock(barrier);
  if (trySyncInPlace(block, barrier)) return;
  if (detail::exiting() && !detail::onPoolThread()) {
    // No queue runs again during an exit, and no pool thread is left in a job (or it never comes
    // back from its wait): waiting for the queue would never end, so the caller (the exiting
    // thread or another of its own) runs the block.
    RunningFrame frame(state_.get());
    block();
    return;
  }
  auto handoff = std::make_shared<Handoff>();
  state_->push(Item{[handoff] {
                      detail::BlockedInWait blocked;
                      handoff->start(false, runningQueues());
                      platform::UniqueLock lock(handoff->mutex);
                      handoff->changed.wait(lock, [&]() KV_REQUIRES(handoff->mutex) { return handoff->finished; });
                    },
                    barrier, handoff});
  std::vector<Queue::State*> frames;
  bool lent = false;
  {
    detail::BlockedInWait blocked;
    platform::UniqueLock lock(handoff->mutex);
    handoff->changed.wait(lock, [&]() KV_REQUIRES(handoff->mutex) { return handoff->started; });
    frames = handoff->frames;
    lent = handoff->lent;
  }
  // Run as if on the queue: the queue is lent to this thread, or the hand-off job's thread holds
  // the queue and its targets meanwhile.
  std::vector<State*>& running = runningQueues();
  const size_t depth = running.size();
  running.insert(running.end(), frames.begin(), frames.end());
  struct Finish {
    Handoff* h;
    State* st;
    bool lent;
    size_t depth;
    ~Finish() {
      runningQueues().resize(depth);
      if (lent) {
        // Let the queue go as its drain would have: what was submitted meanwhile gets a drain.
        {
          platform::MutexLock lock(st->mutex);
          st->drainScheduled = false;
          if (!st->items.empty()) st->scheduleDrainLocked();
        }
        blockFinished();
        return;
      }
      platform::MutexLock lock(h->mutex);
      h->finished = true;
      h->changed.notify_all();
    }
  } finish{handoff.get(), state_.get(), lent, depth};
  block();
}

void Queue::sync(const Block& block) { syncImpl(block, false); }

void Queue::syncBarrier(const Block& block) {
  syncImpl(block, state_->kind == Kind::Concurrent);
}

void Queue::after(uint64_t delayNanos, Block block) {
  afterDeadline(detail::deadlineAfter(platform::monotonicNanos(), delayNanos), std::move(block));
}

void Queue::after(uint64_t delayNanos, const WorkItemPtr& item) {
  after(delayNanos, [item] { item->perform(); });
}

void Queue::afterDeadline(uint64_t deadlineNanos, Block block) {
  if (deadlineNanos == UINT64_MAX) return;  // "never": nothing will ever submit the block
  if (deadlineNanos <= platform::monotonicNanos()) {
    async(std::move(block));
    return;
  }
  detail::TimerService::shared().schedule(
      deadlineNanos, 0, detail::kOneShot,
      [q = shared_from_this(), block = std::move(block)](uint64_t) mutable { q->async(std::move(block)); });
}

void Queue::setSpecific(const void* key, void* value) {
  platform::MutexLock lock(state_->mutex);
  if (value) {
    state_->specifics[key] = value;
  } else {
    state_->specifics.erase(key);
  }
}

void* Queue::getSpecific(const void* key) const {
  platform::MutexLock lock(state_->mutex);
  auto it = state_->specifics.find(key);
  return it == state_->specifics.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------

QueuePtr Queue::makeRoot(std::string label, int kind, QoS qos) {
  auto state = std::make_unique<Queue::State>();
  state->label = std::move(label);
  state->kind = static_cast<Kind>(kind);
  state->qos = qos;
  QueuePtr q(new Queue(std::move(state)));
  q->state_->self = q;
  return q;
}

QueuePtr mainQueue() {
  static QueuePtr* q = [] {
    return new QueuePtr(Queue::makeRoot("main-thread", static_cast<int>(Kind::Main), QoS::UserInteractive));
  }();
  return *q;
}

QueuePtr globalQueue(QoS qos) {
  static QueuePtr* queues = [] {
    static const char* const kLabels[] = {"global.unspecified-qos", "global.background-qos",
                                          "global.utility-qos",     "global.default-qos",
                                          "global.user-initiated-qos", "global.user-interactive-qos"};
    auto* qs = new QueuePtr[6];
    for (int i = 0; i < 6; ++i) {
      qs[i] = Queue::makeRoot(kLabels[i], static_cast<int>(Kind::Global), static_cast<QoS>(i));
    }
    return qs;
  }();
  const int i = static_cast<int>(qos);
  return queues[(i >= 0 && i < 6) ? i : static_cast<int>(QoS::Default)];
}

namespace {

// The queue whose block the calling thread runs, as the public object (nullptr when none).
QueuePtr runningQueue() {
  if (const std::vector<Queue::State*>& running = runningQueues(); !running.empty()) return running.back()->self.lock();
  if (platform::isMainThread()) return mainQueue();
  return nullptr;
}

}  // namespace

std::string currentQueueLabel() {
  QueuePtr q = runningQueue();
  return q ? q->label() : std::string();
}

bool Queue::isCurrent() const {
  if (state_->kind == Kind::Main && platform::isMainThread()) return true;
  for (const State* running : runningQueues()) {
    for (QueuePtr q = running->self.lock(); q; q = q->target()) {
      if (q.get() == this) return true;
    }
  }
  return false;
}

namespace detail {
void stopOffQueue(const Queue& queue) {
  std::fprintf(stderr, "dispatch: must run on '%s', called on '%s'\n", queue.label().c_str(),
               currentQueueLabel().c_str());
  std::abort();
}
}  // namespace detail

void* getSpecific(const void* key) {
  for (QueuePtr q = runningQueue(); q; q = q->target()) {
    if (void* value = q->getSpecific(key)) return value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

static void requireMainThread(const char* what) {
  if (!platform::isMainThread()) {
    throw DispatchError(std::string("dispatch: ") + what + " must be called on the main thread");
  }
}

size_t drainMainQueue() {
  requireMainThread("drainMainQueue");
  const size_t before = gMainBlocksRun.load();
  while (mainRunner().runOne()) {
  }
  return gMainBlocksRun.load() - before;
}

bool runMainQueueUntil(const std::function<bool()>& done, uint64_t timeoutNanos) {
  requireMainThread("runMainQueueUntil");
  struct Running {
    Running() { pool().mainRunsQueue(true); }
    ~Running() { pool().mainRunsQueue(false); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running;
  const bool forever = timeoutNanos == kWaitForever;
  const auto deadline =
      forever ? std::chrono::steady_clock::time_point::max()
              : std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos);
  for (;;) {
    const uint64_t seen = mainRunner().wakeups();
    // The main queue's blocks first; between them, jobs the pool has no thread for. The time is
    // looked at after each: a run of long jobs does not hold the caller past it.
    while (mainRunner().runOne() || pool().runOneForMain()) {
      if (done()) return true;
      if (!forever && std::chrono::steady_clock::now() >= deadline) return false;
    }
    if (done()) return true;
    // Without an event thread its deadlines are kept here (see timer_service.h).
    const uint64_t due = detail::serveEventsWithoutThread();
    const auto now = std::chrono::steady_clock::now();
    if (!forever && now >= deadline) return false;
    if (due == UINT64_MAX) {
      mainRunner().waitForChange(seen, deadline, forever);
    } else {
      const uint64_t realNow = platform::detail::realMonotonicNanos();
      const auto wake = now + std::chrono::nanoseconds(due > realNow ? due - realNow : 0);
      mainRunner().waitForChange(seen, forever ? wake : std::min(deadline, wake), false);
    }
  }
}

bool runMainQueueUntilIdle(const std::function<bool()>& done, uint64_t timeoutNanos) {
  gIdleWaiters.fetch_add(1, std::memory_order_acq_rel);
  const bool idle = runMainQueueUntil(
      [&] { return gPendingBlocks.load(std::memory_order_acquire) == 0 && (!done || done()); }, timeoutNanos);
  gIdleWaiters.fetch_sub(1, std::memory_order_acq_rel);
  return idle;
}

void wakeMainQueue() { mainRunner().wake(); }

}  // namespace platform::dispatch
