// Environment, process id, memory figures from /proc and cgroup files, and expiring activities.
#include "platform/dispatch/process_info.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/dispatch/thread_name.h"

// Answers questions about the running process and runs expiring activities on detached threads of
// their own. The environment, process id and memory figures are read afresh at each call, with
// small text parsers turning kernel files into byte counts. An activity is listed before its
// thread starts and taken off once its first call returns; expiring marks the listed ones and
// starts a second thread for each. One mutex guards the configured limit, the list and the
// activities' flags, and it is not held while a block runs.
extern char** environ;

namespace platform {

namespace {

// A file that cannot be opened gives an empty string, which the parsers below turn into 0 or
// nullopt.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Activity {
  std::string reason;
  std::function<void(bool)> block;
  bool ended = false;    // guarded by the registry mutex
  bool expired = false;  // guarded by the registry mutex
};

}  // namespace

namespace detail {

uint64_t procKilobytesField(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Requires the whole key with a colon right after it, so asking for "Swap" does not match a
    // line that starts with "SwapPss:".
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') {
      continue;
    }
    std::istringstream value(line.substr(key.size() + 1));
    uint64_t kb = 0;
    if (!(value >> kb)) return 0;
    return kb * 1024;
  }
  return 0;
}

std::optional<uint64_t> cgroupLimit(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  if (!(in >> word) || word == "max") return std::nullopt;
  // Checking for digits and length first keeps stoull from throwing: nineteen digits always fit in
  // 64 bits.
  if (word.find_first_not_of("0123456789") != std::string::npos || word.size() > 19) return std::nullopt;
  const uint64_t value = std::stoull(word);
  if (value >= (1ull << 60)) return std::nullopt;
  return value;
}

std::optional<std::string> cgroupV2Path(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Cutting the three characters of the prefix turns "0::/app" into "/app", with the leading
    // slash that the caller's path needs.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace detail

struct ProcessInfo::State {
  mutable std::mutex mutex;
  std::optional<uint64_t> configuredLimit;          // guarded by mutex
  std::vector<std::shared_ptr<Activity>> activities;  // guarded by mutex; lasting ones
};

ProcessInfo& ProcessInfo::processInfo() {
  static ProcessInfo* info = new ProcessInfo();  // leaked: activity threads may outlive main
  return *info;
}

ProcessInfo::ProcessInfo() : state_(std::make_unique<State>()) {}

std::map<std::string, std::string> ProcessInfo::environment() const {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    // Splits at the first equals sign, so "A=b=c" becomes the name "A" with the value "b=c". When
    // a name occurs twice, emplace keeps the first entry.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> ProcessInfo::environmentValue(const std::string& name) const {
  const char* value = getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied into a string, so the caller does not hold a pointer into the environment.
  return std::string(value);
}

int ProcessInfo::processIdentifier() const { return static_cast<int>(getpid()); }

MemoryFigures ProcessInfo::memoryFigures() const {
  MemoryFigures f;
  const std::string status = readFile("/proc/self/status");
  f.residentBytes = detail::procKilobytesField(status, "VmRSS");
  const std::string rollup = readFile("/proc/self/smaps_rollup");
  // The rollup gives private dirty pages; without it, resident anonymous memory from the status
  // file stands in for them.
  if (!rollup.empty()) {
    f.compressedBytes = detail::procKilobytesField(rollup, "Swap");
    f.footprintBytes = detail::procKilobytesField(rollup, "Private_Dirty") + f.compressedBytes;
  } else {
    f.compressedBytes = detail::procKilobytesField(status, "VmSwap");
    f.footprintBytes = detail::procKilobytesField(status, "RssAnon") + f.compressedBytes;
  }

  // The first source that yields a limit wins: this process's own cgroup, the v2 root, the v1
  // file, the configured limit, then total memory. A configured limit is therefore ignored when a
  // cgroup sets one, even a higher one.
  std::optional<uint64_t> limit;
  if (auto path = detail::cgroupV2Path(readFile("/proc/self/cgroup"))) {
    limit = detail::cgroupLimit(readFile("/sys/fs/cgroup" + *path + "/memory.max"));
  }
  if (!limit) limit = detail::cgroupLimit(readFile("/sys/fs/cgroup/memory.max"));
  if (!limit) limit = detail::cgroupLimit(readFile("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
  if (!limit) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    limit = state_->configuredLimit;
  }
  if (!limit) {
    // A total of 0 means the figure could not be read, and the limit then stays empty instead of
    // becoming 0.
    if (const uint64_t total = detail::procKilobytesField(readFile("/proc/meminfo"), "MemTotal")) limit = total;
  }
  f.limitBytes = limit;
  if (limit && *limit > f.footprintBytes) f.remainingBytes = *limit - f.footprintBytes;
  return f;
}

void ProcessInfo::setConfiguredMemoryLimit(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->configuredLimit = bytes;
}

void ProcessInfo::performExpiringActivity(std::string reason, std::function<void(bool expired)> block) {
  auto activity = std::make_shared<Activity>();
  activity->reason = std::move(reason);
  activity->block = std::move(block);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Listed before the thread starts, so an expiry right after this method returns already finds
    // the activity.
    state_->activities.push_back(activity);
  }
  State* state = state_.get();  // the ProcessInfo is never destroyed
  std::thread([state, activity] {
    setCurrentThreadName(activity->reason);
    if (activity->block) activity->block(false);
    // Taken only after the block has returned; the block may itself wait for the expiry, and
    // expireActivities needs this mutex.
    std::lock_guard<std::mutex> lock(state->mutex);
    activity->ended = true;
    std::erase(state->activities, activity);
  }).detach();
}

size_t ProcessInfo::expireActivities() {
  std::vector<std::shared_ptr<Activity>> due;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& a : state_->activities) {
      if (a->ended || a->expired) continue;
      // Set under the same lock as the test above, so two concurrent callers cannot both expire
      // one activity.
      a->expired = true;
      due.push_back(a);
    }
  }
  for (const auto& a : due) {
    // The captured pointer keeps the activity and its block alive even if the first call ends and
    // unlists it meanwhile.
    std::thread([a] {
      setCurrentThreadName(a->reason);
      if (a->block) a->block(true);
    }).detach();
  }
  // Counts the activities marked by this call; their blocks may still be running.
  return due.size();
}

size_t ProcessInfo::activeExpiringActivityCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->activities.size();
}

}  // namespace platform
