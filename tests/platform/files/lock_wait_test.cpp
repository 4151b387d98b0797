// Lock waits end: every lock site of the file layer waits for a lock another open holds only until
// the wait's end, and says which lock file it could not have; one freed in time is simply had.
#include "platform/files/lock_wait.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "platform/files/file_coordinator.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/process/process_settings.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/held_lock.h"
#include "tests/platform/files/scratch_directory.h"

namespace platform::fs {
namespace {

using platform::testing::FileFaults;
using platform::testing::HeldLock;
using platform::testing::LockDeadline;
using Clock = std::chrono::steady_clock;

// One lock site: takes its lock on (or beside) `item`, and gives the lock file it waits on, 0 or
// the error number, and the text it refused with.
struct LockSite {
  const char* name;
  std::function<std::string(const std::string& item)> lockFile;
  std::function<int(const std::string& item, std::string& said)> take;
};

std::string describe(const Ref<Error>& error) { return error ? error->localizedDescription() : ""; }

const LockSite kSites[] = {
    {"FileLock::take", [](const std::string& item) { return item + ".lock"; },
     [](const std::string& item, std::string& said) {
       Ref<Error> error;
       const bool had = FileLock::take(item + ".lock", &error).has_value();
       said = describe(error);
       return had ? 0 : static_cast<int>(error ? error->code() : -1);
     }},
    {"appendRecord", [](const std::string& item) { return item; },
     [](const std::string& item, std::string& said) {
       Ref<Error> error;
       const bool had = appendRecord(item, "record\n", &error);
       said = describe(error);
       return had ? 0 : static_cast<int>(error ? error->code() : -1);
     }},
    {"coordinateWriting", [](const std::string& item) { return item + kFileCoordinatorLockSuffix; },
     [](const std::string& item, std::string& said) {
       Ref<Error> error;
       bool ran = false;
       const bool had = coordinateWriting(item, [&] { ran = true; }, &error);
       said = describe(error);
       return had && ran ? 0 : static_cast<int>(error ? error->code() : -1);
     }},
    {"lockExclusively", [](const std::string& item) { return item; },
     [](const std::string& item, std::string& said) {
       int error = 0;
       const int fd = lockExclusively(item, /*wait=*/true, &error);
       if (fd >= 0) (void)closeDescriptor(fd);
       said = lockRefusalReason(error);
       return fd >= 0 ? 0 : error;
     }},
    {"lockShared", [](const std::string& item) { return item; },
     [](const std::string& item, std::string& said) {
       int error = 0;
       const int fd = lockShared(item, /*wait=*/true, &error);
       if (fd >= 0) (void)closeDescriptor(fd);
       said = lockRefusalReason(error);
       return fd >= 0 ? 0 : error;
     }},
};

class LockWait : public ::testing::Test {
 protected:
  platform::testing::ScratchDirectory scratch_{"kv-lock-wait-"};
};

// Held past the wait's end: refused with EWOULDBLOCK, the lock file named where the site words its
// error, soon after the deadline (the hold lasts far longer). A wait that ignored its deadline
// would have the lock once the hold ends.
TEST_F(LockWait, ALockHeldPastTheDeadlineIsRefusedNamingTheLockFile) {
  for (const LockSite& site : kSites) {
    SCOPED_TRACE(site.name);
    const std::string item = scratch_.path() + "/" + site.name;
    ASSERT_TRUE(writeFile(item, "", true));
    HeldLock holder(site.lockFile(item), platform::testing::kLongHold);
    ASSERT_TRUE(holder.held());
    const LockDeadline deadline(platform::testing::kShortDeadline);
    const Clock::time_point started = Clock::now();
    std::string said;
    EXPECT_EQ(site.take(item, said), EWOULDBLOCK);
    EXPECT_LT(Clock::now() - started, platform::testing::kLongHold);
    EXPECT_NE(said.find("past the wait's deadline"), std::string::npos) << said;
    if (said.find('/') != std::string::npos) {
      EXPECT_NE(said.find(site.lockFile(item)), std::string::npos) << said;
    }
  }
  // Appended records: a refused lock wrote nothing.
  EXPECT_EQ(readFile(scratch_.path() + "/appendRecord", {.maxBytes = 1 << 20}), "");
}

// A wait that starts after the process's deadline still waits a moment: a lock another process
// holds for one write (refused at the first try here) is had, not refused at the first try.
TEST_F(LockWait, ALockFreedSoonAfterTheDeadlineIsHad) {
  const std::string path = scratch_.path() + "/late.lock";
  const LockDeadline deadline(std::chrono::milliseconds(0));
  FileFaults faults;
  faults.failNthCall(1, EWOULDBLOCK, FileCall::flock);
  EXPECT_TRUE(FileLock::take(path).has_value());
  EXPECT_TRUE(faults.fired());
}

// A try interrupted by a signal is made again, also by the takers that do not wait: the lock is
// had, not refused with EINTR.
TEST_F(LockWait, AnInterruptedTryIsTriedAgain) {
  for (const LockSite& site : kSites) {
    SCOPED_TRACE(site.name);
    const std::string item = scratch_.path() + "/" + site.name;
    ASSERT_TRUE(writeFile(item, "", true));
    FileFaults faults;
    faults.failNthCall(1, EINTR, FileCall::flock);
    std::string said;
    EXPECT_EQ(site.take(item, said), 0) << said;
    EXPECT_TRUE(faults.fired());
  }
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "lockShared without waiting" : "lockExclusively without waiting");
    const std::string item = scratch_.path() + (shared ? "/shared" : "/exclusive");
    ASSERT_TRUE(writeFile(item, "", true));
    FileFaults faults;
    faults.failNthCall(1, EINTR, FileCall::flock);
    int error = 0;
    const int fd = shared ? lockShared(item, /*wait=*/false, &error) : lockExclusively(item, /*wait=*/false, &error);
    EXPECT_GE(fd, 0) << std::strerror(error);
    EXPECT_TRUE(faults.fired());
    if (fd >= 0) ::close(fd);
  }
}

// Freed well inside the wait: had, and the work under it done.
TEST_F(LockWait, ALockFreedWithinTheDeadlineIsWaitedFor) {
  for (const LockSite& site : kSites) {
    SCOPED_TRACE(site.name);
    const std::string item = scratch_.path() + "/" + site.name;
    ASSERT_TRUE(writeFile(item, "", true));
    HeldLock holder(site.lockFile(item), platform::testing::kBriefHold);
    ASSERT_TRUE(holder.held());
    const LockDeadline deadline(platform::testing::kGenerousDeadline);
    std::string said;
    EXPECT_EQ(site.take(item, said), 0) << said;
  }
  EXPECT_EQ(readFile(scratch_.path() + "/appendRecord", {.maxBytes = 1 << 20}), "record\n");
}

// A lock file whose wait ran out gets one try from then on, however long the next wait may last
// (a command meeting the held lock at each write fails within one wait), until it is had again.
TEST_F(LockWait, AFileWhoseWaitRanOutGetsOneTryUntilItIsHadAgain) {
  const std::string path = scratch_.path() + "/store.lock";
  {
    HeldLock holder(path, platform::testing::kLongHold);
    ASSERT_TRUE(holder.held());
    {
      const LockDeadline deadline(platform::testing::kShortDeadline);
      EXPECT_FALSE(FileLock::take(path).has_value());
    }
    const LockDeadline deadline(platform::testing::kGenerousDeadline);
    Ref<Error> error;
    EXPECT_FALSE(FileLock::take(path, &error).has_value());
    EXPECT_EQ(error ? error->code() : 0, EWOULDBLOCK);
  }
  EXPECT_TRUE(FileLock::take(path).has_value());
  HeldLock holder(path, platform::testing::kBriefHold);
  ASSERT_TRUE(holder.held());
  const LockDeadline deadline(platform::testing::kGenerousDeadline);
  EXPECT_TRUE(FileLock::take(path).has_value());
}

// Without a deadline of the process a wait lasts the default; a deadline ends it sooner, never
// later; a deadline that has passed leaves one try, which a free lock passes.
TEST_F(LockWait, AWaitEndsAtTheDefaultOrTheProcessDeadlineWhicheverComesFirst) {
  setLockWaitDeadline(std::nullopt);
  Clock::time_point before = Clock::now();
  Clock::time_point end = lockWaitEnd();
  EXPECT_GE(end - before, kDefaultLockWait);
  EXPECT_LE(end - Clock::now(), kDefaultLockWait);
  {
    const LockDeadline soon(std::chrono::milliseconds(300));
    EXPECT_LE(lockWaitEnd(), Clock::now() + std::chrono::milliseconds(300));
  }
  {
    // Past the deadline, a moment's wait.
    const LockDeadline gone(std::chrono::milliseconds(-1000));
    before = Clock::now();
    end = lockWaitEnd();
    EXPECT_GE(end - before, kLateLockWait);
    EXPECT_LE(end - Clock::now(), kLateLockWait);
  }
  {
    const LockDeadline later(std::chrono::hours(1));
    before = Clock::now();
    end = lockWaitEnd();
    EXPECT_GE(end - before, kDefaultLockWait);
    EXPECT_LE(end - Clock::now(), kDefaultLockWait);
  }
  const LockDeadline passed(std::chrono::milliseconds(-1000));
  Ref<Error> error;
  EXPECT_TRUE(FileLock::take(scratch_.path() + "/free.lock", &error).has_value()) << describe(error);
}

// A program's locks end a quarter of its budget before the budget does, at most 1 s before.
TEST_F(LockWait, AProgramsLockDeadlineLeavesItTimeToHandBackWithinItsBudget) {
  const Clock::time_point start{};
  struct Case {
    double budget;
    double deadline;
  };
  for (const Case c : {Case{5, 4}, Case{30, 29}, Case{2, 1.5}, Case{0.4, 0.3}}) {
    SCOPED_TRACE(c.budget);
    const double seconds = std::chrono::duration<double>(lockDeadlineOfBudget(start, c.budget) - start).count();
    EXPECT_NEAR(seconds, c.deadline, 1e-6);
  }
}

}  // namespace
}  // namespace platform::fs
