// Test helpers that run a piece of a test in a child process: to make something whose memory must
// not be left free in the test's own heap, or to hold a piece within an address space of a few MB
// more than the process holds (a decode that must not take a bitmap of the whole picture).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <new>

namespace testsupport {

/// Runs `body` in a child process and gives the status it exits with (its result), or -1 when the
/// child could not be made or did not exit.
inline int statusInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// What statusWithinAddressSpace gives beside `body`'s own result.
inline constexpr int kOutOfMemory = 102;
inline constexpr int kNoLimitSet = 103;

/// Runs `body` in a child process whose address space may grow by `extraBytes` past what it holds
/// as it starts: its result, kOutOfMemory when it threw std::bad_alloc, kNoLimitSet when the limit
/// could not be set, -1 as statusInChild. Large blocks the process freed before stay in its heap
/// and may be taken again without growing it: make what the body reads in a child of its own.
inline int statusWithinAddressSpace(size_t extraBytes, const std::function<int()>& body) {
  return statusInChild([&] {
    size_t used = 0;
    if (std::FILE* status = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(status, "%zu", &used) != 1) used = 0;
      std::fclose(status);
    }
    const rlimit limit{used * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + extraBytes, RLIM_INFINITY};
    if (used == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return kNoLimitSet;
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
  });
}

}  // namespace testsupport
