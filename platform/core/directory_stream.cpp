// readdir-based directory stream; contract in directory_stream.h.
#include "platform/core/directory_stream.h"

#include <dirent.h>
#include <sys/stat.h>

namespace platform::fs {

namespace {

// Lists a directory through one open DIR handle, which the object owns until its destructor closes
// it. Each next() takes one entry; when the file system leaves its type unknown, lstat is asked
// and typeFromMode turns the mode into the same codes.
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

}  // namespace

std::unique_ptr<DirectoryStream> DirectoryStream::open(const std::string& path) {
  DIR* handle = ::opendir(path.c_str());
  if (handle == nullptr) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DirectoryStream>(new DirectoryStream(handle, path));
}

DirectoryStream::~DirectoryStream() { ::closedir(static_cast<DIR*>(handle_)); }

std::optional<DirectoryEntry> DirectoryStream::next() {
  dirent* entry = ::readdir(static_cast<DIR*>(handle_));
  if (entry == nullptr) return std::nullopt;
  DirectoryEntry out{entry->d_name, entry->d_type};
  if (entry->d_type == DT_UNKNOWN) {
    struct stat info {};
    // Uses the path given to open(), so a relative one depends on the current folder staying the
    // same.
    if (::lstat((path_ + "/" + out.name).c_str(), &info) == 0) out.type = typeFromMode(info.st_mode);
  }
  return out;
}

}  // namespace platform::fs
