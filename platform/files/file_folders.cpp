// Folders and listings: open folder handles, creation, removal, moves, status and stamps.
#include "platform/files/file_system.h"

#include <cstdio>  // renameat2
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/files/directory_stream.h"
#include "platform/files/file_internal.h"
#include "platform/files/file_ops.h"

namespace platform::fs {

namespace internal {

// Works on folders and their entries, either by whole path or relative to the descriptor of an
// open DirectoryHandle, with the file calls going through the fileOps() table. A handle holds
// either a descriptor or the error of its failed open, and its entry methods test both the
// descriptor and isEntryName before a call, so a name cannot lead out of the folder. The path
// functions build on each other: createDirectory climbs to missing parents, and removeItem
// descends through contentsOfDirectory. Whether a final symbolic link is followed differs from
// function to function and is part of what each one answers.
bool isEntryName(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace internal

using internal::fail;
using internal::failWithErrno;
using internal::isEntryName;
using internal::writeAll;

// A failed open does not throw: the handle stays at no descriptor and keeps the errno for later
// calls to report. O_DIRECTORY makes a plain file fail here, and a symbolic link to a folder is
// followed, unlike in the constructor that opens a child.
DirectoryHandle::DirectoryHandle(const std::string& path) : path_(path) {
  fd_ = fileOps().open(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd_ < 0) openError_ = errno;
}

DirectoryHandle::DirectoryHandle(const std::string& path, std::unique_ptr<DirectoryStream> listed) : path_(path) {
  if (!listed) {
    openError_ = ENOENT;
    return;
  }
  // Ownership moves here: with the stream's descriptor set to -1, this handle alone closes it.
  fd_ = listed->fd_;
  listed->fd_ = -1;
}

// Opens the child relative to the parent's descriptor, so it is found in that very folder even if
// the parent's path has since been renamed. O_NOFOLLOW refuses a child that is a symbolic link,
// and a parent that never opened passes its own error on.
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

// With `intermediates`, recursion makes the parents first: for "/a/b/c" where only "/a" exists, it
// reaches "/a", returns true, then makes "/a/b" and "/a/b/c". Each folder made gets the same
// `mode`, less the umask; one that already exists keeps its own.
bool createDirectory(const std::string& path, bool intermediates, Ref<Error>* error, unsigned mode) {
  if (path.empty()) return fail(error, ENOENT, "cannot create an unnamed directory");
  bool isDir = false;
  if (fileExists(path, &isDir)) return isDir || fail(error, EEXIST, "not a directory: " + path);
  if (intermediates) {
    std::string parent = deletingLastPathComponent(path);
    if (!parent.empty() && parent != path && !createDirectory(parent, true, error, mode)) return false;
  }
  // EEXIST is accepted because another process may make the folder between the check above and
  // this call.
  if (fileOps().mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return failWithErrno(error, {"cannot create directory ", path});
  return true;
}

// Follows links, so a dangling link counts as missing, as does a path whose status cannot be read.
// `isDirectory` is written only when the answer is true.
bool fileExists(const std::string& path, bool* isDirectory) {
  struct stat st {};
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool removeEmptyDirectory(const std::string& path, Ref<Error>* error) {
  if (fileOps().unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0) return failWithErrno(error, {"cannot remove ", path});
  return true;
}

// Removes depth first and stops at the first failure, so a false answer can leave a tree partly
// removed.
bool removeItem(const std::string& path, Ref<Error>* error) {
  // A file or a link goes with one call; a directory refuses it (EISDIR; EPERM where POSIX allows
  // that instead) and is emptied first.
  const FileOps& ops = fileOps();
  if (ops.unlinkat(AT_FDCWD, path.c_str(), 0) == 0) return true;
  // Kept because the calls below overwrite errno, and the last line still reports this first
  // refusal.
  const int refused = errno;
  if (refused != EISDIR && refused != EPERM) return fail(error, refused, "cannot remove " + path);
  struct stat st {};
  // The status is of the link itself, so a link to a folder is never descended into and its target
  // keeps its contents.
  if (ops.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failWithErrno(error, {"cannot remove ", path});
  if (S_ISDIR(st.st_mode)) {
    auto names = contentsOfDirectory(path, error);
    if (!names) return false;
    for (const std::string& name : *names)
      if (!removeItem(appendPathComponent(path, name), error)) return false;
    if (ops.unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0) return failWithErrno(error, {"cannot remove ", path});
    return true;
  }
  return fail(error, refused, "cannot remove " + path);
}

// Follows links, so a dangling link does not exist here although entryStatus still finds it.
bool DirectoryHandle::entryExists(const std::string& name) const {
  struct stat st;
  return fd_ >= 0 && isEntryName(name) && fileOps().fstatat(fd_, name.c_str(), &st, 0) == 0;
}

namespace {
FileStatus fileStatusOf(const struct stat& st) {
  // Seconds and nanoseconds are joined in one double: 5 s and 250,000,000 ns give 5.25. A
  // present-day time loses its last nanosecond digits this way, whereas FileStamp keeps both parts
  // exact.
  return FileStatus{S_ISREG(st.st_mode),
                    static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                    static_cast<uint64_t>(st.st_size)};
}
}  // namespace

std::optional<FileStatus> DirectoryHandle::entryStatus(const std::string& name, int* errorNumber) const {
  // A folder that never opened is reported before a bad name. Zero means the call may run, and
  // only then is errno read below.
  const int error = fd_ < 0 ? openError_ : !isEntryName(name) ? EINVAL : 0;
  struct stat st {};
  if (error == 0 && fileOps().fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fileStatusOf(st);
  if (errorNumber) *errorNumber = error != 0 ? error : errno;
  return std::nullopt;
}

// Flags of 0 make this refuse a folder; a link is removed itself, not its target.
bool DirectoryHandle::removeEntry(const std::string& name) const {
  return fd_ >= 0 && isEntryName(name) && fileOps().unlinkat(fd_, name.c_str(), 0) == 0;
}

// An existing file at `to` is replaced in one step, unlike in moveItem, which refuses it.
bool DirectoryHandle::renameEntry(const std::string& from, const std::string& to) const {
  return fd_ >= 0 && isEntryName(from) && isEntryName(to) &&
         fileOps().renameat2(fd_, from.c_str(), fd_, to.c_str(), 0) == 0;
}

std::optional<FileStatus> fileStatus(const std::string& path) {
  struct stat st {};
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return fileStatusOf(st);
}

// `settled` tells whether a later change is bound to show in the stamp. File times come from a
// clock that moves in ticks, so a file changed in the current tick could change again and keep the
// same times.
FileStamp fileStampOfStatus(const struct stat& st, bool* settled) {
  if (settled) {
    struct timespec now {};
    // Zero nanoseconds in both times are taken as the mark of a file system that stores whole
    // seconds, so a wider margin applies: a time of 100 is settled from second 102 on.
    const bool wholeSeconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    const auto before = [&](const struct timespec& time) {
      if (wholeSeconds) return time.tv_sec + 2 <= now.tv_sec;
      // Strictly earlier: a time equal to the clock's present tick is not settled until the next
      // one.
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

// Keeps "missing" apart from "unknown": ENOENT gives a default stamp that can be compared with
// others, and any other error gives nullopt. `settled` is false in both cases.
std::optional<FileStamp> fileStamp(const std::string& path, bool* settled) {
  if (settled) *settled = false;
  struct stat st {};
  if (fileOps().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return std::nullopt;
  }
  return fileStampOfStatus(st, settled);
}

// Looks at the target without following links, so even a dangling link there blocks the move. A
// move to another file system fails with the rename's error, since nothing is copied.
bool moveItem(const std::string& from, const std::string& to, Ref<Error>* error) {
  struct stat st {};
  const FileOps& ops = fileOps();
  if (ops.fstatat(AT_FDCWD, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(error, EEXIST, "cannot move " + from + " to " + to);
  if (ops.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    return failWithErrno(error, {"cannot move ", from, " to ", to});
  return true;
}

std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path, Ref<Error>* error) {
  auto directory = DirectoryStream::open(path);
  if (!directory) {
    failWithErrno(error, {"cannot list ", path});
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (auto entry = directory->next()) {
    // Without this skip, removeItem would recurse into the folder itself and its parent.
    if (entry->name == "." || entry->name == "..") continue;
    names.push_back(std::move(entry->name));
  }
  // next() ends the loop both at the end and on a read error, so only readError() tells a full
  // listing from a broken one.
  if (directory->readError() != 0) {  // a listing cut short is no listing
    fail(error, directory->readError(), "cannot list " + path);
    return std::nullopt;
  }
  return names;
}

}  // namespace platform::fs
