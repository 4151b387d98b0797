// Process exit with work still queued, blocked, delayed and ticking must neither hang nor crash.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/source.h"
#include "platform/dispatch/sync.h"

// The objects below are left alive on purpose at exit; tell the leak checker so.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KV_KEEP_ALIVE_AT_EXIT(p) __lsan_ignore_object(p)
#else
#define KV_KEEP_ALIVE_AT_EXIT(p) (void)(p)
#endif

namespace platform::dispatch {
namespace {

[[noreturn]] void exitWithEverythingBusy() {
  auto* never = new Semaphore();  // leaked: waiters are still blocked on it at exit
  KV_KEEP_ALIVE_AT_EXIT(never);
  auto busy = Queue::createSerial("busy");
  busy->async([never] { (void)never->wait(); });
  for (int i = 0; i < 1000; ++i) busy->async([] {});
  auto inner = Queue::createSerial("inner", busy);
  inner->async([] {});
  for (int i = 0; i < 8; ++i) globalQueue()->async([never] { (void)never->wait(); });
  mainQueue()->async([] {});
  busy->after(3'600'000'000'000ull, [] {});
  auto* timer = new std::shared_ptr<TimerSource>(TimerSource::create(Queue::createSerial("tick")));
  KV_KEEP_ALIVE_AT_EXIT(timer);
  (*timer)->setEventHandler([] {});
  (*timer)->setTimerAfter(0, 1'000'000, 0);
  (*timer)->resume();
  std::exit(0);
}

TEST(ShutdownTest, ExitWithWorkStillQueuedNeitherHangsNorCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithEverythingBusy(), ::testing::ExitedWithCode(0), "");
}

// Set by the destructor of a static object that blocks use; blocks that see it set end the
// process with their own code.
std::atomic<bool> gStaticDestroyed{false};
Semaphore* gWakeAtExit = nullptr;
QueuePtr* gBusyAtExit = nullptr;

struct StaticInUse {
  ~StaticInUse() {
    gStaticDestroyed.store(true);
    gWakeAtExit->signal();       // a block waiting for this must not come back
    (*gBusyAtExit)->sync([] {});  // a queue with work left: must not hang the exit
  }
};

void failIfDestroyed(int code) {
  if (gStaticDestroyed.load()) std::_Exit(code);
}

[[noreturn]] void exitWhileBlocksUseAStatic() {
  static StaticInUse inUse;  // made after the pool: destroyed at exit like any static
  gWakeAtExit = new Semaphore();
  gBusyAtExit = new QueuePtr(Queue::createSerial("busy"));
  KV_KEEP_ALIVE_AT_EXIT(gWakeAtExit);
  KV_KEEP_ALIVE_AT_EXIT(gBusyAtExit);
  auto* started = new Semaphore();
  KV_KEEP_ALIVE_AT_EXIT(started);
  (*gBusyAtExit)->async([started] {
    started->signal();
    // Still running when the exit starts: it uses the static for a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) failIfDestroyed(3);
  });
  (*gBusyAtExit)->async([] { failIfDestroyed(4); });  // queued behind it
  for (int i = 0; i < 32; ++i) globalQueue()->async([] { failIfDestroyed(4); });
  globalQueue()->async([] {
    (void)gWakeAtExit->wait();
    failIfDestroyed(5);
  });
  (void)started->wait();
  std::exit(0);
}

TEST(ShutdownTest, NoBlockRunsWhileStaticObjectsAreDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileBlocksUseAStatic(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::dispatch
