// The system's file calls, one entry of the table each, and the table in use.
#include "platform/files/file_ops.h"

#include <cstdio>  // renameat2
#include <dirent.h>  // getdents64
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// Forwards each entry of the FileOps table to one system call and keeps the pointer to the table
// in use. The wrappers add no retry or error handling, so interrupted calls, short counts and
// errno reach the caller as the system left them. Callers fetch the table with fileOps(), and
// tests swap it through setFileOpsForTesting.
int sysOpen(int dir, const char* path, int flags, unsigned mode) {
  return ::openat(dir, path, flags, static_cast<mode_t>(mode));
}
long sysRead(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
long sysWrite(int fd, const void* buffer, size_t length) { return ::write(fd, buffer, length); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysClose(int fd) { return ::close(fd); }
void* sysMmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return ::mmap(address, length, protection, flags, fd, offset);
}
int sysMunmap(void* address, size_t length) { return ::munmap(address, length); }
int sysFstat(int fd, struct stat* status) { return ::fstat(fd, status); }
int sysFstatat(int dir, const char* path, struct stat* status, int flags) {
  return ::fstatat(dir, path, status, flags);
}
int sysRenameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return ::renameat2(fromDir, from, toDir, to, flags);
}
int sysLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return ::linkat(fromDir, from, toDir, to, flags);
}
int sysUnlinkat(int dir, const char* path, int flags) { return ::unlinkat(dir, path, flags); }
int sysMkdir(const char* path, unsigned mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }
// The lock belongs to the open file description: a descriptor from sysDup shares it, while two
// separate opens exclude each other even within one process, which coordinateWriting relies on.
int sysFlock(int fd, int operation) { return ::flock(fd, operation); }
// Sets close-on-exec in the same call, so a fork and exec on another thread cannot inherit the
// copy.
int sysDup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int sysFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
off_t sysLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int sysFadvise(int fd, off_t offset, off_t length, int advice) { return ::posix_fadvise(fd, offset, length, advice); }
int sysAllocate(int fd, off_t offset, off_t length) { return ::posix_fallocate(fd, offset, length); }
// Unlike flock, these locks belong to the process, and closing any of its descriptors for the file
// drops them.
int sysRecordLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int sysMemoryFile(const char* name, unsigned flags) { return ::memfd_create(name, flags); }
long sysWriteAt(int fd, const struct iovec* parts, int count, off_t offset) {
  return ::pwritev(fd, parts, count, offset);
}
long sysReadDirectory(int fd, void* buffer, size_t length) { return ::getdents64(fd, buffer, length); }

const FileOps kSystemOps{
    .open = sysOpen,
    .read = sysRead,
    .write = sysWrite,
    .fsync = sysFsync,
    .close = sysClose,
    .mmap = sysMmap,
    .munmap = sysMunmap,
    .fstat = sysFstat,
    .fstatat = sysFstatat,
    .renameat2 = sysRenameat2,
    .linkat = sysLinkat,
    .unlinkat = sysUnlinkat,
    .mkdir = sysMkdir,
    .flock = sysFlock,
    .dup = sysDup,
    .ftruncate = sysFtruncate,
    .lseek = sysLseek,
    .fadvise = sysFadvise,
    .allocate = sysAllocate,
    .recordLock = sysRecordLock,
    .memoryFile = sysMemoryFile,
    .writeAt = sysWriteAt,
    .readDirectory = sysReadDirectory,
};
// Initialised at compile time, so constructors of static objects in other sources already find a
// usable table.
std::atomic<const FileOps*> gOps{&kSystemOps};

}  // namespace

const FileOps& systemFileOps() { return kSystemOps; }
// The acquire pairs with the release in setFileOpsForTesting, so a thread that sees a new pointer
// also sees its filled entries. A caller that keeps the reference stays on the old table after a
// swap, while coordinateWriting's Release asks again.
const FileOps& fileOps() { return *gOps.load(std::memory_order_acquire); }
void setFileOpsForTesting(const FileOps* ops) { gOps.store(ops ? ops : &kSystemOps, std::memory_order_release); }

}  // namespace platform
