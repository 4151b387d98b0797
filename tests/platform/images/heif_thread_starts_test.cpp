// A HEIF picture whose decoder's worker threads cannot all be started (a process or thread limit):
// libde265 answers that its threads started whatever its pool could start, then waits for every
// one. The picture is decoded on the threads that did start, or on the caller's thread, and told.
// Thread starts are refused here as the system refuses them under a limit: pthread_create, which
// libde265 calls, answers EAGAIN while as many threads run as the test allows.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/images/image.h"
#include "tests/platform/images/formats_fixture.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

/// The most threads started through pthread_create that may run at once, as a limit of the
/// process's threads holds them (-1: no limit), and those running.
std::atomic<int> gThreadLimit{-1};
std::atomic<int> gThreadsRunning{0};

/// A thread's routine, counted among those running while it runs.
struct Counted {
  void* (*routine)(void*);
  void* argument;
};

void* countedRoutine(void* counted) {
  const Counted run = *static_cast<Counted*>(counted);
  delete static_cast<Counted*>(counted);
  void* result = run.routine(run.argument);
  gThreadsRunning.fetch_sub(1);
  return result;
}

}  // namespace

// The process's pthread_create, which the libraries it opens call too: the C library's, but for a
// start refused while gThreadLimit threads run.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int limit = gThreadLimit.load();
  if (gThreadsRunning.fetch_add(1) >= limit && limit >= 0) {
    gThreadsRunning.fetch_sub(1);
    return EAGAIN;
  }
  auto* counted = new Counted{routine, argument};
  const int started = create(thread, attributes, countedRoutine, counted);
  if (started != 0) {
    delete counted;
    gThreadsRunning.fetch_sub(1);
  }
  return started;
}

namespace {

/// At most `limit` more threads running at once while it lives.
class ThreadLimit {
 public:
  explicit ThreadLimit(int limit) { gThreadLimit.store(gThreadsRunning.load() + limit); }
  ~ThreadLimit() { gThreadLimit.store(-1); }
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;
};

/// Ends the test process with a line when it is not let go within `seconds`: a decode that waits
/// for threads that never started waits for ever. Started before any limit is set.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fputs("the decode waited for threads that never started\n", stderr);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

TEST(HEIFThreadStarts, APictureIsDecodedOnTheThreadsThatStartedOrOnTheCallers) {
  // A photo's busy detail, coded in wavefront rows at a quality where libde265's filters change its
  // pixels.
  const uint32_t width = 640, height = 480;
  std::vector<uint8_t> rgba = formats_fixture::rgbaPicture(width, height);
  uint32_t state = 11;
  for (size_t at = 0; at < rgba.size(); ++at) {
    state = state * 1103515245u + 12345u;
    if (at % 4 != 3) rgba[at] = static_cast<uint8_t>(rgba[at] / 2 + (state >> 25));
  }
  const std::vector<uint8_t> bytes = formats_fixture::heifOf(rgba, width, height, false, {}, 0, 50);
  const auto decoded = [&](unsigned threads) {
    return platform::DecodedImage::imageWithBytes(bytes.data(), bytes.size(),
                                                  platform::DecodeBounds{1u << 20, 64u << 20, false, 0, threads});
  };
  const platform::Ref<platform::DecodedImage> alone = decoded(0);
  ASSERT_TRUE(alone);
  const Watchdog watchdog(60);
  // Asked for four: three may run, one, none.
  for (int allowed : {3, 1, 0}) {
    SCOPED_TRACE(std::to_string(allowed) + " more threads allowed");
    platform::testing::DiagnosticLines lines;
    platform::Ref<platform::DecodedImage> image;
    {
      const ThreadLimit limit(allowed);
      image = decoded(4);
    }
    ASSERT_TRUE(image);
    ASSERT_EQ(lines.lines().size(), 1u);
    const std::string line = lines.lines()[0];
    if (allowed > 0) {
      // On those that started, its filters as on the caller's thread: the very pixels.
      EXPECT_NE(line.find("is decoded on " + std::to_string(allowed) + (allowed == 1 ? " worker thread" : " worker threads") +
                          ": only " +
                          std::to_string(allowed) + " of the 4 worker threads asked for could be started"),
                std::string::npos)
          << line;
      EXPECT_TRUE(image->rgba() == alone->rgba());
    } else {
      // On the caller's thread, without the offset filter (a level or two off).
      EXPECT_NE(line.find("is decoded on its own thread without its sample-adaptive-offset filter: none of the 4 "
                          "worker threads asked for could be started"),
                std::string::npos)
          << line;
      EXPECT_LE(formats_fixture::meanDifference(image->rgba(), alone->rgba()), 1.0);
    }
  }
  // No limit again: all four, nothing told.
  platform::testing::DiagnosticLines lines;
  const platform::Ref<platform::DecodedImage> image = decoded(4);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->rgba() == alone->rgba());
  EXPECT_TRUE(lines.lines().empty());
}

}  // namespace
