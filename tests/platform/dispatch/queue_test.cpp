// Queue semantics: order on serial queues and through target chains, barriers, sync hand-off and
// its deadlock reports, cancellable work items, queue-specific values, labels and the main queue.
#include "platform/dispatch/queue.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/expiring_activity.h"
#include "platform/dispatch/sync.h"
#include "platform/dispatch/thread_name.h"
#include "platform/dispatch/timer_service.h"
#include "platform/process/resource_exhaustion.h"

namespace platform::dispatch {
namespace {

// Every wait in these tests is bounded; running out of time fails the test instead of hanging it.
constexpr uint64_t kQueueTimeout = 20'000'000'000ull;

// Records the order blocks ran in and whether two ever overlapped.
struct Recorder {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  Block record(int n) {
    return [this, n] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();  // widen the window in which an overlap would show
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(n);
      }
      inside.fetch_sub(1);
    };
  }
};

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

struct ChainCase {
  const char* name;
  // Builds the queue work is submitted to; may make intermediate targets.
  QueuePtr (*make)();
};

const ChainCase kSerialChains[] = {
    {"plain serial", [] { return Queue::createSerial("q"); }},
    {"serial on serial", [] { return Queue::createSerial("q", Queue::createSerial("t")); }},
    {"serial on concurrent", [] { return Queue::createSerial("q", Queue::createConcurrent("t")); }},
    {"serial on serial on serial",
     [] { return Queue::createSerial("q", Queue::createSerial("t1", Queue::createSerial("t2"))); }},
    {"concurrent on serial", [] { return Queue::createConcurrent("q", Queue::createSerial("t")); }},
    {"serial retargeted after creation",
     [] {
       auto q = Queue::createSerial("q");
       q->setTarget(Queue::createSerial("t"));
       return q;
     }},
};

TEST(QueueTest, SerialOrderHoldsThroughTargetChains) {
  for (const auto& c : kSerialChains) {
    SCOPED_TRACE(c.name);
    QueuePtr q = c.make();
    Recorder rec;
    auto group = Group::create();
    for (int i = 0; i < 200; ++i) q->async(group, rec.record(i));
    ASSERT_TRUE(group->wait(kQueueTimeout));
    EXPECT_EQ(rec.order, iota(200));
    EXPECT_FALSE(rec.overlapped);
  }
}

TEST(QueueTest, QueuesSharingASerialTargetNeverOverlap) {
  auto target = Queue::createSerial("shared");
  auto a = Queue::createSerial("a", target);
  auto b = Queue::createConcurrent("b", target);
  Recorder rec;
  auto group = Group::create();
  for (int i = 0; i < 100; ++i) {
    a->async(group, rec.record(i));
    b->async(group, rec.record(1000 + i));
    target->async(group, rec.record(2000 + i));
  }
  ASSERT_TRUE(group->wait(kQueueTimeout));
  EXPECT_FALSE(rec.overlapped);
  EXPECT_EQ(rec.order.size(), 300u);
  // Each queue's own blocks keep their order within the merged sequence.
  for (int base : {0, 1000, 2000}) {
    std::vector<int> mine;
    for (int n : rec.order) {
      if (n >= base && n < base + 1000) mine.push_back(n - base);
    }
    EXPECT_EQ(mine, iota(100)) << base;
  }
}

TEST(QueueTest, SuspensionsAreCountedAndHoldBackBlocksInOrder) {
  auto q = Queue::createSerial("suspend-test");
  std::mutex mutex;
  std::vector<int> order;
  q->suspend();
  q->suspend();
  auto group = Group::create();
  for (int i = 0; i < 3; ++i) {
    q->async(group, [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  // A queue targeting the suspended one waits with it.
  auto child = Queue::createSerial("suspend-child", q);
  child->async(group, [&] {
    std::lock_guard lock(mutex);
    order.push_back(9);
  });
  q->resume();
  EXPECT_TRUE(q->isSuspended());
  EXPECT_FALSE(group->wait(0));
  q->resume();
  ASSERT_TRUE(group->wait(kQueueTimeout));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 9}));
  EXPECT_THROW(q->resume(), DispatchError);
  EXPECT_THROW(mainQueue()->suspend(), DispatchError);
  EXPECT_THROW(globalQueue()->suspend(), DispatchError);
}

TEST(QueueTest, SyncOntoASuspendedQueueWaitsForTheResume) {
  auto q = Queue::createConcurrent("suspend-sync");
  q->suspend();
  std::atomic<bool> ran{false};
  std::thread caller([&] { q->sync([&] { ran = true; }); });
  auto probe = Group::create();
  q->async(probe, [] {});
  EXPECT_FALSE(probe->wait(0));
  EXPECT_FALSE(ran.load());
  q->resume();
  caller.join();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(probe->wait(kQueueTimeout));
}

TEST(QueueTest, ConcurrentQueueRunsBlocksAtTheSameTime) {
  auto q = Queue::createConcurrent("c");
  // Two blocks that each wait for the other can only finish if they run together.
  Semaphore a, b;
  auto group = Group::create();
  std::atomic<bool> aSaw{false}, bSaw{false};
  q->async(group, [&] {
    a.signal();
    aSaw = b.wait(kQueueTimeout);
  });
  q->async(group, [&] {
    b.signal();
    bSaw = a.wait(kQueueTimeout);
  });
  ASSERT_TRUE(group->wait(kQueueTimeout));
  EXPECT_TRUE(aSaw);
  EXPECT_TRUE(bSaw);
}

TEST(QueueTest, BarrierWaitsForEarlierBlocksAndHoldsBackLaterOnes) {
  auto q = Queue::createConcurrent("c");
  std::atomic<int> before{0}, after{0};
  std::atomic<int> beforeSeenByBarrier{-1}, afterSeenByBarrier{-1};
  Semaphore gate;
  auto group = Group::create();
  for (int i = 0; i < 8; ++i) {
    q->async(group, [&] {
      (void)gate.wait(kQueueTimeout);
      gate.signal();
      before.fetch_add(1);
    });
  }
  q->asyncBarrier([&] {
    beforeSeenByBarrier = before.load();
    afterSeenByBarrier = after.load();
  });
  for (int i = 0; i < 8; ++i) q->async(group, [&] { after.fetch_add(1); });
  gate.signal();
  ASSERT_TRUE(group->wait(kQueueTimeout));
  EXPECT_EQ(beforeSeenByBarrier, 8);
  EXPECT_EQ(afterSeenByBarrier, 0);
  int seen = 0;
  q->syncBarrier([&] { seen = after.load(); });
  EXPECT_EQ(seen, 8);
}

TEST(QueueTest, BarrierOnGlobalQueueIsAPlainBlock) {
  // A barrier that waited for the earlier block would never start, and the earlier block would
  // time out waiting for it.
  auto q = globalQueue();
  Semaphore started;
  std::atomic<bool> firstSaw{false};
  auto group = Group::create();
  q->async(group, [&] { firstSaw = started.wait(kQueueTimeout); });
  group->enter();
  q->asyncBarrier([&] {
    started.signal();
    group->leave();
  });
  ASSERT_TRUE(group->wait(kQueueTimeout));
  EXPECT_TRUE(firstSaw);
}

TEST(QueueTest, SyncRunsOnCallerThreadInQueueOrder) {
  auto q = Queue::createSerial("s");
  Recorder rec;
  for (int i = 0; i < 50; ++i) q->async(rec.record(i));
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  std::string label;
  q->sync([&] {
    ranOn = std::this_thread::get_id();
    label = currentQueueLabel();
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.order.push_back(50);
  });
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(label, "s");
  EXPECT_EQ(rec.order, iota(51));
  EXPECT_FALSE(rec.overlapped);
}

TEST(QueueTest, SyncHoldsTheQueueAgainstOtherWork) {
  struct Case {
    const char* name;
    bool concurrent;
    bool chained;  // a queue on a serial target takes the hand-off path, one on a global queue not
    bool busy;     // behind a queued block: a serial queue on a global queue is lent to the caller
  };
  const Case cases[] = {
      {"serial, in place", false, false, false},
      {"serial, handed off", false, true, false},
      {"serial, lent", false, false, true},
      {"serial, handed off behind a block", false, true, true},
      {"concurrent barrier, in place", true, false, false},
      {"concurrent barrier, handed off", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueuePtr target = c.chained ? Queue::createSerial("t") : nullptr;
    QueuePtr q = c.concurrent ? Queue::createConcurrent("q", target) : Queue::createSerial("q", target);
    if (c.busy) q->async([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    Semaphore ran;
    bool ranDuringSync = true;
    auto hold = [&] {
      q->async([&] { ran.signal(); });
      // Bounded wait that must run out: the queue is held, so the block cannot start.
      ranDuringSync = ran.wait(2'000'000);
    };
    if (c.concurrent) {
      q->syncBarrier(hold);
    } else {
      q->sync(hold);
    }
    EXPECT_FALSE(ranDuringSync);
    EXPECT_TRUE(ran.wait(kQueueTimeout));  // and it runs once the sync has returned
  }
}

TEST(QueueTest, SyncPassesExceptionsToTheCallerAndReleasesTheQueue) {
  for (const bool busy : {false, true}) {  // in place, and lent behind a queued block
    SCOPED_TRACE(busy);
    auto q = Queue::createSerial("s");
    if (busy) q->async([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    Semaphore later;
    q->async([&] { later.signal(); });  // the queue drains again once let go
    bool ran = false;
    q->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(later.wait(kQueueTimeout));
  }
}

struct DeadlockCase {
  const char* name;
  bool deadlocks;
  // Runs on `outer` (a thread running it) and makes the sync call under test.
  void (*call)(const QueuePtr& outer, const QueuePtr& inner);
  bool outerConcurrent;
};

const DeadlockCase kDeadlockCases[] = {
    {"sync onto the running serial queue", true, [](const QueuePtr& o, const QueuePtr&) { o->sync([] {}); }, false},
    {"sync onto a queue targeting the running one", true,
     [](const QueuePtr&, const QueuePtr& i) { i->sync([] {}); }, false},
    {"barrier sync onto the running concurrent queue", true,
     [](const QueuePtr& o, const QueuePtr&) { o->syncBarrier([] {}); }, true},
    {"sync onto the running concurrent queue", false,
     [](const QueuePtr& o, const QueuePtr&) { o->sync([] {}); }, true},
    {"sync onto an unrelated serial queue", false,
     [](const QueuePtr&, const QueuePtr&) { Queue::createSerial("other")->sync([] {}); }, false},
};

TEST(QueueTest, SyncDeadlocksAreReportedNotHung) {
  for (const auto& c : kDeadlockCases) {
    SCOPED_TRACE(c.name);
    auto outer = c.outerConcurrent ? Queue::createConcurrent("outer") : Queue::createSerial("outer");
    auto inner = Queue::createSerial("inner", outer);
    std::atomic<int> outcome{0};  // 1 returned, 2 DispatchError
    auto group = Group::create();
    outer->async(group, [&] {
      try {
        c.call(outer, inner);
        outcome = 1;
      } catch (const DispatchError&) {
        outcome = 2;
      }
    });
    ASSERT_TRUE(group->wait(kQueueTimeout));
    EXPECT_EQ(outcome, c.deadlocks ? 2 : 1);
  }
}

TEST(QueueTest, SyncOntoMainQueueFromMainThreadIsReported) {
  ASSERT_TRUE(isMainThread());
  EXPECT_THROW(mainQueue()->sync([] {}), DispatchError);
}

TEST(QueueTest, TargetCyclesAreRefused) {
  auto a = Queue::createSerial("a");
  auto b = Queue::createSerial("b", a);
  EXPECT_THROW(a->setTarget(b), DispatchError);
  EXPECT_THROW(a->setTarget(a), DispatchError);
  EXPECT_THROW(mainQueue()->setTarget(a), DispatchError);
}

TEST(QueueTest, WorkItemCancelledBeforeStartNeverRunsAfterStartHasNoEffect) {
  auto q = Queue::createSerial("s");
  Semaphore gate, started;
  std::atomic<int> ran{0};
  q->async([&] { (void)gate.wait(kQueueTimeout); });
  auto early = WorkItem::create([&] { ran.fetch_add(1); });
  q->async(early);
  early->cancel();  // the queue is held at the gate: the item has not started
  auto late = WorkItem::create([&] {
    started.signal();
    (void)gate.wait(kQueueTimeout);
    ran.fetch_add(10);
  });
  q->async(late);
  gate.signal();
  ASSERT_TRUE(started.wait(kQueueTimeout));
  late->cancel();  // running now
  gate.signal();
  q->sync([] {});
  EXPECT_EQ(ran, 10);
  EXPECT_TRUE(early->isCancelled());
  EXPECT_TRUE(late->isCancelled());
}

TEST(QueueTest, SpecificsAreFoundThroughTheTargetChain) {
  static const int kOuterKey = 0, kInnerKey = 0, kMissingKey = 0, kShadowKey = 0;
  int outerValue = 1, innerValue = 2, shadowOuter = 3, shadowInner = 4;
  auto outer = Queue::createSerial("outer");
  auto inner = Queue::createSerial("inner", outer);
  outer->setSpecific(&kOuterKey, &outerValue);
  outer->setSpecific(&kShadowKey, &shadowOuter);
  inner->setSpecific(&kInnerKey, &innerValue);
  inner->setSpecific(&kShadowKey, &shadowInner);

  struct Seen {
    void* outerKey;
    void* innerKey;
    void* missing;
    void* shadow;
    std::string label;
  };
  auto look = [&] { return Seen{getSpecific(&kOuterKey), getSpecific(&kInnerKey), getSpecific(&kMissingKey),
                                getSpecific(&kShadowKey), currentQueueLabel()}; };
  Seen onInner{}, onOuter{}, inSync{};
  inner->sync([&] { onInner = look(); });
  outer->sync([&] { onOuter = look(); });
  auto group = Group::create();
  inner->async(group, [&] { Queue::createSerial("x")->sync([&] { inSync = look(); }); });
  ASSERT_TRUE(group->wait(kQueueTimeout));

  EXPECT_EQ(onInner.outerKey, &outerValue);
  EXPECT_EQ(onInner.innerKey, &innerValue);
  EXPECT_EQ(onInner.missing, nullptr);
  EXPECT_EQ(onInner.shadow, &shadowInner);
  EXPECT_EQ(onInner.label, "inner");
  EXPECT_EQ(onOuter.outerKey, &outerValue);
  EXPECT_EQ(onOuter.innerKey, nullptr);
  EXPECT_EQ(onOuter.shadow, &shadowOuter);
  EXPECT_EQ(inSync.outerKey, nullptr);
  EXPECT_EQ(inSync.label, "x");

  inner->setSpecific(&kInnerKey, nullptr);
  EXPECT_EQ(inner->getSpecific(&kInnerKey), nullptr);
  EXPECT_EQ(inner->getSpecific(&kOuterKey), nullptr);  // the queue's own values only
}

TEST(QueueTest, LabelOutsideAnyBlock) {
  EXPECT_EQ(currentQueueLabel(), mainQueue()->label());  // the main thread is on the main queue
  std::string onThread = "unset";
  std::thread([&] { onThread = currentQueueLabel(); }).join();
  EXPECT_EQ(onThread, "");
}

TEST(QueueTest, IsCurrentOnTheQueueAndTheQueuesItTargets) {
  auto outer = Queue::createSerial("outer");
  auto inner = Queue::createSerial("inner", outer);
  auto other = Queue::createSerial("other");
  struct Seen {
    bool inner, outer, other;
  };
  auto look = [&] { return Seen{inner->isCurrent(), outer->isCurrent(), other->isCurrent()}; };
  Seen onInner{}, onOuter{}, offQueues = look();
  inner->sync([&] { onInner = look(); });
  outer->sync([&] { onOuter = look(); });
  auto group = Group::create();
  Seen asyncOnInner{};
  inner->async(group, [&] { asyncOnInner = look(); });
  ASSERT_TRUE(group->wait(kQueueTimeout));

  for (const Seen& seen : {onInner, asyncOnInner}) {
    EXPECT_TRUE(seen.inner);
    EXPECT_TRUE(seen.outer) << "a block of a queue runs on the queue it targets";
    EXPECT_FALSE(seen.other);
  }
  EXPECT_FALSE(onOuter.inner) << "but not the other way round";
  EXPECT_TRUE(onOuter.outer);
  EXPECT_FALSE(offQueues.inner || offQueues.outer || offQueues.other);

  EXPECT_TRUE(mainQueue()->isCurrent()) << "the main thread outside any block";
  bool onThread = true;
  std::thread([&] { onThread = mainQueue()->isCurrent(); }).join();
  EXPECT_FALSE(onThread);
}

TEST(QueueTest, MainQueueRunsOnlyWhenDrivenAndOnTheMainThread) {
  std::vector<int> order;
  std::atomic<bool> onMain{true};
  std::string label;
  for (int i = 0; i < 40; ++i) {
    mainQueue()->async([&, i] {
      order.push_back(i);
      if (!isMainThread()) onMain = false;
      label = currentQueueLabel();
    });
  }
  EXPECT_TRUE(order.empty());  // nothing runs until the program drives the queue
  EXPECT_EQ(drainMainQueue(), 40u);
  EXPECT_EQ(order, iota(40));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(label, mainQueue()->label());
  EXPECT_EQ(drainMainQueue(), 0u);
}

TEST(QueueTest, RunMainQueueUntilDoneOrTimeout) {
  std::atomic<bool> done{false};
  int ranOnMain = 0;
  auto worker = Queue::createSerial("worker");
  // Work hops main → worker → main; the runner keeps going until the predicate holds.
  mainQueue()->async([&] {
    ++ranOnMain;
    worker->async([&] {
      mainQueue()->async([&] {
        ++ranOnMain;
        done = true;
      });
    });
  });
  EXPECT_TRUE(runMainQueueUntil([&] { return done.load(); }, kQueueTimeout));
  EXPECT_EQ(ranOnMain, 2);
  // With nothing to do and a predicate that never holds, the runner gives up after its timeout.
  EXPECT_FALSE(runMainQueueUntil([] { return false; }, 1'000'000));
  // A wake from another thread makes the runner look at the predicate again.
  std::atomic<bool> flag{false};
  std::thread t([&] {
    flag = true;
    wakeMainQueue();
  });
  EXPECT_TRUE(runMainQueueUntil([&] { return flag.load(); }, kQueueTimeout));
  t.join();
}

// Before a program ends its process it waits for the work it set off: blocks that queue more
// blocks on serial, concurrent, global and main queues all finish first; a block still running
// holds it back until the timeout.
TEST(QueueTest, RunMainQueueUntilIdleWaitsForEveryQueuedBlock) {
  auto serial = Queue::createSerial("idle.serial");
  auto concurrent = Queue::createConcurrent("idle.concurrent", serial);
  std::atomic<int> finished{0};
  globalQueue()->async([&] {
    concurrent->async([&] {
      serial->async([&] {
        mainQueue()->async([&] {
          concurrent->asyncBarrier([&] { ++finished; });
          ++finished;
        });
        ++finished;
      });
      ++finished;
    });
  });
  EXPECT_TRUE(runMainQueueUntilIdle(nullptr, kQueueTimeout));
  EXPECT_EQ(finished.load(), 4);
  // The extra condition is part of the wait.
  std::atomic<bool> reported{false};
  std::thread reporter([&] {
    reported = true;
    wakeMainQueue();
  });
  EXPECT_TRUE(runMainQueueUntilIdle([&] { return reported.load(); }, kQueueTimeout));
  reporter.join();

  Semaphore release(0);
  globalQueue()->async([&] { (void)release.wait(); });
  EXPECT_FALSE(runMainQueueUntilIdle(nullptr, 1'000'000));
  release.signal();
  EXPECT_TRUE(runMainQueueUntilIdle(nullptr, kQueueTimeout));
}

TEST(QueueTest, MainQueueRunnerRefusesOtherThreads) {
  std::atomic<int> errors{0};
  std::thread([&] {
    try {
      drainMainQueue();
    } catch (const DispatchError&) {
      errors++;
    }
    try {
      runMainQueueUntil([] { return true; }, 0);
    } catch (const DispatchError&) {
      errors++;
    }
  }).join();
  EXPECT_EQ(errors, 2);
}

TEST(QueueTest, QueueTargetingMainRunsOnMainThread) {
  auto q = Queue::createSerial("ui", mainQueue());
  std::atomic<bool> onMain{false};
  std::atomic<bool> done{false};
  q->async([&] {
    onMain = isMainThread();
    done = true;
  });
  EXPECT_TRUE(runMainQueueUntil([&] { return done.load(); }, kQueueTimeout));
  EXPECT_TRUE(onMain);
}

TEST(QueueTest, AttributesAreKept) {
  auto q = Queue::create("q", QueueAttributes::concurrentQueue(QoS::Utility));
  EXPECT_FALSE(q->isSerial());
  EXPECT_EQ(q->qos(), QoS::Utility);
  EXPECT_EQ(q->label(), "q");
  EXPECT_EQ(q->target(), globalQueue());
  EXPECT_TRUE(Queue::createSerial("s")->isSerial());
  EXPECT_TRUE(mainQueue()->isSerial());
  EXPECT_EQ(mainQueue()->target(), nullptr);
}

TEST(QueueTest, ABurstOfBlocksThatWaitForEachOtherAllGetThreads) {
  // Submitted at once, from outside the pool and from a pool thread: each block waits (outside
  // dispatch) until every block of its burst has started, so each needs a thread of its own while
  // the threads are still being added.
  constexpr int kBlocks = 12;
  for (const bool fromPool : {false, true}) {
    std::atomic<int> started{0}, finished{0};
    auto group = Group::create();
    auto burst = [&] {
      for (int i = 0; i < kBlocks; ++i) {
        globalQueue()->async(group, [&] {
          ++started;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (started.load() < kBlocks && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          if (started.load() == kBlocks) ++finished;
        });
      }
    };
    if (fromPool) {
      globalQueue()->async(group, burst);
    } else {
      burst();
    }
    ASSERT_TRUE(group->wait(kQueueTimeout)) << (fromPool ? "from a pool thread" : "from outside the pool");
    EXPECT_EQ(finished.load(), kBlocks) << (fromPool ? "from a pool thread" : "from outside the pool");
  }
}

TEST(QueueTest, ABlockWaitingOutsideDispatchForALaterBlockStillFinishes) {
  // The later block needs a thread of its own while the first one keeps its thread busy.
  std::atomic<bool> later{false}, saw{false};
  auto group = Group::create();
  globalQueue()->async(group, [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!later.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    saw = later.load();
  });
  globalQueue()->async(group, [&] { later = true; });
  ASSERT_TRUE(group->wait(kQueueTimeout));
  EXPECT_TRUE(saw);
}

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Threads of the dispatch layer (its pool and event threads go by "dispatch.*" names while idle),
// leaving out those a sanitizer's runtime or the test framework starts.
size_t dispatchThreadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("dispatch.", 0) == 0) ++count;
  }
  return count;
}

size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
}

TEST(PoolTest, ShortBlocksBehindBusyThreadsWaitForThemInsteadOfStartingThreads) {
  // One busy block per processor, then shorter ones: a thread starts at once only while fewer
  // threads run than there are processors, so the shorter blocks wait for a busy thread to finish
  // (here, for less than the grace after which a waiting block gets a thread anyway).
  const size_t processors = usableProcessors();
  (void)detail::TimerService::shared();  // the event thread, which keeps the grace
  const size_t before = threadCount();
  auto group = Group::create();
  std::mutex mutex;
  std::condition_variable changed;
  size_t busy = 0;
  bool release = false;
  for (size_t i = 0; i < processors; ++i) {
    globalQueue()->async(group, [&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++busy;
      changed.notify_all();
      (void)changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return busy == processors; }));
  }
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    globalQueue()->async(group, [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
      while (std::chrono::steady_clock::now() < until) {
      }
      ++ran;
    });
  }
  std::this_thread::sleep_for(std::chrono::microseconds(800));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(group->wait(kQueueTimeout));
  EXPECT_EQ(ran.load(), 20);
  // One more than the processors: the grace may run out while the machine is busy elsewhere.
  EXPECT_LE(threadCount() - before, processors + 1);
}

TEST(PoolTest, ASyncBehindQueuedWorkLeavesNoPoolThreadWaitingForTheCaller) {
  // The queue is busy when the caller arrives, so its turn comes on a pool thread; that thread
  // lends the queue to the caller and goes back to the pool, where it can take the block the
  // caller then waits for, instead of waiting with the caller while a new thread is started.
  const size_t before = dispatchThreadCount();
  auto q = Queue::createSerial("lent");
  q->async([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  bool ran = false;
  q->sync([&] {
    // Time for the lending thread to get back to the pool: a thread still on its way back counts
    // as running, and beside a running one the pool may rightly start another on a spare processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Semaphore done;
    globalQueue()->async([&] { done.signal(); });
    ran = done.wait(kQueueTimeout);
  });
  EXPECT_TRUE(ran);
  EXPECT_LE(dispatchThreadCount() - before, 1u);  // the thread that ran the queued block, if none was idle
}

TEST(PoolTest, BlocksWaitingOnEachOtherAcrossQueuesEachGetAThread) {
  // A chain of serial queues, longer than the pool has threads (earlier tests leave idle ones) by
  // two per processor: the block on queue k waits until the block on queue k + 1 has passed its
  // own wait, so every block but the last waits at once. Waits inside
  // dispatch free their thread's processor at once; a wait outside dispatch is covered by the
  // grace after which a waiting block gets a thread anyway, kept on the real clock also while a
  // virtual clock is installed.
  enum class Wait { semaphore, group, outsideDispatch };
  for (const Wait kind : {Wait::semaphore, Wait::group, Wait::outsideDispatch}) {
    std::optional<VirtualClock> clock;
    if (kind == Wait::outsideDispatch) clock.emplace();
    const size_t n = std::min<size_t>(threadCount() + 2 * usableProcessors(), 48);  // the pool's cap is 64
    std::vector<QueuePtr> queues;
    std::vector<std::shared_ptr<Semaphore>> semaphores;
    std::vector<GroupPtr> groups;
    for (size_t k = 0; k < n; ++k) {
      queues.push_back(Queue::createSerial("chain." + std::to_string(k)));
      semaphores.push_back(std::make_shared<Semaphore>(0));
      groups.push_back(Group::create());
      groups.back()->enter();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> passed(n, false);
    auto done = Group::create();
    for (size_t k = 0; k < n; ++k) {
      queues[k]->async(done, [&, k] {
        if (k + 1 < n) {
          if (kind == Wait::semaphore) {
            (void)semaphores[k]->wait(kQueueTimeout);
          } else if (kind == Wait::group) {
            (void)groups[k]->wait(kQueueTimeout);
          } else {
            std::unique_lock<std::mutex> lock(mutex);
            (void)changed.wait_for(lock, std::chrono::seconds(20), [&] { return passed[k + 1]; });
          }
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          passed[k] = true;
        }
        changed.notify_all();
        if (k > 0) {
          semaphores[k - 1]->signal();
          groups[k - 1]->leave();
        }
      });
    }
    ASSERT_TRUE(done->wait(kQueueTimeout)) << static_cast<int>(kind);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::count(passed.begin(), passed.end(), true), static_cast<long>(n)) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace platform::dispatch

TEST(QueueTest, PoolThreadsHaveAnAlternateSignalStack) {
  // So that a crash handler still runs on a thread that overflowed its stack.
  std::atomic<int> flags{-1};
  platform::dispatch::Semaphore done(0);
  platform::dispatch::globalQueue()->async([&] {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0) flags = current.ss_flags;
    done.signal();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(flags.load() & SS_DISABLE, 0);
}

namespace platform::dispatch {
namespace {

constexpr uint64_t kPoolWaitLimit = 20'000'000'000ull;  // nanoseconds: a wait that only a fault makes long

// A thread the system refuses leaves the job to a thread the pool has: an idle one takes it.
TEST(ThreadPool, ARefusedThreadLeavesTheJobToAnIdleOne) {
  Semaphore ran;
  globalQueue()->async([&] { ran.signal(); });
  ASSERT_TRUE(ran.wait(kPoolWaitLimit));
  refuseThreadStartsForTesting(true);
  globalQueue()->async([&] { ran.signal(); });
  const bool taken = ran.wait(kPoolWaitLimit);
  refuseThreadStartsForTesting(false);
  EXPECT_TRUE(taken);
}

// When no thread can take it, every one blocked in a dispatch wait for the very work queued behind
// it (an expiring activity) and no new one to be had, the job would wait for ever: the process ends
// for lack of threads, once the program's hand-over has run.
TEST(ThreadPool, AJobNoThreadCanTakeEndsTheProcessAfterTheHandOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::setLackOfResourcesHandOver([] { std::fputs("handed over\n", stderr); });
        Semaphore blocked;
        Semaphore never;
        globalQueue()->async([&] {
          blocked.signal();
          (void)never.wait(kPoolWaitLimit);
        });
        if (!blocked.wait(kPoolWaitLimit)) std::_Exit(3);
        refuseThreadStartsForTesting(true);
        globalQueue()->async([] { std::_Exit(4); });
        (void)never.wait(kPoolWaitLimit);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(1), "handed over\n.*: dispatch: no thread can be started for the work \\(");
}

// The time a refused start counts towards the end runs only while no thread is free: a job that
// blocked while a start was refused, woke, ran on and blocked again later starts it afresh, so
// the process does not end until a whole grace after the second block (the hand-over tells how
// long it was).
TEST(ThreadPool, ARefusalLongPastDoesNotEndTheProcessAtTheNextBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<uint64_t> secondBlock{0};
        platform::setLackOfResourcesHandOver([] {
          const uint64_t since = secondBlock.load();
          const bool afterGrace = since != 0 && platform::detail::realMonotonicNanos() - since >= 1'000'000'000ull;
          std::fputs(afterGrace ? "ended a grace after the second block\n" : "ended too early\n", stderr);
          std::_Exit(afterGrace ? 0 : 6);
        });
        Semaphore started;
        Semaphore never;
        std::promise<void> queued;
        std::shared_future<void> jobQueued = queued.get_future().share();
        globalQueue()->async([&, jobQueued] {
          started.signal();
          jobQueued.wait();  // outside dispatch: this thread still runs a job
          // Blocks with a job waiting and no thread to be had: the start is refused.
          (void)never.wait(50'000'000ull);
          // Runs on, then blocks again.
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          secondBlock.store(platform::detail::realMonotonicNanos());
          (void)never.wait(kPoolWaitLimit);
          std::_Exit(5);
        });
        if (!started.wait(kPoolWaitLimit)) std::_Exit(3);
        refuseThreadStartsForTesting(true);
        globalQueue()->async([] { std::_Exit(4); });
        queued.set_value();
        (void)never.wait(kPoolWaitLimit);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "^ended a grace after the second block\n$");
}

// Under a thread limit that leaves the process no thread but its main one (every start refused,
// the event thread's too), work that a block of the main queue hands to the pool, to a serial
// queue and to `after` still runs: on the main thread, as it runs the main queue, one job after
// another, and nothing ends the process. An expiring activity that never had a thread ends with
// its expiry.
TEST(ThreadPool, WithoutAnyThreadTheWorkRunsOnTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        refuseThreadStartsAfterForTesting(0);
        std::atomic<int> ran{0};
        std::atomic<int> offMain{0};
        const auto count = [&] {
          ran.fetch_add(1);
          if (!platform::isMainThread()) offMain.fetch_add(1);
        };
        const QueuePtr serial = Queue::createSerial("no-threads.serial");
        const GroupPtr group = Group::create();
        bool notified = false;
        mainQueue()->async([&] {
          for (int i = 0; i < 8; ++i) {
            globalQueue()->async(group, count);
            serial->async(group, count);
          }
          group->enter();
          globalQueue()->after(1'000'000, [&, group] {
            count();
            group->leave();
          });
          group->notify(mainQueue(), [&] { notified = true; });
        });
        const bool done = runMainQueueUntil([&] { return notified; }, kPoolWaitLimit);
        std::atomic<int> activityCalls{0};
        size_t expired = 0;
        mainQueue()->async([&] {
          platform::performExpiringActivity("no-threads", [&](bool expired) { activityCalls += expired ? 1 : 100; });
          expired = platform::expireActivities();
        });
        const bool activityEnded =
            runMainQueueUntil([] { return platform::activeExpiringActivityCount() == 0; }, kPoolWaitLimit);
        std::fprintf(stderr, "done %d ran %d off-main %d; expired %zu ended %d calls %d\n", done, ran.load(),
                     offMain.load(), expired, activityEnded, activityCalls.load());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "done 1 ran 17 off-main 0; expired 1 ended 1 calls 1\n");
}

// A job no thread can take while the main thread, the only one there is, waits for it in a
// dispatch wait (inside a block of the main queue, which it was running to take such jobs): the
// process ends at once, with the line that names threads.
TEST(ThreadPool, AJobNoThreadCanTakeWhileTheMainThreadWaitsEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        refuseThreadStartsAfterForTesting(0);
        mainQueue()->async([] {
          const GroupPtr group = Group::create();
          globalQueue()->async(group, [] {});
          (void)group->wait(kPoolWaitLimit);
          std::_Exit(5);
        });
        (void)runMainQueueUntil([] { return false; }, kPoolWaitLimit);
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(1), ": dispatch: no thread can be started for the work \\(");
}

}  // namespace
}  // namespace platform::dispatch
