// Files and directories for the rest of the system: whole-file reads, atomic writes, directory
// creation, listing and removal, the well-known directories of the process's container, and the
// backup-exclusion flag. Containers themselves are in container.h.
//
// Every read and write goes through the FileOps table (file_ops.h). Failures never throw: calls return
// false / nullopt and, when asked, an Error in "NSPOSIXErrorDomain" whose code is the errno.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/objects/object.h"

namespace platform::fs {

class DirectoryStream;
class TemporaryFile;

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

/// The modes of the files and folders the platform creates, unless a caller names another: the
/// app's own user alone may read them, as the phone keeps every container's data to its app. The
/// one place that decides; callers that name no mode get these (before the umask).
inline constexpr unsigned kDefaultFileMode = 0600;
inline constexpr unsigned kDefaultDirectoryMode = 0700;

/// Whether a read follows a symbolic link that is the last component of its path. Files of
/// a container refuse it (ELOOP): a link planted there must not make a reader read what it points
/// to (a device, another program's file). A path a person names on a command line may be a link.
enum class FinalLink { follow, refuse };

/// What `lstat` tells of an entry: whether it is a regular file (a symbolic link is not) and its
/// content-modification time in seconds since 1970, and its size in bytes. Nullopt when the entry
/// cannot be examined.
struct FileStatus {
  bool isRegularFile = false;
  double modificationTime = 0;
  uint64_t size = 0;
};

class DirectoryHandle;

inline constexpr uint64_t kNoDeadline = UINT64_MAX;

class DirectoryHandle;
struct ReadOpener;

/// What one read takes and what it refuses. Each caller states its cap beside the call.
struct ReadLimits {
  /// The most bytes read. A regular file that is larger is refused before a byte of it is read, and
  /// one that grows while it is read, or a stream that goes on, is cut there and refused (EFBIG).
  uint64_t maxBytes = 0;
  /// Only a regular file is read; a directory, a device, a FIFO is refused before anything is read
  /// (EINVAL). Otherwise a directory is EISDIR, and anything else is read as a stream, as its bytes
  /// arrive, until its end.
  bool regularOnly = true;
  FinalLink finalLink = FinalLink::follow;
  /// The open never waits (a FIFO without a writer opens at once). A reader that takes streams
  /// without a deadline may turn it off, so a FIFO waits for its writer as a plain open does.
  bool nonBlocking = true;
  /// The most time a stream is waited for in all, from the call (ETIMEDOUT beyond; 0: none at
  /// all). A regular file is never waited for.
  uint64_t deadlineNanos = kNoDeadline;
  /// `path` is one entry name of this open directory (anything else: EINVAL); messages name the
  /// directory's path with it.
  const DirectoryHandle* directory = nullptr;
  /// This open descriptor (a pipe, standard input) is read as a stream instead of opening `path`,
  /// which then only names it in messages; it stays open.
  int descriptor = -1;
  /// Receives the status of the opened file as it was before its first byte was read.
  struct stat* status = nullptr;
  /// The bytes are a secret (a stream only): the result gets room for maxBytes + 1 bytes before the
  /// first is read and is read into that room alone, so no other buffer holds a byte and a growing
  /// result leaves no copy behind in freed memory; on a failure what was read is wiped. The caller
  /// wipes the result it gets. Keep maxBytes small: the room is made whatever arrives.
  bool secret = false;
};

/// The one read of a whole file: `path` within `limits`, or nullopt with `error` saying why. A
/// file refused for what it is (not a regular file, a link, larger than the cap: see isRefusal)
/// is told to the caller, never reported here; a caller that owns a channel to a person (a
/// program, a tool) tells it there (reportRefusedRead in diagnostics.h). A regular file whose size or
/// modification time after the read differs from its status at the open (another process cut it
/// short, rewrote it or wrote to it meanwhile) is an error (EIO, "<path> changed while it was
/// read"), never bytes partly old and partly new. Bytes of a file of 64 KiB or more are not kept in
/// the page cache afterwards (`NSDataReadingUncached`).
[[nodiscard]] std::optional<std::string> readFile(const std::string& path, const ReadLimits& limits,
                                                  Ref<Error>* error = nullptr);

/// readFile of an input named from outside (a tool's argument, a manifest, a file handed over)
/// within `maxBytes`: "-" is standard input, read as a stream and named so in messages; anything
/// else the path of a regular file (anything else refused, EINVAL, before a byte is read). Such a
/// file is read, never mapped: another process may cut it short or rewrite it while it is read,
/// which readFile tells as an error, not a signal.
[[nodiscard]] std::optional<std::string> readInput(const std::string& argument, uint64_t maxBytes,
                                                   Ref<Error>* error = nullptr);

/// Receives the pieces of a file being written or read, in order; false when a piece could not be
/// taken (written, decoded), which ends the write or the read.
using ByteSink = std::function<bool(std::string_view piece)>;

/// readInput of an input that need not be held whole (a tool that turns what it reads into output
/// as it reads it): the same opens, refusals and messages, but the bytes go to `sink` in order as
/// they are read, read by read, in pieces of at most `pieceBytes` (a regular file's are full but
/// for the last), and no more than one piece is held at any time, whatever the input's size. A
/// FIFO named as the input is read as standard input is, a stream waited for until its writers
/// close it (a folder, a device is refused, as by readInput). A
/// regular file over `maxBytes` is refused before a byte is read (UINT64_MAX: no cap); an input that
/// goes on past it is cut there (EFBIG), that piece not handed over. A regular file whose size or
/// modification time at its end differs from its status at the open is an error (EIO, "<path>
/// changed while it was read"), told after its pieces were handed over: what the caller made of
/// them must not pass for the file's. `sink` refusing a piece ends the read (ECANCELED), the caller
/// knowing why. True when the input was read to its end and every piece taken.
[[nodiscard]] bool readInputInPieces(const std::string& argument, uint64_t maxBytes, size_t pieceBytes,
                                     const ByteSink& sink, Ref<Error>* error = nullptr);

/// Whether `error` of a read is a refusal of the file for what it is (EINVAL, ELOOP, EFBIG), as
/// opposed to a missing file, a permission or an I/O error.
[[nodiscard]] bool isRefusal(const Ref<Error>& error);

/// An open directory whose entries are read by name (ReadLimits::directory) and written by name,
/// without walking the directory's path again for each one (a store reading many files of one
/// folder). It keeps the directory it opened even
/// when the path is renamed or removed later. Not open (every read fails with its error) when
/// `path` is no directory that can be opened.
class DirectoryHandle {
 public:
  explicit DirectoryHandle(const std::string& path);
  /// The directory `listed` has open (a folder just listed, then read or written by name): it is
  /// not opened a second time. Not open when `listed` is null.
  DirectoryHandle(const std::string& path, std::unique_ptr<DirectoryStream> listed);
  /// The folder `name` of `parent`, opened without following a link there (a link, like anything
  /// but a folder, is ENOTDIR): a reader of a subfolder that must not be led elsewhere. Not open
  /// when `parent` is not.
  DirectoryHandle(const DirectoryHandle& parent, const std::string& name);
  ~DirectoryHandle();
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  /// `writeNewFile` of the entry `name` (a writer making many files in one folder). A directory
  /// removed since it was opened takes no file.
  [[nodiscard]] bool writeNewFile(const std::string& name, std::string_view bytes, Ref<Error>* error = nullptr,
                                  unsigned mode = kDefaultFileMode) const;
  /// Whether the entry `name` exists (a link to nothing does not).
  [[nodiscard]] bool entryExists(const std::string& name) const;
  /// What fileStatus tells of the entry `name` (a link is not followed), or nullopt with the
  /// system's error in `errorNumber`.
  [[nodiscard]] std::optional<FileStatus> entryStatus(const std::string& name, int* errorNumber = nullptr) const;
  /// Removes the entry `name` (a link itself, never its target; never a folder).
  [[nodiscard]] bool removeEntry(const std::string& name) const;
  /// Renames the entry `from` to `to` in this folder, replacing an entry `to` that is a file.
  [[nodiscard]] bool renameEntry(const std::string& from, const std::string& to) const;

 private:
  friend struct ReadOpener;
  std::string path_;
  int fd_ = -1;
  int openError_ = 0;
};

/// `copyItemAtPath:toPath:` for regular files (anything else: EINVAL), the copy with kDefaultFileMode.
/// The copy is a TemporaryFile of the unnamed route beside `to` (temporary_file.h), fsynced and
/// given its name only when complete, so `to` is either absent or complete, and a copy cut off at
/// any moment (its process killed or ended) leaves nothing behind. A failed fsync of the folder
/// fails the copy with `to` complete in place. Where the file system makes no
/// unnamed file, or it cannot be named (no /proc), a killed copy may leave a temporary file
/// ".<name>.tmp-<UUID>" (see removeAbandonedTemporaryFiles). An existing `to` is an error (EEXIST),
/// as for the platform.
[[nodiscard]] bool copyItem(const std::string& from, const std::string& to, Ref<Error>* error = nullptr);

/// How an atomic write reaches the disk. `durable`: the temporary file is fsynced before the
/// rename and the directory after it, so once the call returns the new content survives a power
/// loss. `deferred`: the directory is left to the system's writeback, as the platform's own atomic
/// file writes and its defaults store do; a reader still never sees a half-written file (the rename
/// is the same), only a power loss right after the call may bring back the previous content. A
/// temporary file that replaces an existing file is still fsynced before the rename (a disk may
/// write the rename before the bytes, and a power cut would leave neither content); a new file's
/// bytes are left to the writeback too.
enum class WriteSync { durable, deferred };

/// Writes `bytes` to `path`. Atomically: into an unnamed file (O_TMPFILE) in the same directory,
/// held locked (`flock`) from its creation until it has its final name, fsync (see WriteSync),
/// linked as ".<name>.tmp-<UUID>", renamed over `path`, fsync the directory (where the file system
/// makes no unnamed file, the temporary name is made at once). On any failure before the rename
/// the temporary file is removed and `path` keeps its previous content; a failed fsync of the
/// directory fails the write with `path` holding the new content, which a power cut may take back.
/// A writer killed between the link and the rename (or anywhere, without unnamed files) leaves its
/// temporary file, unlocked: writers of files that are written again and again call
/// removeAbandonedTemporaryFiles first. Not atomically: truncate and write in place. New files get
/// `mode` (before the umask).
[[nodiscard]] bool writeFile(const std::string& path, std::string_view bytes, bool atomically = true,
                             Ref<Error>* error = nullptr, unsigned mode = kDefaultFileMode,
                             WriteSync sync = WriteSync::durable);

/// Fills a file through `sink`, piece by piece; false to give the write up.
using ByteProducer = std::function<bool(const ByteSink& sink)>;

/// writeFile (atomically) of bytes that `produce` hands over piece by piece, so that a file larger
/// than what its writer wants to hold is never whole in memory: the same temporary file, sync and
/// rename. When `produce` returns false or a piece cannot be written, the temporary file is removed
/// and `path` keeps its previous content; `error` is the write's (ECANCELED when `produce` gave up
/// on its own).
[[nodiscard]] bool writeFile(const std::string& path, const ByteProducer& produce, Ref<Error>* error = nullptr,
                             unsigned mode = kDefaultFileMode, WriteSync sync = WriteSync::durable);

/// A file read or written in pieces, for bytes too many to hold at once. Either a scratch file (bytes
/// a process writes now and reads back later) or an existing file opened for reading. Not
/// copyable; closed by its destructor. Calls go through the system-call table.
class PieceFile {
 public:
  PieceFile();
  ~PieceFile();
  PieceFile(const PieceFile&) = delete;
  PieceFile& operator=(const PieceFile&) = delete;

  /// A new empty scratch file in `directory` that has no name (O_TMPFILE), so its bytes go with the
  /// file's descriptor, also when the process ends unexpectedly; where the file system makes no such
  /// file, one made under a unique name and unlinked at once. False when neither can be made.
  [[nodiscard]] bool openScratch(const std::string& directory, Ref<Error>* error = nullptr);
  /// The regular file `path` for reading, with readFile's checks on the open descriptor (never
  /// waiting for a FIFO, refusing anything but a regular file (EINVAL) and, with
  /// FinalLink::refuse, a final symbolic link (ELOOP)).
  [[nodiscard]] bool openForReading(const std::string& path, FinalLink finalLink, Ref<Error>* error = nullptr);
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }

  /// Appends `bytes` at the end of a scratch file; false (and every later append false) when the
  /// file system takes them not all.
  [[nodiscard]] bool append(std::string_view bytes);
  /// The bytes written so far (a scratch file), or the size found at the open (a file read).
  [[nodiscard]] uint64_t size() const { return size_; }
  /// Up to `length` bytes from `offset` into `out` (replacing what it held); fewer only at the end
  /// of the file. False on a read error.
  [[nodiscard]] bool read(uint64_t offset, size_t length, std::string& out) const;

 private:
  void close();
  std::unique_ptr<TemporaryFile> scratch_;  // a scratch file's
  int fd_ = -1;
  uint64_t size_ = 0;
  bool failed_ = false;
};

/// Creates `path` with `bytes`, never replacing an existing file (EEXIST then): written into an
/// unnamed file linked to `path` only when complete (where the file system makes no unnamed file,
/// under a locked temporary name ".<name>.tmp-<UUID>" moved, or linked, into place), so a writer
/// killed midway never leaves a partial file under `path`. Not synced unless `sync` is
/// durable (as for writeFile; a failed fsync of the folder then fails the call with `path` in
/// place): a power loss may lose the latest files, for writers that prefer
/// speed to that (event stores).
[[nodiscard]] bool writeNewFile(const std::string& path, std::string_view bytes, Ref<Error>* error = nullptr,
                                unsigned mode = kDefaultFileMode, WriteSync sync = WriteSync::deferred);

/// Appends `record` (a whole line of a log) to `path`, creating it with `mode`: in one write
/// under an exclusive lock on the file, and when the file system takes only part of it (disk
/// full), the part is cut off again, so the file never ends in half a record that the next one
/// would be glued to. False (with `error`) when the record is not in the file (a lock refused
/// writes nothing).
[[nodiscard]] bool appendRecord(const std::string& path, std::string_view record, Ref<Error>* error = nullptr,
                                unsigned mode = kDefaultFileMode);

/// Whether `fd` is an open descriptor of this process (a program started with standard output
/// closed must not write its output into whatever file it opens next).
[[nodiscard]] bool isOpenDescriptor(int fd);

/// Writes all of `bytes` to the open descriptor `fd` (a short write continues, an interrupted one
/// is retried), through the system-call table: no C library stream, so none of the stream's own
/// status and terminal checks. False with `errorNumber` on an error or a write that takes nothing.
[[nodiscard]] bool writeDescriptor(int fd, std::string_view bytes, int* errorNumber = nullptr);

/// What a person reads when `target` (a file, a folder, "standard output") could not be written:
/// "cannot write TARGET: REASON", the target once and the reason the system's text for the errno,
/// with no error domain or code. An error of the file layer names the errno; one of another domain
/// gives its own words; without an error, `fallback` is the reason. Tools and programs print it
/// after their name, as one line.
[[nodiscard]] std::string writeFailureText(const std::string& target, const Error* error,
                                           std::string_view fallback = "no reason given");
[[nodiscard]] std::string writeFailureText(const std::string& target, int errorNumber);

/// Removes the temporary files that atomic writes of `path` (writeFile, copyItem, writeNewFile)
/// left behind when their writer died (".<name>.tmp-<UUID>" beside it; nothing else, so a user's
/// file is never touched). A live writer holds its temporary file locked, and such a file is
/// passed over, so this may run at any time, also while other processes write `path`. Costs a
/// listing of the folder. Returns how many were removed.
size_t removeAbandonedTemporaryFiles(const std::string& path);
/// The same among `names`, entries of `path`'s folder that a listing the caller made already
/// found (a file abandoned since that listing stays for a later clean-up): no listing of its own.
size_t removeAbandonedTemporaryFiles(const std::string& path, const std::vector<std::string>& names);

/// Holds an exclusive advisory lock (`flock`) on the file `path`, created (mode 0600) when absent,
/// for its lifetime: what every writer of one file takes around its write (on "<file>.lock") when
/// its writes must not interleave. Only made by `take`, which gives nothing when the file cannot be
/// opened or locked, so no writer goes on unlocked without saying so.
class FileLock {
 public:
  /// The lock held (waiting for another holder), or nullopt with `error` naming the lock file and
  /// the step refused ("cannot open ...", "cannot lock ...", the error number as its code).
  [[nodiscard]] static std::optional<FileLock> take(const std::string& path, Ref<Error>* error = nullptr);
  ~FileLock();
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(fd_, other.fd_);  // the lock held before goes with `other`
    return *this;
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

/// Creates `path` (and, with `intermediates`, its missing parents). An existing directory is
/// success; an existing file is an error.
[[nodiscard]] bool createDirectory(const std::string& path, bool intermediates = true,
                                   Ref<Error>* error = nullptr, unsigned mode = kDefaultDirectoryMode);

[[nodiscard]] bool fileExists(const std::string& path, bool* isDirectory = nullptr);
[[nodiscard]] std::optional<FileStatus> fileStatus(const std::string& path);

/// What tells one state of a file or folder from another without reading it: a replacement by
/// rename is another inode, a change in place moves the times (nanoseconds where the file system
/// keeps them). `present` false: nothing was there.
struct FileStamp {
  bool present = false;
  bool regularFile = false;
  bool directory = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified[2] = {0, 0};  // seconds, nanoseconds
  int64_t changed[2] = {0, 0};
  bool operator==(const FileStamp&) const = default;
};
/// The stamp of a status (from `stat`, `fstat`). With `settled`, also whether the stamp can tell
/// any later change: a change moves the change time to the clock's current tick (the coarse clock,
/// unless the file system keeps finer times), so times before the tick of this look are left
/// behind by any later change, while times within it may be taken again by one, and such a stamp
/// proves nothing. A file system that keeps whole seconds only (no nanoseconds in either time) may
/// give a later change the same time for up to its granularity: there the times must lie two
/// seconds back.
[[nodiscard]] FileStamp fileStampOfStatus(const struct stat& status, bool* settled = nullptr);
/// The stamp of `path` (links followed; one `stat`): not `present` when nothing is there, nullopt
/// when its status cannot be had for another reason. `settled` as for fileStampOfStatus (false for
/// a missing path).
[[nodiscard]] std::optional<FileStamp> fileStamp(const std::string& path, bool* settled = nullptr);
/// Removes a file or a whole directory tree; a missing path is an error (ENOENT).
[[nodiscard]] bool removeItem(const std::string& path, Ref<Error>* error = nullptr);
/// Removes a directory only while it is empty (ENOTEMPTY otherwise): for folders that another
/// process may be writing into at the same moment.
[[nodiscard]] bool removeEmptyDirectory(const std::string& path, Ref<Error>* error = nullptr);
/// Renames a file or directory to `to`, which must not exist yet (a directory's rename fails on
/// an existing non-empty target, so nothing is merged).
[[nodiscard]] bool moveItem(const std::string& from, const std::string& to, Ref<Error>* error = nullptr);
/// Entry names in the order the directory yields them, without "." and "..".
[[nodiscard]] std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                          Ref<Error>* error = nullptr);

/// The process's current directory (`currentDirectoryPath`); "." when it cannot be had.
[[nodiscard]] std::string currentDirectoryPath();

/// `name` as one file name of its own: "/", "%", control bytes and a leading "." become %XX, and a
/// result over 200 bytes is cut, with a hash of the whole name keeping long names distinct. Empty
/// stays empty.
[[nodiscard]] std::string escapedFileName(std::string_view name);
/// `a` + "/" + `b`, without doubling the separator.
[[nodiscard]] std::string appendPathComponent(std::string_view a, std::string_view b);
[[nodiscard]] std::string lastPathComponent(std::string_view path);
[[nodiscard]] std::string deletingLastPathComponent(std::string_view path);
/// The extension without its dot ("" when none).
[[nodiscard]] std::string pathExtension(std::string_view path);

/// Marks a file or directory as excluded from backups. Recorded for this process, and as the
/// extended attribute "user.kv.exclude_from_backup" where the file system allows (best effort).
void setExcludedFromBackup(const std::string& path, bool excluded);
[[nodiscard]] bool isExcludedFromBackup(const std::string& path);

}  // namespace platform::fs
