// The one way the platform makes a file that has no final name until it is complete: created in a
// folder, written, then kept under its name in one step, or discarded. Atomic writes, new-file
// writes, copies, downloads and scratch files are all made by it.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include "platform/files/file_system.h"

namespace platform::fs {

/// A file being made. Not copyable; what is neither kept nor discarded when it is destroyed is
/// discarded then. Every call goes through the file-call table (file_ops.h).
class TemporaryFile {
 public:
  /// How the file is made before it is kept.
  enum class Route {
    /// Without a name (O_TMPFILE), so a writer killed midway leaves nothing behind; kept by a
    /// link that cannot replace an existing file. Where the folder's file system makes no such
    /// file, it is made as `named`; where the unnamed file cannot be linked (no /proc, and
    /// AT_EMPTY_PATH not permitted), keep copies it into a named one first.
    unnamed,
    /// Unnamed as well where the file system allows, but held locked (`flock`) from the start, and
    /// kept in another's place under the temporary name ".<name>.tmp-<UUID>" beside the final
    /// name, linked just before its rename: a kill leaves a name only between those two calls.
    /// Where the file system makes no unnamed file, made under that name at once. Locked until it
    /// has its final name or is gone: a temporary file nobody holds locked is one whose writer
    /// died (removeAbandonedTemporaryFiles). The route of a file that replaces another.
    named,
    /// A scratch file that is never kept: without a name, or, where the file system makes no
    /// unnamed file, under a unique name removed at once.
    scratch,
  };

  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  /// Makes an empty file with `mode` in `directory` (relative to the open folder `directoryFd`, or
  /// as it stands with AT_FDCWD), for the final name `name` (which a named route's temporary name
  /// is made from). Discards a file made earlier. False with `error` when no file can be made.
  [[nodiscard]] bool create(const std::string& directory, std::string_view name, Route route,
                            unsigned mode = kDefaultFileMode, Ref<Error>* error = nullptr,
                            int directoryFd = AT_FDCWD);
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  /// The open file, for reads and writes of its own (read-write; the position is the caller's).
  [[nodiscard]] int descriptor() const { return fd_; }
  /// Appends all of `bytes`; false (and every later write, and keep, false) when the file system
  /// takes them not all.
  [[nodiscard]] bool write(std::string_view bytes);
  /// Marks the file as failed with `errorNumber` (bytes written through descriptor() that did not
  /// arrive): keep then fails with it.
  void fail(int errorNumber);
  /// Syncs the file (WriteSync::durable), closes it and gives it the name `name` in its folder,
  /// replacing a file there (`replace`, which needs the named route) or refusing an existing one
  /// (EEXIST); with durable, the folder is synced afterwards too. False with `error` (which names
  /// the failed step and `shown`, or the final path) when the file has not been kept: nothing is
  /// left then. False too when only the folder's sync failed: the file is in place under `name`
  /// (a file it replaced is gone), but a power cut may still take the name back.
  [[nodiscard]] bool keep(const std::string& name, bool replace, WriteSync sync, Ref<Error>* error = nullptr,
                          const std::string& shown = std::string());
  /// Removes the file (closed, its temporary name gone). Nothing happens without one.
  void discard();

 private:
  bool linkUnnamed(const std::string& name, int& err);
  bool nameCopy(int& err);

  int fd_ = -1;
  int lock_ = -1;            // the named route's lock, another descriptor of the same open file
  int directoryFd_ = AT_FDCWD;
  std::string directory_;
  std::string name_;         // the final name the file is made for
  std::string path_;         // the named route's temporary path (relative to directoryFd_)
  unsigned mode_ = kDefaultFileMode;
  int error_ = 0;            // the first failed write's
};

}  // namespace platform::fs
