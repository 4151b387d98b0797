// Thread names and the main-thread test.
#include "platform/dispatch/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
// Per thread: a thread's own name, as the kernel keeps it per thread (but whole).
thread_local std::string tName;

// Per thread: whether the calling thread is the main thread (0 not asked yet, 1 yes, 2 no). Asked
// of the kernel once per thread, since components ask it on every event (asking every time: 58
// more system calls a plain push). A forked child's only thread is its main thread,
// whatever the forking thread had found out.
thread_local int tIsMain = 0;

void forgetAnswerInChild() { tIsMain = 0; }
}

void setCurrentThreadName(const std::string& name) {
  tName = name;
  // The kernel keeps at most 15 bytes plus the terminator; a longer name is refused, not cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string currentThreadName() { return tName; }

bool isMainThread() {
  static const bool registered = pthread_atfork(nullptr, nullptr, forgetAnswerInChild) == 0;
  (void)registered;
  if (tIsMain == 0) {
    // On Linux the main thread's thread id equals the process id; no start-up call is needed.
    tIsMain = static_cast<pid_t>(syscall(SYS_gettid)) == getpid() ? 1 : 2;
  }
  return tIsMain == 1;
}

}  // namespace platform
