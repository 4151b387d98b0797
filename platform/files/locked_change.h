// One change of a stored value across processes: the lock that guards a file's changes, named one
// way for every store, and the read, change and write of the file, all under that lock. Every
// store whose new value is made from its stored one goes through here (user defaults, keychain
// items, the debug-session file, the analytics duplicate lists, the tree store's file), so that a
// decision about the value ("already so", "missing, so make it") is always taken on what is
// stored as the write starts, never on a copy the process read earlier. The lock itself is
// fs::FileLock (file_system.h), waited for as every lock is (lock_wait.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/file_system.h"

namespace platform::fs {

/// The lock file that guards the changes of `path`: "<path>.lock", beside it. `path` need not be a
/// file that exists (a keychain item's lock names the item as a path in the keychain's folder).
[[nodiscard]] std::string changeLockPath(std::string_view path);

/// Holds the lock that guards `path`'s changes (changeLockPath), making `path`'s folder (0700, with
/// its missing parents) only when the lock file's open finds none. Nullopt with `error` (naming the
/// lock file, or the folder that could not be made) when it cannot be had: then nothing may be
/// written, since another writer's change between this one's read and write would be lost.
[[nodiscard]] std::optional<FileLock> lockForChange(const std::string& path, Ref<Error>* error = nullptr);

/// One change of a value stored under `path`'s change lock that is not a file's bytes of its own
/// (a keychain item, kept in its group's file by the keychain): `change` reads the value as stored
/// now, decides and writes it while the lock is held, and its outcome is returned. False with
/// `error` when the lock cannot be had (lockForChange), `change` not called. changeFile is this
/// shape for a file's bytes.
[[nodiscard]] bool changeStored(const std::string& path, const std::function<bool()>& change, Ref<Error>* error = nullptr);

/// What a change makes of a file: leave it as it is (nothing is written), replace its bytes, or
/// remove it.
struct FileChange {
  enum class Kind { keep, write, remove };
  Kind kind = Kind::keep;
  std::string bytes;  // for `write`
  static FileChange keep() { return {}; }
  static FileChange write(std::string bytes) { return {Kind::write, std::move(bytes)}; }
  static FileChange remove() { return {Kind::remove, {}}; }
};

/// How changeFile reads and writes the file.
struct FileChangeOptions {
  /// The file is read within this cap, never through a link (readFile's refusals are errors).
  uint64_t maxBytes = 0;
  unsigned mode = 0600;
  WriteSync sync = WriteSync::durable;
  /// Run under the lock before the file is read: the bytes the caller knows the file holds now,
  /// by what it looks at under this lock (its status unchanged since the caller last read or wrote
  /// it), so that the file is not read again; nullopt (or no function) reads it.
  std::function<std::optional<std::string>()> knownBytes = {};
  /// Run under the lock once a `write` outcome is on disk, before the lock is let go (the caller
  /// notes the file's status as its own write left it).
  std::function<void()> written = {};
};

/// One change of the file `path` under the lock that guards it (lockForChange): its bytes as they
/// are now (nullopt: there is no file) are handed to `change`, whose outcome is written (atomically,
/// after removing what writers killed mid-write left) or the file removed, before the lock is let
/// go. A file that exists but cannot be read is an error, never taken for a missing one: `change`
/// is not called and nothing is written. True when the outcome is on disk (a `keep` is).
[[nodiscard]] bool changeFile(const std::string& path, const FileChangeOptions& options,
                              const std::function<FileChange(const std::optional<std::string>& current)>& change,
                              Ref<Error>* error = nullptr);

}  // namespace platform::fs
