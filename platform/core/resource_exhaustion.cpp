// See resource_exhaustion.h.
#include "platform/core/resource_exhaustion.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/mutex.h"

namespace platform {
namespace {

platform::Mutex gHandOverMutex;
std::function<void()>& handOver() {
  static auto* function = new std::function<void()>();  // leaked: used until exit
  return *function;
}

// The end under way: set by its first caller, which runs the hand-over. Every other caller waits
// for that hand-over (at most kHandOverBound from its start) instead of ending the process under
// it; the one that meets the lack again inside the hand-over cannot wait for itself.
constexpr auto kHandOverBound = std::chrono::seconds(2);
std::atomic<bool> gEnding{false};
std::atomic<bool> gLineTold{false};
thread_local bool tRunningHandOver = false;
struct HandOverRun {
  platform::Mutex mutex;
  platform::CondVar done;
  bool finished KV_GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point start KV_GUARDED_BY(mutex);
};
HandOverRun& handOverRun() {
  static auto* run = new HandOverRun();  // leaked: used until exit
  return *run;
}

// One line in a fixed buffer, in one write: nothing is allocated.
void writeLine(std::string_view what, std::string_view detail) {
  char line[512];
  const int whatLength = static_cast<int>(std::min<size_t>(what.size(), 250));
  const int detailLength = static_cast<int>(std::min<size_t>(detail.size(), 200));
  const int length = detail.empty()
                         ? std::snprintf(line, sizeof line, "%s: %.*s\n", program_invocation_short_name, whatLength,
                                         what.data())
                         : std::snprintf(line, sizeof line, "%s: %.*s (%.*s)\n", program_invocation_short_name,
                                         whatLength, what.data(), detailLength, detail.data());
  if (length <= 0) return;
  size_t done = 0;
  const size_t total = std::min(static_cast<size_t>(length), sizeof line - 1);
  while (done < total) {
    const ssize_t n = ::write(STDERR_FILENO, line + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void setLackOfResourcesHandOver(std::function<void()> function) {
  platform::MutexLock lock(gHandOverMutex);
  handOver() = std::move(function);
}

bool endingForLackOfResources() { return gEnding.load(std::memory_order_acquire); }

void endForLackOfResources(std::string_view what, std::string_view detail) {
  HandOverRun& run = handOverRun();
  if (!gEnding.exchange(true, std::memory_order_acq_rel)) {
    {
      platform::MutexLock lock(run.mutex);
      run.start = std::chrono::steady_clock::now();
    }
    std::function<void()> last;
    {
      platform::MutexLock lock(gHandOverMutex);
      last.swap(handOver());
    }
    tRunningHandOver = true;
    try {
      if (last) last();
    } catch (...) {
      // The hand-over met the lack itself: the line below says what is missing.
    }
    {
      platform::MutexLock lock(run.mutex);
      run.finished = true;
    }
    run.done.notify_all();
    std::fflush(stdout);
  } else if (!tRunningHandOver) {
    // Another shortage while the hand-over runs on another thread: the hand-over is what the
    // process leaves behind, so it is waited for (within its bound). Once it has finished, its
    // caller tells the line and ends the process; this caller only stands by meanwhile.
    platform::UniqueLock lock(run.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Not yet noted when the first caller has only just come: the bound then runs from now.
    const auto start = run.start == std::chrono::steady_clock::time_point{} ? now : run.start;
    if (run.done.wait_until(lock, start + kHandOverBound, [&]() KV_REQUIRES(run.mutex) { return run.finished; })) {
      (void)run.done.wait_until(lock, std::chrono::steady_clock::now() + kHandOverBound, [] { return false; });
    }
    // Past the bound the hand-over may still hold standard output's lock: flush only if it is free.
    if (::ftrylockfile(stdout) == 0) {
      std::fflush(stdout);
      ::funlockfile(stdout);
    }
  } else {
    std::fflush(stdout);
  }
  if (!gLineTold.exchange(true)) writeLine(what, detail);
  std::_Exit(1);
}

}  // namespace platform
