// Clocks, `after` and timer sources on the virtual clock, and memory-pressure sources. Nothing
// here sleeps: the virtual clock hands out due work before `advance` returns, and a `sync` on the
// queue then waits for it to have run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/source.h"
#include "platform/dispatch/sync.h"
#include "platform/dispatch/timer_service.h"

#include <unistd.h>

namespace platform::dispatch {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;

TEST(ClockTest, VirtualClockMovesEveryClockTogether) {
  VirtualClock clock;
  const uint64_t mono = monotonicNanos();
  const uint64_t cont = continuousNanos();
  const double wall = wallSeconds();
  const int64_t marker = markerMillis();
  EXPECT_EQ(monotonicNanos(), mono);  // stands still until told
  clock.advance(1500 * kMs);
  EXPECT_EQ(monotonicNanos() - mono, 1500 * kMs);
  EXPECT_EQ(continuousNanos() - cont, 1500 * kMs);
  EXPECT_NEAR(wallSeconds() - wall, 1.5, 1e-6);
  EXPECT_EQ(markerMillis() - marker, 1500);
  clock.sleepMachine(10 * kSec);  // a machine sleep moves only the continuous and wall clocks
  EXPECT_EQ(monotonicNanos() - mono, 1500 * kMs);
  EXPECT_EQ(continuousNanos() - cont, 11500 * kMs);
  clock.setWallSeconds(kAbsoluteTimeIntervalSince1970 + 60.25);
  EXPECT_DOUBLE_EQ(absoluteTime(), 60.25);
  EXPECT_EQ(wallMillis(), static_cast<int64_t>(kAbsoluteTimeIntervalSince1970) * 1000 + 60250);
  EXPECT_THROW(VirtualClock second, std::logic_error);
}

TEST(ClockTest, RealClocksAgreeWithEachOther) {
  EXPECT_NEAR(absoluteTime() + kAbsoluteTimeIntervalSince1970, wallSeconds(), 1.0);
  EXPECT_GE(continuousNanos() + 1000 * kMs, monotonicNanos());  // boot time counts at least as much
  const uint64_t first = monotonicNanos();
  const uint64_t second = monotonicNanos();
  EXPECT_LE(first, second);
}

TEST(AfterTest, DelayedBlocksRunInDeadlineOrderWhenTheClockGetsThere) {
  VirtualClock clock;
  auto q = Queue::createSerial("after");
  std::vector<std::string> ran;  // touched only on q
  auto mark = [&](const char* name) { return [&ran, name] { ran.push_back(name); }; };
  q->after(5 * kSec, mark("five"));
  q->after(1 * kSec, mark("one"));
  q->after(3 * kSec, mark("three"));
  q->after(3 * kSec, mark("three-again"));
  q->after(0, mark("now"));
  struct Step {
    uint64_t advance;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      {0, {"now"}},
      {999 * kMs, {"now"}},
      {1 * kMs, {"now", "one"}},
      {1999 * kMs, {"now", "one"}},
      {1 * kMs, {"now", "one", "three", "three-again"}},
      {60 * kSec, {"now", "one", "three", "three-again", "five"}},
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    std::vector<std::string> seen;
    q->sync([&] { seen = ran; });
    EXPECT_EQ(seen, step.expected) << "after advancing " << step.advance;
  }
}

// On the real clock: the service thread sleeps until its earliest entry, and is woken only for an
// entry due before that. An earlier entry must cut its sleep short, and a later one (added without
// waking it) must still fire once the thread looks again.
TEST(AfterTest, RealClockEntriesFireWhetherOrNotTheyWakeTheService) {
  auto q = Queue::createSerial("after-real");
  // Shared with the blocks: a block may still run after the test has given up on it.
  auto near = std::make_shared<Semaphore>(), later = std::make_shared<Semaphore>();
  auto farRan = std::make_shared<std::atomic<bool>>(false);
  q->after(60 * kSec, [farRan] { *farRan = true; });  // the service now sleeps for a minute
  q->after(20 * kMs, [near] { near->signal(); });     // earlier: wakes it
  q->after(40 * kMs, [later] { later->signal(); });   // after the new wake-up: no wake needed
  EXPECT_TRUE(near->wait(10 * kSec));
  EXPECT_TRUE(later->wait(10 * kSec));
  EXPECT_FALSE(*farRan);
}

TEST(EventThreadTest, WatchedDescriptorsAreServedEvenUnderAVirtualClockUntilUnwatched) {
  // The timer list stands still under a virtual clock; watched descriptors do not.
  VirtualClock clock;
  auto& service = detail::TimerService::shared();
  struct Pipe {
    int fds[2] = {-1, -1};
    Semaphore readable{0};
    std::atomic<int> calls{0};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
      close(fds[0]);
      close(fds[1]);
    }
    void onReadable() {
      char byte = 0;
      if (read(fds[0], &byte, 1) == 1) {
        ++calls;
        readable.signal();
      }
    }
    bool put() { return write(fds[1], "x", 1) == 1; }
  } watched, marker;
  const uint64_t id = service.watch(watched.fds[0], [&] { watched.onReadable(); });
  const uint64_t markerId = service.watch(marker.fds[0], [&] { marker.onReadable(); });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(watched.put());
    ASSERT_TRUE(watched.readable.wait(10 * kSec));
  }
  service.unwatch(id);
  ASSERT_TRUE(watched.put());  // no longer watched: never read
  ASSERT_TRUE(marker.put());   // the thread has looked at its descriptors since
  ASSERT_TRUE(marker.readable.wait(10 * kSec));
  service.unwatch(markerId);
  EXPECT_EQ(watched.calls.load(), 2);
}

TEST(AfterTest, CancelledWorkItemNeverRuns) {
  VirtualClock clock;
  auto q = Queue::createSerial("after");
  std::atomic<int> ran{0};
  auto cancelled = WorkItem::create([&] { ran.fetch_add(1); });
  auto kept = WorkItem::create([&] { ran.fetch_add(10); });
  q->after(2 * kSec, cancelled);
  q->after(2 * kSec, kept);
  clock.advance(1 * kSec);
  cancelled->cancel();
  clock.advance(1 * kSec);
  q->sync([] {});
  EXPECT_EQ(ran, 10);
}

TEST(AfterTest, DelaysTooLongToAddMeanNever) {
  VirtualClock clock;
  auto q = Queue::createSerial("after");
  std::atomic<int> ran{0};
  q->after(UINT64_MAX, [&] { ran++; });
  q->after(UINT64_MAX - 5, [&] { ran++; });
  auto t = TimerSource::create(q);
  t->setEventHandler([&] { ran++; });
  t->setTimerAfter(UINT64_MAX / 2, kForever, UINT64_MAX);  // deadline plus leeway saturates
  t->resume();
  clock.advance(1000 * kSec);
  q->sync([] {});
  EXPECT_EQ(ran, 0);
  t->cancel();
}

// Collects a timer's deliveries: the sum of data() (fires) and the number of handler runs.
struct Fires {
  std::atomic<uint64_t> fires{0};
  std::atomic<int> deliveries{0};
  void attach(const std::shared_ptr<TimerSource>& t) {
    TimerSource* raw = t.get();  // the handler must not own its source
    t->setEventHandler([this, raw] {
      fires += raw->data();
      deliveries++;
    });
  }
};

TEST(TimerSourceTest, StartsSuspendedThenFiresEveryInterval) {
  VirtualClock clock;
  auto q = Queue::createSerial("timer");
  auto t = TimerSource::create(q);
  Fires f;
  f.attach(t);
  t->setTimerAfter(1 * kSec, 1 * kSec, 0);
  clock.advance(5 * kSec);
  q->sync([] {});
  EXPECT_EQ(f.fires, 0u) << "a new source is suspended";
  t->resume();  // the five fires that came meanwhile arrive as one delivery
  q->sync([] {});
  EXPECT_EQ(f.fires, 5u);
  EXPECT_EQ(f.deliveries, 1);
  for (int i = 0; i < 3; ++i) {
    clock.advance(1 * kSec);
    q->sync([] {});
  }
  EXPECT_EQ(f.fires, 8u);
  EXPECT_EQ(f.deliveries, 4);
  EXPECT_THROW(t->resume(), DispatchError);  // over-resume
  t->cancel();
  clock.advance(10 * kSec);
  q->sync([] {});
  EXPECT_EQ(f.fires, 8u);
  EXPECT_TRUE(t->isCancelled());
}

TEST(TimerSourceTest, SuspendHoldsFiresUntilResume) {
  VirtualClock clock;
  auto q = Queue::createSerial("timer");
  auto t = TimerSource::create(q);
  Fires f;
  f.attach(t);
  t->setTimerAfter(1 * kSec, 1 * kSec, 0);
  t->resume();
  clock.advance(1 * kSec);
  q->sync([] {});
  EXPECT_EQ(f.fires, 1u);
  t->suspend();
  t->suspend();
  clock.advance(3 * kSec);
  t->resume();
  q->sync([] {});
  EXPECT_EQ(f.fires, 1u) << "still suspended once";
  t->resume();
  q->sync([] {});
  EXPECT_EQ(f.fires, 4u);
  EXPECT_EQ(f.deliveries, 2);
}

TEST(TimerSourceTest, OneShotAndRearm) {
  VirtualClock clock;
  auto q = Queue::createSerial("timer");
  auto t = TimerSource::create(q);
  Fires f;
  f.attach(t);
  t->setTimerAfter(2 * kSec, kForever, 0);
  t->resume();
  clock.advance(10 * kSec);
  q->sync([] {});
  EXPECT_EQ(f.fires, 1u);
  // Re-arming drops fires merged but not delivered and starts counting from the new start.
  t->suspend();
  t->setTimerAfter(1 * kSec, kForever, 0);
  clock.advance(1 * kSec);
  t->setTimerAfter(3 * kSec, kForever, 0);
  t->resume();
  clock.advance(2 * kSec);
  q->sync([] {});
  EXPECT_EQ(f.fires, 1u);
  clock.advance(1 * kSec);
  q->sync([] {});
  EXPECT_EQ(f.fires, 2u);
  t->setTimer(kForever, kForever, 0);  // disarmed
  clock.advance(100 * kSec);
  q->sync([] {});
  EXPECT_EQ(f.fires, 2u);
}

TEST(TimerSourceTest, LeewayLetsAFireComeLateAndBatchWithAnEarlierWakeUp) {
  struct Case {
    const char* name;
    uint64_t lazyStart, lazyLeeway;
    uint64_t otherStart;  // kForever: no other timer
    uint64_t advanceTo;
    uint64_t expectedLazyFires;
  };
  const Case cases[] = {
      {"not before its deadline", 10 * kSec, 5 * kSec, kForever, 9999 * kMs, 0},
      {"inside the window with no other wake-up", 10 * kSec, 5 * kSec, kForever, 12 * kSec, 0},
      {"at the end of the window at the latest", 10 * kSec, 5 * kSec, kForever, 15 * kSec, 1},
      {"batched with a wake-up inside its window", 10 * kSec, 5 * kSec, 12 * kSec, 12 * kSec, 1},
      {"not batched with a wake-up before its deadline", 10 * kSec, 5 * kSec, 9 * kSec, 12 * kSec, 0},
      {"no leeway fires on the deadline", 10 * kSec, 0, kForever, 10 * kSec, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    auto q = Queue::createSerial("timer");
    auto lazy = TimerSource::create(q);
    Fires f;
    f.attach(lazy);
    lazy->setTimerAfter(c.lazyStart, kForever, c.lazyLeeway);
    lazy->resume();
    auto other = TimerSource::create(q);
    other->setEventHandler([] {});
    other->setTimerAfter(c.otherStart, kForever, 0);
    other->resume();
    clock.advance(c.advanceTo);
    q->sync([] {});
    EXPECT_EQ(f.fires, c.expectedLazyFires);
    lazy->cancel();
    other->cancel();
  }
}

TEST(TimerSourceTest, DestroyedSourceStopsFiring) {
  VirtualClock clock;
  auto q = Queue::createSerial("timer");
  std::atomic<int> runs{0};
  {
    auto t = TimerSource::create(q);
    t->setEventHandler([&] { runs++; });
    t->setTimerAfter(1 * kSec, 1 * kSec, 0);
    t->resume();
    clock.advance(1 * kSec);
    q->sync([] {});
  }
  clock.advance(5 * kSec);
  q->sync([] {});
  EXPECT_EQ(runs, 1);
}

TEST(MemoryPressureTest, SourcesSeeTheirMaskedLevelsMergedWhileSuspended) {
  auto q = Queue::createSerial("pressure");
  auto all = MemoryPressureSource::create(q, 7);
  auto criticalOnly = MemoryPressureSource::create(q, kMemoryPressureCritical);
  std::vector<uint64_t> seenAll, seenCritical;  // touched only on q
  MemoryPressureSource* rawAll = all.get();
  MemoryPressureSource* rawCritical = criticalOnly.get();
  all->setEventHandler([&] { seenAll.push_back(rawAll->data()); });
  criticalOnly->setEventHandler([&] { seenCritical.push_back(rawCritical->data()); });
  all->resume();
  criticalOnly->resume();

  postMemoryPressure(kMemoryPressureWarning);
  q->sync([] {});
  all->suspend();
  postMemoryPressure(kMemoryPressureWarning);
  postMemoryPressure(kMemoryPressureCritical);
  all->resume();
  q->sync([] {});
  postMemoryPressure(kMemoryPressureNormal);
  q->sync([] {});

  EXPECT_EQ(seenAll, (std::vector<uint64_t>{2, 6, 1}));
  EXPECT_EQ(seenCritical, (std::vector<uint64_t>{4}));
  all->cancel();
  criticalOnly->cancel();
}

TEST(MemoryPressureTest, LevelFromPressureStallText) {
  struct Case {
    const char* text;
    uint64_t level;
  };
  const Case cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
       kMemoryPressureNormal},
      {"some avg10=12.50 avg60=1.00 avg300=0.00 total=10\nfull avg10=2.00 avg60=0 avg300=0 total=1\n",
       kMemoryPressureWarning},
      {"some avg10=45.00 avg60=1.00 avg300=0.00 total=10\n", kMemoryPressureCritical},
      {"some avg10=15.00 avg60=1.00 avg300=0.00 total=10\nfull avg10=10.00 avg60=0 avg300=0 total=1\n",
       kMemoryPressureCritical},
      {"", 0},
      {"garbage\nsome avg10=abc\n", 0},
      {"  some\tavg10=41.0 avg60=0", kMemoryPressureCritical},  // blanks before and between, no last newline
      {"some avg10=5.00\r\nfull avg10=\r\n", kMemoryPressureNormal},
      {"some avg10=\nfull avg10=50\n", 0},
      {"  some\tavg10=12.00 avg60=0\r\n", kMemoryPressureWarning},  // other white space, no final newline needed
      {"some avg10=1e400 avg60=0\n", 0},                        // out of range
      {"full avg10=99.00\nsome avg10=0.50", kMemoryPressureCritical},
      {"some avg10=9.99x total=1\n", kMemoryPressureNormal},    // the number's leading part, as before
  };
  for (const auto& c : cases) EXPECT_EQ(memoryPressureLevelFromPSI(c.text), c.level) << c.text;
}

}  // namespace
}  // namespace platform::dispatch
