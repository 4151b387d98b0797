/*
 * Wraps descriptor opens, length changes, locks and shared memory maps in calls that report
 * failure through their return value and an optional errno out-parameter. The open functions for
 * maps check the type on the descriptor they got, not on the path, so the file cannot be swapped
 * between check and use. Lock functions that take a path open a descriptor of their own, and the
 * lock lasts as long as that descriptor stays open. The out-parameter is written only on failure,
 * so callers test the return value first.
 */
#include "platform/files/mapped_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/file_ops.h"
#include "platform/files/lock_wait.h"

namespace platform::fs {
namespace {
// Must run straight after the failed call: any call in between, a close included, may overwrite
// errno.
void keep(int* errorNumber) {
  if (errorNumber) *errorNumber = errno;
}

// Keeps `fd` when it is a regular file; closes it otherwise (-1, with EINVAL or fstat's errno).
int keepRegularFile(int fd, int* errorNumber, int64_t* size = nullptr) {
  const FileOps& ops = fileOps();
  struct stat st {};
  // A folder opens read-only without error, so it is here that it turns into EINVAL. The error is
  // held in a local because the close below may change errno.
  const int error = ops.fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (error == 0) {
    if (size) *size = static_cast<int64_t>(st.st_size);
    return fd;
  }
  ops.close(fd);
  if (errorNumber) *errorNumber = error;
  return -1;
}

// The functions of a readStreamOf stream, whose cookie is the descriptor itself.
int descriptorOf(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }
ssize_t streamRead(void* cookie, char* buffer, size_t size) { return fileOps().read(descriptorOf(cookie), buffer, size); }
int streamSeek(void* cookie, off64_t* position, int whence) {
  // The position comes in as an offset relative to whence and must go out as the resulting
  // absolute one: in a 100-byte file, -10 from SEEK_END goes out as 90.
  const off_t at = fileOps().lseek(descriptorOf(cookie), static_cast<off_t>(*position), whence);
  if (at < 0) return -1;
  *position = at;
  return 0;
}
int streamClose(void* cookie) { return fileOps().close(descriptorOf(cookie)); }

}  // namespace

std::FILE* readStreamOf(int fd, int* errorNumber) {
  static constexpr cookie_io_functions_t kFunctions{streamRead, nullptr, streamSeek, streamClose};
  std::FILE* stream = ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "rb", kFunctions);
  if (stream != nullptr) return stream;
  keep(errorNumber);
  fileOps().close(fd);
  return nullptr;
}

int openReadOnly(const std::string& path, int* errorNumber) {
  const int fd = fileOps().open(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
  if (fd < 0) {
    keep(errorNumber);
    return -1;
  }
  return keepRegularFile(fd, errorNumber);
}

int openReadWrite(const std::string& path, bool create, int* errorNumber, int64_t* size) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  // The mode counts only when this open creates the file; an existing one keeps its permissions.
  const int fd = fileOps().open(AT_FDCWD, path.c_str(), flags, 0600);
  if (fd < 0) {
    keep(errorNumber);
    return -1;
  }
  // A pipe or device at the path is not a file to size and map.
  return keepRegularFile(fd, errorNumber, size);
}

bool setFileLength(int fd, size_t length, int* errorNumber) {
  // Growing a file this way adds zeros but need not give them disk blocks, which is why
  // mapReadWriteShared reserves those itself.
  if (fileOps().ftruncate(fd, static_cast<off_t>(length)) == 0) return true;
  keep(errorNumber);
  return false;
}

namespace {
// Blocks of their own for the first `length` bytes of `fd`.
bool reserveFileBlocks(int fd, size_t length, int* errorNumber) {
  if (length == 0) return true;  // nothing to reserve (and the call refuses an empty range)
  int error = 0;
  do {
    // This call returns its error instead of setting errno, so the loop and the report below use
    // the returned value, not keep.
    error = platform::fileOps().allocate(fd, 0, static_cast<off_t>(length));
  } while (error == EINTR);
  if (error == 0) return true;
  if (errorNumber) *errorNumber = error;
  return false;
}
}  // namespace

void* mapReadWriteShared(int fd, size_t length, int* errorNumber) {
  if (!reserveFileBlocks(fd, length, errorNumber)) return nullptr;
  // A length of 0 passes the reservation but is refused here with EINVAL, so an empty file yields
  // null.
  void* address = fileOps().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    keep(errorNumber);
    return nullptr;
  }
  return address;
}

// The system drops a record lock as soon as the process closes any descriptor of the file, even
// one that did not take the lock.
bool lockWholeFile(int fd, int* errorNumber) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Zero means up to the end of the file however far it grows, so bytes added later are covered
  // too.
  lock.l_len = 0;
  if (fileOps().recordLock(fd, F_SETLK, &lock) == 0) return true;
  keep(errorNumber);
  return false;
}

bool makeFolderExclusively(const std::string& path, int* errorNumber) {
  // One call both tests and creates; checking for the folder first would let two processes each
  // believe they made it.
  if (fileOps().mkdir(path.c_str(), 0700) == 0) return true;
  keep(errorNumber);
  return false;
}

namespace {

int lockWith(int operation, const std::string& path, bool wait, int* errorNumber) {
  const FileOps& ops = fileOps();
  // Read access is enough for flock, and it lets folders be locked as well. Without O_CREAT a
  // missing path fails with ENOENT.
  const int fd = ops.open(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    keep(errorNumber);
    return -1;
  }
  int err = 0;
  if (wait) {
    err = waitForLock(fd, operation, path);
  } else {
    // An interrupted try is tried again; a try that takes the lock clears what one before it left.
    while ((err = ops.flock(fd, operation | LOCK_NB) == 0 ? 0 : errno) == EINTR) {
    }
  }
  if (err == 0) return fd;
  if (errorNumber) *errorNumber = err;
  ops.close(fd);
  return -1;
}

}  // namespace

int lockExclusively(const std::string& path, bool wait, int* errorNumber) {
  return lockWith(LOCK_EX, path, wait, errorNumber);
}

int lockShared(const std::string& path, bool wait, int* errorNumber) {
  return lockWith(LOCK_SH, path, wait, errorNumber);
}

// Takes the lock for a moment to find out, so the answer holds only for the instant of the try. A
// shared lock counts as held, and so does one this process has through another descriptor.
bool heldElsewhere(const std::string& path) {
  int error = 0;
  const int fd = lockExclusively(path, /*wait=*/false, &error);
  if (fd >= 0) fileOps().close(fd);
  return fd < 0 && error == EWOULDBLOCK;
}

int64_t fileSizeOf(int fd, int* errorNumber) {
  struct stat st {};
  if (fileOps().fstat(fd, &st) != 0) {
    keep(errorNumber);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

bool closeDescriptor(int fd, int* errorNumber) {
  // On Linux the descriptor is gone even when close reports an error, so it must not be closed
  // again.
  if (fileOps().close(fd) == 0) return true;
  keep(errorNumber);
  return false;
}

const void* mapReadOnlyShared(int fd, size_t length, int* errorNumber) {
  // No blocks are reserved here: touching a page wholly past the file's end raises SIGBUS, so the
  // length should stay within the file's size.
  void* address = fileOps().mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    keep(errorNumber);
    return nullptr;
  }
  return address;
}

bool unmap(const void* address, size_t length, int* errorNumber) {
  if (fileOps().munmap(const_cast<void*>(address), length) == 0) return true;
  keep(errorNumber);
  return false;
}

size_t pageSize() {
  // Asked once and kept, since the page size cannot change while the process runs.
  static const size_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

std::string errnoText(int errorNumber) { return std::strerror(errorNumber); }

std::string fileModeString(const std::string& path) {
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link shows its target's status.
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return {};
  std::string mode = S_ISDIR(st.st_mode) ? "d" : "-";
  static constexpr struct {
    mode_t bit;
    char letter;
  } bits[] = {{S_IRUSR, 'r'}, {S_IWUSR, 'w'}, {S_IXUSR, 'x'}, {S_IRGRP, 'r'}, {S_IWGRP, 'w'},
              {S_IXGRP, 'x'}, {S_IROTH, 'r'}, {S_IWOTH, 'w'}, {S_IXOTH, 'x'}};
  // The table's order is the output order: a regular file with mode 0640 gives "-rw-r-----".
  for (const auto& b : bits) mode += (st.st_mode & b.bit) ? b.letter : '-';
  return mode;
}

}  // namespace platform::fs
