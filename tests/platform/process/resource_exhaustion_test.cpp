// The end for lack of resources when two shortages meet at once: the first caller's hand-over is
// what the process leaves behind, whichever other caller comes meanwhile, and the line is told
// once. Each case runs in a child process, since the end is the process's.
#include "platform/process/resource_exhaustion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform {
namespace {

// The first caller's hand-over is under way (set by the hand-over itself).
std::atomic<bool> gHandOverStarted{false};

// Calls the end from a second thread once the first caller's hand-over has started, 5 ms into it,
// while the hand-over takes `handOverTakes` (for ever when zero) and then returns, or ends the
// process itself with status 0 when `handOverEnds`.
[[noreturn]] void twoCallers(std::chrono::milliseconds handOverTakes, bool handOverEnds) {
  setLackOfResourcesHandOver([handOverTakes, handOverEnds] {
    gHandOverStarted.store(true);
    if (handOverTakes.count() == 0) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // a hand-over that never ends
    }
    std::this_thread::sleep_for(handOverTakes);  // the hand-over's own work
    std::fputs("handed over\n", stderr);
    if (handOverEnds) std::_Exit(0);
  });
  std::thread([] {
    while (!gHandOverStarted.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    endForLackOfResources("second shortage");
  }).detach();
  endForLackOfResources("first shortage");
}

TEST(LackOfResources, ASecondCallerWaitsForTheFirstCallersHandOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hand-over delivers and ends the process: its status is the process's.
  EXPECT_EXIT(twoCallers(std::chrono::milliseconds(300), true), ::testing::ExitedWithCode(0), "^handed over\n$");
  // The hand-over returns: the first caller's line, told once, and status 1.
  EXPECT_EXIT(twoCallers(std::chrono::milliseconds(300), false), ::testing::ExitedWithCode(1),
              "^handed over\n[^\n]*: first shortage\n$");
}

// A hand-over that never finishes holds no other caller past its bound: the process ends with one
// line and status 1.
TEST(LackOfResources, AHandOverPastItsBoundEndsTheProcessWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(twoCallers(std::chrono::milliseconds(0), false), ::testing::ExitedWithCode(1),
              "^[^\n]*: second shortage\n$");
}

// The hand-over meeting the lack itself cannot wait for itself: the line and status 1 at once.
TEST(LackOfResources, AHandOverThatMeetsTheLackItselfEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setLackOfResourcesHandOver([] { endForLackOfResources("met again"); });
        endForLackOfResources("first shortage");
      },
      ::testing::ExitedWithCode(1), "^[^\n]*: met again\n$");
}

}  // namespace
}  // namespace platform
