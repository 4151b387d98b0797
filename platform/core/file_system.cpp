// File reads, atomic writes, directories and the well-known container directories. Writes and
// directory creation go through the FileOps table so that tests can make them fail.
#include "platform/core/file_system.h"

#include <cstdio>  // renameat2
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/core/container.h"
#include "platform/core/diagnostics.h"
#include "platform/core/directory_stream.h"
#include "platform/core/file_ops.h"
#include "platform/core/timed_file_read.h"
#include "platform/core/uuid.h"

namespace platform {

// --- The system-call table --------------------------------------------------------------------

namespace {

int sysOpen(const char* path, int flags, unsigned mode) { return ::open(path, flags, static_cast<mode_t>(mode)); }
long sysRead(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
long sysWrite(int fd, const void* buffer, size_t length) { return ::write(fd, buffer, length); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysClose(int fd) { return ::close(fd); }
int sysRename(const char* from, const char* to) { return ::rename(from, to); }
int sysUnlink(const char* path) { return ::unlink(path); }
int sysMkdir(const char* path, unsigned mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }

const FileOps kSystemOps{sysOpen, sysRead, sysWrite, sysFsync, sysClose, sysRename, sysUnlink, sysMkdir};
std::atomic<const FileOps*> gOps{&kSystemOps};

}  // namespace

const FileOps& systemFileOps() { return kSystemOps; }
const FileOps& fileOps() { return *gOps.load(std::memory_order_acquire); }
void setFileOpsForTesting(const FileOps* ops) { gOps.store(ops ? ops : &kSystemOps, std::memory_order_release); }

namespace fs {

namespace {

bool fail(Ref<Error>* error, int code, const std::string& what) {
  if (error) {
    *error = Error::make(kPOSIXErrorDomain, code,
                         dict({{Error::kLocalizedDescriptionKey, what + ": " + std::strerror(code)}}));
  }
  return false;
}

// Writes all of `bytes`; a short write continues, an error or a zero-byte write fails.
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

// The temporary file name of an atomic write of a file named `name`; see writeFile.
std::string temporaryNamePrefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

// A temporary file of an atomic write, held locked (`flock`) from its creation until it has its
// final name or is gone: a temporary file nobody holds locked is one whose writer died, which
// removeAbandonedTemporaryFiles may remove while other writers are at work. `fd` is written and
// closed by the writer as it sees fit; `lock`, the same open file, keeps the lock until `release`.
struct LockedTemporary {
  std::string path;
  int fd = -1;
  int lock = -1;
  void release() {
    if (lock >= 0) ::close(lock);
    lock = -1;
  }
};

// Creates and locks a temporary file for `target` in `dir`, both relative to `dirFd` (AT_FDCWD:
// through the system-call table). A cleaner that took the new file for an abandoned one in the
// moment before the lock holds it or has removed its name: another name is tried then.
bool createLockedTemporary(const FileOps& ops, int dirFd, const std::string& dir, std::string_view target,
                           unsigned mode, LockedTemporary& temporary, int& err) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    temporary.path = appendPathComponent(dir, temporaryNamePrefix(lastPathComponent(target)) + newUUIDString());
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    const int fd = dirFd == AT_FDCWD ? ops.open(temporary.path.c_str(), kFlags, mode)
                                     : ::openat(dirFd, temporary.path.c_str(), kFlags, static_cast<mode_t>(mode));
    if (fd < 0) {
      err = errno;
      return false;
    }
    struct stat info {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      temporary.lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (temporary.lock >= 0) {
        temporary.fd = fd;
        return true;
      }
    }
    err = errno != 0 ? errno : EAGAIN;
    ops.close(fd);
  }
  return false;
}

bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::mutex gExcludedMutex;
std::set<std::string>& excludedPaths() {
  static auto* paths = new std::set<std::string>();  // leaked: used until exit
  return *paths;
}

std::string containerSubdirectory(std::string_view relative) {
  // Made with its missing parents, the container among them.
  std::string path = appendPathComponent(Container::applicationContainerLocation(), relative);
  (void)createDirectory(path, true);
  return path;
}

}  // namespace

namespace {

/// Reads `fd` to its end (or past `limit`) onto `out`: 0, or the system's error. Out of line with
/// its 16 KB buffer: a frame that large is probed page by page on entry, so the usual read of a
/// file of known size would touch four pages of the thread's stack it never uses.
[[gnu::noinline]] int appendToEnd(const FileOps& ops, int fd, std::string& out, size_t limit) {
  char buffer[16384];
  for (;;) {
    long n = ops.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) return 0;
  }
}

/// Reads `fd` to its end and closes it; stops once it holds more than `limit` bytes (a file that
/// keeps growing), leaving the caller to refuse the result.
std::optional<std::string> readToEndAndClose(const FileOps& ops, int fd, const std::string& path, Ref<Error>* error,
                                             size_t expected = 0, size_t limit = SIZE_MAX) {
  std::string out;
  out.reserve(expected);
  if (expected > 0) {
    // The size the caller was told: one read asking for one byte more takes the whole file when
    // it still has that size; only a file that changed since needs the loop below.
    out.resize(expected + 1);
    long n;
    do {
      n = ops.read(fd, out.data(), expected + 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      ops.close(fd);
      fail(error, err, "cannot read " + path);
      return std::nullopt;
    }
    out.resize(static_cast<size_t>(n));
    if (n == 0 || static_cast<size_t>(n) == expected) {
      ops.close(fd);
      return out;
    }
  }
  if (int err = appendToEnd(ops, fd, out, limit); err != 0) {
    ops.close(fd);
    fail(error, err, "cannot read " + path);
    return std::nullopt;
  }
  ops.close(fd);
  return out;
}

/// The status of `fd`, just opened for reading `path`; when it cannot be had, `fd` is closed and
/// the read fails with the system's error.
bool statOpenedFile(const FileOps& ops, int fd, const std::string& path, struct stat& info, Ref<Error>* error) {
  if (::fstat(fd, &info) == 0) return true;
  const int err = errno;
  ops.close(fd);
  return fail(error, err, "cannot read " + path);
}

/// The refusal of a file larger than a reader's cap.
bool failTooLarge(Ref<Error>* error, const std::string& path, uint64_t maxBytes) {
  return fail(error, EFBIG, path + " is larger than " + std::to_string(maxBytes) + " bytes");
}

/// Opens `path` for reading when it is a regular file of at most `maxBytes`; -1 with `error`
/// otherwise. `size` receives its size.
int openRegularFile(const FileOps& ops, const std::string& path, uint64_t maxBytes, uint64_t& size, Ref<Error>* error,
                    int extraFlags = 0) {
  int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags, 0);  // a FIFO must not block the open
  if (fd < 0) {
    fail(error, errno, "cannot open " + path);
    return -1;
  }
  struct stat info {};
  if (!statOpenedFile(ops, fd, path, info, error)) return -1;
  if (!S_ISREG(info.st_mode)) {
    ops.close(fd);
    fail(error, EINVAL, path + " is not a regular file");
    return -1;
  }
  size = static_cast<uint64_t>(info.st_size);
  if (size > maxBytes) {
    ops.close(fd);
    failTooLarge(error, path, maxBytes);
    return -1;
  }
  return fd;
}

/// Tells on standard error, once per path and process, that a container file was refused for what
/// it is (not a regular file, a link, larger than its reader's cap); other failures (a missing
/// file, permissions, an I/O error) are the caller's to tell.
void reportRefusedContainerFile(const std::string& path, const Ref<Error>& failure) {
  if (!failure) return;
  const long long code = failure->code();
  if (code != EINVAL && code != ELOOP && code != EFBIG) return;
  static std::mutex reportedMutex;
  static auto* reported = new std::set<std::string>();  // leaked: used until exit
  std::lock_guard<std::mutex> lock(reportedMutex);
  if (reported->insert(path).second) reportDiagnostic(failure->localizedDescription());
}

}  // namespace

std::optional<std::string> readFile(const std::string& path, Ref<Error>* error) {
  const FileOps& ops = fileOps();
  int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    fail(error, errno, "cannot open " + path);
    return std::nullopt;
  }
  return readToEndAndClose(ops, fd, path, error);
}

std::optional<std::string> readRegularFile(const std::string& path, uint64_t maxBytes, Ref<Error>* error,
                                           FinalLink link) {
  const FileOps& ops = fileOps();
  uint64_t size = 0;
  int fd = openRegularFile(ops, path, maxBytes, size, error, link == FinalLink::refuse ? O_NOFOLLOW : 0);
  if (fd < 0) return std::nullopt;
  // Once read, the bytes of a large file are not wanted in the page cache (advice only; errors do
  // not matter). A small file (the suites, keys and stamps read at start-up) is not worth the call.
  constexpr uint64_t kNoReuseAdviceBytes = 64 * 1024;
  if (size >= kNoReuseAdviceBytes) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
  auto bytes = readToEndAndClose(ops, fd, path, error, static_cast<size_t>(size),
                                 static_cast<size_t>(std::min<uint64_t>(maxBytes, SIZE_MAX)));
  // A file that grew while it was read is refused at the limit, not read without end.
  if (bytes && bytes->size() > maxBytes) {
    failTooLarge(error, path, maxBytes);
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> readContainerFile(const std::string& path, uint64_t maxBytes, Ref<Error>* error) {
  Ref<Error> failure;
  std::optional<std::string> bytes = readRegularFile(path, maxBytes, &failure, FinalLink::refuse);
  if (!bytes) reportRefusedContainerFile(path, failure);
  if (error) *error = failure;
  return bytes;
}

namespace {

// Reads the regular file `name` names relative to `directory` (AT_FDCWD: `name` is the path), at
// most `maxBytes`. `pathOf` makes the path messages name, only when one is wanted: a refusal (not a
// regular file, a link, too large) is reported as readContainerFile reports it. With `status`, the
// open file's status is taken before its first byte is read and given there.
std::optional<std::string> readRegularEntryAt(int directory, const char* name,
                                              const std::function<std::string()>& pathOf, uint64_t maxBytes,
                                              Ref<Error>* error, struct stat* status = nullptr) {
  const FileOps& ops = fileOps();
  auto failed = [&](int code, std::string_view before, std::string_view after) -> std::optional<std::string> {
    if (error || code == EINVAL || code == ELOOP || code == EFBIG) {
      Ref<Error> failure;
      fail(&failure, code, std::string(before) + pathOf() + std::string(after));
      reportRefusedContainerFile(pathOf(), failure);
      if (error) *error = failure;
    }
    return std::nullopt;
  };
  // Stores read many small files in a row, so the common case costs an open, one read and a
  // close, with no status call. The kind of entry is told by the positioned read itself: a
  // directory refuses it (EISDIR), a FIFO too (ESPIPE), whether or not a writer holds it open.
  // Only a read that comes back empty or fills the whole block looks at the descriptor's status
  // (a device node, which only root can make, reads either way).
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;  // a FIFO must not block the open
  int fd = directory == AT_FDCWD ? ops.open(name, kFlags, 0) : ::openat(directory, name, kFlags);
  if (fd < 0) return failed(errno, "cannot open ", "");
  auto closedAndFailed = [&](int code, std::string_view before, std::string_view after) {
    ops.close(fd);
    return failed(code, before, after);
  };
  auto largerThan = [&] { return " is larger than " + std::to_string(maxBytes) + " bytes"; };
  if (status) {
    if (::fstat(fd, status) != 0) return closedAndFailed(errno, "cannot read ", "");
    if (!S_ISREG(status->st_mode)) return closedAndFailed(EINVAL, "", " is not a regular file");
    if (static_cast<uint64_t>(status->st_size) > maxBytes) return closedAndFailed(EFBIG, "", largerThan());
  }
  char block[16384];
  long n;
  do {
    n = ::pread(fd, block, sizeof block, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (err == EISDIR || err == ESPIPE) return closedAndFailed(EINVAL, "", " is not a regular file");
    return closedAndFailed(err, "cannot read ", "");
  }
  if (!status && (n == 0 || static_cast<size_t>(n) == sizeof block)) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return closedAndFailed(errno, "cannot read ", "");
    if (!S_ISREG(info.st_mode)) return closedAndFailed(EINVAL, "", " is not a regular file");
    if (static_cast<uint64_t>(info.st_size) > maxBytes) return closedAndFailed(EFBIG, "", largerThan());
  }
  if (static_cast<uint64_t>(n) > maxBytes) return closedAndFailed(EFBIG, "", largerThan());
  if (static_cast<size_t>(n) < sizeof block) {
    // A regular file reads short only at its end.
    ops.close(fd);
    return std::string(block, static_cast<size_t>(n));
  }
  if (::lseek(fd, n, SEEK_SET) != n) return closedAndFailed(errno, "cannot read ", "");
  const uint64_t restLimit = maxBytes - static_cast<uint64_t>(n);
  Ref<Error> readError;
  std::optional<std::string> rest = readToEndAndClose(ops, fd, pathOf(), &readError, 0,
                                                      static_cast<size_t>(std::min<uint64_t>(restLimit, SIZE_MAX)));
  if (!rest) {
    if (error) *error = readError;
    return std::nullopt;
  }
  // A file that grew while it was read is refused at the limit, not read without end.
  if (rest->size() > restLimit) return failed(EFBIG, "", largerThan());
  rest->insert(0, block, static_cast<size_t>(n));
  return rest;
}

}  // namespace

std::optional<std::string> readRegularFileEntry(const std::string& path, uint64_t maxBytes, Ref<Error>* error) {
  return readRegularEntryAt(AT_FDCWD, path.c_str(), [&] { return path; }, maxBytes, error);
}

DirectoryHandle::DirectoryHandle(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) openError_ = errno;
}

DirectoryHandle::DirectoryHandle(const std::string& path, std::unique_ptr<DirectoryStream> listed) : path_(path) {
  if (!listed) {
    openError_ = ENOENT;
    return;
  }
  fd_ = listed->fd_;
  listed->fd_ = -1;
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// One path component that names an entry of a directory (not the directory itself or its parent).
bool isEntryName(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> DirectoryHandle::readRegularFileEntry(std::string_view name, uint64_t maxBytes,
                                                                  Ref<Error>* error, struct stat* status) const {
  if (fd_ < 0) {
    fail(error, openError_, "cannot open " + path_);
    return std::nullopt;
  }
  char component[NAME_MAX + 1];
  if (!isEntryName(name)) {
    fail(error, EINVAL, "not an entry name: " + std::string(name));
    return std::nullopt;
  }
  std::memcpy(component, name.data(), name.size());
  component[name.size()] = '\0';
  // The path for messages is made only when one is wanted.
  return readRegularEntryAt(fd_, component, [&] { return appendPathComponent(path_, name); }, maxBytes, error, status);
}

bool copyItem(const std::string& from, const std::string& to, Ref<Error>* error) {
  const FileOps& ops = fileOps();
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return fail(error, EEXIST, "cannot copy to " + to);
  uint64_t size = 0;
  int in = openRegularFile(ops, from, UINT64_MAX, size, error);
  if (in < 0) return false;
  LockedTemporary temporary;
  int err = 0;
  if (!createLockedTemporary(ops, AT_FDCWD, deletingLastPathComponent(to), to, kDefaultFileMode, temporary, err)) {
    ops.close(in);
    return fail(error, err, "cannot create " + temporary.path);
  }
  const std::string& temp = temporary.path;
  const int out = temporary.fd;
  const char* step = "read";
  std::vector<char> buffer(1 << 20);
  for (;;) {
    long n = ops.read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!writeAll(ops, out, std::string_view(buffer.data(), static_cast<size_t>(n)), err)) {
      step = "write";
      break;
    }
  }
  ops.close(in);
  if (err == 0 && ops.fsync(out) != 0) {
    err = errno;
    step = "fsync";
  }
  if (ops.close(out) != 0 && err == 0) {
    err = errno;
    step = "close";
  }
  if (err == 0 && ops.rename(temp.c_str(), to.c_str()) != 0) {
    err = errno;
    step = "rename";
  }
  if (err != 0) ops.unlink(temp.c_str());
  temporary.release();
  return err == 0 || fail(error, err, std::string("cannot ") + step + " copy of " + from);
}

bool appendRecord(const std::string& path, std::string_view record, Ref<Error>* error, unsigned mode) {
  const FileOps& ops = fileOps();
  const int fd = ops.open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail(error, errno, "Cannot open " + path);
  // The lock keeps other appenders out between our write and a rollback of it.
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  const off_t before = ::lseek(fd, 0, SEEK_END);
  int err = 0;
  bool ok = before >= 0 && writeAll(ops, fd, record, err);
  if (before < 0) err = errno;
  if (!ok && before >= 0) {
    while (::ftruncate(fd, before) != 0 && errno == EINTR) {
    }
  }
  ops.close(fd);  // also releases the lock
  return ok || fail(error, err, "Cannot append to " + path);
}

std::optional<std::string> readDescriptorWithin(int fd, size_t limit, uint64_t timeoutNanos, bool* timedOut,
                                                Ref<Error>* error) {
  if (timedOut) *timedOut = false;
  std::string bytes;
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::nanoseconds(std::min<uint64_t>(timeoutNanos, INT64_MAX));
  char buffer[4096];
  while (bytes.size() < limit) {
    const auto left = budget - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::nanoseconds::zero()) {
      if (timedOut) *timedOut = true;
      fail(error, ETIMEDOUT, "No end of input in time");
      return std::nullopt;
    }
    pollfd waiting{fd, POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(ms, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(error, errno, "Cannot wait for input");
      return std::nullopt;
    }
    if (ready == 0) continue;
    const long n = fileOps().read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fail(error, errno, "Cannot read input");
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::optional<std::string> readFileWithin(const std::string& path, uint64_t maxBytes, uint64_t timeoutNanos,
                                          bool* timedOut, Ref<Error>* error) {
  if (timedOut) *timedOut = false;
  const FileOps& ops = fileOps();
  const int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);  // a FIFO must not block the open
  if (fd < 0) {
    fail(error, errno, "cannot open " + path);
    return std::nullopt;
  }
  struct stat info {};
  if (!statOpenedFile(ops, fd, path, info, error)) return std::nullopt;
  if (S_ISREG(info.st_mode)) {
    ops.close(fd);
    return readRegularFile(path, maxBytes, error);
  }
  if (S_ISDIR(info.st_mode)) {
    ops.close(fd);
    fail(error, EISDIR, "cannot read " + path);
    return std::nullopt;
  }
  // One byte more than allowed tells a stream that is too long from one that just fits.
  const size_t limit = maxBytes < SIZE_MAX ? static_cast<size_t>(maxBytes) + 1 : SIZE_MAX;
  bool late = false;
  std::optional<std::string> bytes = readDescriptorWithin(fd, limit, timeoutNanos, &late, error);
  ops.close(fd);
  if (timedOut) *timedOut = late;
  if (late) fail(error, ETIMEDOUT, "no end of " + path + " in time");
  if (bytes && bytes->size() > maxBytes) {
    fail(error, EFBIG, "cannot read " + path);
    return std::nullopt;
  }
  return bytes;
}

bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool writeDescriptor(int fd, std::string_view bytes, int* errorNumber) {
  int err = 0;
  if (writeAll(fileOps(), fd, bytes, err)) return true;
  if (errorNumber) *errorNumber = err;
  return false;
}

StreamingFile::~StreamingFile() { (void)close(); }

bool StreamingFile::open(const std::string& path, unsigned mode, Ref<Error>* error) {
  (void)close();
  failed_ = false;
  fd_ = fileOps().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ < 0) return fail(error, errno, "Cannot create " + path);
  return true;
}

bool StreamingFile::openUnnamed(const std::string& directory, unsigned mode, Ref<Error>* error) {
  (void)close();
  failed_ = false;
  fd_ = fileOps().open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd_ < 0) return fail(error, errno, "Cannot create a file in " + directory);
  return true;
}

bool StreamingFile::closeAs(const std::string& path) {
  if (fd_ < 0) return false;
  const FileOps& ops = fileOps();
  bool ok = !failed_ && ops.fsync(fd_) == 0;
  // The descriptor's entry in /proc names the file for linkat (AT_EMPTY_PATH needs a privilege).
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  const bool linked = ok && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (ops.close(fd_) != 0) ok = false;
  fd_ = -1;
  if (linked && !ok) (void)ops.unlink(path.c_str());
  return linked && ok;
}

bool StreamingFile::append(std::string_view bytes) {
  int err = 0;
  if (fd_ < 0 || failed_ || !writeAll(fileOps(), fd_, bytes, err)) failed_ = true;
  return !failed_;
}

bool StreamingFile::close() {
  if (fd_ < 0) return false;
  const FileOps& ops = fileOps();
  bool ok = !failed_ && ops.fsync(fd_) == 0;
  if (ops.close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok;
}

namespace {
// Makes a rename into `dir` durable; a failure here leaves a complete file either way.
void syncRename(const FileOps& ops, const std::string& dir) {
  const int dfd = ops.open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    (void)ops.fsync(dfd);
    ops.close(dfd);
  }
}
std::optional<bool> replaceWithUnnamedFile(const FileOps& ops, const std::string& dir, const std::string& path,
                                           std::string_view bytes, Ref<Error>* error, unsigned mode, WriteSync sync);
}  // namespace

bool writeFile(const std::string& path, std::string_view bytes, bool atomically, Ref<Error>* error, unsigned mode,
               WriteSync sync) {
  const FileOps& ops = fileOps();
  if (!atomically) {
    int fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(error, errno, "cannot open " + path);
    int err = 0;
    bool ok = writeAll(ops, fd, bytes, err);
    if (ops.close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    return ok || fail(error, err, "cannot write " + path);
  }

  // Same directory as the target so that the rename stays on one file system.
  std::string dir = deletingLastPathComponent(path);
  if (std::optional<bool> written = replaceWithUnnamedFile(ops, dir, path, bytes, error, mode, sync)) return *written;
  LockedTemporary temporary;
  int err = 0;
  if (!createLockedTemporary(ops, AT_FDCWD, dir, path, mode, temporary, err))
    return fail(error, err, "cannot create " + temporary.path);
  const std::string& temp = temporary.path;
  const int fd = temporary.fd;
  const char* step = "write";
  bool ok = writeAll(ops, fd, bytes, err);
  const bool durable = sync == WriteSync::durable;
  if (ok && durable && ops.fsync(fd) != 0) {
    ok = false;
    err = errno;
    step = "fsync";
  }
  if (ops.close(fd) != 0 && ok) {
    ok = false;
    err = errno;
    step = "close";
  }
  if (ok && ops.rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
    step = "rename";
  }
  if (!ok) ops.unlink(temp.c_str());
  temporary.release();
  if (!ok) return fail(error, err, std::string("cannot ") + step + " " + path);
  if (durable) syncRename(ops, dir);
  return true;
}

std::string currentDirectoryPath() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

size_t removeAbandonedTemporaryFiles(const std::string& path) {
  const std::string dir = deletingLastPathComponent(path);
  auto names = contentsOfDirectory(dir.empty() ? "." : dir);
  if (!names) return 0;
  return removeAbandonedTemporaryFiles(path, *names);
}

size_t removeAbandonedTemporaryFiles(const std::string& path, const std::vector<std::string>& names) {
  const std::string dir = deletingLastPathComponent(path);
  const std::string prefix = temporaryNamePrefix(lastPathComponent(path));
  size_t removed = 0;
  for (const std::string& name : names) {
    if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!isUUIDText(std::string_view(name).substr(prefix.size()))) continue;
    const std::string temp = appendPathComponent(dir, name);
    // A live writer holds its temporary file locked; one that died holds nothing. Whatever else
    // carries such a name (a link) is no writer's file either.
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno != ELOOP) continue;
    const bool abandoned = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned && fileOps().unlink(temp.c_str()) == 0) ++removed;
    if (fd >= 0) ::close(fd);
  }
  return removed;
}

FileLock::FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (fd_ < 0) return;
  int rc;
  while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  held_ = rc == 0;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool createDirectory(const std::string& path, bool intermediates, Ref<Error>* error, unsigned mode) {
  if (path.empty()) return fail(error, ENOENT, "cannot create an unnamed directory");
  bool isDir = false;
  if (fileExists(path, &isDir)) return isDir || fail(error, EEXIST, "not a directory: " + path);
  if (intermediates) {
    std::string parent = deletingLastPathComponent(path);
    if (!parent.empty() && parent != path && !createDirectory(parent, true, error, mode)) return false;
  }
  if (fileOps().mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return fail(error, errno, "cannot create directory " + path);
  return true;
}

bool fileExists(const std::string& path, bool* isDirectory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool removeEmptyDirectory(const std::string& path, Ref<Error>* error) {
  if (::rmdir(path.c_str()) != 0) return fail(error, errno, "cannot remove " + path);
  return true;
}

bool removeItem(const std::string& path, Ref<Error>* error) {
  // A file or a link goes with one call; a directory refuses it (EISDIR; EPERM where POSIX allows
  // that instead) and is emptied first.
  if (fileOps().unlink(path.c_str()) == 0) return true;
  const int refused = errno;
  if (refused != EISDIR && refused != EPERM) return fail(error, refused, "cannot remove " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(error, errno, "cannot remove " + path);
  if (S_ISDIR(st.st_mode)) {
    auto names = contentsOfDirectory(path, error);
    if (!names) return false;
    for (const std::string& name : *names)
      if (!removeItem(appendPathComponent(path, name), error)) return false;
    if (::rmdir(path.c_str()) != 0) return fail(error, errno, "cannot remove " + path);
    return true;
  }
  return fail(error, refused, "cannot remove " + path);
}

namespace {

// The calls of writeNewFile relative to a directory descriptor; through the system-call table when
// the paths are the caller's own (AT_FDCWD), so tests can fail them.
int openIn(const FileOps& ops, int dirFd, const char* path, int flags, unsigned mode) {
  return dirFd == AT_FDCWD ? ops.open(path, flags, mode) : ::openat(dirFd, path, flags, mode);
}
int unlinkIn(const FileOps& ops, int dirFd, const char* path) {
  return dirFd == AT_FDCWD ? ops.unlink(path) : ::unlinkat(dirFd, path, 0);
}

// Gives the unnamed file `fd` the name `target` (relative to `dirFd`). Linking the descriptor itself
// saves the walk through /proc; kernels before 6.10 allow that only with CAP_DAC_READ_SEARCH (ENOENT
// otherwise), and once the /proc link has done what the direct one could not, the direct one is
// not tried again.
bool linkUnnamedFile(int fd, int dirFd, const std::string& target, int& err) {
  static std::atomic<bool> directLinkRefused{false};
  if (!directLinkRefused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dirFd, target.c_str(), AT_EMPTY_PATH) == 0) return true;
    err = errno;
    if (err != ENOENT && err != EPERM) return false;
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, dirFd, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    err = errno;
    return false;
  }
  directLinkRefused.store(true, std::memory_order_relaxed);
  return true;
}

// writeNewFile with an unnamed file in the target's directory `dir` that gets its name only once it
// is complete: nothing is left behind by a writer killed midway, and no temporary name is made and
// removed again. Unhandled (nullopt) where the file system or the system offers no unnamed files
// or no /proc, for the named temporary file to do instead.
std::optional<bool> writeNewUnnamedFile(const FileOps& ops, int dirFd, const std::string& dir, const std::string& target,
                                        std::string_view bytes, Ref<Error>* error, unsigned mode) {
  int fd = openIn(ops, dirFd, dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return std::nullopt;
  int err = 0;
  if (!writeAll(ops, fd, bytes, err)) {
    ops.close(fd);
    return fail(error, err, "cannot write " + target);
  }
  // A link refuses an existing name (EEXIST), as the no-replace move does.
  if (!linkUnnamedFile(fd, dirFd, target, err)) {
    ops.close(fd);
    if (err == EEXIST) return fail(error, err, "cannot move into place " + target);
    return std::nullopt;
  }
  if (ops.close(fd) != 0) {
    err = errno;
    unlinkIn(ops, dirFd, target.c_str());  // the bytes may not all have reached it
    return fail(error, err, "cannot close " + target);
  }
  return true;
}

// writeFile's atomic replacement through an unnamed file in `dir`: written (and synced) before it
// has any name, then linked under a temporary name ".<name>.tmp-<UUID>" for the rename over `path`,
// so a writer killed before the link leaves nothing behind, and the lock a named temporary file
// needs for its whole life (with the status and duplicate calls that take it) is not needed: the
// name lives only from the link to the rename. A clean-up that takes the unlocked name for an
// abandoned one in that moment makes the rename fail (ENOENT); so do a file system without unnamed
// files and a link that cannot be made: unhandled (nullopt) then, and the caller writes through a
// locked named temporary file instead. Every other failure fails the write with `path` as it was.
std::optional<bool> replaceWithUnnamedFile(const FileOps& ops, const std::string& dir, const std::string& path,
                                           std::string_view bytes, Ref<Error>* error, unsigned mode, WriteSync sync) {
  const int fd = ops.open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return std::nullopt;
  int err = 0;
  if (!writeAll(ops, fd, bytes, err)) {
    ops.close(fd);
    return fail(error, err, "cannot write " + path);
  }
  if (sync == WriteSync::durable && ops.fsync(fd) != 0) {
    err = errno;
    ops.close(fd);
    return fail(error, err, "cannot fsync " + path);
  }
  const std::string temp = appendPathComponent(dir, temporaryNamePrefix(lastPathComponent(path)) + newUUIDString());
  if (!linkUnnamedFile(fd, AT_FDCWD, temp, err)) {
    ops.close(fd);
    return std::nullopt;
  }
  if (ops.close(fd) != 0) {
    err = errno;
    ops.unlink(temp.c_str());
    return fail(error, err, "cannot close " + path);
  }
  if (ops.rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ops.unlink(temp.c_str());
    if (err == ENOENT) return std::nullopt;
    return fail(error, err, "cannot rename " + path);
  }
  if (sync == WriteSync::durable) syncRename(ops, dir);
  return true;
}

// writeNewFile and DirectoryHandle::writeNewFile: `target` in `dir`, both relative to `dirFd`.
bool writeNewFileIn(int dirFd, const std::string& dir, const std::string& target, std::string_view bytes,
                    Ref<Error>* error, unsigned mode) {
  const FileOps& ops = fileOps();
  if (std::optional<bool> written = writeNewUnnamedFile(ops, dirFd, dir, target, bytes, error, mode)) return *written;
  LockedTemporary temporary;
  int err = 0;
  if (!createLockedTemporary(ops, dirFd, dir, target, mode, temporary, err))
    return fail(error, err, "cannot create " + temporary.path);
  const std::string& temp = temporary.path;
  const int fd = temporary.fd;
  const char* step = "write";
  bool ok = writeAll(ops, fd, bytes, err);
  if (ops.close(fd) != 0 && ok) {
    ok = false;
    err = errno;
    step = "close";
  }
  if (ok && ::renameat2(dirFd, temp.c_str(), dirFd, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (ok) {
    err = errno;
    step = "move into place";
    // File systems without the no-replace move: a hard link refuses an existing name just as well.
    if (err == EINVAL) {
      if (::linkat(dirFd, temp.c_str(), dirFd, target.c_str(), 0) != 0) {
        ok = false;
        err = errno;
      }
    } else {
      ok = false;
    }
  }
  unlinkIn(ops, dirFd, temp.c_str());  // the leftover after a link or a failure
  temporary.release();
  return ok || fail(error, err, std::string("cannot ") + step + " " + target);
}

}  // namespace

bool writeNewFile(const std::string& path, std::string_view bytes, Ref<Error>* error, unsigned mode) {
  return writeNewFileIn(AT_FDCWD, deletingLastPathComponent(path), path, bytes, error, mode);
}

bool DirectoryHandle::writeNewFile(const std::string& name, std::string_view bytes, Ref<Error>* error,
                                   unsigned mode) const {
  if (fd_ < 0) return fail(error, openError_, "cannot open " + path_);
  if (!isEntryName(name)) return fail(error, EINVAL, "not an entry name: " + name);
  return writeNewFileIn(fd_, ".", name, bytes, error, mode);
}

bool DirectoryHandle::entryExists(const std::string& name) const {
  struct stat st;
  return fd_ >= 0 && isEntryName(name) && ::fstatat(fd_, name.c_str(), &st, 0) == 0;
}

std::optional<FileStatus> fileStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStatus{S_ISREG(st.st_mode),
                    static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                    static_cast<uint64_t>(st.st_size)};
}

FileStamp fileStampOfStatus(const struct stat& st, bool* settled) {
  if (settled) {
    struct timespec now {};
    const bool wholeSeconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    const auto before = [&](const struct timespec& time) {
      if (wholeSeconds) return time.tv_sec + 2 <= now.tv_sec;
      return std::make_pair(time.tv_sec, time.tv_nsec) < std::make_pair(now.tv_sec, now.tv_nsec);
    };
    *settled = ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && before(st.st_ctim) && before(st.st_mtim);
  }
  return FileStamp{true,
                   S_ISREG(st.st_mode),
                   S_ISDIR(st.st_mode),
                   static_cast<uint64_t>(st.st_dev),
                   static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                   {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
}

std::optional<FileStamp> fileStamp(const std::string& path, bool* settled) {
  if (settled) *settled = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return std::nullopt;
  }
  return fileStampOfStatus(st, settled);
}

bool moveItem(const std::string& from, const std::string& to, Ref<Error>* error) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(error, EEXIST, "cannot move " + from + " to " + to);
  if (fileOps().rename(from.c_str(), to.c_str()) != 0)
    return fail(error, errno, "cannot move " + from + " to " + to);
  return true;
}

std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Ref<Error>* error) {
  auto directory = DirectoryStream::open(path);
  if (!directory) {
    fail(error, errno, "cannot list " + path);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (auto entry = directory->next()) {
    if (entry->name == "." || entry->name == "..") continue;
    names.push_back(std::move(entry->name));
  }
  return names;
}

std::string escapedFileName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool plain = c >= 0x20 && c != 0x7F && c != '/' && c != '%' && !(i == 0 && c == '.');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.size() > 200) {
    // Keep file names within the file system's limit; the hash keeps long names distinct.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
    std::string tail;
    for (int i = 0; i < 16; ++i, h >>= 4) tail.insert(tail.begin(), hex[h & 15]);
    out = out.substr(0, 150) + "-" + tail;
  }
  return out;
}

std::string appendPathComponent(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string pathExtension(std::string_view path) {
  std::string last = lastPathComponent(path);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return last.substr(dot + 1);
}

std::vector<std::string> searchPathForDirectoriesInDomains(SearchPathDirectory directory) {
  std::string container = Container::applicationContainerPath();
  switch (directory) {
    case SearchPathDirectory::Documents: return {appendPathComponent(container, "Documents")};
    case SearchPathDirectory::Caches: return {appendPathComponent(container, "Library/Caches")};
    case SearchPathDirectory::ApplicationSupport:
      return {appendPathComponent(container, "Library/Application Support")};
  }
  return {};
}

std::string temporaryDirectory() { return containerSubdirectory("tmp") + "/"; }
std::string documentsDirectory() { return containerSubdirectory("Documents"); }
std::string cachesDirectory() { return containerSubdirectory("Library/Caches"); }
std::string applicationSupportDirectory() { return containerSubdirectory("Library/Application Support"); }
std::string applicationSupportLocation() {
  return appendPathComponent(Container::applicationContainerLocation(), "Library/Application Support");
}

void setExcludedFromBackup(const std::string& path, bool excluded) {
  static constexpr const char* kAttribute = "user.kv.exclude_from_backup";
  {
    std::lock_guard<std::mutex> lock(gExcludedMutex);
    if (excluded) {
      excludedPaths().insert(path);
    } else {
      excludedPaths().erase(path);
    }
  }
  // Best effort: some file systems (tmpfs without user xattrs) refuse; the record above holds.
  if (excluded) {
    (void)::setxattr(path.c_str(), kAttribute, "1", 1, 0);
  } else {
    (void)::removexattr(path.c_str(), kAttribute);
  }
}

bool isExcludedFromBackup(const std::string& path) {
  std::lock_guard<std::mutex> lock(gExcludedMutex);
  return excludedPaths().count(path) != 0;
}

}  // namespace fs
}  // namespace platform
