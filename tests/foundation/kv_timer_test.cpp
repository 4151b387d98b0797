/*
 * Checks when a KVTimer fires, on a virtual clock so that no test waits in real time. The fixture
 * builds timers whose block counts fires on a serial queue, and the tests move the clock to just
 * before a due time and then onto it, comparing the count at both points. Pauses come from two
 * sides, the caller's setSuspended() and the application's state, and both feed the time still
 * owed. The application state and the switch for the application object are shared by the whole
 * process, so each test must leave them as it found them.
 */
#include "foundation/kv_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "foundation_test_plugins.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace {

using platform::Application;
using platform::ApplicationState;
using platform::dispatch::Queue;

// Drives timers on a virtual clock: `advance` moves time and then waits until every fire that
// became due has run its block on the caller's queue.
class KVTimerTest : public ::testing::Test {
 protected:
  // The shared state is put back first because other tests assume an active application. The
  // fixture's timer must be released before the main queue is drained, or the observer removal it
  // causes would stay queued into the next test.
  void TearDown() override {
    Application::shared().setApplicationState(ApplicationState::Active);
    foundation_test::applicationObjectAvailable() = true;
    timer_.reset();
    platform::dispatch::drainMainQueue();  // observer removals of destroyed timers
  }

  // The fixture keeps only the newest timer. A test that makes two has to hold the first in a
  // local variable, or the second call would release it.
  std::shared_ptr<KVTimer> make(double interval, double minimumAfterPause = 0, bool repeats = true,
                                uint64_t runModes = KVTimerAppRunModeInactive | KVTimerAppRunModeActive) {
    timer_ = KVTimer::initWithBlock([this] { ++fires_; }, interval, minimumAfterPause, 0, queue_,
                                    repeats, runModes);
    return timer_;
  }

  // The empty block works as a barrier: the queue is serial, so sync() returns only after the
  // fires queued before it have run and `fires_` is settled.
  void advance(double seconds) {
    clock_.advanceSeconds(seconds);
    queue_->sync([] {});
  }

  int fires() const { return fires_.load(); }

  // Declared first and so destroyed last, after the timer and the queue.
  platform::VirtualClock clock_;
  platform::dispatch::QueuePtr queue_ = Queue::createSerial("test.timer.target");
  // Incremented on the timer's queue and read on the test's thread, hence atomic.
  std::atomic<int> fires_{0};
  std::shared_ptr<KVTimer> timer_;
};

TEST_F(KVTimerTest, MissingBlockGivesNoTimer) {
  EXPECT_EQ(KVTimer::initWithBlock(nullptr, 1, 0, 0, queue_, true, 3), nullptr);
}

// Time before the first resume counts for nothing: after 30 idle seconds the first fire still
// comes a full 10 s after the resume, and the second 10 s later.
TEST_F(KVTimerTest, NewTimerWaitsForResumeThenFiresEveryFullInterval) {
  auto timer = make(10);
  EXPECT_TRUE(timer->isSuspended());
  EXPECT_EQ(timer->interval(), 10);
  advance(30);
  EXPECT_EQ(fires(), 0);

  timer->setSuspended(false);
  advance(9.9);
  EXPECT_EQ(fires(), 0);
  advance(0.1);
  EXPECT_EQ(fires(), 1);
  advance(10);
  EXPECT_EQ(fires(), 2);
}

// The delay after a pause is the larger of the time owed and the minimum. Pausing 3 s into a 10 s
// interval leaves 7 s, so a minimum of 0 gives 7 and a minimum of 9 gives 9.
TEST_F(KVTimerTest, ResumeAfterPauseWaitsTheTimeOwedButAtLeastTheMinimum) {
  struct Case {
    double minimumAfterPause;
    double expectedDelay;
  };
  for (const Case& c : {Case{0, 7}, Case{9, 9}}) {
    SCOPED_TRACE(c.minimumAfterPause);
    fires_ = 0;
    auto timer = make(10, c.minimumAfterPause);
    timer->setSuspended(false);
    advance(3);
    timer->setSuspended(true);
    advance(50);  // a long pause owes nothing extra
    timer->setSuspended(false);
    advance(c.expectedDelay - 0.1);
    EXPECT_EQ(fires(), 0);
    advance(0.1);
    EXPECT_EQ(fires(), 1);
    advance(10);  // then back to the full period
    EXPECT_EQ(fires(), 2);
  }
}

// After its fire a one-shot timer reports itself suspended, so setSuspended(false) arms it again
// for a whole new 5 s.
TEST_F(KVTimerTest, OneShotFiresOnceAndPausesItselfUntilResumed) {
  auto timer = make(5, 0, /*repeats=*/false);
  timer->setSuspended(false);
  advance(5);
  EXPECT_EQ(fires(), 1);
  EXPECT_TRUE(timer->isSuspended());
  advance(30);
  EXPECT_EQ(fires(), 1);

  timer->setSuspended(false);
  advance(4.9);
  EXPECT_EQ(fires(), 1);
  advance(0.1);
  EXPECT_EQ(fires(), 2);
}

// With 3 s of 10 used up, 7 s are owed. Neither the 40 s in the background nor the 20 s while
// inactive reduce that, so the fire comes 7 s after the return to active.
TEST_F(KVTimerTest, ActiveOnlyTimerPausesInTheBackgroundAndKeepsTheTimeOwed) {
  auto& app = Application::shared();
  ASSERT_EQ(app.applicationState(), ApplicationState::Active);
  auto timer = make(10, 0, true, KVTimerAppRunModeActive);
  timer->setSuspended(false);
  advance(3);

  app.setApplicationState(ApplicationState::Background);
  EXPECT_FALSE(timer->isSuspended());  // the caller's wish is unchanged
  advance(40);
  EXPECT_EQ(fires(), 0);

  // Back through inactive: still paused until the application is active again.
  app.setApplicationState(ApplicationState::Inactive);
  advance(20);
  EXPECT_EQ(fires(), 0);
  app.setApplicationState(ApplicationState::Active);
  advance(6.9);
  EXPECT_EQ(fires(), 0);
  advance(0.1);
  EXPECT_EQ(fires(), 1);
}

TEST_F(KVTimerTest, BackgroundTimerRunsOnlyInTheBackground) {
  auto& app = Application::shared();
  auto timer = make(10, 0, true, KVTimerAppRunModeBackground);
  timer->setSuspended(false);
  advance(30);
  EXPECT_EQ(fires(), 0);
  app.setApplicationState(ApplicationState::Background);
  advance(10);
  EXPECT_EQ(fires(), 1);
  app.setApplicationState(ApplicationState::Active);
  advance(30);
  EXPECT_EQ(fires(), 1);
}

// Without an application object the state counts as active. The shared application is set to
// background on purpose: if it were consulted, the first timer would fire and the second would
// not.
TEST_F(KVTimerTest, WithoutAnApplicationObjectTheRunModeIsActive) {
  foundation_test::applicationObjectAvailable() = false;
  Application::shared().setApplicationState(ApplicationState::Background);

  auto background = make(1, 0, true, KVTimerAppRunModeInactive | KVTimerAppRunModeBackground);
  background->setSuspended(false);
  advance(10);
  EXPECT_EQ(fires(), 0);

  auto active = make(1, 0, true, KVTimerAppRunModeActive);
  active->setSuspended(false);
  advance(1);
  EXPECT_EQ(fires(), 1);
}

TEST_F(KVTimerTest, ResetPostponesTheNextFireToAFullInterval) {
  auto timer = make(10);
  timer->setSuspended(false);
  advance(6);
  timer->reset();
  advance(9.9);
  EXPECT_EQ(fires(), 0);
  advance(0.1);
  EXPECT_EQ(fires(), 1);
}

// The resume comes at 18 s on the clock and the fire at 26 s.
TEST_F(KVTimerTest, PauseAfterResetOwesTheRestOfTheNewInterval) {
  // Reset at 6 s, pause 2 s later: 8 s are owed, not what was left of the interval before the
  // reset.
  auto timer = make(10);
  timer->setSuspended(false);
  advance(6);
  timer->reset();
  advance(2);
  timer->setSuspended(true);
  advance(10);
  timer->setSuspended(false);
  advance(7.9);
  EXPECT_EQ(fires(), 0);
  advance(0.1);
  EXPECT_EQ(fires(), 1);
}

// A reset during a pause discards the 7 s still owed.
TEST_F(KVTimerTest, ResetWhilePausedWaitsAFullIntervalOnResume) {
  auto timer = make(10);
  timer->setSuspended(false);
  advance(3);
  timer->setSuspended(true);
  timer->reset();
  timer->setSuspended(false);
  advance(9.9);
  EXPECT_EQ(fires(), 0);
  advance(0.1);
  EXPECT_EQ(fires(), 1);
}

TEST_F(KVTimerTest, BlockMaySuspendItsOwnTimer) {
  std::shared_ptr<KVTimer> timer;
  // Built without make() because the block needs the timer itself. The variable is captured by
  // reference since it is still empty when the lambda is created.
  timer = KVTimer::initWithBlock(
      [&] {
        if (++fires_ == 2) timer->setSuspended(true);
      },
      1, 0, 0, queue_, true, 3);
  timer->setSuspended(false);
  advance(1);
  advance(1);
  advance(5);
  EXPECT_EQ(fires(), 2);
  EXPECT_TRUE(timer->isSuspended());
  timer.reset();
}

}  // namespace
