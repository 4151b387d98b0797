// The change lock and the locked change of a file; contract in locked_change.h.
#include "platform/files/locked_change.h"

#include <cerrno>

namespace platform::fs {

std::string changeLockPath(std::string_view path) {
  std::string lock(path);
  lock += ".lock";
  return lock;
}

std::optional<FileLock> lockForChange(const std::string& path, Ref<Error>* error) {
  const std::string lockPath = changeLockPath(path);
  // The lock file lies beside the file: once it is open, the folder exists. The folder is made
  // only when the open finds none (a store never written in this container).
  Ref<Error> failure;
  std::optional<FileLock> lock = FileLock::take(lockPath, &failure);
  if (!lock && failure && failure->code() == ENOENT) {
    if (!createDirectory(deletingLastPathComponent(path), true, &failure, 0700)) {
      if (error) *error = failure;
      return std::nullopt;
    }
    lock = FileLock::take(lockPath, &failure);
  }
  if (!lock && error) *error = failure;
  return lock;
}

namespace {

// The read, change and write of changeFile, with the file's lock held.
bool changeLocked(const std::string& path, const FileChangeOptions& options,
                  const std::function<FileChange(const std::optional<std::string>& current)>& change, Ref<Error>* error) {
  Ref<Error> readError;
  std::optional<std::string> current = options.knownBytes ? options.knownBytes() : std::nullopt;
  if (!current) current = readFile(path, {.maxBytes = options.maxBytes, .finalLink = FinalLink::refuse}, &readError);
  if (!current && !(readError && readError->code() == ENOENT)) {
    if (error) *error = readError;
    return false;
  }
  FileChange outcome = change(current);
  switch (outcome.kind) {
    case FileChange::Kind::keep:
      return true;
    case FileChange::Kind::remove:
      if (!current) return true;
      return removeItem(path, error) || !fileExists(path);
    case FileChange::Kind::write:
      // Every writer of the file holds this lock while its temporary file exists, so any such file
      // seen now belongs to a writer that died mid-write and would otherwise stay forever.
      (void)removeAbandonedTemporaryFiles(path);
      if (!writeFile(path, outcome.bytes, /*atomically=*/true, error, options.mode, options.sync)) return false;
      if (options.written) options.written();
      return true;
  }
  return false;
}

}  // namespace

bool changeStored(const std::string& path, const std::function<bool()>& change, Ref<Error>* error) {
  const std::optional<FileLock> lock = lockForChange(path, error);
  if (!lock) return false;
  return change();
}

bool changeFile(const std::string& path, const FileChangeOptions& options,
                const std::function<FileChange(const std::optional<std::string>& current)>& change, Ref<Error>* error) {
  return changeStored(path, [&] { return changeLocked(path, options, change, error); }, error);
}

}  // namespace platform::fs
