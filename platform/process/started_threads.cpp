// See started_threads.h.
#include "platform/process/started_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

/// The kernel's name of a thread: at most 15 bytes and its terminator.
constexpr size_t kNameBytes = 16;

/// The calling thread's kernel name, set to a marker while it lives and put back after.
class MarkedThread {
 public:
  explicit MarkedThread(const char* marker) {
    marked_ = prctl(PR_GET_NAME, own_, 0, 0, 0) == 0 && prctl(PR_SET_NAME, marker, 0, 0, 0) == 0;
  }
  ~MarkedThread() {
    if (marked_) (void)prctl(PR_SET_NAME, own_, 0, 0, 0);
  }
  MarkedThread(const MarkedThread&) = delete;
  MarkedThread& operator=(const MarkedThread&) = delete;
  [[nodiscard]] bool marked() const { return marked_; }

 private:
  char own_[kNameBytes] = {};
  bool marked_ = false;
};

/// Reads task `tid`'s name into `out` (its line's end dropped); false when it cannot be read.
bool taskName(int tasks, const char* tid, char (&out)[kNameBytes + 1]) {
  char path[64];
  if (std::snprintf(path, sizeof path, "%s/comm", tid) >= static_cast<int>(sizeof path)) return false;
  const int fd = openat(tasks, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, out, kNameBytes);
  close(fd);
  if (got <= 0) return false;
  size_t length = static_cast<size_t>(got);
  if (out[length - 1] == '\n') --length;
  out[length] = '\0';
  return true;
}

/// Names task `tid` `name` (the kernel's bytes of it); a task that cannot be renamed keeps the one
/// it has.
void nameTask(int tasks, const char* tid, const char* name) {
  char path[64];
  if (std::snprintf(path, sizeof path, "%s/comm", tid) >= static_cast<int>(sizeof path)) return;
  const int fd = openat(tasks, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, name, strnlen(name, kNameBytes - 1));
  close(fd);
}

/// What renameMarked answers when /proc/self/task cannot be listed.
constexpr unsigned kUnreadable = ~0u;

/// Renames the tasks but `self` whose name is `marker` to `name`: how many it renamed, one pass
/// over the process's tasks.
unsigned renameMarked(long self, const char* marker, const char* name) {
  const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return kUnreadable;
  const int listed = dup(tasks);
  DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) close(listed);
    close(tasks);
    return kUnreadable;
  }
  unsigned count = 0;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || std::strtol(entry->d_name, nullptr, 10) == self) continue;
    char found[kNameBytes + 1];
    if (!taskName(tasks, entry->d_name, found) || std::strcmp(found, marker) != 0) continue;
    ++count;
    nameTask(tasks, entry->d_name, name);
  }
  closedir(listing);
  close(tasks);
  return count;
}

}  // namespace

unsigned countStartedThreads(const std::function<void()>& start, const char* name) {
  // A marker no other thread of the process carries: a number of this process's own, never reused
  // while the process lives (2^32 starts at least).
  static std::atomic<unsigned long> serial{0};
  char marker[kNameBytes];
  std::snprintf(marker, sizeof marker, "+start%lu", serial.fetch_add(1, std::memory_order_relaxed) % 1'000'000'000ul);
  {
    const MarkedThread marking(marker);
    start();
    if (!marking.marked()) return 0;
  }
  // The kernel lists a process's tasks by their place in its thread list, in one read or several:
  // where a thread ends between two reads (another thread's short-lived helpers), the places after
  // it move up and one task may be passed over. Each pass renames what it finds, so a later one
  // finds only what was passed over; the count ends after two passes in a row that find nothing.
  const auto self = static_cast<long>(syscall(SYS_gettid));
  unsigned count = 0;
  for (int emptyPasses = 0; emptyPasses < 2;) {
    const unsigned found = renameMarked(self, marker, name);
    if (found == kUnreadable) break;
    count += found;
    emptyPasses = found == 0 ? emptyPasses + 1 : 0;
  }
  return count;
}

}  // namespace platform
