// The memory-mapped file primitive over the platform layer's descriptor and mapping calls
// (platform/files/mapped_file.h), adding the text of each errno for the callers' reports.
#include "support/reliability/mmapped_file_posix.h"

#include <optional>

#include "platform/files/mapped_file.h"

namespace reliability {
namespace {

// Fills the caller's out-parameters from `number` and yields false.
bool report(ErrorOut error, int number) {
  if (error.number) *error.number = number;
  if (error.text) *error.text = platform::fs::errnoText(number);
  return false;
}

std::unique_ptr<MmappedFilePosix> closeAndFail(int fd, ErrorOut error, int number) {
  (void)platform::fs::closeDescriptor(fd);
  report(error, number);
  return nullptr;
}

// Locks when asked, sizes when `size` is given (emptying the file first), maps and adopts `fd`.
// `openedSize`: the size the open found, when known.
std::unique_ptr<MmappedFilePosix> finish(int fd, std::optional<size_t> size, ErrorOut error, bool unmapOnDestroy,
                                         bool lock, int64_t openedSize = -1) {
  int number = 0;
  if (lock && !platform::fs::lockWholeFile(fd, &number)) return closeAndFail(fd, error, number);
  size_t length = 0;
  if (size) {
    // The lock comes first: a file that another process holds locked is never emptied under it.
    // Without a lock, a file the open found empty (a new one) needs no emptying.
    const bool empty = !lock && openedSize == 0;
    if ((!empty && !platform::fs::setFileLength(fd, 0, &number)) || !platform::fs::setFileLength(fd, *size, &number)) {
      return closeAndFail(fd, error, number);
    }
    length = *size;
  } else {
    const int64_t current = platform::fs::fileSizeOf(fd, &number);
    if (current < 0) return closeAndFail(fd, error, number);
    length = static_cast<size_t>(current);
  }
  void* data = platform::fs::mapReadWriteShared(fd, length, &number);
  if (data == nullptr) {
    if (size) (void)platform::fs::setFileLength(fd, 0);  // no holes left for a later reader to fault on
    return closeAndFail(fd, error, number);
  }
  auto file = std::make_unique<MmappedFilePosix>();
  file->fd = fd;
  file->data = data;
  file->size = length;
  file->unmapOnDestroy = unmapOnDestroy;
  return file;
}

}  // namespace

MmappedFilePosix::~MmappedFilePosix() {
  if (unmapOnDestroy) unmap(data, size);
  if (fd != -1) (void)platform::fs::closeDescriptor(fd);
}

std::unique_ptr<MmappedFilePosix> MmappedFilePosix::create(const std::string& path, size_t size, ErrorOut error,
                                                           bool unmapOnDestroy, bool lock) {
  int number = 0;
  int64_t opened = -1;
  const int fd = platform::fs::openReadWrite(path, /*create=*/true, &number, &opened);
  if (fd < 0) {
    report(error, number);
    return nullptr;
  }
  return finish(fd, size, error, unmapOnDestroy, lock, opened);
}

std::unique_ptr<MmappedFilePosix> MmappedFilePosix::openExisting(const std::string& path, ErrorOut error,
                                                                 bool unmapOnDestroy, bool lock) {
  int number = 0;
  const int fd = platform::fs::openReadWrite(path, /*create=*/false, &number);
  if (fd < 0) {
    report(error, number);
    return nullptr;
  }
  return finish(fd, std::nullopt, error, unmapOnDestroy, lock);
}

int openReadWrite(const std::string& path, bool create, size_t* sizeOut, ErrorOut error) {
  int number = 0;
  const int fd = platform::fs::openReadWrite(path, create, &number);
  if (fd < 0) return report(error, number), -1;
  const int64_t size = platform::fs::fileSizeOf(fd, &number);
  if (size < 0) return closeAndFail(fd, error, number), -1;
  if (sizeOut) *sizeOut = static_cast<size_t>(size);
  return fd;
}

bool setFileLength(int fd, size_t length, ErrorOut error) {
  int number = 0;
  return platform::fs::setFileLength(fd, length, &number) || report(error, number);
}

void* mapShared(int fd, size_t size, ErrorOut error) {
  int number = 0;
  void* data = platform::fs::mapReadWriteShared(fd, size, &number);
  if (data == nullptr) report(error, number);
  return data;
}

void unmap(void* data, size_t size) {
  if (data != nullptr) (void)platform::fs::unmap(data, size);
}

bool closeFile(int fd, ErrorOut error) {
  int number = 0;
  return platform::fs::closeDescriptor(fd, &number) || report(error, number);
}

bool lockWholeFile(int fd, ErrorOut error) {
  int number = 0;
  return platform::fs::lockWholeFile(fd, &number) || report(error, number);
}

}  // namespace reliability
