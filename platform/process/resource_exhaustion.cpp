// See resource_exhaustion.h.
#include "platform/process/resource_exhaustion.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "platform/base/mutex.h"

namespace platform {
namespace {

// What the end uses is made at start-up, before any job, in static storage, and never destroyed:
// the end may come when no memory is left (it allocates nothing from the moment it is entered),
// and while static destructors run on the main thread.
template <typename T>
class Lasting {
 public:
  Lasting() { ::new (static_cast<void*>(storage_)) T(); }
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;
  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

platform::Mutex gHandOverMutex;
// Set at start-up (its copy allocates then); the end only swaps it out.
Lasting<std::function<void()>> gHandOver KV_GUARDED_BY(gHandOverMutex);

// The end under way: set by its first caller, which runs the hand-over. Every other caller waits
// for that hand-over (at most kHandOverBound from its start) instead of ending the process under
// it; the one that meets the lack again inside the hand-over cannot wait for itself.
constexpr auto kHandOverBound = std::chrono::seconds(2);
std::atomic<bool> gEnding{false};
std::atomic<bool> gLineTold{false};
// Per thread: only the thread running the hand-over meets the lack inside it (a plain bool in the
// program's own thread storage, which its first use does not allocate).
thread_local bool tRunningHandOver = false;
struct HandOverRun {
  platform::Mutex mutex;
  platform::CondVar done;
  bool finished KV_GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point start KV_GUARDED_BY(mutex);
};
Lasting<HandOverRun> gRun;

// One line put together in a fixed buffer and written in one call: nothing is allocated (no
// formatting either, which may take memory of its own for its work).
void writeLine(std::string_view what, std::string_view detail) {
  char line[512];
  size_t length = 0;
  auto append = [&](std::string_view text, size_t most) {
    const size_t n = std::min({text.size(), most, sizeof line - 1 - length});
    std::memcpy(line + length, text.data(), n);
    length += n;
  };
  append(program_invocation_short_name, 100);
  append(": ", 2);
  append(what, 250);
  if (!detail.empty()) {
    append(" (", 2);
    append(detail, 200);
    append(")", 1);
  }
  line[length++] = '\n';
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(STDERR_FILENO, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// The last net: memory that could not be had in a frame that may not throw (a destructor, a
// noexcept call, a thread's body) reaches terminate, and is taken to the end as any other lack of
// memory. Anything else goes on to the handler there was before.
std::terminate_handler gPreviousTerminate = nullptr;
[[noreturn]] void terminateForLackOfMemory() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      endForLackOfResources(kOutOfMemoryLine);
    } catch (...) {
    }
  }
  if (gPreviousTerminate != nullptr) gPreviousTerminate();
  std::abort();
}
// Installed while static objects are made, before any thread exists.
[[maybe_unused]] const bool gTerminateNetSet = (gPreviousTerminate = std::set_terminate(terminateForLackOfMemory), true);

}  // namespace

void setLackOfResourcesHandOver(std::function<void()> function) {
  platform::MutexLock lock(gHandOverMutex);
  *gHandOver = std::move(function);
}

bool endingForLackOfResources() { return gEnding.load(std::memory_order_acquire); }

namespace {
std::atomic<bool> gLackTold{false};
}  // namespace

void noteLackOfResourcesTold() { gLackTold.store(true, std::memory_order_release); }

bool lackOfResourcesTold() { return gLackTold.load(std::memory_order_acquire); }

void endForLackOfResources(std::string_view what, std::string_view detail) {
  HandOverRun& run = *gRun;
  if (!gEnding.exchange(true, std::memory_order_acq_rel)) {
    {
      platform::MutexLock lock(run.mutex);
      run.start = std::chrono::steady_clock::now();
    }
    std::function<void()> last;
    {
      platform::MutexLock lock(gHandOverMutex);
      last.swap(*gHandOver);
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
