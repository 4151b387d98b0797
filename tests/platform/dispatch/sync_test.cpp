// Groups, semaphores and once-flags.
#include "platform/dispatch/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform::dispatch {
namespace {

// Twenty seconds in nanoseconds: a lost wake-up then ends in a failed check instead of a hung
// test.
constexpr uint64_t kSyncTimeout = 20'000'000'000ull;
constexpr uint64_t kShort = 1'000'000;  // for waits that must run out

TEST(GroupTest, NotifyRunsOnceAfterTheLastLeave) {
  auto group = Group::create();
  auto q = Queue::createSerial("notified");
  std::atomic<int> work{0};
  // Starts at -1 so that a notify block that never ran differs from one that saw no work done.
  std::atomic<int> seenByNotify{-1};
  std::atomic<int> notified{0};
  Semaphore gate;
  for (int i = 0; i < 10; ++i) {
    globalQueue()->async(group, [&] {
      (void)gate.wait(kSyncTimeout);
      // Passes the count on to the next blocked job, so the single signal below releases all ten
      // in turn.
      gate.signal();
      work.fetch_add(1);
    });
  }
  group->enter();  // manual enter, left below
  group->notify(q, [&] {
    seenByNotify = work.load();
    notified.fetch_add(1);
  });
  EXPECT_FALSE(group->wait(kShort));  // nothing has left yet
  gate.signal();
  group->leave();
  ASSERT_TRUE(group->wait(kSyncTimeout));
  // The group's wait does not cover the notify block itself; this empty sync on the serial queue
  // returns only after blocks queued earlier have run.
  q->sync([] {});
  EXPECT_EQ(seenByNotify, 10);
  EXPECT_EQ(notified, 1);
}

TEST(GroupTest, EmptyGroupNotifiesAndWaitsAtOnce) {
  auto group = Group::create();
  EXPECT_TRUE(group->wait(0));
  auto q = Queue::createSerial("q");
  std::atomic<bool> ran{false};
  // No leave will follow to trigger this block, so notify has to queue it itself.
  group->notify(q, [&] { ran = true; });
  q->sync([] {});
  EXPECT_TRUE(ran);
}

TEST(GroupTest, UnbalancedLeaveIsReported) {
  auto group = Group::create();
  group->enter();
  group->leave();
  EXPECT_THROW(group->leave(), DispatchError);
}

TEST(SemaphoreTest, CountsAndTimesOut) {
  struct Case {
    int64_t initial;
    int signals;
    int successfulWaits;
  };
  // Successful waits equal the initial count plus the signals: {2, 1, 3} gets three, then the
  // fourth wait times out and ends the loop.
  for (const Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, 3, 3}, Case{2, 1, 3}}) {
    Semaphore s(c.initial);
    for (int i = 0; i < c.signals; ++i) s.signal();
    int got = 0;
    while (s.wait(kShort)) ++got;
    EXPECT_EQ(got, c.successfulWaits) << c.initial << "/" << c.signals;
  }
  EXPECT_THROW(Semaphore(-1), DispatchError);
}

TEST(SemaphoreTest, SignalWakesAWaiterOnAnotherThread) {
  Semaphore s;
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = s.wait(kSyncTimeout); });
  // May come before the thread starts waiting; the semaphore keeps the count, so the wait succeeds
  // either way.
  s.signal();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(OnceTest, RunsOnceForConcurrentCallers) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  std::atomic<int> sawDone{0};
  auto group = Group::create();
  for (int i = 0; i < 16; ++i) {
    globalQueue()->async(group, [&] {
      once(flag, [&] { runs.fetch_add(1); });
      // Checked straight after once returns: a caller let through early could still read 0 and
      // leave sawDone below 16.
      if (runs.load() == 1) sawDone.fetch_add(1);
    });
  }
  ASSERT_TRUE(group->wait(kSyncTimeout));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sawDone, 16);  // no caller returns before the block has finished
}

TEST(OnceTest, ThrowingBlockLeavesTheFlagUnrunAndReentryIsReported) {
  OnceFlag flag;
  EXPECT_THROW(once(flag, [] { throw std::runtime_error("no"); }), std::runtime_error);
  int runs = 0;
  // The throw left the flag unrun, so this call runs its block and the next one skips it.
  once(flag, [&] { ++runs; });
  once(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 1);

  OnceFlag reentered;
  bool reported = false;
  once(reentered, [&] {
    try {
      // Waiting here for the outer call would deadlock, since that call is on this same thread;
      // once throws instead.
      once(reentered, [] {});
    } catch (const DispatchError&) {
      reported = true;
    }
  });
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace platform::dispatch
