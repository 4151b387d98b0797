// Files made whole before they are named: the unnamed route (O_TMPFILE, named by a link), the
// locked temporary name, scratch files, and the removal of temporary files whose writer died.
#include "platform/files/temporary_file.h"

#include <cstdio>  // renameat2
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "platform/files/file_internal.h"
#include "platform/files/file_ops.h"
#include "platform/objects/uuid.h"

namespace platform::fs {

using internal::writeAll;

namespace {

struct LockedTemporary {
  std::string path;
  int fd = -1;
  int lock = -1;
};

// Creates and locks a temporary file for the final name `target` in `dir`, both relative to
// `dirFd`. A cleaner that took the new file for an abandoned one in the moment before the lock
// holds it or has removed its name: another name is tried then.
bool createLockedTemporary(const FileOps& ops, int dirFd, const std::string& dir, std::string_view target,
                           unsigned mode, LockedTemporary& temporary, int& err) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    temporary.path =
        appendPathComponent(dir, internal::temporaryNamePrefix(lastPathComponent(target)) + newUUIDString());
    const int fd = ops.open(dirFd, temporary.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      err = errno;
      return false;
    }
    errno = 0;
    struct stat info {};
    if (ops.flock(fd, LOCK_EX | LOCK_NB) == 0 && ops.fstat(fd, &info) == 0 && info.st_nlink > 0) {
      temporary.lock = ops.dup(fd);
      if (temporary.lock >= 0) {
        temporary.fd = fd;
        return true;
      }
    }
    err = errno != 0 ? errno : EAGAIN;
    ops.close(fd);
    // A file this call made and does not hold locked is nobody's; only a clean-up in between
    // (EWOULDBLOCK, or the name gone) is worth another name.
    (void)ops.unlinkat(dirFd, temporary.path.c_str(), 0);
    if (err != EAGAIN) return false;
  }
  return false;
}

const char* folderOf(const std::string& directory) { return directory.empty() ? "." : directory.c_str(); }

bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

TemporaryFile::~TemporaryFile() { discard(); }

bool TemporaryFile::create(const std::string& directory, std::string_view name, Route route, unsigned mode,
                           Ref<Error>* error, int directoryFd) {
  discard();
  const FileOps& ops = fileOps();
  error_ = 0;
  directoryFd_ = directoryFd;
  directory_ = directory;
  name_ = std::string(name);
  mode_ = mode;
  // Every route starts without a name, so that a writer killed before keep leaves nothing; where
  // the file system makes no unnamed file, the routes below. The named route holds it locked from
  // the start: the temporary name it takes at keep, for its rename, then is never a dead writer's.
  fd_ = ops.open(directoryFd, folderOf(directory), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd_ >= 0) {
    if (route != Route::named) return true;
    if (ops.flock(fd_, LOCK_EX | LOCK_NB) == 0 && (lock_ = ops.dup(fd_)) >= 0) return true;
    const int err = errno;
    discard();
    return internal::fail(error, err, "cannot lock a temporary file in " + directory);
  }
  if (route == Route::scratch) {
    // A named one, unlinked before anything is written to it.
    const std::string path = appendPathComponent(directory, ".scratch-" + newUUIDString());
    fd_ = ops.open(directoryFd, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ < 0) return internal::failWithErrno(error, {"cannot create a scratch file in ", directory});
    if (ops.unlinkat(directoryFd, path.c_str(), 0) != 0) {
      const int err = errno;
      discard();
      return internal::fail(error, err, "cannot unlink the scratch file " + path);
    }
    return true;
  }
  LockedTemporary temporary;
  int err = 0;
  if (!createLockedTemporary(ops, directoryFd, directory, name, mode, temporary, err))
    // Named by the file it is to become: the temporary's own name tells the reader nothing.
    return internal::fail(error, err, "cannot create " + appendPathComponent(directory, name_));
  fd_ = temporary.fd;
  lock_ = temporary.lock;
  path_ = temporary.path;
  return true;
}

bool TemporaryFile::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  if (error_ == 0 && !writeAll(fileOps(), fd_, bytes, error_) && error_ == 0) error_ = EIO;
  return error_ == 0;
}

void TemporaryFile::fail(int errorNumber) {
  if (error_ == 0) error_ = errorNumber != 0 ? errorNumber : EIO;
}

void TemporaryFile::discard() {
  const FileOps& ops = fileOps();
  if (fd_ >= 0) ops.close(fd_);
  fd_ = -1;
  // Removed while still locked, so no cleaner takes it for another writer's.
  if (!path_.empty()) (void)ops.unlinkat(directoryFd_, path_.c_str(), 0);
  path_.clear();
  if (lock_ >= 0) ops.close(lock_);
  lock_ = -1;
}

// The descriptor's entry in /proc names the unnamed file; without /proc, the descriptor itself
// does where the process may (AT_EMPTY_PATH). False with `err`: EEXIST when `name` exists.
bool TemporaryFile::linkUnnamed(const std::string& name, int& err) {
  const FileOps& ops = fileOps();
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (ops.linkat(AT_FDCWD, self.c_str(), directoryFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  err = errno;
  if (err == EEXIST) return false;
  if (ops.linkat(fd_, "", directoryFd_, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  err = errno;
  return false;
}

// The unnamed file's bytes into a named temporary one, which takes its place.
bool TemporaryFile::nameCopy(int& err) {
  const FileOps& ops = fileOps();
  LockedTemporary temporary;
  if (!createLockedTemporary(ops, directoryFd_, directory_, name_, mode_, temporary, err)) return false;
  bool ok = ops.lseek(fd_, 0, SEEK_SET) == 0;
  if (!ok) err = errno;
  std::vector<char> buffer(ok ? 1 << 20 : 0);
  while (ok) {
    const long n = ops.read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      ok = n == 0;
      break;
    }
    ok = writeAll(ops, temporary.fd, std::string_view(buffer.data(), static_cast<size_t>(n)), err);
  }
  discard();
  fd_ = temporary.fd;
  lock_ = temporary.lock;
  path_ = temporary.path;
  if (!ok) discard();
  return ok;
}

bool TemporaryFile::keep(const std::string& name, bool replace, WriteSync sync, Ref<Error>* error,
                         const std::string& shown) {
  const FileOps& ops = fileOps();
  const bool durable = sync == WriteSync::durable;
  auto failed = [&](int err, const char* step) {
    discard();
    return internal::fail(error, err, std::string("cannot ") + step + " " + (shown.empty() ? name : shown));
  };
  // The file has its name; the name lasts through a power cut only once its folder is synced.
  // The error names the file in place, also where `shown` names another.
  auto keptDurably = [&] {
    const int err = internal::syncFolder(ops, directoryFd_, directory_);
    if (err == 0) return true;
    return internal::fail(error, err, "cannot sync the folder of " + name);
  };
  if (fd_ < 0) return failed(EBADF, "write");
  if (error_ != 0) return failed(error_, "write");
  // The bytes reach the disk before a name that replaces another file's does, even when the name
  // is left to the system's writeback: a disk may write the rename first, and a power cut then
  // would leave an empty or torn file where the old one was. (Where the look fails, the file is
  // taken to be there.)
  struct stat existing {};
  const bool replacing = replace && !durable &&
                         (ops.fstatat(directoryFd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT);
  if ((durable || replacing) && ops.fsync(fd_) != 0) return failed(errno, "fsync");
  if (path_.empty()) {
    // Only the named route's unnamed file (held locked) may replace a file.
    if (replace && lock_ < 0) return failed(EINVAL, "replace with");
    int err = 0;
    if (replace) {
      // No call puts an unnamed file in another's place: it takes its temporary name only now,
      // for the rename below, so a kill leaves a name only between these two calls.
      const std::string temporary =
          appendPathComponent(directory_, internal::temporaryNamePrefix(lastPathComponent(name_)) + newUUIDString());
      if (linkUnnamed(temporary, err)) {
        path_ = temporary;
      } else if (err == EEXIST || !nameCopy(err)) {
        return failed(err, "name");
      } else if ((durable || replacing) && ops.fsync(fd_) != 0) {
        return failed(errno, "fsync");
      }
    } else if (linkUnnamed(name, err)) {
      const bool closed = ops.close(fd_) == 0;
      fd_ = -1;
      if (!closed) {
        err = errno;
        (void)ops.unlinkat(directoryFd_, name.c_str(), 0);
        return failed(err, "close");
      }
      discard();  // the lock, where the named route held one
      return !durable || keptDurably();
    } else {
      if (err == EEXIST || !nameCopy(err)) return failed(err, "name");
      if (durable && ops.fsync(fd_) != 0) return failed(errno, "fsync");
    }
  }
  // The named route's descriptor and its lock's are one open file: the lock stays until the
  // temporary name is gone.
  const bool closed = ops.close(fd_) == 0;
  fd_ = -1;
  if (!closed) return failed(errno, "close");
  if (replace) {
    if (ops.renameat2(directoryFd_, path_.c_str(), directoryFd_, name.c_str(), 0) != 0) return failed(errno, "rename");
    path_.clear();
  } else if (ops.renameat2(directoryFd_, path_.c_str(), directoryFd_, name.c_str(), RENAME_NOREPLACE) != 0) {
    // File systems without the no-replace move: a hard link refuses an existing name just as well.
    const int err = errno;
    if (err != EINVAL || ops.linkat(directoryFd_, path_.c_str(), directoryFd_, name.c_str(), 0) != 0)
      return failed(err != EINVAL ? err : errno, "move into place");
  } else {
    path_.clear();  // moved: nothing of that name is left to remove
  }
  discard();  // the leftover name after a link, and the lock
  return !durable || keptDurably();
}

size_t removeAbandonedTemporaryFiles(const std::string& path) {
  const std::string dir = deletingLastPathComponent(path);
  auto names = contentsOfDirectory(dir.empty() ? "." : dir);
  if (!names) return 0;
  return removeAbandonedTemporaryFiles(path, *names);
}

size_t removeAbandonedTemporaryFiles(const std::string& path, const std::vector<std::string>& names) {
  const std::string dir = deletingLastPathComponent(path);
  const std::string prefix = internal::temporaryNamePrefix(lastPathComponent(path));
  const FileOps& ops = fileOps();
  size_t removed = 0;
  for (const std::string& name : names) {
    if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!isUUIDText(std::string_view(name).substr(prefix.size()))) continue;
    const std::string temp = appendPathComponent(dir, name);
    // A live writer holds its temporary file locked; one that died holds nothing. Whatever else
    // carries such a name (a link) is no writer's file either.
    const int fd = ops.open(AT_FDCWD, temp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0 && errno != ELOOP) continue;
    const bool abandoned = fd < 0 || ops.flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned && ops.unlinkat(AT_FDCWD, temp.c_str(), 0) == 0) ++removed;
    if (fd >= 0) ops.close(fd);
  }
  return removed;
}

}  // namespace platform::fs
