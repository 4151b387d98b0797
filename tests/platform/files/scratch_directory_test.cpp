/*
 * Forks a child while a scratch folder is live, to check where each process's next folder lands
 * and that removing the parent's folder takes the child's along.
 */
#include "tests/platform/files/scratch_directory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using platform::testing::ScratchDirectory;

// The added slash keeps "/tmp/ab" from counting as inside "/tmp/a".
bool inside(const std::string& path, const std::string& folder) { return path.rfind(folder + "/", 0) == 0; }

// A child that ends without removing its folder leaves nothing once the parent's goes; the
// parent's own folders stay side by side.
TEST(ScratchDirectory, AChildsFolderIsMadeInsideTheParentsAndGoesWithIt) {
  std::string outerPath;
  {
    ScratchDirectory outer("kv-scratch-test-");
    outerPath = outer.path();
    ASSERT_FALSE(outerPath.empty());
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The inherited variable holds the parent's pid, not this process's, so the folder nests;
      // _exit then skips the destructor and leaves it on disk.
      ScratchDirectory inner("kv-scratch-test-");
      ::_exit(inside(inner.path(), outerPath) && std::filesystem::is_directory(inner.path()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Here the variable holds this process's own pid, so the folder goes straight under /tmp.
    ScratchDirectory sibling("kv-scratch-test-");
    EXPECT_FALSE(inside(sibling.path(), outerPath)) << sibling.path();
    EXPECT_TRUE(inside(sibling.path(), "/tmp")) << sibling.path();
  }
  EXPECT_FALSE(std::filesystem::exists(outerPath));
}

}  // namespace
