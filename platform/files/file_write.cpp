// Writes: atomic and new-file writes, copies, appended records, descriptor writes and file locks.
#include "platform/files/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/files/file_internal.h"
#include "platform/files/file_ops.h"
#include "platform/files/lock_wait.h"
#include "platform/files/temporary_file.h"

namespace platform::fs {

namespace internal {

bool fail(Ref<Error>* error, int code, const std::string& what) {
  if (error) {
    *error = Error::make(kPOSIXErrorDomain, code,
                         dict({{Error::kLocalizedDescriptionKey, what + ": " + std::strerror(code)}}));
  }
  return false;
}

bool failWithErrno(Ref<Error>* error, std::initializer_list<std::string_view> what) {
  const int code = errno;
  std::string text;
  for (const std::string_view part : what) text += part;
  return fail(error, code, text);
}

bool writeAll(const FileOps& ops, int fd, std::string_view bytes, int& err) {
  size_t done = 0;
  while (done < bytes.size()) {
    long n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string temporaryNamePrefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

int syncFolder(const FileOps& ops, int dirFd, const std::string& dir) {
  const int dfd = ops.open(dirFd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return errno;
  int err = ops.fsync(dfd) == 0 ? 0 : errno;
  ops.close(dfd);
  // A file system that keeps no folder state to sync refuses the call; its names are as durable
  // as it makes them.
  if (err == EINVAL || err == EROFS) err = 0;
  return err;
}

}  // namespace internal

using internal::fail;
using internal::failWithErrno;
using internal::isEntryName;
using internal::writeAll;

namespace {
// A lock refused: `what` ("cannot lock <file>") and why, the error number as its code.
bool failLock(Ref<Error>* error, int code, const std::string& what) {
  if (error) {
    *error = Error::make(kPOSIXErrorDomain, code,
                         dict({{Error::kLocalizedDescriptionKey, what + ": " + lockRefusalReason(code)}}));
  }
  return false;
}

// Copies what is left of `in` to `out`; 0 or the error of the read or write that failed.
int copyDescriptor(const FileOps& ops, int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    long n = ops.read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    int err = 0;
    if (!writeAll(ops, out, std::string_view(buffer.data(), static_cast<size_t>(n)), err)) return err;
  }
}
}  // namespace

bool copyItem(const std::string& from, const std::string& to, Ref<Error>* error) {
  const FileOps& ops = fileOps();
  struct stat existing {};
  if (ops.fstatat(AT_FDCWD, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(error, EEXIST, "cannot copy to " + to);
  // A FIFO must not block the open.
  const int in = ops.open(AT_FDCWD, from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (in < 0) return failWithErrno(error, {"cannot open ", from});
  struct stat source {};
  if (ops.fstat(in, &source) != 0 || !S_ISREG(source.st_mode)) {
    const int err = S_ISREG(source.st_mode) ? errno : EINVAL;
    ops.close(in);
    return fail(error, err, err == EINVAL ? from + " is not a regular file" : "cannot read " + from);
  }
  // Unnamed until complete: a copy cut off (its process ended at a deadline, or killed) leaves
  // nothing, not even a temporary file.
  TemporaryFile copy;
  if (!copy.create(deletingLastPathComponent(to), lastPathComponent(to), TemporaryFile::Route::unnamed,
                   kDefaultFileMode, error)) {
    ops.close(in);
    return false;
  }
  if (const int err = copyDescriptor(ops, in, copy.descriptor()); err != 0) copy.fail(err);
  ops.close(in);
  return copy.keep(to, false, WriteSync::durable, error, "copy of " + from);
}

bool appendRecord(const std::string& path, std::string_view record, Ref<Error>* error, unsigned mode) {
  const FileOps& ops = fileOps();
  const int fd = ops.open(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return failWithErrno(error, {"Cannot open ", path});
  // The lock keeps other appenders out between our write and a rollback of it: without it a
  // rollback could cut another appender's record, so nothing is written.
  if (const int err = waitForLock(fd, LOCK_EX, path); err != 0) {
    ops.close(fd);
    return failLock(error, err, "Cannot lock " + path);
  }
  const off_t before = ops.lseek(fd, 0, SEEK_END);
  int err = 0;
  bool ok = before >= 0 && writeAll(ops, fd, record, err);
  if (before < 0) err = errno;
  if (!ok && before >= 0) {
    while (ops.ftruncate(fd, before) != 0 && errno == EINTR) {
    }
  }
  ops.close(fd);  // also releases the lock
  return ok || fail(error, err, "Cannot append to " + path);
}

std::string writeFailureText(const std::string& target, int errorNumber) {
  return "cannot write " + target + ": " + std::strerror(errorNumber);
}

std::string writeFailureText(const std::string& target, const Error* error, std::string_view fallback) {
  if (error != nullptr && error->domain() == kPOSIXErrorDomain && error->code() > 0) {
    return writeFailureText(target, static_cast<int>(error->code()));
  }
  return "cannot write " + target + ": " + (error != nullptr ? error->localizedDescription() : std::string(fallback));
}

bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool writeDescriptor(int fd, std::string_view bytes, int* errorNumber) {
  int err = 0;
  if (writeAll(fileOps(), fd, bytes, err)) return true;
  if (errorNumber) *errorNumber = err;
  return false;
}

bool writeFile(const std::string& path, std::string_view bytes, bool atomically, Ref<Error>* error, unsigned mode,
               WriteSync sync) {
  const FileOps& ops = fileOps();
  if (!atomically) {
    int fd = ops.open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return failWithErrno(error, {"cannot open ", path});
    int err = 0;
    bool ok = writeAll(ops, fd, bytes, err);
    if (ops.close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    return ok || fail(error, err, "cannot write " + path);
  }

  return writeFile(path, [bytes](const ByteSink& sink) { return sink(bytes); }, error, mode, sync);
}

bool writeFile(const std::string& path, const ByteProducer& produce, Ref<Error>* error, unsigned mode,
               WriteSync sync) {
  // In the same folder as the file, so that the rename stays on one file system.
  TemporaryFile temporary;
  if (!temporary.create(deletingLastPathComponent(path), lastPathComponent(path), TemporaryFile::Route::named, mode,
                        error)) {
    return false;
  }
  bool written = true;
  const bool produced = produce([&](std::string_view piece) { return written = written && temporary.write(piece); });
  if (written && !produced) temporary.fail(ECANCELED);
  return temporary.keep(path, true, sync, error);
}

std::optional<FileLock> FileLock::take(const std::string& path, Ref<Error>* error) {
  const FileOps& ops = fileOps();
  int fd;
  while ((fd = ops.open(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return failWithErrno(error, {"cannot open ", path}), std::nullopt;
  if (const int err = waitForLock(fd, LOCK_EX, path); err != 0) {
    ops.close(fd);
    return failLock(error, err, "cannot lock " + path), std::nullopt;
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) fileOps().close(fd_);  // closing releases the lock
}

namespace {

// writeNewFile and DirectoryHandle::writeNewFile: `target` in `dir`, both relative to `dirFd`.
bool writeNewFileIn(int dirFd, const std::string& dir, const std::string& target, std::string_view bytes,
                    Ref<Error>* error, unsigned mode, WriteSync sync) {
  TemporaryFile temporary;
  if (!temporary.create(dir, lastPathComponent(target), TemporaryFile::Route::named, mode, error, dirFd)) return false;
  (void)temporary.write(bytes);
  return temporary.keep(target, false, sync, error);
}

}  // namespace

bool writeNewFile(const std::string& path, std::string_view bytes, Ref<Error>* error, unsigned mode,
                  WriteSync sync) {
  return writeNewFileIn(AT_FDCWD, deletingLastPathComponent(path), path, bytes, error, mode, sync);
}

bool DirectoryHandle::writeNewFile(const std::string& name, std::string_view bytes, Ref<Error>* error,
                                   unsigned mode) const {
  if (fd_ < 0) return fail(error, openError_, "cannot open " + path_);
  if (!isEntryName(name)) return fail(error, EINVAL, "not an entry name: " + name);
  return writeNewFileIn(fd_, ".", name, bytes, error, mode, WriteSync::deferred);
}

}  // namespace platform::fs
