// The threads a call starts, counted by the kernel: those it started and no others, whatever it
// answers and whatever other threads start meanwhile.
#include "platform/process/started_threads.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

std::string ownName() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

/// The process's threads whose kernel name is `name`.
size_t tasksNamed(const std::string& name) {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

/// Threads that run until released, each keeping its kernel name where the test can read it.
class HeldThreads {
 public:
  ~HeldThreads() { release(); }
  void start(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          names_.push_back(ownName());
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      });
    }
  }
  /// Waits until every thread started has told its name, then reads them again (a name given
  /// after a thread started shows only as the kernel's).
  std::vector<std::string> names() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return names_.size() == threads_.size(); });
    return names_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<std::thread> threads_;
  bool released_ = false;
};

TEST(StartedThreads, TheThreadsACallStartedAreCountedWhateverItSays) {
  // A pool asked for four that started two (and answers that all went well), none, three.
  for (size_t started : {2u, 0u, 3u}) {
    SCOPED_TRACE(started);
    HeldThreads pool;
    const std::string before = ownName();
    const unsigned counted = countStartedThreads([&] { pool.start(started); }, "pool.worker");
    EXPECT_EQ(counted, started);
    EXPECT_EQ(ownName(), before);
    (void)pool.names();
  }
}

TEST(StartedThreads, ThreadsStartedElsewhereMeanwhileAreNotCounted) {
  // Another thread starts threads of its own all the while, and some already run.
  HeldThreads earlier;
  earlier.start(3);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) std::thread([] {}).join();
  });
  for (int round = 0; round < 20; ++round) {
    HeldThreads pool;
    EXPECT_EQ(countStartedThreads([&] { pool.start(2); }, "pool.worker"), 2u);
  }
  stop.store(true);
  other.join();
}

TEST(StartedThreads, TheThreadsCountedAreNamedAndTheCallersNameIsKept) {
  char mine[16] = "test.caller";
  prctl(PR_SET_NAME, mine, 0, 0, 0);
  HeldThreads pool;
  EXPECT_EQ(countStartedThreads([&] { pool.start(2); }, "heif.decode.worker.long"), 2u);
  (void)pool.names();
  EXPECT_EQ(tasksNamed("heif.decode.wor"), 2u);  // the kernel's 15 bytes
  pool.release();
  EXPECT_EQ(ownName(), "test.caller");
  // A start that throws: the caller's name back all the same.
  EXPECT_THROW((void)countStartedThreads([] { throw std::runtime_error("no"); }, "x"), std::runtime_error);
  EXPECT_EQ(ownName(), "test.caller");
}

}  // namespace
}  // namespace platform
