// The memory-mapped file primitive: what it creates, what it refuses, and the whole-file lock
// against another process.
#include "support/reliability/mmapped_file_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/app/temp_root.h"

namespace {

namespace fs = std::filesystem;
using reliability::MmappedFilePosix;

// A fresh temporary directory per test (`root_`), removed afterwards.
class MmappedFileTest : public platform::testing::TempRootTest {
 protected:
  std::string path(const char* name = "file") const { return root_ + "/" + name; }
};

TEST_F(MmappedFileTest, CreateSizesAndMapsAPrivateFileThatOpenExistingSeesAgain) {
  {
    auto file = MmappedFilePosix::create(path(), 8192, {}, true, false);
    ASSERT_TRUE(file);
    EXPECT_GE(file->fd, 0);
    EXPECT_EQ(file->size, 8192u);
    std::memcpy(file->data, "abc", 3);
  }
  EXPECT_EQ(fs::file_size(path()), 8192u);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = MmappedFilePosix::openExisting(path(), {}, true, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size, 8192u);
  EXPECT_EQ(std::memcmp(again->data, "abc", 3), 0);
  // Creating again empties the file.
  auto fresh = MmappedFilePosix::create(path(), 4096, {}, true, false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(static_cast<const char*>(fresh->data)[0], '\0');
}

// A store through a shared map into a page without blocks kills the process (SIGBUS) on a full
// disk, so a created file has its blocks before it is mapped; when they cannot be had the file is
// refused with the cause and left empty, with no page for a later reader to fault on either.
TEST_F(MmappedFileTest, CreateReservesTheBlocksOrRefusesTheFileAndLeavesItEmpty) {
  {
    auto file = MmappedFilePosix::create(path(), 3 * 4096, {}, true, false);
    ASSERT_TRUE(file);
    struct stat status {};
    ASSERT_EQ(::fstat(file->fd, &status), 0);
    EXPECT_GE(static_cast<uint64_t>(status.st_blocks) * 512, 3u * 4096);
  }
  platform::testing::FullDisk disk;
  std::string text;
  int number = 0;
  EXPECT_FALSE(MmappedFilePosix::create(path(), 4096, {&text, &number}, true, false));
  EXPECT_FALSE(MmappedFilePosix::create(path("new"), 4096, {}, true, false));
  disk.end();
  EXPECT_EQ(number, ENOSPC);
  EXPECT_EQ(text, "No space left on device");
  EXPECT_EQ(fs::file_size(path()), 0u);
  EXPECT_EQ(fs::file_size(path("new")), 0u);
}

TEST_F(MmappedFileTest, FailuresReportErrnoAndItsText) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<MmappedFilePosix>(reliability::ErrorOut)> open;
    int errorNumber;
  };
  std::ofstream(path("empty")).close();
  std::ofstream(path("target")) << "keep";
  fs::create_symlink(path("target"), path("link"));
  const Case cases[] = {
      {"missing file", [&](auto e) { return MmappedFilePosix::openExisting(path("none"), e, true, false); }, ENOENT},
      {"missing directory", [&](auto e) { return MmappedFilePosix::create(root_ + "/no/file", 4096, e, true, false); }, ENOENT},
      {"link at the path", [&](auto e) { return MmappedFilePosix::create(path("link"), 4096, e, true, false); }, ELOOP},
      {"link, existing", [&](auto e) { return MmappedFilePosix::openExisting(path("link"), e, true, false); }, ELOOP},
      {"directory", [&](auto e) { return MmappedFilePosix::openExisting(root_, e, true, false); }, EISDIR},
      {"empty file", [&](auto e) { return MmappedFilePosix::openExisting(path("empty"), e, true, false); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    int number = 0;
    EXPECT_FALSE(c.open({&text, &number}));
    EXPECT_EQ(number, c.errorNumber);
    EXPECT_EQ(text, std::strerror(c.errorNumber));
  }
  std::string kept;
  std::ifstream(path("target")) >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST_F(MmappedFileTest, TheWholeFileLockIsRefusedWhileAnotherProcessHoldsIt) {
  {
    auto file = MmappedFilePosix::create(path(), 4096, {}, true, false);
    ASSERT_TRUE(file);
    std::memcpy(file->data, "held", 4);
  }
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = MmappedFilePosix::openExisting(path(), {}, true, true);
    const char status = held ? 'y' : 'n';
    (void)::write(ready[1], &status, 1);
    char byte;
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  int number = 0;
  std::string text;
  EXPECT_FALSE(MmappedFilePosix::openExisting(path(), {&text, &number}, true, true));
  EXPECT_TRUE(number == EAGAIN || number == EACCES) << number;
  EXPECT_FALSE(text.empty());
  // Creating with the lock neither succeeds nor empties the file under its holder.
  EXPECT_FALSE(MmappedFilePosix::create(path(), 4096, {nullptr, &number}, true, true));
  EXPECT_TRUE(number == EAGAIN || number == EACCES) << number;
  auto unlocked = MmappedFilePosix::openExisting(path(), {}, true, false);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(std::memcmp(unlocked->data, "held", 4), 0);

  (void)::write(release[1], "x", 1);
  int exitStatus = 0;
  ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
  EXPECT_TRUE(MmappedFilePosix::openExisting(path(), {}, true, true));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
