/*
 * Checks that coordinated writers of one path exclude each other, and that a writer whose lock
 * file cannot be made never runs its block. The first test holds one thread inside its block by a
 * condition variable while another asks for the same item.
 */
#include "platform/files/file_coordinator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/files/file_system.h"
#include "tests/platform/app/temp_root.h"

namespace platform {
namespace {

class FileCoordinatorTest : public testing::TempRootTest {};

TEST_F(FileCoordinatorTest, ASecondWriterWaitsUntilTheFirstHasFinished) {
  const std::string item = root_ + "/store";
  std::mutex mutex;
  std::condition_variable changed;
  bool firstInside = false, releaseFirst = false;
  std::atomic<bool> secondRan{false}, firstDone{false};
  std::thread first([&] {
    EXPECT_TRUE(coordinateWriting(item, [&] {
      std::unique_lock lock(mutex);
      firstInside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return releaseFirst; });
      firstDone = true;
    }));
  });
  {
    std::unique_lock lock(mutex);
    // The second thread starts only after the first is known to hold the lock, which fixes who
    // goes first.
    changed.wait(lock, [&] { return firstInside; });
  }
  std::thread second([&] {
    EXPECT_TRUE(coordinateWriting(item, [&] {
      EXPECT_TRUE(firstDone.load());  // never inside while the first is
      secondRan = true;
    }));
  });
  {
    std::lock_guard lock(mutex);
    releaseFirst = true;
  }
  changed.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(secondRan.load());
  // The lock file stays beside the item after both writers have finished.
  EXPECT_TRUE(fs::fileExists(item + kFileCoordinatorLockSuffix));
}

TEST_F(FileCoordinatorTest, ALockThatCannotBeMadeRunsNothingAndSaysWhy) {
  bool ran = false;
  Ref<Error> error;
  EXPECT_FALSE(coordinateWriting(root_ + "/missing/dir/store", [&] { ran = true; }, &error));
  EXPECT_FALSE(ran);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOENT);
  // A lock file planted as a symbolic link is not followed.
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (root_ + "/linked" + kFileCoordinatorLockSuffix).c_str()), 0);
  EXPECT_FALSE(coordinateWriting(root_ + "/linked", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  // The link's target never existed, so an open that followed the link and created the file would
  // have left it here.
  EXPECT_FALSE(fs::fileExists(root_ + "/elsewhere"));
}

}  // namespace
}  // namespace platform
