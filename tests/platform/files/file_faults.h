// The file-call test layer, the one table of file calls tests install (file_ops.h): it counts
// every call by kind, fails calls as rows of failures (the Nth next call of any kind or of one, and
// every one after it; only calls that name a path or carry a flag), cuts writes short, runs a
// test's own code at a call (another process changing a file meanwhile), and records what a power
// cut would lose.
//
// Failing a call: a sweep over N fails each step of an operation in turn without naming the steps:
//
//   for (int n = 1;; ++n) {
//     FileFaults faults;                 // installed until it goes out of scope
//     faults.failNthCall(n, EIO);        // the nth call from here on, whatever its kind
//     const bool stored = store.set(...);
//     if (!faults.fired()) break;        // the operation needs fewer than n calls: it ran untouched
//     ... the store reads back old or new, whole; no temporary file is left ...
//   }
//
// A failed fsync loses what the file got since its last sync, as a disk that could not write the
// dirty pages back drops them: the file reads back as it was then, at its old length or at its
// new one with zeros past the old end (setSeed chooses). A store that goes on as if the fsync had
// worked names a file that lost its bytes.
//
// Power loss: recordPowerLoss(root) takes the folder tree under `root` as it stands as durable.
// From then on a file's bytes become durable when the file is fsynced, and a folder's names
// (creations, renames, links, removals) when the folder is fsynced. cutPower() puts the tree into
// the state a machine that lost power would find on the next start: the durable state, with none
// of the unsynced changes (seed 0), or with a random part of them chosen by the seed (setSeed),
// each write, resize, rename, link and removal kept or dropped on its own and a write also cut
// short at a sector's end, the sector it was writing then garbled or not (as a disk that lost
// power mid-sector leaves it: every byte of it other than what was meant, up to the write's end,
// 512 bytes at most); so a rename may reach the disk before the renamed file's bytes, which then
// read back empty, torn or with a garbled tail. cutPowerAtCall(n) cuts just before the nth next call, and fails
// that call and every later one (EIO; close always closes) until powerOn(), so an operation can be
// cut at each of its steps in turn.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_ops.h"

namespace platform::testing {

/// The name of a call kind ("fsync"), for messages.
[[nodiscard]] const char* fileCallName(FileCall kind);

/// What a call names, for a failure's condition and a watch: its descriptor (-1: none or not told),
/// the path it names (an open's, a status's, a removal's, a new folder's; a rename's or link's
/// source; "" when none), the second path (a rename's or link's target), its flags (an open's, a
/// rename's, a link's, a removal's, a status's); after the call, its result and a read's buffer.
struct FileCallInfo {
  FileCall kind = FileCall::open;
  int fd = -1;
  const char* path = "";
  const char* target = "";
  long flags = 0;
  const void* buffer = nullptr;
  long result = 0;
};

/// A row of failures: the `n`th next call (1: the very next one) of `kind` (unset: of any kind)
/// that `when` matches (unset: every one) fails with `errorNumber`; with `andLater` also every
/// matching call after it. Each row counts its own calls. `when` runs with the layer's lock held:
/// it looks at the call and makes no file call.
struct FileFailure {
  std::optional<FileCall> kind = std::nullopt;
  int n = 1;
  int errorNumber = EIO;
  bool andLater = false;
  std::function<bool(const FileCallInfo&)> when = {};
};

/// Installs its table on construction and restores the system's on destruction. One at a time. A
/// call of another thread still in flight when the layer goes passes through to the system.
class FileFaults {
 public:
  FileFaults();
  ~FileFaults();
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // --- Counting ---------------------------------------------------------------------------------
  /// The calls of `kind` made since the layer was installed (or resetCounts).
  [[nodiscard]] int count(FileCall kind) const;
  /// The calls of every kind.
  [[nodiscard]] int count() const;
  /// The kinds of the calls made, in order (since installed or resetCounts).
  [[nodiscard]] std::vector<FileCall> history() const;
  void resetCounts();

  // --- Failing ----------------------------------------------------------------------------------
  /// The `n`th next call (1: the very next one) of `kind`, or of any kind when none is named, fails
  /// with `errorNumber`; once, or with `andLater` also every call after it (of that kind, or of
  /// any). Replaces every earlier row. A failed `close` still closes the descriptor, as the system's
  /// does; a failed `fadvise` or `allocate` returns the error number, a failed `mmap` MAP_FAILED.
  void failNthCall(int n, int errorNumber = EIO, std::optional<FileCall> kind = std::nullopt, bool andLater = false);
  /// Adds a row beside the earlier ones (a call that two rows fail gets the first row's error).
  void addFailure(FileFailure row);
  /// Whether a planned failure has happened, and the kind of the first call that failed.
  [[nodiscard]] bool fired() const;
  [[nodiscard]] std::optional<FileCall> firedCall() const;
  /// Drops every row; calls succeed again.
  void clearFailure();
  /// Each `write` takes at most `bytes` (0: no limit), as a file system short of room may.
  void limitWrites(size_t bytes);
  /// Seeds the choices the layer makes as a disk would: what a failed fsync leaves of the file's
  /// unsynced bytes (even: the old length; odd: the new length, zeros past the old end), and which
  /// unsynced changes a power cut keeps (0, the default: none).
  void setSeed(unsigned seed);

  // --- Watching ---------------------------------------------------------------------------------
  /// Runs `hook` at every call of `kind`: before the call is counted or failed (`after` false), or
  /// once the system's call returned (`after`, with its result; not for a call the layer failed).
  /// Runs with no lock held: it may make file calls, which go through the layer (and its hooks)
  /// too. Hooks stay until the layer goes.
  void watch(FileCall kind, std::function<void(const FileCallInfo&)> hook, bool after = false);

  // --- Power loss -------------------------------------------------------------------------------
  /// Takes the tree under the existing folder `root` as durable and records from here on.
  void recordPowerLoss(const std::string& root);
  /// The paths under `root` (relative to it, sorted) that a power cut now would change: created,
  /// removed, renamed or written since their last sync.
  [[nodiscard]] std::vector<std::string> unsyncedPaths() const;
  /// Puts the tree into its durable state now, with the unsynced changes the seed keeps (a cut
  /// planned by cutPowerAtCall is dropped); recording goes on from that state.
  void cutPower();
  /// Cuts the power just before the `n`th next call of any kind; that call and all later ones fail
  /// with EIO until powerOn().
  void cutPowerAtCall(int n);
  /// The sectors the cuts of this layer so far garbled (seeded cuts only).
  [[nodiscard]] int garbledSectors() const;
  /// Whether a cut planned by cutPowerAtCall has happened.
  [[nodiscard]] bool powerCut() const;
  /// Calls reach the files again (after cutPowerAtCall).
  void powerOn();
};

}  // namespace platform::testing
