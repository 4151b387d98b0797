// Linked into a test build of Pushmend: the system refuses thread starts as it does under a low
// per-user process limit (RLIMIT_NPROC), which does not bind root, so that the program's runs without
// threads can be checked whoever runs the tests. KV_TEST_THREAD_STARTS=<n> lets the first n threads
// the process asks for start and refuses every later one with EAGAIN, as the kernel does; unset, every
// start goes through. The program's own definition takes the place of the C library's for every
// caller (std::thread, libcurl), since the executable exports it.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long startsAllowed() {
  const char* text = std::getenv("KV_TEST_THREAD_STARTS");
  if (text == nullptr || *text == '\0') return -1;  // no limit
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return *end == '\0' && n >= 0 ? n : -1;
}

std::atomic<long> gStartsLeft{startsAllowed()};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  static const auto real = reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (gStartsLeft.load() >= 0) {
    long left = gStartsLeft.load();
    do {
      if (left == 0) return EAGAIN;
    } while (!gStartsLeft.compare_exchange_weak(left, left - 1));
  }
  if (real == nullptr) return EAGAIN;
  return real(thread, attributes, start, argument);
}
