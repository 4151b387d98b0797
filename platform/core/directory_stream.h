// Reading a directory one entry at a time with each entry's type, as readdir gives them (the
// "." and ".." entries included, in the directory's own order). Whole listings without types are
// fs::contentsOfDirectory in file_system.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform::fs {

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

/// An open directory; closed when destroyed. One thread at a time.
class DirectoryStream {
 public:
  /// Null when `path` cannot be opened as a directory.
  [[nodiscard]] static std::unique_ptr<DirectoryStream> open(const std::string& path);
  ~DirectoryStream();
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  /// The next entry, or nullopt at the end (or on a read error).
  [[nodiscard]] std::optional<DirectoryEntry> next();

 private:
  DirectoryStream(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;  // DIR*
  std::string path_;
};

}  // namespace platform::fs
