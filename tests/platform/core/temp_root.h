// Test helpers: a fresh container root per test and a FileOps table that fails on demand.
#pragma once

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bundle.h"
#include "platform/core/container.h"
#include "platform/core/diagnostics.h"
#include "platform/core/file_ops.h"
#include "platform/core/file_system.h"
#include "tests/platform/core/scratch_directory.h"
#include "platform/core/user_defaults.h"

namespace platform::testing {

/// Points the container root and the main bundle into a new scratch folder; removes it afterwards
/// and restores the system's file calls.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.emplace("kv-core-test-");
    root_ = scratch_->path();
    ASSERT_FALSE(root_.empty());
    Container::setRootPath(root_ + "/container");
    Bundle::setMainBundlePath(root_ + "/Test.app");
    ASSERT_TRUE(fs::createDirectory(root_ + "/Test.app"));
    UserDefaults::resetForTesting();
  }
  void TearDown() override {
    setFileOpsForTesting(nullptr);
    UserDefaults::resetForTesting();
    scratch_.reset();
  }
  std::string root_;

 private:
  std::optional<ScratchDirectory> scratch_;
};

/// System calls, except that the chosen call fails (with EIO, ENOSPC for a write, a positioned
/// write or a block reservation, `renameError` for a rename, ENOMEM for a map) from the Nth use on, or writes at
/// most `shortWrite` bytes per call.
struct FailingOps {
  static inline std::atomic<int> openFailAt{-1};
  static inline std::atomic<int> readFailAt{-1};
  static inline std::atomic<int> fstatFailAt{-1};
  static inline std::atomic<int> mmapFailAt{-1};
  static inline std::atomic<int> munmapFailAt{-1};
  static inline std::atomic<int> ftruncateFailAt{-1};
  static inline std::atomic<int> flockFailAt{-1};
  static inline std::atomic<int> fsyncFailAt{-1};
  static inline std::atomic<int> writeFailAt{-1};
  static inline std::atomic<int> renameFailAt{-1};
  static inline std::atomic<int> linkatFailAt{-1};
  static inline std::atomic<int> allocateFailAt{-1};
  static inline std::atomic<int> recordLockFailAt{-1};
  static inline std::atomic<int> memoryFileFailAt{-1};
  static inline std::atomic<int> writeAtFailAt{-1};
  static inline std::atomic<int> readDirectoryFailAt{-1};
  static inline std::atomic<int> renameError{EIO};
  static inline std::atomic<long> shortWrite{0};
  static inline std::atomic<int> opens{0}, reads{0}, fstats{0}, flocks{0}, fsyncs{0}, writes{0}, renames{0},
      linkats{0}, allocates{0};
  static inline std::atomic<int> mmaps{0}, munmaps{0}, ftruncates{0}, recordLocks{0}, memoryFiles{0}, writeAts{0},
      readDirectories{0};

  static void reset() {
    openFailAt = readFailAt = fstatFailAt = flockFailAt = fsyncFailAt = writeFailAt = renameFailAt = linkatFailAt =
        allocateFailAt = -1;
    renameError = EIO;
    shortWrite = 0;
    opens = reads = fstats = flocks = fsyncs = writes = renames = linkats = allocates = 0;
    mmapFailAt = munmapFailAt = ftruncateFailAt = recordLockFailAt = memoryFileFailAt = writeAtFailAt =
        readDirectoryFailAt = -1;
    mmaps = munmaps = ftruncates = recordLocks = memoryFiles = writeAts = readDirectories = 0;
  }
  /// Whether this use of a call fails, counting it; errno is set when it does.
  static bool fails(std::atomic<int>& failAt, std::atomic<int>& uses, int code = EIO) {
    const int use = uses++;
    if (failAt < 0 || use < failAt) return false;
    errno = code;
    return true;
  }
  static const FileOps* table() {
    static const FileOps ops = [] {
      FileOps o = systemFileOps();
      o.open = [](int dir, const char* path, int flags, unsigned mode) {
        return fails(openFailAt, opens) ? -1 : systemFileOps().open(dir, path, flags, mode);
      };
      o.fstat = [](int fd, struct stat* status) {
        return fails(fstatFailAt, fstats) ? -1 : systemFileOps().fstat(fd, status);
      };
      o.mmap = [](void* address, size_t length, int protection, int flags, int fd, off_t offset) {
        return fails(mmapFailAt, mmaps, ENOMEM) ? MAP_FAILED
                                                 : systemFileOps().mmap(address, length, protection, flags, fd, offset);
      };
      o.munmap = [](void* address, size_t length) {
        return fails(munmapFailAt, munmaps) ? -1 : systemFileOps().munmap(address, length);
      };
      o.ftruncate = [](int fd, off_t length) {
        return fails(ftruncateFailAt, ftruncates) ? -1 : systemFileOps().ftruncate(fd, length);
      };
      o.flock = [](int fd, int operation) {
        return fails(flockFailAt, flocks) ? -1 : systemFileOps().flock(fd, operation);
      };
      o.fsync = [](int fd) { return fails(fsyncFailAt, fsyncs) ? -1 : systemFileOps().fsync(fd); };
      o.read = [](int fd, void* b, size_t n) -> long {
        return fails(readFailAt, reads) ? -1 : systemFileOps().read(fd, b, n);
      };
      o.write = [](int fd, const void* b, size_t n) -> long {
        if (fails(writeFailAt, writes, ENOSPC)) return -1;
        if (shortWrite > 0 && static_cast<long>(n) > shortWrite) n = static_cast<size_t>(shortWrite.load());
        return systemFileOps().write(fd, b, n);
      };
      o.renameat2 = [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
        return fails(renameFailAt, renames, renameError) ? -1 : systemFileOps().renameat2(fromDir, from, toDir, to, flags);
      };
      o.linkat = [](int fromDir, const char* from, int toDir, const char* to, int flags) {
        return fails(linkatFailAt, linkats) ? -1 : systemFileOps().linkat(fromDir, from, toDir, to, flags);
      };
      // Returns the error number itself, as posix_fallocate does.
      o.allocate = [](int fd, off_t offset, off_t length) {
        return fails(allocateFailAt, allocates, ENOSPC) ? ENOSPC : systemFileOps().allocate(fd, offset, length);
      };
      o.recordLock = [](int fd, int command, struct flock* lock) {
        return fails(recordLockFailAt, recordLocks) ? -1 : systemFileOps().recordLock(fd, command, lock);
      };
      o.memoryFile = [](const char* name, unsigned flags) {
        return fails(memoryFileFailAt, memoryFiles) ? -1 : systemFileOps().memoryFile(name, flags);
      };
      o.writeAt = [](int fd, const struct iovec* parts, int count, off_t offset) -> long {
        return fails(writeAtFailAt, writeAts, ENOSPC) ? -1 : systemFileOps().writeAt(fd, parts, count, offset);
      };
      o.readDirectory = [](int fd, void* buffer, size_t length) -> long {
        return fails(readDirectoryFailAt, readDirectories) ? -1 : systemFileOps().readDirectory(fd, buffer, length);
      };
      return o;
    }();
    return &ops;
  }
};

/// A full disk for a block of a test: FailingOps with the block reservation refused (ENOSPC) from
/// its `failAt`-th use on, and the diagnostic lines reported meanwhile collected in `lines` (each
/// without its "<program>: " prefix) instead of printed. `end` (or the destructor) restores both.
class FullDisk {
 public:
  explicit FullDisk(int failAt = 0) {
    FailingOps::reset();
    FailingOps::allocateFailAt = failAt;
    setDiagnosticSinkForTesting(
        [this](std::string_view line) { lines.emplace_back(line.substr(line.find(": ") + 2)); });
    setFileOpsForTesting(FailingOps::table());
  }
  ~FullDisk() { end(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  void end() {
    setFileOpsForTesting(nullptr);
    setDiagnosticSinkForTesting({});
  }
  std::vector<std::string> lines;
};

}  // namespace platform::testing
