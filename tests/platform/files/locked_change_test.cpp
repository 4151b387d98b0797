// The locked change of a file: what a change's outcome does to the file, a file that cannot be read
// never taken for a missing one, the one lock file beside it, and a change that waits for another
// process's lock deciding on what that process wrote.
#include "platform/files/locked_change.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/scratch_directory.h"

namespace {

namespace fs = platform::fs;

class LockedChange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
  std::string path() { return scratch_.path() + "/folder/value"; }
  // One change that records what it was handed and answers `outcome`.
  bool change(fs::FileChange outcome, std::optional<std::string>* seen = nullptr, uint64_t maxBytes = 1024) {
    platform::Ref<platform::Error> error;
    return fs::changeFile(path(), {.maxBytes = maxBytes}, [&](const std::optional<std::string>& current) {
      if (seen) *seen = current;
      return outcome;
    }, &error);
  }

 private:
  platform::testing::ScratchDirectory scratch_{"kv-locked-change-"};
};

TEST_F(LockedChange, EachOutcomeAndWhatTheNextChangeIsHanded) {
  std::optional<std::string> seen = "unset";
  EXPECT_TRUE(change(fs::FileChange::keep(), &seen));  // the folder is made for the lock file
  EXPECT_FALSE(seen);
  EXPECT_FALSE(fs::fileExists(path()));
  EXPECT_TRUE(fs::fileExists(fs::changeLockPath(path())));
  EXPECT_EQ(fs::changeLockPath(path()), path() + ".lock");

  EXPECT_TRUE(change(fs::FileChange::write("one")));
  EXPECT_TRUE(change(fs::FileChange::keep(), &seen));
  EXPECT_EQ(seen, "one");
  EXPECT_TRUE(change(fs::FileChange::remove(), &seen));
  EXPECT_EQ(seen, "one");
  EXPECT_FALSE(fs::fileExists(path()));
  EXPECT_TRUE(change(fs::FileChange::remove()));  // nothing there: nothing to remove
}

TEST_F(LockedChange, AFileThatCannotBeReadIsNeverTakenForAMissingOne) {
  ASSERT_TRUE(change(fs::FileChange::write("larger than the cap")));
  bool called = false;
  platform::Ref<platform::Error> error;
  EXPECT_FALSE(fs::changeFile(path(), {.maxBytes = 4}, [&](const std::optional<std::string>&) {
    called = true;
    return fs::FileChange::write("x");
  }, &error));
  EXPECT_FALSE(called);
  EXPECT_TRUE(error);
  std::optional<std::string> seen;
  EXPECT_TRUE(change(fs::FileChange::keep(), &seen));
  EXPECT_EQ(seen, "larger than the cap");
}

// Another process holds the lock and changes the file while this one's change waits for it: the
// change is handed what that process wrote, never what the file held before the wait. The child
// tells the parent through a pipe when it first tries the lock; only then does the parent write and
// let go, so the order is fixed whatever the machine's load.
TEST_F(LockedChange, AChangeWaitingForAnotherProcesssLockDecidesOnWhatThatProcessWrote) {
  ASSERT_TRUE(change(fs::FileChange::write("before")));
  // The parent takes the lock after the fork (a child would hold a copy of its descriptor, and so
  // the lock) and tells the child so; the child tells when it first tries the lock.
  int go[2], tried[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(tried), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(tried[0]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) std::_Exit(2);
    platform::testing::FileFaults faults;
    faults.watch(platform::FileCall::flock, [&](const platform::testing::FileCallInfo&) {
      if (tried[1] >= 0) {
        (void)!::write(tried[1], "t", 1);
        ::close(tried[1]);
        tried[1] = -1;
      }
    });
    std::optional<std::string> seen;
    const bool changed = fs::changeFile(path(), {.maxBytes = 1024}, [&](const std::optional<std::string>& current) {
      seen = current;
      return fs::FileChange::write(current.value_or("") + "+child");
    });
    std::_Exit(changed && seen == "after" ? 0 : 1);
  }
  ::close(go[0]);
  ::close(tried[1]);
  std::optional<fs::FileLock> held = fs::lockForChange(path());
  EXPECT_TRUE(held);
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  char byte = 0;
  EXPECT_EQ(::read(tried[0], &byte, 1), 1);
  ::close(tried[0]);
  EXPECT_TRUE(fs::writeFile(path(), "after", /*atomically=*/true));
  held.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's change was handed the file as it stood before the lock";
  std::optional<std::string> seen;
  EXPECT_TRUE(change(fs::FileChange::keep(), &seen));
  EXPECT_EQ(seen, "after+child");
}

}  // namespace
