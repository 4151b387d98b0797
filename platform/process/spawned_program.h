// Programs this process starts and waits for: started straight from their path with the
// arguments as given (no shell, no search of PATH), their standard input /dev/null, their
// standard output a pipe this process reads, their standard error this process's own, and no
// other descriptor of this process but the one file it may hand over as the child's descriptor 3.
// Starting one maps nothing of it here (posix_spawn: the child shares no page with this process
// once it runs its program).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"

namespace platform {

class ChildProcess {
 public:
  /// Starts the program at `path` with `arguments` (its argv[1] on); null when it cannot be
  /// started, with `error` saying why on one line ("no process could be had: ..." when the
  /// system's limits refuse one). A `handedFile` other than -1 is an open descriptor of this
  /// process the child gets as its descriptor 3 (sharing its offset), to write into.
  [[nodiscard]] static std::unique_ptr<ChildProcess> start(const std::string& path,
                                                           const std::vector<std::string>& arguments,
                                                           std::string& error, int handedFile = -1);
  /// The descriptor a handed file has in the child.
  static constexpr int kHandedFileDescriptor = 3;
  /// Ends the child (SIGKILL) when it has not been waited for, and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// What `read` found.
  enum class ReadResult { bytes, end, timedOut, failed };
  /// Reads up to `length` bytes of the child's standard output into `buffer` (`got` of them),
  /// waiting for them until `deadline` at most. One thread reads.
  ReadResult read(char* buffer, size_t length, std::chrono::steady_clock::time_point deadline, size_t& got);
  /// Ends the child with SIGKILL, unless it has been waited for already. Any thread.
  void kill();
  /// Waits for the child to end: its exit status (0-255), or 128 + the signal that ended it.
  int wait();

 private:
  ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}

  const pid_t pid_;
  const int output_;  // the read end of the child's standard output
  platform::Mutex mutex_;
  bool reaped_ KV_GUARDED_BY(mutex_) = false;
  int status_ KV_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
