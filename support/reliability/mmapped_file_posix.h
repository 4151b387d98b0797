// One file descriptor and one shared read-write mapping of a file, for the files that must keep
// what was last written when the process is killed: the reliability page file, the crash-resilient
// marker files and the counter files. Nothing is flushed explicitly; the kernel writes a shared
// mapping back after the process dies.
//
// Every operation that can fail reports through two optional out-parameters, the `errno` value
// and its text, and yields no object (or -1 / false / null). The system calls are the platform
// layer's (platform/files/mapped_file.h): files are created with mode 0600 (their callers create
// directories with 0700; the values are the process's own), and opens use O_CLOEXEC | O_NOFOLLOW,
// so a symbolic link planted at the path is refused rather than followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace reliability {

/// Error reporting of every call below: either pointer may be null.
struct ErrorOut {
  std::string* text = nullptr;
  int* number = nullptr;
};

class MmappedFilePosix {
 public:
  int32_t fd = -1;            ///< open descriptor, -1 when none
  void* data = nullptr;       ///< start of the shared read-write mapping
  size_t size = 0;            ///< mapped length in bytes
  bool unmapOnDestroy = false;

  MmappedFilePosix() = default;
  MmappedFilePosix(const MmappedFilePosix&) = delete;
  MmappedFilePosix& operator=(const MmappedFilePosix&) = delete;
  /// Unmaps when `unmapOnDestroy`; closes `fd` unless it is -1 (a close error is ignored).
  ~MmappedFilePosix();

  /// Opens `path` read-write, creating it (0600), takes the whole-file lock when `lock` is set,
  /// then empties it, sets its length to `size`, and maps `size` bytes (mapShared, which gives
  /// them blocks of their own first). The lock is taken before the file is emptied, so a file
  /// that another process holds locked is never truncated under it. On a failure after opening the
  /// descriptor is closed; a reservation refused (ENOSPC on a full file system) leaves the file
  /// empty, so no reader of it later meets pages without blocks. Emptying a file that another
  /// process has mapped makes that process's next access to it fault (SIGBUS): without `lock`, only
  /// a caller that alone can reach `path` (a folder it made exclusively) may create there; files
  /// that processes share are created with `lock`, and a file another process holds is then refused
  /// (EAGAIN or EACCES) without being touched.
  static std::unique_ptr<MmappedFilePosix> create(const std::string& path, size_t size, ErrorOut error,
                                                  bool unmapOnDestroy, bool lock);
  /// Opens an existing `path` read-write (never creating it), optionally locks it, and maps its
  /// whole size (an empty file cannot be mapped: EINVAL).
  static std::unique_ptr<MmappedFilePosix> openExisting(const std::string& path, ErrorOut error,
                                                        bool unmapOnDestroy, bool lock);
};

/// Opens the regular file `path` read-write (creating it with 0600 when `create` is set; never
/// truncating) and stores its size in `*sizeOut`. Returns the descriptor, or -1.
[[nodiscard]] int openReadWrite(const std::string& path, bool create, size_t* sizeOut, ErrorOut error);
/// Sets the length of the open file.
[[nodiscard]] bool setFileLength(int fd, size_t length, ErrorOut error);
/// Maps `size` bytes of `fd` from offset 0, shared and read-write, after giving them blocks of
/// their own (growing the file to `size` when shorter): a store through the map on a full file
/// system would otherwise kill the process (SIGBUS). Null on failure (ENOSPC: no blocks).
[[nodiscard]] void* mapShared(int fd, size_t size, ErrorOut error);
/// Unmaps what `mapShared` returned (null does nothing).
void unmap(void* data, size_t size);
/// Closes `fd`, reporting a failure.
bool closeFile(int fd, ErrorOut error);
/// The non-blocking exclusive write lock over the whole file (a record lock from offset 0 with
/// length 0). Refused while another process holds a lock on the file (EAGAIN or EACCES). Record
/// locks belong to the process: a second descriptor of the same process is not refused.
[[nodiscard]] bool lockWholeFile(int fd, ErrorOut error);

}  // namespace reliability
