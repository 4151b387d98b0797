// Thread names and the main-thread test.
#include "platform/dispatch/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
thread_local std::string tName;
}

void setCurrentThreadName(const std::string& name) {
  tName = name;
  // The kernel keeps at most 15 bytes plus the terminator; a longer name is refused, not cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string currentThreadName() { return tName; }

bool isMainThread() {
  // On Linux the main thread's thread id equals the process id; no start-up call is needed.
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

}  // namespace platform
