// The debouncer on the virtual clock. Its blocks run on a private queue that targets `q_`, so a
// `sync` on `q_` after advancing the clock waits for whatever became due.
#include "foundation/debouncer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"

namespace {

constexpr uint64_t kMs = 1'000'000;

class DebouncerTest : public ::testing::Test {
 protected:
  // Runs of the debounced blocks, by name; touched only on q_.
  std::function<void()> mark(std::string name) {
    return [this, name] { ran_.push_back(name); };
  }
  std::vector<std::string> ranSoFar() {
    std::vector<std::string> seen;
    q_->sync([&] { seen = ran_; });
    return seen;
  }

  platform::VirtualClock clock_;
  platform::dispatch::QueuePtr q_ = platform::dispatch::Queue::createSerial("debouncer.test");
  std::vector<std::string> ran_;
};

TEST_F(DebouncerTest, BurstRunsOnlyTheNewestRequestOneIntervalAfterIt) {
  auto debouncer = KORUDebouncer::debouncerWithQueue(q_, 1.0);
  EXPECT_EQ(debouncer->interval(), 1.0);
  debouncer->invokeWithBlock(mark("first"));
  clock_.advance(100 * kMs);
  debouncer->invokeWithBlock(mark("second"));
  clock_.advance(100 * kMs);
  debouncer->invokeWithBlock(mark("third"));
  clock_.advance(999 * kMs);  // 1.199 s after the first request, 0.999 s after the third
  EXPECT_TRUE(ranSoFar().empty());
  clock_.advance(1 * kMs);
  EXPECT_EQ(ranSoFar(), std::vector<std::string>{"third"});
  clock_.advance(10'000 * kMs);  // fires once
  EXPECT_EQ(ranSoFar(), std::vector<std::string>{"third"});
}

TEST_F(DebouncerTest, CancelDropsThePendingRequestAndIsHarmlessWhenNothingIsPending) {
  auto debouncer = KORUDebouncer::debouncerWithQueue(q_, 1.0);
  debouncer->cancel();
  debouncer->invokeWithBlock(mark("dropped"));
  clock_.advance(500 * kMs);
  debouncer->cancel();
  clock_.advance(5'000 * kMs);
  EXPECT_TRUE(ranSoFar().empty());
  debouncer->invokeWithBlock(mark("later"));  // still usable after a cancel
  clock_.advance(1'000 * kMs);
  EXPECT_EQ(ranSoFar(), std::vector<std::string>{"later"});
}

TEST_F(DebouncerTest, DestroyedDebouncerNeverRunsItsPendingRequest) {
  auto debouncer = KORUDebouncer::debouncerWithQueue(q_, 1.0);
  debouncer->invokeWithBlock(mark("pending"));
  debouncer.reset();
  clock_.advance(5'000 * kMs);
  EXPECT_TRUE(ranSoFar().empty());
}

TEST_F(DebouncerTest, BlockMayScheduleTheNextRunOnItsOwnDebouncer) {
  auto debouncer = KORUDebouncer::debouncerWithQueue(q_, 2.0);
  std::weak_ptr<KORUDebouncer> weak = debouncer;
  debouncer->invokeWithBlock([this, weak] {
    ran_.push_back("first");
    if (auto self = weak.lock()) self->invokeWithBlock(mark("second"));
  });
  clock_.advance(2'000 * kMs);
  EXPECT_EQ(ranSoFar(), std::vector<std::string>{"first"});
  clock_.advance(1'999 * kMs);
  EXPECT_EQ(ranSoFar(), std::vector<std::string>{"first"});
  clock_.advance(1 * kMs);
  EXPECT_EQ(ranSoFar(), (std::vector<std::string>{"first", "second"}));
}

// The race the pending-request check closes: the older timer has fired and its delivery waits on
// the (blocked) queue when a newer request arrives. The newer request must not be lost.
TEST_F(DebouncerTest, RequestMadeWhileTheOlderTimerIsFiringIsKept) {
  auto debouncer = KORUDebouncer::debouncerWithQueue(q_, 1.0);
  platform::dispatch::Semaphore blocked, release;
  q_->async([&] {
    blocked.signal();
    ASSERT_TRUE(release.wait(10'000 * kMs));
  });
  ASSERT_TRUE(blocked.wait(10'000 * kMs));
  debouncer->invokeWithBlock(mark("older"));
  clock_.advance(1'000 * kMs);                 // fired; its delivery waits behind the blocker
  debouncer->invokeWithBlock(mark("newer"));   // replaces it while it is firing
  release.signal();
  EXPECT_TRUE(ranSoFar().empty());
  clock_.advance(1'000 * kMs);
  EXPECT_EQ(ranSoFar(), std::vector<std::string>{"newer"});
}

TEST(DebouncerWithoutQueueTest, RunsOnItsPrivateQueue) {
  platform::VirtualClock clock;
  auto debouncer = KORUDebouncer::debouncerWithQueue(nullptr, 0.5);
  auto done = platform::dispatch::Group::create();
  done->enter();
  std::string label;
  debouncer->invokeWithBlock([&] {
    label = platform::dispatch::currentQueueLabel();
    done->leave();
  });
  clock.advance(500 * kMs);
  ASSERT_TRUE(done->wait(10'000 * kMs));
  EXPECT_EQ(label, "com.koru.layer.zero.debouncer");
}

}  // namespace
