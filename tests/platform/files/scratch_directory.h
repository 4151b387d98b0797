// Scratch folders under /tmp for tests and benchmarks that go again, also those a child process makes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/mutex.h"

namespace platform::testing {

/// "<pid>:<path>": the newest live ScratchDirectory of a process; child processes inherit it.
inline constexpr const char* kScratchDirectoryVariable = "KV_TEST_SCRATCH";

/// Makes a new folder "/tmp/<prefix>XXXXXX" and returns its path, or "" when it cannot be made.
/// A child process makes it inside its parent's newest ScratchDirectory instead, which the
/// parent removes with all it holds however the child ends: a death test in the "threadsafe"
/// style runs the test program anew, and that child sets up the test's environments and
/// fixtures again before its statement ends it, by a crash or an exit that runs no tear-down.
inline std::string makeScratchDirectory(const std::string& prefix) {
  if (const char* inherited = std::getenv(kScratchDirectoryVariable)) {
    char* rest = nullptr;
    const long maker = std::strtol(inherited, &rest, 10);
    if (rest != inherited && *rest == ':' && rest[1] != '\0' && maker != ::getpid()) {
      std::string pattern = std::string(rest + 1) + "/" + prefix + "XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    }
  }
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

namespace scratch_detail {

/// The folders removed so far, to remove again at exit: work still running after a test (a queue,
/// the defaults written back at exit) or a later test that asks the container root left set for
/// its paths can make a removed folder again. Never destroyed, so the exit handler can use it.
struct Removed {
  platform::Mutex mutex;
  std::vector<std::string> paths KV_GUARDED_BY(mutex);
  pid_t owner = ::getpid();
};

inline Removed& removed() {
  static Removed* list = [] {
    auto* made = new Removed;
    std::atexit([] {
      Removed& r = removed();
      if (::getpid() != r.owner) return;
      platform::MutexLock lock(r.mutex);
      std::error_code ignored;
      for (const std::string& path : r.paths) std::filesystem::remove_all(path, ignored);
    });
    return made;
  }();
  return *list;
}

}  // namespace scratch_detail

/// A scratch folder (see makeScratchDirectory) removed with everything in it by `remove()` or at
/// the end of its scope, and again at exit should anything have made it anew. Only the process
/// that made it removes it: a forked child that leaves the scope takes nothing from its parent.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& prefix) : path_(makeScratchDirectory(prefix)), owner_(::getpid()) {
    if (path_.empty()) return;
    (void)scratch_detail::removed();  // the exit handler registered before the work that may outlive this
    if (const char* outer = std::getenv(kScratchDirectoryVariable)) outer_ = outer;
    ::setenv(kScratchDirectoryVariable, (std::to_string(owner_) + ":" + path_).c_str(), 1);
  }
  ~ScratchDirectory() { remove(); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  /// The folder's path; "" when it could not be made or is removed.
  const std::string& path() const { return path_; }

  void remove() {
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    {
      scratch_detail::Removed& r = scratch_detail::removed();
      platform::MutexLock lock(r.mutex);
      r.paths.push_back(path_);
    }
    // Set rather than unset: the variable keeps its place in the environment that other threads
    // may be reading.
    ::setenv(kScratchDirectoryVariable, outer_.c_str(), 1);
    path_.clear();
  }

 private:
  std::string path_;
  std::string outer_;
  pid_t owner_;
};

}  // namespace platform::testing
