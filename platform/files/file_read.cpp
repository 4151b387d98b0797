// Reads: the one bounded read of a whole file or stream, an input named from outside read through
// it (whole, or handed over read by read), and files read in pieces.
#include "platform/files/file_system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files/file_internal.h"
#include "platform/files/file_ops.h"
#include "platform/files/temporary_file.h"

namespace platform::fs {
using internal::fail;
using internal::failWithErrno;
using internal::isEntryName;
using internal::writeAll;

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

/// Reads the regular file `fd` of `expected` bytes to its end onto `out`; stops once it holds more
/// than `limit` bytes (a file that keeps growing), leaving the caller to refuse the result. 0, or
/// the system's error.
int readRegular(const FileOps& ops, int fd, std::string& out, size_t expected, size_t limit) {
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
    if (n == 0 || static_cast<size_t>(n) == expected) return 0;
  }
  return appendToEnd(ops, fd, out, limit);
}

/// Reads the stream `fd` (a pipe, a FIFO, a terminal) as its bytes arrive until its end or until it
/// holds more than `limit` bytes, waiting at most `deadlineNanos` in all (or kNoDeadline). 0, or the
/// error (ETIMEDOUT when the time ran out first) with `message` telling the step that failed. With
/// `inPlace`, `out` is sized for all it may take first and read into directly (ReadLimits::secret).
/// With `pieces`, `out` is one piece's room (its size, at least 1), read into and handed to
/// `pieces` read by read, never kept: more than `limit` bytes in all is EFBIG (that read is not
/// handed over), and `pieces` refusing one is ECANCELED.
int readStream(const FileOps& ops, int fd, std::string& out, size_t limit, uint64_t deadlineNanos,
               const char*& message, bool inPlace = false, const ByteSink* pieces = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::nanoseconds(std::min<uint64_t>(deadlineNanos, INT64_MAX));
  char buffer[4096];
  size_t have = pieces ? 0 : out.size();
  if (inPlace) out.resize(limit + 1);
  // The bytes read, and no more, are the result.
  auto ended = [&](int err) {
    if (inPlace) out.resize(have);
    return err;
  };
  while (have <= limit) {
    int waitMs = -1;
    if (deadlineNanos != kNoDeadline) {
      const auto left = budget - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) {
        message = "No end of input in time";
        return ended(ETIMEDOUT);
      }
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
    char* into = inPlace ? out.data() + have : pieces ? out.data() : buffer;
    const size_t room = inPlace ? out.size() - have : pieces ? out.size() : sizeof buffer;
    const long n = ops.read(fd, into, std::min(room, limit + 1 - have));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      message = "Cannot read input";
      return ended(errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (pieces) {
      if (have > limit) return EFBIG;
      if (!(*pieces)(std::string_view(out.data(), static_cast<size_t>(n)))) return ECANCELED;
      continue;
    }
    if (!inPlace) out.append(buffer, static_cast<size_t>(n));
  }
  return ended(0);
}

/// Reads the regular file `fd` to its end into `piece` (its size, at least 1, bytes at a time),
/// handing each read to `sink`: 0, EFBIG once more than `limit` bytes came (that read is not handed
/// over: a file that grows while it is read is cut there), ECANCELED when `sink` refused a piece,
/// or the system's error.
int readRegularInPieces(const FileOps& ops, int fd, std::string& piece, size_t limit, const ByteSink& sink) {
  size_t have = 0;
  for (;;) {
    const long n = ops.read(fd, piece.data(), std::min(piece.size(), limit + 1 - have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    have += static_cast<size_t>(n);
    if (have > limit) return EFBIG;
    if (!sink(std::string_view(piece.data(), static_cast<size_t>(n)))) return ECANCELED;
  }
}

/// Whether a regular file's status after its read differs from the one at its open: another
/// process cut it short, rewrote it in place or wrote to it meanwhile, and its bytes may be partly
/// old and partly new, or missing.
bool changedSince(const struct stat& before, const struct stat& after) {
  return after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

std::string changedText(const std::string& shown) { return shown + " changed while it was read"; }

// Once read, the bytes of a large file are not wanted in the page cache (advice only; errors do
// not matter). A small file (the suites, keys and stamps read at start-up) is not worth the call.
constexpr uint64_t kNoReuseAdviceBytes = 64 * 1024;

}  // namespace

bool isRefusal(const Ref<Error>& error) {
  if (!error || error->domain() != kPOSIXErrorDomain) return false;
  const long long code = error->code();
  return code == EINVAL || code == ELOOP || code == EFBIG;
}

/// readFile's open of a path or of an entry of an open directory.
struct ReadOpener {
  /// `path` (or the entry of limits.directory) opened as `limits` say, with its status in `info`
  /// (and in limits.status): the descriptor, or -1 with `error` set.
  static int open(const FileOps& ops, const std::string& path, const ReadLimits& limits, bool nonBlocking,
                  struct stat& info, Ref<Error>* error);
  /// The path messages name.
  static std::string shown(const std::string& path, const ReadLimits& limits) {
    return limits.directory ? appendPathComponent(limits.directory->path_, path) : path;
  }
};

int ReadOpener::open(const FileOps& ops, const std::string& path, const ReadLimits& limits, bool nonBlocking,
                     struct stat& info, Ref<Error>* error) {
  const DirectoryHandle* directory = limits.directory;
  int dir = AT_FDCWD;
  if (directory) {
    if (directory->fd_ < 0) return fail(error, directory->openError_, "cannot open " + directory->path_), -1;
    if (!isEntryName(path)) return fail(error, EINVAL, "not an entry name: " + path), -1;
    dir = directory->fd_;
  }
  const int flags = O_RDONLY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0) |
                    (limits.finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ops.open(dir, path.c_str(), flags, 0);
  if (fd < 0) {
    const int err = errno;
    return fail(error, err, "cannot open " + shown(path, limits)), -1;
  }
  if (ops.fstat(fd, &info) != 0) {
    const int err = errno;
    ops.close(fd);
    return fail(error, err, "cannot read " + shown(path, limits)), -1;
  }
  if (limits.status) *limits.status = info;
  return fd;
}

namespace {

std::string largerThanText(const std::string& shown, uint64_t maxBytes) {
  return shown + " is larger than " + std::to_string(maxBytes) + " bytes";
}

/// Whether a rewrite of a file modified at `modified`, made after `openedAt`, may have left its
/// modification time as it was. The kernel stamps a write with a clock that moves once per tick,
/// and some file systems keep whole seconds (or two): a file modified in the second before the open
/// or later may be rewritten, size kept, without its time changing.
bool mayHideARewrite(const timespec& modified, const timespec& openedAt) {
  return modified.tv_sec + 1 >= openedAt.tv_sec;
}

/// Whether the regular file `fd`, read again from its start in pieces, holds exactly `bytes`: 0,
/// EIO when it does not, or the system's error. The piece buffer is wiped afterwards for a secret.
[[gnu::noinline]] int readsAgainTheSame(const FileOps& ops, int fd, const std::string& bytes, bool secret) {
  if (ops.lseek(fd, 0, SEEK_SET) != 0) return errno;
  char buffer[16384];
  size_t at = 0;
  int err = 0;
  for (;;) {
    const long n = ops.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    const auto got = static_cast<size_t>(n);
    if (n == 0 || got > bytes.size() - at || std::memcmp(buffer, bytes.data() + at, got) != 0) {
      if (n != 0 || at != bytes.size()) err = EIO;
      break;
    }
    at += got;
  }
  if (secret) ::explicit_bzero(buffer, sizeof buffer);
  return err;
}

}  // namespace

std::optional<std::string> readFile(const std::string& path, const ReadLimits& limits, Ref<Error>* error) {
  const FileOps& ops = fileOps();
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(limits.maxBytes, SIZE_MAX - 1));
  // The path messages name, made only when one is wanted.
  auto shown = [&] { return ReadOpener::shown(path, limits); };
  auto failed = [&](int code, const std::string& what) -> std::optional<std::string> {
    fail(error, code, what);
    return std::nullopt;
  };
  auto largerThan = [&] { return failed(EFBIG, largerThanText(shown(), limits.maxBytes)); };
  std::string bytes;

  // An open descriptor: a stream, whatever it is, left open.
  if (limits.descriptor >= 0) {
    const char* message = "";
    const int err = readStream(ops, limits.descriptor, bytes, limit, limits.deadlineNanos, message, limits.secret);
    if (err == 0 && bytes.size() <= limits.maxBytes) return bytes;
    if (limits.secret) ::explicit_bzero(bytes.data(), bytes.size());
    if (err != 0) return failed(err, message);
    return failed(EFBIG, "input is larger than " + std::to_string(limits.maxBytes) + " bytes");
  }

  // Taken before the open: a write after it is stamped with this time or a later one.
  timespec openedAt {};
  (void)::clock_gettime(CLOCK_REALTIME_COARSE, &openedAt);
  struct stat info {};
  const int fd = ReadOpener::open(ops, path, limits, limits.nonBlocking, info, error);
  if (fd < 0) return std::nullopt;
  auto closedAndFailed = [&](int code, const std::string& what) {
    ops.close(fd);
    return failed(code, what);
  };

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
  int err = readRegular(ops, fd, bytes, static_cast<size_t>(size), limit);
  struct stat after {};
  if (err == 0 && ops.fstat(fd, &after) != 0) err = errno;
  bool changed = err == 0 && changedSince(info, after);
  // A file whose time a rewrite may not have moved (modified within the clock's tick of the open)
  // is read a second time and compared, and its status taken again. Not a file the kernel makes
  // as it is read (size 0 in its status: /proc's), whose bytes differ from read to read.
  if (err == 0 && !changed && info.st_size > 0 && bytes.size() <= limits.maxBytes &&
      mayHideARewrite(info.st_mtim, openedAt)) {
    const int again = readsAgainTheSame(ops, fd, bytes, limits.secret);
    if (again == EIO) {
      changed = true;
    } else if (again != 0) {
      err = again;
    } else if (ops.fstat(fd, &after) != 0) {
      err = errno;
    } else {
      changed = changedSince(info, after);
    }
  }
  ops.close(fd);
  // Bytes that are not handed over leave no secret behind.
  if ((err != 0 || changed || bytes.size() > limits.maxBytes) && limits.secret) ::explicit_bzero(bytes.data(), bytes.size());
  if (err != 0) return failed(err, "cannot read " + shown());
  // A file that grew while it was read is refused at the limit, not read without end.
  if (bytes.size() > limits.maxBytes) return largerThan();
  if (changed) return failed(EIO, changedText(shown()));
  return bytes;
}

std::optional<std::string> readInput(const std::string& argument, uint64_t maxBytes, Ref<Error>* error) {
  if (argument == "-") return readFile("standard input", {.maxBytes = maxBytes, .descriptor = STDIN_FILENO}, error);
  return readFile(argument, {.maxBytes = maxBytes}, error);
}

bool readInputInPieces(const std::string& argument, uint64_t maxBytes, size_t pieceBytes, const ByteSink& sink,
                       Ref<Error>* error) {
  const FileOps& ops = fileOps();
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(maxBytes, SIZE_MAX - 1));
  const bool standardInput = argument == "-";
  const std::string shown = standardInput ? "standard input" : argument;
  std::string piece(std::max<size_t>(pieceBytes, 1), '\0');
  auto ended = [&](int err, const std::string& what) {
    if (err == 0) return true;
    if (err == EFBIG) return fail(error, EFBIG, largerThanText(standardInput ? "input" : shown, maxBytes));
    if (err == ECANCELED) return fail(error, ECANCELED, "reading " + shown + " was given up");
    return fail(error, err, what);
  };

  if (standardInput) {
    const char* message = "";
    const int err = readStream(ops, STDIN_FILENO, piece, limit, kNoDeadline, message, false, &sink);
    return ended(err, message);
  }

  struct stat info {};
  const int fd = ReadOpener::open(ops, argument, {.maxBytes = maxBytes}, true, info, error);
  if (fd < 0) return false;
  if (S_ISFIFO(info.st_mode)) {
    // A FIFO named as the input is a stream, as standard input is: read as its bytes arrive until
    // its writers close it, within the same cap. Opened without waiting, it is waited for in poll:
    // a FIFO no writer has opened yet is not at its end.
    const char* message = "";
    const int err = readStream(ops, fd, piece, limit, kNoDeadline, message, false, &sink);
    ops.close(fd);
    return ended(err, "cannot read " + shown);
  }
  if (!S_ISREG(info.st_mode)) {
    ops.close(fd);
    return fail(error, EINVAL, shown + " is not a regular file");
  }
  if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    ops.close(fd);
    return fail(error, EFBIG, largerThanText(shown, maxBytes));
  }
  if (static_cast<uint64_t>(info.st_size) >= kNoReuseAdviceBytes) (void)ops.fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
  int err = readRegularInPieces(ops, fd, piece, limit, sink);
  struct stat after {};
  if (err == 0 && ops.fstat(fd, &after) != 0) err = errno;
  const bool changed = err == 0 && changedSince(info, after);
  ops.close(fd);
  if (changed) return fail(error, EIO, changedText(shown));
  return ended(err, "cannot read " + shown);
}

PieceFile::PieceFile() = default;
PieceFile::~PieceFile() { close(); }

void PieceFile::close() {
  if (scratch_) {
    scratch_->discard();
  } else if (fd_ >= 0) {
    fileOps().close(fd_);
  }
  scratch_.reset();
  fd_ = -1;
}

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
  if (fd_ < 0) return failWithErrno(error, {"cannot open ", path});
  struct stat info {};
  if (ops.fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int err = S_ISREG(info.st_mode) ? errno : EINVAL;
    close();
    return fail(error, err, err == EINVAL ? path + " is not a regular file" : "cannot read " + path);
  }
  size_ = static_cast<uint64_t>(info.st_size);
  return true;
}

bool PieceFile::append(std::string_view bytes) {
  int err = 0;
  if (fd_ < 0 || failed_ || !writeAll(fileOps(), fd_, bytes, err)) failed_ = true;
  if (!failed_) size_ += bytes.size();
  return !failed_;
}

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

}  // namespace platform::fs
