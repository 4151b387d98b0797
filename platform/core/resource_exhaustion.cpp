// See resource_exhaustion.h.
#include "platform/core/resource_exhaustion.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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

std::atomic<bool> gEnding{false};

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

void endForLackOfResources(std::string_view what, std::string_view detail) {
  if (!gEnding.exchange(true)) {
    std::function<void()> last;
    {
      platform::MutexLock lock(gHandOverMutex);
      last.swap(handOver());
    }
    try {
      if (last) last();
    } catch (...) {
      // The hand-over met the lack itself: the line below says what is missing.
    }
  }
  std::fflush(stdout);
  writeLine(what, detail);
  std::_Exit(1);
}

}  // namespace platform
