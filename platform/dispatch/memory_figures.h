// Memory figures of this process, from /proc and the cgroup's memory controller. The rest of the
// process facts (environment, process id, operating-system version) are in
// platform/process/process_info.h; expiring activities in expiring_activity.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

/// Memory use of this process, in bytes.
struct MemoryFigures {
  uint64_t residentBytes = 0;    // pages in RAM (VmRSS)
  uint64_t footprintBytes = 0;   // what counts against the limit: private dirty pages plus swapped
  uint64_t compressedBytes = 0;  // swapped out (the closest Linux has to compressed memory)
  std::optional<uint64_t> limitBytes;  // see memoryFigures()
  uint64_t remainingBytes = 0;   // limit minus footprint; 0 when over the limit or without one
};

/// Figures read now from one file, /proc/self/smaps_rollup (status where that is missing). The
/// limit is the memory controller's limit of this process's cgroup (v2 memory.max, else v1
/// limit_in_bytes) when it has one, else the configured limit, else the machine's total memory
/// (/proc/meminfo); the cgroup and machine figures are read once per process. A process
/// limit (setProcessMemoryLimit) below that takes its place. Missing or
/// unreadable files give 0 figures, never an error. Thread-safe.
[[nodiscard]] MemoryFigures memoryFigures();

/// The limit the system sets this one process, as the phone sets an extension's (a notification
/// service extension is ended above 24 MB): the remaining figure is then what that limit leaves,
/// not what the host has free. nullopt removes it.
void setProcessMemoryLimit(std::optional<uint64_t> bytes);

/// The limit used when the cgroup sets none; nullopt removes it.
void setConfiguredMemoryLimit(std::optional<uint64_t> bytes);

namespace detail {
/// Parsers of the /proc and cgroup texts behind `memoryFigures`, exposed for tests.
/// A "Key:   123 kB" line of /proc/self/status or smaps_rollup, in bytes (0 when absent).
uint64_t procKilobytesField(const std::string& text, const std::string& key);
/// The contents of memory.max or memory.limit_in_bytes: nullopt for "max", for values of 2^60 and
/// above (cgroup v1's "unlimited"), and for anything unreadable.
std::optional<uint64_t> cgroupLimit(const std::string& text);
/// The cgroup v2 path of this process from /proc/self/cgroup's "0::<path>" line.
std::optional<std::string> cgroupV2Path(const std::string& text);
}  // namespace detail

}  // namespace platform
