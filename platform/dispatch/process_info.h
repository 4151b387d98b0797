// Facts about this process: environment, process id, memory figures, and expiring activities
// (work that asks to be allowed to finish). Thread names are in thread_name.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

/// Memory use of this process, in bytes.
struct MemoryFigures {
  uint64_t residentBytes = 0;    // pages in RAM (VmRSS)
  uint64_t footprintBytes = 0;   // what counts against the limit: private dirty pages plus swapped
  uint64_t compressedBytes = 0;  // swapped out (the closest Linux has to compressed memory)
  std::optional<uint64_t> limitBytes;  // see ProcessInfo::memoryFigures
  uint64_t remainingBytes = 0;   // limit minus footprint, 0 when over; 0 without a limit
};

class ProcessInfo {
 public:
  static ProcessInfo& processInfo();

  /// The environment as it is now.
  [[nodiscard]] std::map<std::string, std::string> environment() const;
  [[nodiscard]] std::optional<std::string> environmentValue(const std::string& name) const;
  [[nodiscard]] int processIdentifier() const;

  /// Figures read now from /proc/self (status and smaps_rollup). The limit is the memory
  /// controller's limit of this process's cgroup (v2 memory.max, else v1 limit_in_bytes) when it
  /// has one, else the configured limit, else the machine's total memory (/proc/meminfo). Missing
  /// or unreadable files give 0 figures, never an error.
  [[nodiscard]] MemoryFigures memoryFigures() const;
  /// The limit used when the cgroup sets none; nullopt removes it.
  void setConfiguredMemoryLimit(std::optional<uint64_t> bytes);

  /// Runs `block(false)` on a new thread of its own, named after `reason`, and returns at once.
  /// The activity lasts until that call returns. When the program calls `expireActivities` while
  /// the activity lasts, `block(true)` is called once on another new thread (the first call may
  /// still be blocked waiting for it). An activity that has ended is never expired.
  void performExpiringActivity(std::string reason, std::function<void(bool expired)> block);
  /// Expires every lasting activity not yet expired; returns how many.
  size_t expireActivities();
  /// Activities whose first call has not returned yet.
  [[nodiscard]] size_t activeExpiringActivityCount() const;

  ProcessInfo(const ProcessInfo&) = delete;
  ProcessInfo& operator=(const ProcessInfo&) = delete;

 private:
  ProcessInfo();
  struct State;
  std::unique_ptr<State> state_;
};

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
