// File reads, atomic writes, directories and the well-known container directories. Writes and
// directory creation go through the FileOps table so that tests can make them fail.
#include "platform/core/file_system.h"

#include <cstdio>  // renameat2
#include <dirent.h>  // getdents64
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
#include "platform/core/directory_stream.h"
#include "platform/core/file_internal.h"
#include "platform/core/file_ops.h"
#include "platform/core/mutex.h"
#include "platform/core/temporary_file.h"
#include "platform/core/uuid.h"

namespace platform {

// --- The system-call table --------------------------------------------------------------------

namespace {

// Does the platform layer's file work through a replaceable table of system calls, whose default
// entries are the thin wrappers that come first. Reads take a file's kind and size from the open
// descriptor and then read under a byte limit. Atomic writes and copies are built in a
// TemporaryFile in the target's folder and take their final name at the end. DirectoryHandle
// methods work relative to one open folder. Failures come back as false or nullopt, often with an
// Error made by fail(); the table pointer and the set of excluded paths are shared between
// threads.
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
int sysFlock(int fd, int operation) { return ::flock(fd, operation); }
int sysDup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int sysFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
off_t sysLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
// posix_fadvise, like posix_fallocate below, returns its error number and does not set errno, so
// callers must read the result itself.
int sysFadvise(int fd, off_t offset, off_t length, int advice) { return ::posix_fadvise(fd, offset, length, advice); }
int sysAllocate(int fd, off_t offset, off_t length) { return ::posix_fallocate(fd, offset, length); }
int sysRecordLock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int sysMemoryFile(const char* name, unsigned flags) { return ::memfd_create(name, flags); }
long sysWriteAt(int fd, const struct iovec* parts, int count, off_t offset) {
  return ::pwritev(fd, parts, count, offset);
}
long sysReadDirectory(int fd, void* buffer, size_t length) { return ::getdents64(fd, buffer, length); }

// Designated initialisers must follow the order of the members' declaration, and a member left out
// would be a null pointer. A new call therefore needs a wrapper, a member and a line here.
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
// Never null, since the setter turns null into the system's table. The release store and acquire
// load make a table filled in before the swap visible to the thread that picks it up.
std::atomic<const FileOps*> gOps{&kSystemOps};

}  // namespace

const FileOps& systemFileOps() { return kSystemOps; }
const FileOps& fileOps() { return *gOps.load(std::memory_order_acquire); }
void setFileOpsForTesting(const FileOps* ops) { gOps.store(ops ? ops : &kSystemOps, std::memory_order_release); }

namespace fs {

namespace internal {

// Always returns false, so a failing function can end with `return fail(...)`. The text joins the
// step and the system's wording: ENOENT with "cannot open /x" gives "cannot open /x: No such file
// or directory".
bool fail(Ref<Error>* error, int code, const std::string& what) {
  if (error) {
    *error = Error::make(kPOSIXErrorDomain, code,
                         dict({{Error::kLocalizedDescriptionKey, what + ": " + std::strerror(code)}}));
  }
  return false;
}

// write may take only a part, so this goes on from there: if 4 of 10 bytes are taken, the next
// call starts at byte 4 with 6 left. A call that takes nothing ends as EIO, as it could repeat
// forever. On failure the bytes already written stay, and undoing them is up to the caller.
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

// Flushes a folder so that a new or renamed entry survives a crash, as fsync on the file does not
// promise that for its name. Best effort: the result is dropped. An empty `dir`, which
// deletingLastPathComponent gives for a bare name, means the folder `dirFd` itself.
void syncFolder(const FileOps& ops, int dirFd, const std::string& dir) {
  const int dfd = ops.open(dirFd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    (void)ops.fsync(dfd);
    ops.close(dfd);
  }
}

// Keeps a name inside the folder it is used with: a slash or ".." could lead out of it, and a NUL
// would cut it short as a C string. NAME_MAX counts bytes, not characters.
bool isEntryName(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace internal

using internal::fail;
using internal::isEntryName;
using internal::writeAll;

namespace {

platform::Mutex gExcludedMutex;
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
    // Also 0, so success does not say that the file fitted: the caller must compare the size.
    if (out.size() > limit) return 0;
  }
}

/// Reads the regular file `fd` of `expected` bytes to its end onto `out`; stops once it holds more
/// than `limit` bytes (a file that keeps growing), leaving the caller to refuse the result. 0, or
/// the system's error.
int readRegular(const FileOps& ops, int fd, std::string& out, size_t expected, size_t limit) {
  // A size of 0 need not mean empty: files under /proc report 0 and still have contents, so they
  // go straight to the loop.
  if (expected > 0) {
    // One read asking for one byte more takes the whole file when it still has the size its
    // status told; only a file that changed since needs the loop below.
    out.resize(expected + 1);
    long n;
    do {
      n = ops.read(fd, out.data(), expected + 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    out.resize(static_cast<size_t>(n));
    // With 100 bytes expected, 101 are asked for: 100 back means the whole file was read, while 60
    // or 101 sends the rest to the loop.
    if (n == 0 || static_cast<size_t>(n) == expected) return 0;
  }
  return appendToEnd(ops, fd, out, limit);
}

/// Reads the stream `fd` (a pipe, a FIFO, a terminal) as its bytes arrive until its end or until it
/// holds more than `limit` bytes, waiting at most `deadlineNanos` in all (or kNoDeadline). 0, or the
/// error (ETIMEDOUT when the time ran out first) with `message` telling the step that failed. With
/// `inPlace`, `out` is sized for all it may take first and read into directly (ReadLimits::secret).
int readStream(const FileOps& ops, int fd, std::string& out, size_t limit, uint64_t deadlineNanos,
               const char*& message, bool inPlace = false) {
  const auto start = std::chrono::steady_clock::now();
  // The duration is signed, so a larger deadline is cut to what it can hold.
  const auto budget = std::chrono::nanoseconds(std::min<uint64_t>(deadlineNanos, INT64_MAX));
  char buffer[4096];
  size_t have = out.size();
  // Sized once, so the string never reallocates and leaves a copy of a secret in freed memory. The
  // whole limit is allocated up front, so it must be a modest one.
  if (inPlace) out.resize(limit + 1);
  // The bytes read, and no more, are the result.
  auto ended = [&](int err) {
    if (inPlace) out.resize(have);
    return err;
  };
  // Runs until one byte past the limit has arrived, which tells input of exactly `limit` bytes
  // from longer input. With a limit of 10 an 11th byte ends it, and nothing further is taken from
  // the stream.
  while (have <= limit) {
    int waitMs = -1;
    if (deadlineNanos != kNoDeadline) {
      const auto left = budget - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) {
        message = "No end of input in time";
        return ended(ETIMEDOUT);
      }
      // Rounded up, since 0.3 ms cut to 0 would make poll return at once and spin until the
      // deadline. The cap of a minute keeps the count within an int; after it the loop works out
      // the time left again.
      waitMs = static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      message = "Cannot wait for input";
      return ended(errno);
    }
    if (ready == 0) continue;
    char* into = inPlace ? out.data() + have : buffer;
    const long n = ops.read(fd, into, std::min(inPlace ? out.size() - have : sizeof buffer, limit + 1 - have));
    if (n < 0) {
      // EAGAIN comes from a non-blocking descriptor that has nothing to read after all, so the
      // wait starts over.
      if (errno == EINTR || errno == EAGAIN) continue;
      message = "Cannot read input";
      return ended(errno);
    }
    if (n == 0) break;
    if (!inPlace) out.append(buffer, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  return ended(0);
}

// Once read, the bytes of a large file are not wanted in the page cache (advice only; errors do
// not matter). A small file (the suites, keys and stamps read at start-up) is not worth the call.
constexpr uint64_t kNoReuseAdviceBytes = 64 * 1024;

}  // namespace

// Tells a file turned away by the rules of ReadLimits from one the system could not read: EINVAL
// for a wrong kind or a bad entry name, ELOOP for a final link refused by O_NOFOLLOW, EFBIG for
// too many bytes. The domain comes first, as another domain may use the same numbers differently.
bool isRefusal(const Ref<Error>& error) {
  if (!error || error->domain() != kPOSIXErrorDomain) return false;
  const long long code = error->code();
  return code == EINVAL || code == ELOOP || code == EFBIG;
}

std::optional<std::string> readFile(const std::string& path, const ReadLimits& limits, Ref<Error>* error) {
  const FileOps& ops = fileOps();
  // SIZE_MAX - 1 leaves room for the one byte past the limit that readStream asks for, so limit +
  // 1 cannot wrap to 0.
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(limits.maxBytes, SIZE_MAX - 1));
  const DirectoryHandle* directory = limits.directory;
  // The path messages name, made only when one is wanted.
  auto shown = [&] { return directory ? appendPathComponent(directory->path_, path) : path; };
  auto failed = [&](int code, const std::string& what) -> std::optional<std::string> {
    fail(error, code, what);
    return std::nullopt;
  };
  auto largerThan = [&] {
    return failed(EFBIG, shown() + " is larger than " + std::to_string(limits.maxBytes) + " bytes");
  };
  std::string bytes;

  // An open descriptor: a stream, whatever it is, left open.
  if (limits.descriptor >= 0) {
    // `path` plays no part here. With `secret`, the bytes in the string are wiped before a failure
    // is returned; on success they pass to the caller as they are.
    const char* message = "";
    const int err = readStream(ops, limits.descriptor, bytes, limit, limits.deadlineNanos, message, limits.secret);
    if (err == 0 && bytes.size() <= limits.maxBytes) return bytes;
    if (limits.secret) ::explicit_bzero(bytes.data(), bytes.size());
    if (err != 0) return failed(err, message);
    return failed(EFBIG, "input is larger than " + std::to_string(limits.maxBytes) + " bytes");
  }

  int dir = AT_FDCWD;
  if (directory) {
    if (directory->fd_ < 0) return failed(directory->openError_, "cannot open " + directory->path_);
    if (!isEntryName(path)) return failed(EINVAL, "not an entry name: " + path);
    dir = directory->fd_;
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
  // checked. O_NOFOLLOW concerns the last component only; links earlier in the path are still
  // followed.
  const int flags = O_RDONLY | O_CLOEXEC | (limits.nonBlocking ? O_NONBLOCK : 0) |
                    (limits.finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ops.open(dir, path.c_str(), flags, 0);
  if (fd < 0) {
    const int err = errno;
    return failed(err, "cannot open " + shown());
  }
  auto closedAndFailed = [&](int code, const std::string& what) {
    ops.close(fd);
    return failed(code, what);
  };
  struct stat info {};
  // Asked of the descriptor, not the path, so kind and size belong to the very file that is read
  // even if the path is replaced meanwhile.
  if (ops.fstat(fd, &info) != 0) {
    const int err = errno;
    return closedAndFailed(err, "cannot read " + shown());
  }
  if (limits.status) *limits.status = info;

  if (!S_ISREG(info.st_mode)) {
    if (limits.regularOnly) return closedAndFailed(EINVAL, shown() + " is not a regular file");
    if (S_ISDIR(info.st_mode)) return closedAndFailed(EISDIR, "cannot read " + shown());
    const char* message = "";
    const int err = readStream(ops, fd, bytes, limit, limits.deadlineNanos, message, limits.secret);
    ops.close(fd);
    if (err == 0 && bytes.size() <= limits.maxBytes) return bytes;
    if (limits.secret) ::explicit_bzero(bytes.data(), bytes.size());
    if (err == ETIMEDOUT) return failed(err, "no end of " + shown() + " in time");
    if (err != 0) return failed(err, message);
    return failed(EFBIG, "cannot read " + shown());
  }

  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size > limits.maxBytes) {
    ops.close(fd);
    return largerThan();
  }
  if (size >= kNoReuseAdviceBytes) (void)ops.fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
  const int err = readRegular(ops, fd, bytes, static_cast<size_t>(size), limit);
  ops.close(fd);
  if (err != 0) return failed(err, "cannot read " + shown());
  // A file that grew while it was read is refused at the limit, not read without end.
  if (bytes.size() > limits.maxBytes) return largerThan();
  return bytes;
}

// A failed open is kept in openError_ with a negative fd_, and does not throw. The methods check
// fd_ and fail, so the error shows at the first use of the handle.
DirectoryHandle::DirectoryHandle(const std::string& path) : path_(path) {
  fd_ = fileOps().open(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd_ < 0) openError_ = errno;
}

// Takes over the descriptor of a folder already opened for listing, so both work on the same
// folder even if the path has changed since. A null stream is recorded as ENOENT, as its real
// reason is not passed in.
DirectoryHandle::DirectoryHandle(const std::string& path, std::unique_ptr<DirectoryStream> listed) : path_(path) {
  if (!listed) {
    openError_ = ENOENT;
    return;
  }
  fd_ = listed->fd_;
  listed->fd_ = -1;
}

// Opens a subfolder relative to the parent's descriptor, so a renamed parent does not matter.
// O_NOFOLLOW refuses a link in its place, and isEntryName keeps `name` to one level. A parent that
// is not open passes its own error on.
DirectoryHandle::DirectoryHandle(const DirectoryHandle& parent, const std::string& name)
    : path_(appendPathComponent(parent.path_, name)) {
  if (parent.fd_ < 0) {
    openError_ = parent.openError_;
    return;
  }
  if (!isEntryName(name)) {
    openError_ = EINVAL;
    return;
  }
  fd_ = fileOps().open(parent.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd_ < 0) openError_ = errno;
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) fileOps().close(fd_);
}

namespace {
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

// An existing destination is refused, and the check does not follow links, so a dangling link
// counts as existing. The copy is built in the folder of `to`, where it can take its name without
// crossing file systems.
bool copyItem(const std::string& from, const std::string& to, Ref<Error>* error) {
  const FileOps& ops = fileOps();
  struct stat existing {};
  if (ops.fstatat(AT_FDCWD, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(error, EEXIST, "cannot copy to " + to);
  // A FIFO must not block the open.
  const int in = ops.open(AT_FDCWD, from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (in < 0) return fail(error, errno, "cannot open " + from);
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
  // A failed copy is noted in the temporary file and does not return here, so `in` is still closed
  // and keep() gives the result.
  if (const int err = copyDescriptor(ops, in, copy.descriptor()); err != 0) copy.fail(err);
  ops.close(in);
  return copy.keep(to, false, WriteSync::durable, error, "copy of " + from);
}

PieceFile::PieceFile() = default;
PieceFile::~PieceFile() { close(); }

// In scratch mode fd_ is borrowed from scratch_, so only one of the two branches may release it: a
// second close could hit a number that another file has taken since. Calling this again does
// nothing.
void PieceFile::close() {
  if (scratch_) {
    scratch_->discard();
  } else if (fd_ >= 0) {
    fileOps().close(fd_);
  }
  scratch_.reset();
  fd_ = -1;
}

// Closes what was open and clears the size and the failure mark, so one object can serve several
// files in turn.
bool PieceFile::openScratch(const std::string& directory, Ref<Error>* error) {
  close();
  size_ = 0;
  failed_ = false;
  scratch_ = std::make_unique<TemporaryFile>();
  if (!scratch_->create(directory, "scratch", TemporaryFile::Route::scratch, kDefaultFileMode, error)) {
    scratch_.reset();
    return false;
  }
  fd_ = scratch_->descriptor();
  return true;
}

bool PieceFile::openForReading(const std::string& path, FinalLink finalLink, Ref<Error>* error) {
  close();
  size_ = 0;
  failed_ = false;
  const FileOps& ops = fileOps();
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
  fd_ = ops.open(AT_FDCWD, path.c_str(), flags, 0);
  if (fd_ < 0) return fail(error, errno, "cannot open " + path);
  struct stat info {};
  if (ops.fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int err = S_ISREG(info.st_mode) ? errno : EINVAL;
    close();
    return fail(error, err, err == EINVAL ? path + " is not a regular file" : "cannot read " + path);
  }
  size_ = static_cast<uint64_t>(info.st_size);
  return true;
}

// One failure is final until the file is opened anew, because a broken write may have left part of
// a piece at the end. size_ counts complete pieces only: after pieces of 10 and 20 bytes and a
// failed third, a scratch file's stays 30.
bool PieceFile::append(std::string_view bytes) {
  int err = 0;
  if (fd_ < 0 || failed_ || !writeAll(fileOps(), fd_, bytes, err)) failed_ = true;
  if (!failed_) size_ += bytes.size();
  return !failed_;
}

// A range past the end is cut short and still succeeds: in a file of 10 bytes, offset 8 and length
// 4 give 2 bytes. Although const, this moves the descriptor's position, so it must not run beside
// another read or append.
bool PieceFile::read(uint64_t offset, size_t length, std::string& out) const {
  out.clear();
  if (fd_ < 0) return false;
  const FileOps& ops = fileOps();
  // One position for reads and appends: an append after a read goes to the end again (O_APPEND is
  // not used, as an unnamed file cannot be opened with it on every file system).
  if (ops.lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    const long n = ops.read(fd_, out.data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      (void)ops.lseek(fd_, 0, SEEK_END);
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return ops.lseek(fd_, 0, SEEK_END) >= 0;
}

// Takes a record back when it cannot be written whole: if a file has 100 bytes and the write fails
// after 25 of 40, it is cut to 100 again. When the end cannot be found, as on a pipe, nothing is
// written. O_APPEND places the writes by itself; the seek only learns the length.
bool appendRecord(const std::string& path, std::string_view record, Ref<Error>* error, unsigned mode) {
  const FileOps& ops = fileOps();
  const int fd = ops.open(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail(error, errno, "Cannot open " + path);
  // The lock keeps other appenders out between our write and a rollback of it.
  int rc;
  while ((rc = ops.flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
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

// F_GETFD changes nothing and fails with EBADF for a closed number; another error still means that
// the descriptor is open.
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
    // O_TRUNC empties the old file at once, so a failure after this leaves it cut short; the
    // atomic route avoids that. `mode` counts only when the file is created.
    int fd = ops.open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(error, errno, "cannot open " + path);
    int err = 0;
    bool ok = writeAll(ops, fd, bytes, err);
    // close can bring up a late write error, as on network file systems. It counts only when the
    // writes were good, so the first error is the one told.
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
  // After one failed write the sink tries no further piece and returns false, which lets the
  // producer stop early.
  const bool produced = produce([&](std::string_view piece) { return written = written && temporary.write(piece); });
  // ECANCELED marks a producer that gave up by itself. It is not set after a failed write, so it
  // cannot hide that cause.
  if (written && !produced) temporary.fail(ECANCELED);
  return temporary.keep(path, true, sync, error);
}

std::string currentDirectoryPath() {
  std::vector<char> buffer(4096);
  // The buffer doubles from 4096 bytes while getcwd finds it too small, up to a last try with 2
  // MiB. Other errors, such as a removed folder, give ".".
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Waits as long as another holder has the lock. Failure does not throw, so callers must check that
// the lock is held. Without O_CLOEXEC a program started with exec would keep the descriptor, and
// the lock with it.
FileLock::FileLock(const std::string& path)
    : fd_(fileOps().open(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (fd_ < 0) return;
  int rc;
  while ((rc = fileOps().flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  held_ = rc == 0;
}

FileLock::~FileLock() {
  if (fd_ >= 0) fileOps().close(fd_);  // closing releases the lock
}

// Calls itself for the parent first: "a/b/c" makes "a", then "a/b", then "a/b/c", each with the
// same `mode`. A folder that is already there is success, and so is a link to one; another kind of
// file gives EEXIST.
bool createDirectory(const std::string& path, bool intermediates, Ref<Error>* error, unsigned mode) {
  if (path.empty()) return fail(error, ENOENT, "cannot create an unnamed directory");
  bool isDir = false;
  if (fileExists(path, &isDir)) return isDir || fail(error, EEXIST, "not a directory: " + path);
  if (intermediates) {
    std::string parent = deletingLastPathComponent(path);
    if (!parent.empty() && parent != path && !createDirectory(parent, true, error, mode)) return false;
  }
  // EEXIST covers another thread or process making the folder after the look above.
  if (fileOps().mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return fail(error, errno, "cannot create directory " + path);
  return true;
}

// Follows links, so a dangling one does not exist here. A status that cannot be read, for want of
// permission for example, also counts as missing. `isDirectory` is set only when the answer is
// true.
bool fileExists(const std::string& path, bool* isDirectory) {
  struct stat st {};
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool removeEmptyDirectory(const std::string& path, Ref<Error>* error) {
  if (fileOps().unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0) return fail(error, errno, "cannot remove " + path);
  return true;
}

// Empties a folder depth first and stops at the first failure; what was removed by then stays
// gone. A link is removed itself, not what it points to. A missing path is an error.
bool removeItem(const std::string& path, Ref<Error>* error) {
  // A file or a link goes with one call; a directory refuses it (EISDIR; EPERM where POSIX allows
  // that instead) and is emptied first.
  const FileOps& ops = fileOps();
  if (ops.unlinkat(AT_FDCWD, path.c_str(), 0) == 0) return true;
  // Kept because the calls below overwrite errno; it is told at the end when the item turns out to
  // be no directory.
  const int refused = errno;
  if (refused != EISDIR && refused != EPERM) return fail(error, refused, "cannot remove " + path);
  struct stat st {};
  if (ops.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, errno, "cannot remove " + path);
  if (S_ISDIR(st.st_mode)) {
    auto names = contentsOfDirectory(path, error);
    if (!names) return false;
    for (const std::string& name : *names)
      if (!removeItem(appendPathComponent(path, name), error)) return false;
    if (ops.unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0) return fail(error, errno, "cannot remove " + path);
    return true;
  }
  return fail(error, refused, "cannot remove " + path);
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

// Follows links, unlike entryStatus: for a dangling link this gives false, while entryStatus
// describes the link itself.
bool DirectoryHandle::entryExists(const std::string& name) const {
  struct stat st;
  return fd_ >= 0 && isEntryName(name) && fileOps().fstatat(fd_, name.c_str(), &st, 0) == 0;
}

namespace {
// A double keeps present-day times to about a quarter of a microsecond, so two closer changes may
// look the same; FileStamp holds the nanoseconds.
FileStatus fileStatusOf(const struct stat& st) {
  return FileStatus{S_ISREG(st.st_mode),
                    static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                    static_cast<uint64_t>(st.st_size)};
}
}  // namespace

std::optional<FileStatus> DirectoryHandle::entryStatus(const std::string& name, int* errorNumber) const {
  const int error = fd_ < 0 ? openError_ : !isEntryName(name) ? EINVAL : 0;
  struct stat st {};
  if (error == 0 && fileOps().fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fileStatusOf(st);
  if (errorNumber) *errorNumber = error != 0 ? error : errno;
  return std::nullopt;
}

bool DirectoryHandle::removeEntry(const std::string& name) const {
  return fd_ >= 0 && isEntryName(name) && fileOps().unlinkat(fd_, name.c_str(), 0) == 0;
}

// An existing `to` is replaced, as rename does with flags 0; moveItem checks for one and refuses.
bool DirectoryHandle::renameEntry(const std::string& from, const std::string& to) const {
  return fd_ >= 0 && isEntryName(from) && isEntryName(to) &&
         fileOps().renameat2(fd_, from.c_str(), fd_, to.c_str(), 0) == 0;
}

std::optional<FileStatus> fileStatus(const std::string& path) {
  struct stat st {};
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return fileStatusOf(st);
}

// `settled` tells whether a later write is sure to show in the stamp. File times move in ticks, so
// a file changed in the current tick could change again and keep its times; once both lie before
// now, a new change gets a later one.
FileStamp fileStampOfStatus(const struct stat& st, bool* settled) {
  if (settled) {
    struct timespec now {};
    const bool wholeSeconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    const auto before = [&](const struct timespec& time) {
      // With whole seconds a tick may last a second or more, so a time of 100 is settled from 102
      // on: at 101.9 the test is 102 <= 101 and fails.
      if (wholeSeconds) return time.tv_sec + 2 <= now.tv_sec;
      // `now` is from the coarse clock, which Linux commonly uses for file times; the precise
      // clock runs ahead of it and could pass this test within the same tick.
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
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) {
    // A missing file is an answer, the default stamp, while nullopt means that the status could
    // not be read. `settled` is false for both.
    if (errno == ENOENT) return FileStamp{};
    return std::nullopt;
  }
  return fileStampOfStatus(st, settled);
}

// Renames and does not copy, so a move to another file system fails with EXDEV. Even a dangling
// link at `to` stops the move, as the check does not follow links.
bool moveItem(const std::string& from, const std::string& to, Ref<Error>* error) {
  struct stat st {};
  const FileOps& ops = fileOps();
  if (ops.fstatat(AT_FDCWD, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(error, EEXIST, "cannot move " + from + " to " + to);
  if (ops.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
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
  if (directory->readError() != 0) {  // a listing cut short is no listing
    fail(error, directory->readError(), "cannot list " + path);
    return std::nullopt;
  }
  return names;
}

// Turns text into one file name. Slashes, control bytes, DEL and a leading dot become % and two
// hex digits, and % itself is escaped to keep the results apart: "a/b" gives "a%2Fb", while
// "a%2Fb" gives "a%252Fb". Bytes above 0x7F pass unchanged, and empty text stays empty.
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
  // Escaping can triple the length. A result over 200 bytes becomes 150 + 1 + 16 = 167: its start,
  // a dash and the hash in hex.
  if (out.size() > 200) {
    // Keep file names within the file system's limit; the hash keeps long names distinct.
    uint64_t h = 1469598103934665603ULL;
    // Runs over the original name, not the cut one, so a difference past the cut still reaches the
    // tail.
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
    std::string tail;
    for (int i = 0; i < 16; ++i, h >>= 4) tail.insert(tail.begin(), hex[h & 15]);
    out = out.substr(0, 150) + "-" + tail;
  }
  return out;
}

// "a/" and "/b" give "a/b". An empty `b` gives "a/", to which a further name joins without a
// second slash. An empty `a` returns `b` untouched, so "/b" stays absolute.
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

// "/a/b/" gives "/a", and "/a" gives "/". A bare name gives "", which callers must take as the
// current folder.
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
  // A leading dot marks a hidden file, not an extension: ".profile" gives "", while "a.tar.gz"
  // gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return last.substr(dot + 1);
}

// Asks for the container to be made but not the folder inside it, unlike documentsDirectory and
// its neighbours, so the caller must create that before writing there.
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
    // Held for the set alone and released before the attribute is written, so a slow file system
    // does not hold up other threads.
    platform::MutexLock lock(gExcludedMutex);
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

// Answers from this process's set by the exact text of the path: "/a/b" and "/a//b" are two
// entries.
bool isExcludedFromBackup(const std::string& path) {
  platform::MutexLock lock(gExcludedMutex);
  return excludedPaths().count(path) != 0;
}

}  // namespace fs
}  // namespace platform
