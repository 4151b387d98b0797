// Reading a directory one entry at a time with each entry's type, as readdir gives them (the
// "." and ".." entries included, in the directory's own order). Whole listings without types are
// fs::contentsOfDirectory in file_system.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform::fs {

class DirectoryHandle;

/// POSIX `d_type` codes.
enum DirectoryEntryType : int {
  kEntryUnknown = 0,
  kEntryFIFO = 1,
  kEntryCharacterDevice = 2,
  kEntryDirectory = 4,
  kEntryBlockDevice = 6,
  kEntryRegularFile = 8,
  kEntrySymbolicLink = 10,
  kEntrySocket = 12,
};

struct DirectoryEntry {
  std::string name;
  /// The entry's own type (a symbolic link is a link, not its target). File systems that do not
  /// report types in listings get them from lstat; kEntryUnknown only when that fails too.
  int type = kEntryUnknown;
};

/// An open directory, read in blocks of entries straight from the kernel (no C library stream, so
/// no status call on opening and no large buffer); closed when destroyed. One thread at a time.
class DirectoryStream {
 public:
  /// Null when `path` cannot be opened as a directory.
  [[nodiscard]] static std::unique_ptr<DirectoryStream> open(const std::string& path);
  ~DirectoryStream();
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  /// The next entry, or nullopt at the end (or on a read error: see readError).
  [[nodiscard]] std::optional<DirectoryEntry> next();
  /// The system's error of the read that ended the listing early; 0 while none failed. A caller
  /// that needs every entry checks it after the last.
  [[nodiscard]] int readError() const { return readError_; }

 private:
  friend class DirectoryHandle;  // takes over the open directory once the listing is read
  DirectoryStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  // The entries of the last block the kernel handed over, [next_, end_) not yet returned.
  size_t next_ = 0;
  size_t end_ = 0;
  int readError_ = 0;
  alignas(8) char block_[4096];
};

}  // namespace platform::fs
