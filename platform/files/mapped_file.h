// Read-only file descriptors and shared read-only memory maps of whole files, for readers that
// look at large files in place (RezadiVuzizu's value stores), and read-write descriptors, shared
// read-write maps and whole-file record locks for the files that must keep what a killed process
// wrote last (support/reliability, the counter files). Each call keeps the system's errno in its
// result, so callers can word their own diagnostics; nothing throws. Opens, status calls, length
// changes, record locks, maps and unmaps go through the system-call table (file_ops.h), as the file
// layer's do, and so do the reads of a stdio stream made by readStreamOf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform::fs {

/// Opens `path` read-only for a map, with the checks of fs::readFile (file_system.h) on the
/// open descriptor: never blocking (a FIFO without a writer), refusing a symbolic link as the last
/// component (ELOOP) and anything but a regular file (EINVAL), so a map is only ever made of a
/// regular file. Returns the descriptor, or -1 with `*errorNumber` set to errno.
[[nodiscard]] int openReadOnly(const std::string& path, int* errorNumber = nullptr);
/// A stdio stream over the read-only descriptor `fd` (from openReadOnly), for a reader that takes a
/// `FILE*` (the image decoders): its reads, seeks and close go through the system-call table, so a
/// read that fails there reaches the reader as the stream's error. The stream owns `fd` (fclose
/// closes it); null, with `fd` closed and `*errorNumber` set, when no stream can be made.
[[nodiscard]] std::FILE* readStreamOf(int fd, int* errorNumber = nullptr);
/// Opens `path` read-write, never truncating, and, with `create`, creating it with mode 0600 (the
/// process's own data). O_CLOEXEC | O_NOFOLLOW: a symbolic link at the path is refused (ELOOP), and
/// so is anything but a regular file (EISDIR from the open, else EINVAL). Returns the descriptor,
/// or -1 with `*errorNumber` set. With `size`, the file's size as the open found it is stored
/// there (from the same status call).
[[nodiscard]] int openReadWrite(const std::string& path, bool create, int* errorNumber = nullptr,
                                int64_t* size = nullptr);
/// Sets the length of an open file (ftruncate); false with `*errorNumber` set.
[[nodiscard]] bool setFileLength(int fd, size_t length, int* errorNumber = nullptr);
/// Gives the first `length` bytes of `fd` blocks of their own (posix_fallocate, through the file-call
/// table of file_ops.h, growing the file to `length` when it is shorter) and maps them from
/// offset 0 read-write and shared, so every store reaches the file without an explicit sync. The
/// blocks come first: a store into a page without blocks behind it, on a full file system, would
/// kill the process (SIGBUS) instead of failing a call. Null with `*errorNumber` set on failure
/// (ENOSPC when the blocks could not be had; the file's length may then have grown, so a caller
/// that gives the file up sets the length it wants).
[[nodiscard]] void* mapReadWriteShared(int fd, size_t length, int* errorNumber = nullptr);
/// The non-blocking exclusive write lock over the whole file (a record lock from offset 0, length
/// 0). Refused (EAGAIN or EACCES) while another process holds a lock on the file; record locks
/// belong to the process, so another descriptor of the same process is not refused.
[[nodiscard]] bool lockWholeFile(int fd, int* errorNumber = nullptr);
/// Makes the folder `path` (mode 0700) only when nothing is there: false with `*errorNumber` EEXIST
/// when it exists already, so that of processes making the same folder at once exactly one makes
/// it (a run folder that one process claims for its files).
[[nodiscard]] bool makeFolderExclusively(const std::string& path, int* errorNumber = nullptr);
/// Opens the folder or file `path` read-only (a link there is refused) and takes the exclusive
/// `flock` on it: waiting for it with `wait`, else refused at once (EWOULDBLOCK) while another open
/// of it holds it, in this process or another. Returns the descriptor that holds the lock until it
/// is closed (the process's end releases it), or -1 with `*errorNumber` set. What a process holds
/// on what it is still writing or will name (a run folder, a movie copy), and what others look for
/// before they remove or read it.
[[nodiscard]] int lockExclusively(const std::string& path, bool wait, int* errorNumber = nullptr);
/// lockExclusively's shared kind (`flock` LOCK_SH): any number of opens hold it together, and it
/// refuses (or, with `wait`, waits for) the exclusive lock, as the exclusive lock refuses it. What a
/// process holds on a folder whose entries it has made and not yet handed over (a share's movie
/// copies), so a cleaner that must have the folder to itself leaves them alone.
[[nodiscard]] int lockShared(const std::string& path, bool wait, int* errorNumber = nullptr);
/// Whether another open of `path` holds a lock on it now (lockExclusively refused with EWOULDBLOCK);
/// false when `path` is not there or cannot be opened.
[[nodiscard]] bool heldElsewhere(const std::string& path);
/// The size of an open file, or -1 with `*errorNumber` set.
[[nodiscard]] int64_t fileSizeOf(int fd, int* errorNumber = nullptr);
/// Closes a descriptor; false with `*errorNumber` set when the close failed.
[[nodiscard]] bool closeDescriptor(int fd, int* errorNumber = nullptr);
/// Maps `length` bytes of `fd` from offset 0 read-only and shared (changes by other processes
/// are visible, no write access). Null with `*errorNumber` set on failure.
[[nodiscard]] const void* mapReadOnlyShared(int fd, size_t length, int* errorNumber = nullptr);
/// Removes a mapping made by mapReadOnlyShared; false with `*errorNumber` set on failure.
[[nodiscard]] bool unmap(const void* address, size_t length, int* errorNumber = nullptr);
/// The system's page size in bytes.
[[nodiscard]] size_t pageSize();
/// The system's text for an errno value.
[[nodiscard]] std::string errnoText(int errorNumber);

/// The status of a path as `ls -l` shows its first ten characters: "d" or "-", then r/w/x or "-"
/// for owner, group and other. Empty when the path does not exist (or cannot be examined).
[[nodiscard]] std::string fileModeString(const std::string& path);

/// lockExclusively(path, wait) for the object's lifetime. Only made by `take`, which gives nothing
/// when the lock is refused, so no caller goes on unlocked without saying so.
class ScopedExclusiveLock {
 public:
  /// The lock held, or nullopt with `*errorNumber` set (EWOULDBLOCK: another holds it; ENOENT: no
  /// such file or folder).
  [[nodiscard]] static std::optional<ScopedExclusiveLock> take(const std::string& path, bool wait,
                                                               int* errorNumber = nullptr) {
    const int fd = lockExclusively(path, wait, errorNumber);
    if (fd < 0) return std::nullopt;
    return ScopedExclusiveLock(fd);
  }
  ~ScopedExclusiveLock() {
    if (fd_ >= 0) (void)closeDescriptor(fd_);
  }
  ScopedExclusiveLock(ScopedExclusiveLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedExclusiveLock(const ScopedExclusiveLock&) = delete;
  ScopedExclusiveLock& operator=(const ScopedExclusiveLock&) = delete;
  ScopedExclusiveLock& operator=(ScopedExclusiveLock&&) = delete;

 private:
  explicit ScopedExclusiveLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform::fs
