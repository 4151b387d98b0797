// The memory-mapped file primitive over open/fstat/ftruncate/mmap/fcntl.
#include "support/reliability/mmapped_file_posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace reliability {
namespace {

constexpr mode_t kFileMode = 0600;

void report(ErrorOut error, int number) {
  if (error.number) *error.number = number;
  if (error.text) *error.text = std::strerror(number);
}

// Reports errno, closes `fd` (keeping the first error) and yields null.
std::unique_ptr<MmappedFilePosix> failAndClose(int fd, ErrorOut error) {
  const int number = errno;
  ::close(fd);
  report(error, number);
  return nullptr;
}

std::unique_ptr<MmappedFilePosix> adopt(int fd, size_t size, ErrorOut error, bool unmapOnDestroy) {
  void* data = mapShared(fd, size, error);
  if (data == nullptr) {
    ::close(fd);
    return nullptr;
  }
  auto file = std::make_unique<MmappedFilePosix>();
  file->fd = fd;
  file->data = data;
  file->size = size;
  file->unmapOnDestroy = unmapOnDestroy;
  return file;
}

}  // namespace

MmappedFilePosix::~MmappedFilePosix() {
  if (unmapOnDestroy) unmap(data, size);
  if (fd != -1) ::close(fd);
}

std::unique_ptr<MmappedFilePosix> MmappedFilePosix::create(const std::string& path, size_t size, ErrorOut error,
                                                           bool unmapOnDestroy, bool lock) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) {
    report(error, errno);
    return nullptr;
  }
  if (lock && !lockWholeFile(fd, error)) {
    ::close(fd);
    return nullptr;
  }
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return failAndClose(fd, error);
  return adopt(fd, size, error, unmapOnDestroy);
}

std::unique_ptr<MmappedFilePosix> MmappedFilePosix::openExisting(const std::string& path, ErrorOut error,
                                                                 bool unmapOnDestroy, bool lock) {
  size_t size = 0;
  const int fd = openReadWrite(path, false, &size, error);
  if (fd < 0) return nullptr;
  if (lock && !lockWholeFile(fd, error)) {
    ::close(fd);
    return nullptr;
  }
  return adopt(fd, size, error, unmapOnDestroy);
}

int openReadWrite(const std::string& path, bool create, size_t* sizeOut, ErrorOut error) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, kFileMode);
  if (fd < 0) {
    report(error, errno);
    return -1;
  }
  // A directory, device or pipe at the path is not a file this primitive may map or resize.
  if (!fileSize(fd, sizeOut, error)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool fileSize(int fd, size_t* sizeOut, ErrorOut error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    report(error, errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    report(error, EINVAL);
    return false;
  }
  if (sizeOut) *sizeOut = static_cast<size_t>(status.st_size);
  return true;
}

bool setFileLength(int fd, size_t length, ErrorOut error) {
  if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return true;
  report(error, errno);
  return false;
}

void* mapShared(int fd, size_t size, ErrorOut error) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    report(error, errno);
    return nullptr;
  }
  return data;
}

void unmap(void* data, size_t size) {
  if (data != nullptr) ::munmap(data, size);
}

bool closeFile(int fd, ErrorOut error) {
  if (::close(fd) == 0) return true;
  report(error, errno);
  return false;
}

bool lockWholeFile(int fd, ErrorOut error) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
  report(error, errno);
  return false;
}

}  // namespace reliability
