// The file-call test layer itself: every entry counted and failed under its own kind, the Nth-call
// sweep over the layer's atomic and new-file writes, and the power-loss recorder.
#include "tests/platform/files/file_faults.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_system.h"
#include "tests/platform/app/temp_root.h"
#include "tests/platform/files/store_faults.h"

namespace platform {
namespace {

using testing::FileCallInfo;
using testing::FileFaults;
using FileFaultsTest = testing::TempRootTest;

// Each entry of the table, called through fileOps() with the kind it stands for failing: the
// failure comes back from that entry, as that entry's failure looks, and is counted under its kind
// alone (an entry set in another's place would count under the other).
TEST_F(FileFaultsTest, EveryEntryFailsAndCountsUnderItsOwnKind) {
  const std::string file = root_ + "/file";
  ASSERT_TRUE(fs::writeFile(file, "bytes"));
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[8];
  struct stat st {};
  struct flock lock {};
  lock.l_type = F_RDLCK;
  struct iovec part {buffer, 1};
  const auto minusOne = [](long rc) { return rc == -1; };
  struct Case {
    FileCall kind;
    std::function<bool()> callFails;  // calls the entry; whether it reported the failure
  };
  const std::vector<Case> cases = {
      {FileCall::open, [&] { return minusOne(fileOps().open(AT_FDCWD, file.c_str(), O_RDONLY, 0)); }},
      {FileCall::read, [&] { return minusOne(fileOps().read(fd, buffer, 1)); }},
      {FileCall::write, [&] { return minusOne(fileOps().write(fd, "x", 1)); }},
      {FileCall::fsync, [&] { return minusOne(fileOps().fsync(fd)); }},
      {FileCall::close, [&] { return minusOne(fileOps().close(::dup(fd))); }},
      {FileCall::mmap, [&] { return fileOps().mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED; }},
      {FileCall::munmap, [&] { return minusOne(fileOps().munmap(buffer, 4096)); }},
      {FileCall::fstat, [&] { return minusOne(fileOps().fstat(fd, &st)); }},
      {FileCall::fstatat, [&] { return minusOne(fileOps().fstatat(AT_FDCWD, file.c_str(), &st, 0)); }},
      {FileCall::renameat2, [&] { return minusOne(fileOps().renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, file.c_str(), 0)); }},
      {FileCall::linkat, [&] { return minusOne(fileOps().linkat(AT_FDCWD, file.c_str(), AT_FDCWD, (file + "2").c_str(), 0)); }},
      {FileCall::unlinkat, [&] { return minusOne(fileOps().unlinkat(AT_FDCWD, (file + "2").c_str(), 0)); }},
      {FileCall::mkdir, [&] { return minusOne(fileOps().mkdir((root_ + "/dir").c_str(), 0700)); }},
      {FileCall::flock, [&] { return minusOne(fileOps().flock(fd, LOCK_SH)); }},
      {FileCall::dup, [&] { return minusOne(fileOps().dup(fd)); }},
      {FileCall::ftruncate, [&] { return minusOne(fileOps().ftruncate(fd, 5)); }},
      {FileCall::lseek, [&] { return minusOne(fileOps().lseek(fd, 0, SEEK_SET)); }},
      {FileCall::fadvise, [&] { return fileOps().fadvise(fd, 0, 0, POSIX_FADV_NORMAL) == EDQUOT; }},
      {FileCall::allocate, [&] { return fileOps().allocate(fd, 0, 5) == EDQUOT; }},
      {FileCall::recordLock, [&] { return minusOne(fileOps().recordLock(fd, F_GETLK, &lock)); }},
      {FileCall::memoryFile, [&] { return minusOne(fileOps().memoryFile("faults", MFD_CLOEXEC)); }},
      {FileCall::writeAt, [&] { return minusOne(fileOps().writeAt(fd, &part, 1, 0)); }},
      {FileCall::readDirectory, [&] { return minusOne(fileOps().readDirectory(fd, buffer, sizeof buffer)); }},
  };
  ASSERT_EQ(static_cast<int>(cases.size()), kFileCallKinds);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::fileCallName(c.kind));
    FileFaults faults;
    faults.failNthCall(1, EDQUOT, c.kind);
    errno = 0;
    EXPECT_TRUE(c.callFails());
    if (c.kind != FileCall::fadvise && c.kind != FileCall::allocate) {
      EXPECT_EQ(errno, EDQUOT);
    }
    EXPECT_TRUE(faults.fired());
    EXPECT_EQ(faults.firedCall(), c.kind);
    EXPECT_EQ(faults.count(c.kind), 1);
    EXPECT_EQ(faults.count(), 1);
  }
  ::close(fd);
  EXPECT_EQ(fs::readFile(file, {.maxBytes = 64}).value_or(""), "bytes") << "no failed call reached the file";
}

// "The nth call of a kind" counts that kind only, and andLater fails every later one as well;
// fired() stays false while the operation needs fewer calls than n.
TEST_F(FileFaultsTest, NthCallOfAKindAndLaterCalls) {
  const std::string file = root_ + "/file";
  FileFaults faults;
  faults.failNthCall(2, ENOSPC, FileCall::write, /*andLater=*/true);
  ASSERT_TRUE(fs::writeFile(file, "one"));  // one write
  EXPECT_FALSE(faults.fired());
  Ref<Error> error;
  EXPECT_FALSE(fs::writeFile(file, "two", true, &error));
  EXPECT_EQ(error->code(), ENOSPC);
  EXPECT_FALSE(fs::writeFile(file, "three"));
  EXPECT_EQ(faults.count(FileCall::write), 3);
  EXPECT_EQ(faults.history().size(), static_cast<size_t>(faults.count()));
  faults.clearFailure();
  EXPECT_TRUE(fs::writeFile(file, "four"));

  // Short writes still deliver every byte.
  faults.limitWrites(3);
  faults.resetCounts();
  ASSERT_TRUE(fs::writeFile(file, "0123456789"));
  EXPECT_EQ(faults.count(FileCall::write), 4);
  EXPECT_EQ(fs::readFile(file, {.maxBytes = 64}).value_or(""), "0123456789");
}

std::vector<std::string> entries(const std::string& dir) {
  auto names = fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

// The sweep over the layer's own writes: failing call n, for every n the operation makes, leaves
// the old file or the new one, whole, and no temporary file; a write that said it stored the
// bytes did.
TEST_F(FileFaultsTest, NthCallSweepOverAtomicAndNewFileWrites) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path, const std::string& bytes)> write;
    bool existing;  // the path holds "old" first
  };
  const std::vector<Case> cases = {
      {"atomic write, durable", [](const std::string& p, const std::string& b) { return fs::writeFile(p, b); }, true},
      {"atomic write, deferred",
       [](const std::string& p, const std::string& b) {
         return fs::writeFile(p, b, true, nullptr, fs::kDefaultFileMode, fs::WriteSync::deferred);
       },
       true},
      {"new file, durable",
       [](const std::string& p, const std::string& b) {
         return fs::writeNewFile(p, b, nullptr, fs::kDefaultFileMode, fs::WriteSync::durable);
       },
       false},
  };
  const std::string fresh(100000, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/sweep";
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE("call " + std::to_string(n));
      ASSERT_LT(n, 100) << "the operation never ran to its end";
      (void)fs::removeItem(dir);
      ASSERT_TRUE(fs::createDirectory(dir));
      const std::string path = dir + "/value";
      if (c.existing) {
        ASSERT_TRUE(fs::writeFile(path, "old"));
      }
      bool stored;
      {
        FileFaults faults;
        faults.failNthCall(n, EIO);
        stored = c.write(path, fresh);
        if (!faults.fired()) {
          EXPECT_TRUE(stored);
          break;
        }
      }
      // A durable write whose folder's sync failed fails with the new file in place already.
      const auto now = fs::readFile(path, {.maxBytes = 1 << 20});
      if (stored) {
        EXPECT_TRUE(now == fresh);
      } else {
        EXPECT_TRUE(now == fresh || now == (c.existing ? std::optional<std::string>("old") : std::nullopt));
      }
      EXPECT_EQ(entries(dir), now ? std::vector<std::string>{"value"} : std::vector<std::string>{});
    }
    EXPECT_GT(n, 5) << "every step was failed once";
    EXPECT_TRUE(fs::readFile(dir + "/value", {.maxBytes = 1 << 20}) == fresh);
  }
}

// The recorder's model, step by step through the table: a file's bytes last only once it is
// synced, a folder's names once the folder is.
TEST_F(FileFaultsTest, PowerLossKeepsOnlyWhatWasSynced) {
  struct Case {
    const char* name;
    bool syncFile, syncFolder;
    std::vector<std::string> entriesAfter;
    std::string valueAfter;
  };
  const std::vector<Case> cases = {
      {"file and folder synced", true, true, {"value"}, "new"},
      {"file not synced: its name lasts, its bytes do not", false, true, {"value"}, ""},
      {"folder not synced: the rename is undone", true, false, {"value"}, "old"},
      {"nothing synced", false, false, {"value"}, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/store";
    (void)fs::removeItem(dir);
    ASSERT_TRUE(fs::createDirectory(dir));
    ASSERT_TRUE(fs::writeFile(dir + "/value", "old"));
    FileFaults faults;
    faults.recordPowerLoss(root_);
    EXPECT_EQ(faults.unsyncedPaths(), std::vector<std::string>{});
    const FileOps& ops = fileOps();
    const int fd = ops.open(AT_FDCWD, (dir + "/temp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ops.write(fd, "new", 3), 3);
    if (c.syncFile) {
      ASSERT_EQ(ops.fsync(fd), 0);
    }
    ASSERT_EQ(ops.close(fd), 0);
    ASSERT_EQ(ops.renameat2(AT_FDCWD, (dir + "/temp").c_str(), AT_FDCWD, (dir + "/value").c_str(), 0), 0);
    if (c.syncFolder) {
      const int dfd = ops.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
      ASSERT_EQ(ops.fsync(dfd), 0);
      ops.close(dfd);
    }
    const bool durable = c.syncFile && c.syncFolder;
    EXPECT_EQ(faults.unsyncedPaths(), durable ? std::vector<std::string>{} : std::vector<std::string>{"store/value"});
    faults.cutPower();
    EXPECT_EQ(entries(dir), c.entriesAfter);
    EXPECT_EQ(fs::readFile(dir + "/value", {.maxBytes = 64}).value_or("?"), c.valueAfter);
    EXPECT_EQ(faults.unsyncedPaths(), std::vector<std::string>{}) << "recording goes on from the cut";
  }
}

// A failed fsync loses what the file got since its last sync, as a disk that could not write the
// dirty pages back does: the old bytes at the old length (even seeds), or at the new length with
// zeros past the old end (odd seeds); a file made since reads back empty or as zeros. A later
// successful fsync keeps what the file holds then.
TEST_F(FileFaultsTest, AFailedFsyncLosesTheUnsyncedBytes) {
  struct Case {
    const char* name;
    bool existing;  // the file holds "old" first
    unsigned seed;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"old length", true, 0, "old"},
      {"zeros past the old end", true, 1, std::string("old") + std::string(8, '\0')},
      {"new file, old length", false, 0, ""},
      {"new file, zeros", false, 1, std::string(11, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = root_ + "/file";
    (void)fs::removeItem(file);
    if (c.existing) {
      ASSERT_TRUE(fs::writeFile(file, "old"));
    }
    FileFaults faults;
    faults.setSeed(c.seed);
    const FileOps& ops = fileOps();
    const int fd = ops.open(AT_FDCWD, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ops.write(fd, "new content", 11), 11);
    faults.failNthCall(1, EIO, FileCall::fsync);
    EXPECT_EQ(ops.fsync(fd), -1);
    EXPECT_EQ(fs::readFile(file, {.maxBytes = 64}).value_or("?"), c.after);
    faults.clearFailure();
    ASSERT_EQ(ops.write(fd, "!", 1), 1);
    ASSERT_EQ(ops.fsync(fd), 0);
    faults.failNthCall(1, EIO, FileCall::fsync);
    EXPECT_EQ(ops.fsync(fd), -1) << "nothing unsynced: nothing to lose";
    std::string synced = c.after;
    synced.resize(11, '\0');  // the next write lands where the descriptor stands
    EXPECT_EQ(fs::readFile(file, {.maxBytes = 64}).value_or("?"), synced + "!");
    ops.close(fd);
  }
}

// A seeded cut keeps a random part of the unsynced changes, each on its own: over the seeds, a
// write and the rename after it land together, apart or not at all, so a rename whose file's bytes
// never reached the disk leaves an empty file under the new name; the same seed cuts the same way.
TEST_F(FileFaultsTest, ASeededCutKeepsARandomPartOfTheUnsyncedChanges) {
  const std::string dir = root_ + "/store";
  const std::string fresh(2000, 'n');
  auto cut = [&](unsigned seed) {
    (void)fs::removeItem(dir);
    EXPECT_TRUE(fs::createDirectory(dir));
    EXPECT_TRUE(fs::writeFile(dir + "/value", "old"));
    FileFaults faults;
    faults.setSeed(seed);
    faults.recordPowerLoss(root_);
    const FileOps& ops = fileOps();
    const int fd = ops.open(AT_FDCWD, (dir + "/temp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_EQ(ops.write(fd, fresh.data(), fresh.size()), static_cast<long>(fresh.size()));
    ops.close(fd);
    EXPECT_EQ(ops.renameat2(AT_FDCWD, (dir + "/temp").c_str(), AT_FDCWD, (dir + "/value").c_str(), 0), 0);
    faults.cutPower();
    const std::string value = fs::readFile(dir + "/value", {.maxBytes = 1 << 20}).value_or("none");
    return value == "old" || value == fresh || value.empty() ? value.substr(0, 3) : "torn";
  };
  std::set<std::string> seen;
  for (unsigned seed = 1; seed <= 64; ++seed) seen.insert(cut(seed));
  EXPECT_EQ(seen, (std::set<std::string>{"", "nnn", "old", "torn"}));
  EXPECT_EQ(cut(0), "old") << "seed 0 keeps no unsynced change";
  EXPECT_EQ(cut(7), cut(7));
}

// A torn write may leave the sector it was writing garbled: over the seeds, the renamed file holds
// whole sectors of what was written and then, in some cuts, one sector (up to the write's end) of
// which no byte is what was meant; the layer counts the sectors it garbled.
TEST_F(FileFaultsTest, ASeededCutMayGarbleTheSectorATornWriteWasWriting) {
  const std::string dir = root_ + "/store";
  const std::string fresh(2000, 'n');
  int garbledCuts = 0;
  for (unsigned seed = 1; seed <= 64; ++seed) {
    SCOPED_TRACE(seed);
    (void)fs::removeItem(dir);
    ASSERT_TRUE(fs::createDirectory(dir));
    FileFaults faults;
    faults.setSeed(seed);
    faults.recordPowerLoss(root_);
    ASSERT_TRUE(fs::writeFile(dir + "/value", fresh, false));  // no sync: all of it may be cut
    faults.cutPower();
    const std::string value = fs::readFile(dir + "/value", {.maxBytes = 1 << 20}).value_or("");
    const size_t whole = std::min(value.find_first_not_of('n'), value.size());
    const std::string tail = value.substr(whole);
    if (!tail.empty()) {
      EXPECT_EQ(whole % 512, 0u) << "a tear falls at a sector's end";
      EXPECT_EQ(tail.size(), std::min<size_t>(512, fresh.size() - whole)) << "one sector, up to the write's end";
      EXPECT_EQ(tail.find('n'), std::string::npos) << "no byte of the garbled sector is what was meant";
      ++garbledCuts;
    }
    if (!tail.empty()) {
      EXPECT_EQ(faults.garbledSectors(), 1);
    }
  }
  EXPECT_GT(garbledCuts, 0) << "no seed garbled a torn write's sector";
}

// Rows of failures add up, each counting the calls it matches: a link refused and a rename failed
// with its own error at once, an open failed only when it asks for an unnamed file; a row's
// condition sees the call's path and flags. failNthCall replaces them all.
TEST_F(FileFaultsTest, RowsOfFailuresAddUpAndMatchTheCallsTheyName) {
  const std::string file = root_ + "/file";
  ASSERT_TRUE(fs::writeFile(file, "bytes"));
  FileFaults faults;
  const FileOps& ops = fileOps();
  faults.addFailure({.kind = FileCall::linkat, .n = 1, .errorNumber = EPERM, .andLater = true});
  faults.addFailure({.kind = FileCall::renameat2, .n = 2, .errorNumber = EINVAL});
  faults.addFailure({.kind = FileCall::open, .errorNumber = EOPNOTSUPP, .andLater = true,
                     .when = [](const FileCallInfo& call) { return (call.flags & O_TMPFILE) == O_TMPFILE; }});
  faults.addFailure({.kind = FileCall::unlinkat, .errorNumber = EACCES, .andLater = true,
                     .when = [](const FileCallInfo& call) { return std::string_view(call.path).ends_with("/kept"); }});
  const std::string second = file + "2";
  errno = 0;
  EXPECT_EQ(ops.linkat(AT_FDCWD, file.c_str(), AT_FDCWD, second.c_str(), 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ops.linkat(AT_FDCWD, file.c_str(), AT_FDCWD, second.c_str(), 0), -1) << "and later";
  EXPECT_EQ(faults.firedCall(), FileCall::linkat);
  EXPECT_EQ(ops.renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, second.c_str(), 0), 0) << "the first rename";
  EXPECT_EQ(ops.renameat2(AT_FDCWD, second.c_str(), AT_FDCWD, file.c_str(), 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ops.renameat2(AT_FDCWD, second.c_str(), AT_FDCWD, file.c_str(), 0), 0) << "once";
  EXPECT_EQ(ops.open(AT_FDCWD, root_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  const int fd = ops.open(AT_FDCWD, file.c_str(), O_RDONLY | O_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << "a plain open goes through";
  ops.close(fd);
  ASSERT_TRUE(fs::writeFile(root_ + "/kept", "k"));
  ASSERT_TRUE(fs::writeFile(root_ + "/gone", "g"));
  EXPECT_FALSE(fs::removeItem(root_ + "/kept"));
  EXPECT_TRUE(fs::removeItem(root_ + "/gone"));
  faults.failNthCall(1, EIO, FileCall::linkat);
  EXPECT_FALSE(faults.fired());
  EXPECT_EQ(ops.renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, second.c_str(), 0), 0) << "the rows are replaced";
  EXPECT_TRUE(fs::removeItem(root_ + "/kept"));
}

// A watch runs before a call is counted or after it returned, with what the call names and its
// result (a read's buffer); it may make file calls itself, which the layer counts; not after a call
// the layer failed.
TEST_F(FileFaultsTest, WatchesRunAroundTheCallsTheyName) {
  const std::string file = root_ + "/file";
  ASSERT_TRUE(fs::writeFile(file, "bytes"));
  // Back-dated: a file modified within the clock's tick is read twice, and the watch would see both.
  const timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  FileFaults faults;
  std::vector<std::string> seen;
  faults.watch(FileCall::unlinkat, [&](const FileCallInfo& call) {
    seen.push_back(std::string("before ") + call.path + ": " + fs::readFile(file, {.maxBytes = 64}).value_or("none"));
  });
  faults.watch(FileCall::unlinkat, [&](const FileCallInfo& call) {
    seen.push_back("after " + std::to_string(call.result) + ": " + (fs::fileExists(file) ? "there" : "gone"));
  }, /*after=*/true);
  faults.watch(FileCall::read, [&](const FileCallInfo& call) {
    if (call.result > 0) seen.push_back("read " + std::string(static_cast<const char*>(call.buffer), static_cast<size_t>(call.result)));
  }, /*after=*/true);
  ASSERT_TRUE(fs::writeFile(root_ + "/other", "o"));
  EXPECT_TRUE(fs::removeItem(file));
  faults.failNthCall(1, EIO, FileCall::unlinkat);
  EXPECT_FALSE(fs::removeItem(root_ + "/other"));
  // The before-watch's own read is watched (and told) before the watch itself is done.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "read bytes");
  EXPECT_EQ(seen[1], "before " + file + ": bytes");
  EXPECT_EQ(seen[2], "after 0: gone");
  EXPECT_EQ(seen[3], "before " + root_ + "/other: none") << "no after-watch for a call the layer failed";
  EXPECT_GE(faults.count(FileCall::read), 1) << "the watch's own calls are counted";
}

// A call that took the layer's table before the layer went (another thread's, in the code under
// test) goes through to the system instead of into the layer's gone state.
TEST_F(FileFaultsTest, ACallInFlightWhenTheLayerGoesReachesTheSystem) {
  const std::string file = root_ + "/file";
  ASSERT_TRUE(fs::writeFile(file, "bytes"));
  const FileOps* taken = nullptr;
  {
    FileFaults faults;
    faults.failNthCall(1, EIO, std::nullopt, /*andLater=*/true);
    taken = &fileOps();
  }
  struct stat st {};
  EXPECT_EQ(taken->fstatat(AT_FDCWD, file.c_str(), &st, 0), 0);
  EXPECT_EQ(st.st_size, 5);
  FileFaults next;
  EXPECT_EQ(next.count(), 0);
}

// A cut at each call of the layer's durable atomic write and new-file write in turn, with every
// unsynced change lost and then with seeded parts of them kept: afterwards the file is the old
// one (or none) or the new one, whole, and no temporary file is left in a folder that was synced;
// once the write returned, the new bytes survive a cut.
TEST_F(FileFaultsTest, PowerLossAtEveryCallOfAtomicAndNewFileWrites) {
  const std::string fresh(70000, 'n');
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "atomic write over a file" : "new file");
    testing::StoreWrite store;
    store.folder = root_ + "/store";
    const std::string path = store.folder + "/value";
    store.prepare = [&] {
      (void)fs::removeItem(store.folder);
      ASSERT_TRUE(fs::createDirectory(store.folder));
      if (existing) {
        ASSERT_TRUE(fs::writeFile(path, "old"));
      }
    };
    store.write = [&] {
      return existing ? fs::writeFile(path, fresh)
                      : fs::writeNewFile(path, fresh, nullptr, fs::kDefaultFileMode, fs::WriteSync::durable);
    };
    store.readBack = [&] { return fs::readFile(path, {.maxBytes = 1 << 20}).value_or("none"); };
    store.oldValue = existing ? "old" : "none";
    store.newValue = fresh;
    store.minCalls = 5;
    testing::expectPowerLossAtEveryCall(store, root_);
  }
}

}  // namespace
}  // namespace platform
