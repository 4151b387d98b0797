// Memory figures from /proc and cgroup files.
#include "platform/base/mutex.h"
#include "platform/dispatch/memory_figures.h"

#include <sstream>

#include "platform/files/file_system.h"

namespace platform {

namespace {

// A kernel file's text ("" when it cannot be read): a few lines, far under the cap.
std::string kernelText(const std::string& path) {
  // With nonBlocking false the read may block; an unreadable file and an empty one look the same
  // to the callers, which take both as no figure.
  return fs::readFile(path, {.maxBytes = 1 << 20, .regularOnly = false, .nonBlocking = false}).value_or("");
}

}  // namespace

namespace detail {

uint64_t procKilobytesField(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon must follow the key directly, so "Rss" does not pick up a longer name that starts
    // the same way. The size test comes first and keeps the substr below in range.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') {
      continue;
    }
    std::istringstream value(line.substr(key.size() + 1));
    uint64_t kb = 0;
    if (!(value >> kb)) return 0;
    // The first matching line decides: "Rss:   123 kB" gives 123 * 1024 = 125952 bytes.
    return kb * 1024;
  }
  return 0;
}

std::optional<uint64_t> cgroupLimit(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  if (!(in >> word) || word == "max") return std::nullopt;
  // Only digits pass, so a sign or a unit gives nullopt instead of an exception. Nineteen digits
  // make at most 9999999999999999999, which still fits in 64 bits, so stoull cannot overflow.
  if (word.find_first_not_of("0123456789") != std::string::npos || word.size() > 19) return std::nullopt;
  const uint64_t value = std::stoull(word);
  if (value >= (1ull << 60)) return std::nullopt;
  return value;
}

std::optional<std::string> cgroupV2Path(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "0::/app" gives "/app"; lines of v1 hierarchies, such as "5:memory:/app", are passed over.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace detail

namespace {
platform::Mutex gLimitMutex;
std::optional<uint64_t> gConfiguredLimit KV_GUARDED_BY(gLimitMutex);
std::optional<uint64_t> gProcessLimit KV_GUARDED_BY(gLimitMutex);

/// The limit the machine sets this process (its cgroup's, else nullopt) and the machine's total
/// memory: neither changes while the process runs, so they are read once.
struct MachineLimits {
  std::optional<uint64_t> cgroup;
  uint64_t total = 0;
};

const MachineLimits& machineLimits() {
  static const MachineLimits limits = [] {
    MachineLimits m;
    if (auto path = detail::cgroupV2Path(kernelText("/proc/self/cgroup"))) {
      m.cgroup = detail::cgroupLimit(kernelText("/sys/fs/cgroup" + *path + "/memory.max"));
    }
    // An unreadable file and a limit of "max" both arrive here as nullopt, so either one moves the
    // search on to the next path.
    if (!m.cgroup) m.cgroup = detail::cgroupLimit(kernelText("/sys/fs/cgroup/memory.max"));
    if (!m.cgroup) m.cgroup = detail::cgroupLimit(kernelText("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
    m.total = detail::procKilobytesField(kernelText("/proc/meminfo"), "MemTotal");
    return m;
  }();
  return limits;
}

}  // namespace

MemoryFigures memoryFigures() {
  MemoryFigures f;
  // One file per point: smaps_rollup holds the resident, private dirty and swapped figures.
  const std::string rollup = kernelText("/proc/self/smaps_rollup");
  if (!rollup.empty()) {
    f.residentBytes = detail::procKilobytesField(rollup, "Rss");
    f.compressedBytes = detail::procKilobytesField(rollup, "Swap");
    f.footprintBytes = detail::procKilobytesField(rollup, "Private_Dirty") + f.compressedBytes;
  } else {
    const std::string status = kernelText("/proc/self/status");
    f.residentBytes = detail::procKilobytesField(status, "VmRSS");
    f.compressedBytes = detail::procKilobytesField(status, "VmSwap");
    f.footprintBytes = detail::procKilobytesField(status, "RssAnon") + f.compressedBytes;
  }

  // Fetched before the lock is taken, so the file reads of the first call do not hold up the limit
  // setters.
  const MachineLimits& machine = machineLimits();
  std::optional<uint64_t> limit = machine.cgroup;
  {
    platform::MutexLock lock(gLimitMutex);
    if (!limit) limit = gConfiguredLimit;
    if (!limit && machine.total != 0) limit = machine.total;
    // The process limit can only lower the result: with a cgroup limit of 512 MB, 24 MB replaces
    // it, while 1 GB leaves 512 MB in force.
    if (gProcessLimit && (!limit || *gProcessLimit < *limit)) limit = gProcessLimit;
  }
  f.limitBytes = limit;
  // The comparison keeps the unsigned subtraction from wrapping: a footprint of 120 MB under a
  // limit of 100 MB leaves remainingBytes at 0.
  if (limit && *limit > f.footprintBytes) f.remainingBytes = *limit - f.footprintBytes;
  return f;
}

void setProcessMemoryLimit(std::optional<uint64_t> bytes) {
  platform::MutexLock lock(gLimitMutex);
  gProcessLimit = bytes;
}

void setConfiguredMemoryLimit(std::optional<uint64_t> bytes) {
  platform::MutexLock lock(gLimitMutex);
  gConfiguredLimit = bytes;
}

}  // namespace platform
