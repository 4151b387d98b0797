// A directory stream over getdents64; contract in directory_stream.h.
#include "platform/files/directory_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/files/file_ops.h"

namespace platform::fs {

namespace {

int typeFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return kEntryDirectory;
  if (S_ISREG(mode)) return kEntryRegularFile;
  if (S_ISLNK(mode)) return kEntrySymbolicLink;
  if (S_ISFIFO(mode)) return kEntryFIFO;
  if (S_ISCHR(mode)) return kEntryCharacterDevice;
  if (S_ISBLK(mode)) return kEntryBlockDevice;
  if (S_ISSOCK(mode)) return kEntrySocket;
  return kEntryUnknown;
}

// The kernel's record of one entry (struct linux_dirent64): the name follows the fixed part.
struct KernelEntry {
  ino64_t inode;
  off64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

}  // namespace

std::unique_ptr<DirectoryStream> DirectoryStream::open(const std::string& path) {
  // The flags opendir uses: a FIFO or device at the path never blocks the open.
  const int fd = fileOps().open(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DirectoryStream>(new DirectoryStream(fd, path));
}

DirectoryStream::~DirectoryStream() {
  if (fd_ >= 0) fileOps().close(fd_);
}

std::optional<DirectoryEntry> DirectoryStream::next() {
  if (next_ >= end_) {
    ssize_t n;
    do {
      n = fileOps().readDirectory(fd_, block_, sizeof block_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) readError_ = errno;
    if (n <= 0) return std::nullopt;
    next_ = 0;
    end_ = static_cast<size_t>(n);
  }
  const auto* entry = reinterpret_cast<const KernelEntry*>(block_ + next_);
  next_ += entry->length;
  DirectoryEntry out{entry->name, entry->type};
  if (entry->type == DT_UNKNOWN) {
    struct stat info {};
    if (fileOps().fstatat(fd_, entry->name, &info, AT_SYMLINK_NOFOLLOW) == 0) out.type = typeFromMode(info.st_mode);
  }
  return out;
}

}  // namespace platform::fs
