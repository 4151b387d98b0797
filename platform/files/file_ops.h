// The table of system calls through which the platform reads, writes and maps files: the file
// layer (file_system.h, temporary_file.h, mapped_file.h, directory_stream.h, file_coordinator.h)
// and the places above it that need a call the layer does not wrap (the crash client's annotation
// table, the keychain's lock file, the notification attachments' move, the crash handler's
// records, an advice not to cache). Production uses the system's; tests install a table
// (tests/platform/files/file_faults.h) that counts the calls by kind, fails the Nth of them, or
// drops what was not synced as a power cut would, and then check that nothing was lost. The calls
// still made to the system directly (chiefly from signal handlers, where only async-signal-safe
// calls may run) are listed with their reasons in direct_file_calls.txt, which a test checks
// against the tree.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct stat;
struct flock;
struct iovec;

namespace platform {

/// The kinds of call in the table, one per entry and in its order: what a test counts and fails
/// (tests/platform/files/file_faults.h).
enum class FileCall {
  open,
  read,
  write,
  fsync,
  close,
  mmap,
  munmap,
  fstat,
  fstatat,
  renameat2,
  linkat,
  unlinkat,
  mkdir,
  flock,
  dup,
  ftruncate,
  lseek,
  fadvise,
  allocate,
  recordLock,
  memoryFile,
  writeAt,
  readDirectory,
};
inline constexpr int kFileCallKinds = static_cast<int>(FileCall::readDirectory) + 1;

/// Set entry by entry by name (designated initialisers), so that no entry can land in another's place.
struct FileOps {
  /// `openat`: `path` relative to the directory `dir` (AT_FDCWD: as it stands).
  int (*open)(int dir, const char* path, int flags, unsigned mode);
  long (*read)(int fd, void* buffer, size_t length);
  long (*write)(int fd, const void* buffer, size_t length);
  int (*fsync)(int fd);
  int (*close)(int fd);
  /// `mmap` of an open file (MAP_FAILED with errno on failure) and `munmap` of what it mapped.
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  int (*fstat)(int fd, struct stat* status);
  /// `fstatat`, for an entry by name (`flags` AT_SYMLINK_NOFOLLOW: the link itself).
  int (*fstatat)(int dir, const char* path, struct stat* status, int flags);
  /// `renameat2` (`flags` 0: a plain rename; RENAME_NOREPLACE).
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  /// `unlinkat` (`flags` AT_REMOVEDIR: an empty directory).
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*mkdir)(const char* path, unsigned mode);
  int (*flock)(int fd, int operation);
  /// `fcntl(fd, F_DUPFD_CLOEXEC, 0)`.
  int (*dup)(int fd);
  int (*ftruncate)(int fd, off_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
  /// `posix_fadvise`; returns the error number itself (0 when taken), as the system's does.
  int (*fadvise)(int fd, off_t offset, off_t length, int advice);
  /// `posix_fallocate`: blocks of its own for the range, growing the file to its end; returns the
  /// error number itself (0 when taken), as the system's does.
  int (*allocate)(int fd, off_t offset, off_t length);
  /// `fcntl` with a record-lock `command` (F_SETLK, F_SETLKW, F_GETLK) on `lock`.
  int (*recordLock)(int fd, int command, struct flock* lock);
  /// `memfd_create`: a file in memory that no folder names (`flags` MFD_CLOEXEC, ...).
  int (*memoryFile)(const char* name, unsigned flags);
  /// `pwritev`: the `count` parts written in one call at `offset`, the file position untouched.
  long (*writeAt)(int fd, const struct iovec* parts, int count, off_t offset);
  /// `getdents64`: the next entries of the open directory `fd` into `buffer` (0 at the end).
  long (*readDirectory)(int fd, void* buffer, size_t length);
};
static_assert(sizeof(FileOps) == kFileCallKinds * sizeof(void (*)()), "one FileCall per entry");

/// The system's own calls.
[[nodiscard]] const FileOps& systemFileOps();
/// The table in use.
[[nodiscard]] const FileOps& fileOps();
/// Replaces the table (null restores the system's). The table must outlive its use; swap it
/// only while no other thread writes files.
void setFileOpsForTesting(const FileOps* ops);

}  // namespace platform
