// The locked change of a file: what a change's outcome does to the file, a file that cannot be read
// never taken for a missing one, and the one lock file beside it.
#include "platform/files/locked_change.h"

#include <gtest/gtest.h>

#include "tests/platform/app/temp_root.h"

namespace {

namespace fs = platform::fs;

class LockedChange : public platform::testing::TempRootTest {
 protected:
  std::string path() { return root_ + "/folder/value"; }
  // One change that records what it was handed and answers `outcome`.
  bool change(fs::FileChange outcome, std::optional<std::string>* seen = nullptr, uint64_t maxBytes = 1024) {
    platform::Ref<platform::Error> error;
    return fs::changeFile(path(), {.maxBytes = maxBytes}, [&](const std::optional<std::string>& current) {
      if (seen) *seen = current;
      return outcome;
    }, &error);
  }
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

}  // namespace
