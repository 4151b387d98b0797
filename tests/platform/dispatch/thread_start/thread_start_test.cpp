// A pool thread's start registers no thread-exit destructor with the C library: glibc takes memory
// for each registration and ends the process on the spot ("failed to register TLS destructor")
// when it has none, so a thread started while memory runs short must not need one. This program
// stands in for the registration (__cxa_thread_atexit_impl, which the C++ runtime calls for a
// thread_local with a destructor), counts those made on pool threads and hands each on to the C
// library's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/dispatch/exit_quiesce.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"

namespace {
std::atomic<int> gOnPoolThreads{0};
std::atomic<int> gAll{0};
}  // namespace

extern "C" int __cxa_thread_atexit_impl(void (*function)(void*), void* object, void* dso) {
  using Register = int (*)(void (*)(void*), void*, void*);
  static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  gAll.fetch_add(1);
  if (platform::dispatch::detail::onPoolThread()) gOnPoolThreads.fetch_add(1);
  return next(function, object, dso);
}

namespace platform::dispatch {
namespace {

TEST(PoolThreadStart, RegistersNoThreadExitDestructor) {
  // The stand-in is the one the runtime calls: a thread of our own registering one counts.
  std::thread([] {
    thread_local std::string touched(40, 'x');
    (void)touched;
  }).join();
  ASSERT_GE(gAll.load(), 1);
  // Jobs that block until several have started make the pool start threads of its own.
  constexpr int kJobs = 4;
  std::atomic<int> started{0};
  const GroupPtr group = Group::create();
  for (int i = 0; i < kJobs; ++i) {
    globalQueue()->async(group, [&] {
      started.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (started.load() < kJobs && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
  }
  ASSERT_TRUE(group->wait());
  EXPECT_EQ(started.load(), kJobs);
  EXPECT_EQ(gOnPoolThreads.load(), 0);
}

}  // namespace
}  // namespace platform::dispatch
