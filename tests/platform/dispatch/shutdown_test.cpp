// Process exit with work still queued, blocked, delayed and ticking must neither hang nor crash.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::dispatch
