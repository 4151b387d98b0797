// Diagnostic lines on standard error; see diagnostics.h.
#include "platform/process/diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <string>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"

namespace platform {

namespace {

platform::Mutex gSinkMutex;
std::function<void(std::string_view)>& sink() {
  static auto* s = new std::function<void(std::string_view)>();  // leaked: used until exit
  return *s;
}

// `line` with each random temporary-file name (".NAME.tmp-" and a UUID) cut to its fixed part: two
// lines that differ only there tell the same fault.
std::string withoutTemporaryNames(const std::string& line) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kUUIDLength = 36;
  std::string out;
  size_t from = 0;
  for (size_t at = line.find(kMark); at != std::string::npos; at = line.find(kMark, at + 1)) {
    const size_t start = at + kMark.size();
    if (line.size() - start < kUUIDLength) break;
    const bool uuid = std::all_of(line.begin() + static_cast<std::ptrdiff_t>(start),
                                  line.begin() + static_cast<std::ptrdiff_t>(start + kUUIDLength),
                                  [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)); });
    if (!uuid) continue;
    out.append(line, from, start - from);
    from = start + kUUIDLength;
    at = from - 1;
  }
  out.append(line, from, std::string::npos);
  return out;
}

}  // namespace

void reportDiagnostic(std::string_view text) {
  std::string line = program_invocation_short_name;
  line += ": ";
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  {
    platform::MutexLock lock(gSinkMutex);
    if (sink()) {
      sink()(line);
      return;
    }
  }
  {
    // Remembered up to a bound: past it lines are written as they come, never held in memory
    // without end by a program that reports many different ones.
    constexpr size_t kRemembered = 1024;
    static auto* written = new std::set<std::string>();  // leaked: used until exit
    std::string key = withoutTemporaryNames(line);
    platform::MutexLock lock(gSinkMutex);
    if (written->contains(key)) return;
    if (written->size() < kRemembered) written->insert(std::move(key));
  }
  line.push_back('\n');
  const int saved = errno;  // callers report after a failed call and may still read errno
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nowhere left to report to
    done += static_cast<size_t>(n);
  }
  errno = saved;
}

void reportRefusedRead(const std::string& path, const Ref<Error>& error) {
  if (!fs::isRefusal(error)) return;
  static platform::Mutex reportedMutex;
  static auto* reported = new std::set<std::string>();  // leaked: used until exit
  {
    platform::MutexLock lock(reportedMutex);
    if (!reported->insert(path).second) return;
  }
  reportDiagnostic(error->localizedDescription());
}

void setDiagnosticSink(std::function<void(std::string_view line)> s) {
  platform::MutexLock lock(gSinkMutex);
  sink() = std::move(s);
}

}  // namespace platform
