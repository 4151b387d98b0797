// Thread names and the main-thread test.
#include "platform/dispatch/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {
// Per thread: a thread's own name, as the kernel keeps it per thread (but longer). A plain array,
// not a std::string: a thread_local with a destructor is registered with the C library the first
// time a thread touches it, which takes memory; when there is none, glibc ends the process on the
// spot ("failed to register TLS destructor"), as a pool thread started under a shortage found.
constexpr size_t kNameBytes = 256;
thread_local char tName[kNameBytes];
thread_local size_t tNameLength = 0;

// Per thread: whether the calling thread is the main thread (0 not asked yet, 1 yes, 2 no). Asked
// of the kernel once per thread, since components ask it on every event (asking every time: 58
// more system calls a plain push). A forked child's only thread is its main thread,
// whatever the forking thread had found out.
thread_local int tIsMain = 0;

void forgetAnswerInChild() { tIsMain = 0; }
}

void setCurrentThreadName(const std::string& name) {
  // Kept whole up to kNameBytes - 1 bytes, cut before a character that would not fit whole.
  size_t length = std::min(name.size(), kNameBytes - 1);
  while (length < name.size() && length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  std::memcpy(tName, name.data(), length);
  tNameLength = length;
  // The kernel keeps at most 15 bytes plus the terminator; a longer name is refused, not cut.
  char kernelName[16] = {};
  std::memcpy(kernelName, name.data(), std::min<size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), kernelName);
}

std::string currentThreadName() { return std::string(tName, tNameLength); }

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
