// Memory figures and their parsers, thread names, expiring activities, and background time on the
// virtual clock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <future>
#include <thread>

#include "platform/dispatch/application.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/expiring_activity.h"
#include "platform/dispatch/memory_figures.h"
#include "platform/dispatch/sync.h"
#include "platform/dispatch/thread_name.h"

namespace platform {
namespace {

constexpr uint64_t kTimeout = 20'000'000'000ull;

TEST(MemoryFiguresTest, ProcTextParsers) {
  const std::string status = "Name:\tx\nVmRSS:\t    2048 kB\nVmSwap:\t  0 kB\nVmRSSX:\t1 kB\n";
  EXPECT_EQ(detail::procKilobytesField(status, "VmRSS"), 2048u * 1024);
  EXPECT_EQ(detail::procKilobytesField(status, "VmSwap"), 0u);
  EXPECT_EQ(detail::procKilobytesField(status, "Missing"), 0u);
  EXPECT_EQ(detail::procKilobytesField("VmRSS: garbage kB\n", "VmRSS"), 0u);

  struct LimitCase {
    const char* text;
    std::optional<uint64_t> limit;
  };
  const LimitCase limits[] = {
      {"max\n", std::nullopt},
      {"104857600\n", 104857600u},
      {"9223372036854771712\n", std::nullopt},  // cgroup v1 "no limit"
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : limits) EXPECT_EQ(detail::cgroupLimit(c.text), c.limit) << c.text;

  EXPECT_EQ(detail::cgroupV2Path("12:cpu:/x\n0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(detail::cgroupV2Path("12:cpu:/x\n"), std::nullopt);
}

TEST(MemoryFiguresTest, FiguresOfThisProcess) {
  const auto f = memoryFigures();
  EXPECT_GT(f.residentBytes, 0u);
  EXPECT_GT(f.footprintBytes, 0u);
  ASSERT_TRUE(f.limitBytes.has_value());
  EXPECT_EQ(f.remainingBytes, *f.limitBytes > f.footprintBytes ? *f.limitBytes - f.footprintBytes : 0);
}

TEST(MemoryFiguresTest, AProcessLimitIsWhatTheRemainingFigureCountsFrom) {
  // An extension's 24 MB, not the host's free memory; a limit above the host's changes nothing.
  setProcessMemoryLimit(24u << 20);
  auto f = memoryFigures();
  EXPECT_EQ(f.limitBytes, std::optional<uint64_t>(24u << 20));
  EXPECT_EQ(f.remainingBytes, f.footprintBytes < (24u << 20) ? (24u << 20) - f.footprintBytes : 0);
  setProcessMemoryLimit(1);
  EXPECT_EQ(memoryFigures().remainingBytes, 0u);  // over the limit: nothing remains
  setProcessMemoryLimit(std::numeric_limits<uint64_t>::max());
  EXPECT_LT(*memoryFigures().limitBytes, std::numeric_limits<uint64_t>::max());
  setProcessMemoryLimit(std::nullopt);
}

TEST(ThreadNameTest, NamesAreKeptPerThread) {
  std::string seen, other;
  std::thread([&] {
    setCurrentThreadName("a-rather-long-thread-name");
    seen = currentThreadName();
  }).join();
  std::thread([&] { other = currentThreadName(); }).join();
  EXPECT_EQ(seen, "a-rather-long-thread-name");
  EXPECT_EQ(other, "");
  EXPECT_TRUE(isMainThread());
  bool workerIsMain = true;
  int childSaw = -1;
  std::thread([&] {
    workerIsMain = isMainThread();
    // The answer is kept per thread; in a child forked from this thread, this thread is the main one.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(isMainThread() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    childSaw = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }).join();
  EXPECT_FALSE(workerIsMain);
  EXPECT_EQ(childSaw, 0);
  EXPECT_TRUE(isMainThread());
}

TEST(ExpiringActivityTest, ExpiryReleasesABlockedActivityOnce) {
  // The first call waits for its expiry in a dispatch wait, and then in a plain one the pool does
  // not see: either way the expiry call must run beside it.
  for (const bool plainWait : {false, true}) {
    SCOPED_TRACE(plainWait ? "plain wait" : "dispatch wait");
    dispatch::Semaphore release, started;
    std::promise<void> releasePlain;
    std::atomic<int> expiredCalls{0};
    std::atomic<bool> firstOnOwnThread{false};
    const auto caller = std::this_thread::get_id();
    auto done = dispatch::Group::create();
    done->enter();
    performExpiringActivity("activity", [&, plainWait](bool expired) {
      if (expired) {
        expiredCalls++;
        if (plainWait) releasePlain.set_value();
        else release.signal();
        return;
      }
      firstOnOwnThread = std::this_thread::get_id() != caller && currentThreadName() == "activity";
      started.signal();
      // Held open until expiry, as an extension's task keeps it.
      if (plainWait) (void)releasePlain.get_future().wait_for(std::chrono::seconds(10));
      else (void)release.wait(kTimeout);
      done->leave();
    });
    ASSERT_TRUE(started.wait(kTimeout));
    EXPECT_EQ(activeExpiringActivityCount(), 1u);
    EXPECT_EQ(expireActivities(), 1u);
    EXPECT_EQ(expireActivities(), 0u);  // at most once
    ASSERT_TRUE(done->wait(kTimeout));
    EXPECT_EQ(expiredCalls, 1);
    EXPECT_TRUE(firstOnOwnThread);
    // The activity lasts until its first call has returned, a moment after the group was left
    // inside it: the next round counts its own activity only once this one has ended. No deadline
    // of its own (load may stretch any): one that never ends meets the test's time limit.
    while (activeExpiringActivityCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(activeExpiringActivityCount(), 0u);
  }
}

// Expired on the caller's thread: each expiry call has run there by the time the call returns,
// whether or not the pool could have a thread for it, the first call still blocked beside it.
TEST(ExpiringActivityTest, ExpiredOnThisThreadTheExpiryRunsHereBeforeItReturns) {
  dispatch::Semaphore release, started;
  std::atomic<int> expiredCalls{0};
  std::thread::id expiredOn;
  auto done = dispatch::Group::create();
  done->enter();
  performExpiringActivity("activity", [&](bool expired) {
    if (expired) {
      expiredOn = std::this_thread::get_id();
      expiredCalls++;
      release.signal();
      return;
    }
    started.signal();
    (void)release.wait(kTimeout);
    done->leave();
  });
  ASSERT_TRUE(started.wait(kTimeout));
  EXPECT_EQ(expireActivitiesOnThisThread(), 1u);
  EXPECT_EQ(expiredCalls, 1);
  EXPECT_EQ(expiredOn, std::this_thread::get_id());
  EXPECT_EQ(expireActivitiesOnThisThread(), 0u);  // at most once
  EXPECT_EQ(expireActivities(), 0u);
  ASSERT_TRUE(done->wait(kTimeout));
  while (activeExpiringActivityCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ApplicationTest, BackgroundTimeRemainingCountsDownOnTheMonotonicClock) {
  VirtualClock clock;
  auto& app = Application::shared();
  app.setBackgroundTimeBudget(30);
  EXPECT_EQ(app.backgroundTimeRemaining(), DBL_MAX);
  app.setApplicationState(ApplicationState::Background);
  EXPECT_DOUBLE_EQ(app.backgroundTimeRemaining(), 30.0);
  clock.advanceSeconds(25);
  EXPECT_DOUBLE_EQ(app.backgroundTimeRemaining(), 5.0);
  clock.advanceSeconds(10);
  EXPECT_DOUBLE_EQ(app.backgroundTimeRemaining(), 0.0);
  app.setApplicationState(ApplicationState::Active);
  EXPECT_EQ(app.backgroundTimeRemaining(), DBL_MAX);
}

}  // namespace
}  // namespace platform
