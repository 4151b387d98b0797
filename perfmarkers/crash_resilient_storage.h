// Where the crash-resilient marker files live and which storages the process uses.
//
// Every process run writes its files into a numbered run directory under
// "<caches>/mrk_crash_resilient/"; the next run reads them back for the crash reporter. When the
// directories are first needed, every entry but the newest by number is removed (names that are no
// number count as 0), the newest is the previous run (unless it is named by no number, or by
// 2147483647, when it is removed too) and the current run is the previous number + 1, or "0".
//
// Processes of one container may run at once, each with its own run directory. A process that
// writes files claims its directory: under the lock of the base directory it makes the directory
// exclusively (the next free number when another process took that one) and holds the directory's
// lock until it ends. The rotation runs under the base directory's lock too and leaves alone every
// run directory another process holds: it is neither removed nor read as the previous run, and
// the current run's number comes after it. So no process ever removes, empties or shrinks what
// another is writing through its mappings.
//
// Storages (each made once per process and name): the current run's and the previous run's
// storage with attachments, optionally combined with the critical file when socket 0x09F981DF's
// second predicate answers true and socket 0x3CB9B8F8 names the wrappers; the shared storage the
// listener writes to, which is the current run's storage only when socket 0x09F981DF's first
// predicate answers true, and otherwise a proxy without a target that writes nothing.
//
// Record of socket 0x09F981DF (CrashResilienceRecord): storageOn and criticalOn are functions
// `bool()`; recordFileBytes (the record file's slot count is that / 16) and ringBufferBytes are
// functions `int32_t()` or -1 for the defaults (128 slots, 2,048 bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "perfmarkers/resilient_attachments_storage.h"
#include "perfmarkers/resilient_storage.h"

namespace halvern::perflogger::resilience {

inline constexpr const char* kCrashResilientStorageName = "mrk_crash_resilient";

/// The run directories and file paths of one storage name.
struct KVMRKResilientFilesURLsInCache {
  std::string base;  ///< "<caches>/<name>/"
  std::string currentRunDirectory;
  int32_t currentRun = 0;  ///< its number, the one a claim tries first
  ResilientRunFiles current;
  std::optional<ResilientRunFiles> previous;

  /// Rotates the run directories under `cachesDirectory`/`name` as described above and names the
  /// current run's files; the current run directory is not created here (see claimCurrentRun).
  [[nodiscard]] static KVMRKResilientFilesURLsInCache rotate(const std::string& cachesDirectory,
                                                             const std::string& name);
};

/// The process's paths for `name`, computed (and rotated) once; null when the container has no
/// caches directory.
[[nodiscard]] const KVMRKResilientFilesURLsInCache* mrkResilientFilesURLs(const std::string& name);

/// Claims a run directory for `urls`' current run (see above): made exclusively, with the next
/// free number when the one named is taken, and held locked until the process ends. Its files, or
/// nullopt (one line says why) when no directory can be made.
[[nodiscard]] std::optional<ResilientRunFiles> claimCurrentRun(const KVMRKResilientFilesURLsInCache& urls);

/// The sizes socket 0x09F981DF asks for (the defaults when it is empty or undeclared).
[[nodiscard]] ResilientCapacities mrkResilientCapacities();

/// The current run's storage of `name`, made once: the storage with attachments on fresh files,
/// or what function 40 of socket 0x3CB9B8F8 builds on it. Null when no file can be made.
[[nodiscard]] std::shared_ptr<MRKResilientMarkerStorage> mrkResilientCurrentRunStorage(const std::string& name);
/// The previous run's storage of `name`, made once (function 41 for the critical file). Null
/// without a previous run or a valid ring-buffer file.
[[nodiscard]] std::shared_ptr<MRKResilientMarkerStorage> mrkResilientPreviousRunStorage(const std::string& name);
/// The storage the crash-resilient listener writes to, made once.
[[nodiscard]] std::shared_ptr<MRKResilientMarkerStorage> mrkSharedResilientMarkerStorage();

// Plug-in functions of sockets 0x04DB31C1 {39, 42, 43} and 0x3CB9B8F8 {40, 41}.

/// 39: the allow-listed marker ids, in list order.
[[nodiscard]] std::vector<int32_t> mrkCrashResilientAllowListMarkerIds();
/// 40: the combined storage of the current run: `nonCritical` and the current "_critical.bin"
/// (created). Made once per process; later calls return the first answer.
[[nodiscard]] std::shared_ptr<MRKResilientMarkerStorage> mrkCrashResilientCriticalCurrentRunStorage(
    const char* name, std::shared_ptr<MRKResilientMarkerStorage> nonCritical);
/// 41: the same over the previous run's "_critical.bin" (opened).
[[nodiscard]] std::shared_ptr<MRKResilientMarkerStorage> mrkCrashResilientCriticalPreviousRunStorage(
    const char* name, std::shared_ptr<MRKResilientMarkerStorage> nonCritical);
/// 42: whether the allow-list entry of `markerId` has a field named `key`.
[[nodiscard]] bool mrkCrashResilientAllowListHasField(int32_t markerId, const char* key);
/// 43: whether the allow-list has an entry for `markerId`.
[[nodiscard]] bool mrkCrashResilientAllowListHasMarker(int32_t markerId);

}  // namespace halvern::perflogger::resilience
