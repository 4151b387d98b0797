// Background task groups: the task map, the shared platform task, its debounced end and expiry;
// the platform hooks through registry socket 0x49C3E1C6 and the process-wide remaining-time cache.
#include "foundation/background_task_group.h"

#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"
#include "registry/socket_records.h"

namespace {

std::span<const BackgroundTaskHooksRecord> platformHooks() {
  return socketRecords<BackgroundTaskHooksRecord>(0x49C3E1C6);
}

// Below this much remaining background time the platform task is ended at once instead of after
// the debounce interval: waiting could outlast the time and get the process killed.
constexpr double kShortRemainingTimeSeconds = 6.0;
// The remaining time is asked of the platform at most this often, process-wide.
constexpr double kRemainingTimeCacheSeconds = 3.0;

std::atomic<uint64_t>& taskIdentifierCounter() {
  // Shared by all groups; identifiers are never reused, and 0 never names a task.
  static std::atomic<uint64_t> counter{4096};
  return counter;
}

struct RemainingTimeCache {
  platform::Mutex mutex;
  bool valid KV_GUARDED_BY(mutex) = false;
  double fetchedAt KV_GUARDED_BY(mutex) = 0.0;  // KVMonotonicTimeSeconds of the fetch
  double value KV_GUARDED_BY(mutex) = 0.0;
};

RemainingTimeCache& remainingTimeCache() {
  static RemainingTimeCache* cache = new RemainingTimeCache();  // never destroyed: see queue.h
  return *cache;
}

// The platform's remaining background time, fetched through `record` at most every 3 s. The fetch
// runs under the cache's lock, so concurrent askers wait for one fetch instead of each making one.
double remainingBackgroundTime(const BackgroundTaskHooksRecord& record) {
  RemainingTimeCache& cache = remainingTimeCache();
  platform::MutexLock lock(cache.mutex);
  const double now = KVMonotonicTimeSeconds();
  const double age = now - cache.fetchedAt;
  if (cache.valid && age >= 0 && age < kRemainingTimeCacheSeconds) return cache.value - age;
  cache.value = XPluginsInvokeFunctionIndex<KVBackgroundTaskRemainingTimeFunction>(record.remainingTime);
  cache.fetchedAt = now;
  cache.valid = true;
  return cache.value;
}

}  // namespace

namespace kv::detail {
void resetRemainingBackgroundTimeCacheForTesting() {
  RemainingTimeCache& cache = remainingTimeCache();
  platform::MutexLock lock(cache.mutex);
  cache.valid = false;
}
}  // namespace kv::detail

uint64_t KVBackgroundTaskGroupRunBeginHook(const std::string& label,
                                           const std::function<void()>& expirationHandler) {
  auto records = platformHooks();
  if (records.empty()) return 0;  // no platform task can be had here
  return XPluginsInvokeFunctionIndex<KVBackgroundTaskBeginFunction>(records[0].begin, label,
                                                                     expirationHandler);
}

void KVBackgroundTaskGroupRunEndHook(uint64_t platformIdentifier) {
  auto records = platformHooks();
  if (records.empty()) return;
  XPluginsInvokeFunctionIndex<KVBackgroundTaskEndFunction>(records[0].end, platformIdentifier);
}

double KVMonotonicTimeSeconds() { return static_cast<double>(platform::monotonicNanos()) / 1e9; }

double KVContinuousTimeSeconds() { return static_cast<double>(platform::continuousNanos()) / 1e9; }

// ---------------------------------------------------------------------------------------------

std::shared_ptr<KVBackgroundTaskGroup> KVBackgroundTaskGroup::initWithLabel(std::optional<std::string> label,
                                                                            double debounceInterval) {
  return std::shared_ptr<KVBackgroundTaskGroup>(
      new KVBackgroundTaskGroup("group." + label.value_or("<anonymous>"), debounceInterval));
}

KVBackgroundTaskGroup::KVBackgroundTaskGroup(std::string label, double debounceInterval)
    : label_(std::move(label)), debouncer_(KORUDebouncer::debouncerWithQueue(nullptr, debounceInterval)) {}

KVBackgroundTaskGroup::~KVBackgroundTaskGroup() {
  uint64_t platformIdentifier = 0;
  {
    platform::MutexLock lock(taskMutex_);
    platformIdentifier = osTaskIdentifier_;
  }
  _endUIKitBackgroundTaskForIdentifier(platformIdentifier, true);
}

uint64_t KVBackgroundTaskGroup::beginTaskWithName(std::optional<std::string> name,
                                                  std::function<void()> expirationHandler) {
  overallTaskCount_.fetch_add(1);
  timeOfLastTask_.store(KVContinuousTimeSeconds());
  Task task;
  task.name = label_.empty() ? std::string("<no-group>") : label_;
  if (name) task.name += "." + *name;
  task.expirationHandler = std::move(expirationHandler);
  task.taskIdentifier = ++taskIdentifierCounter();
  const uint64_t taskIdentifier = task.taskIdentifier;

  platform::MutexLock lock(taskMutex_);
  taskMap_.emplace(taskIdentifier, std::move(task));
  if (osTaskIdentifier_ != 0) {
    debouncer_->cancel();  // a pending end of the platform task is called off
    return taskIdentifier;
  }
  // The holder cell lets the expiration block know which platform task it belongs to, and makes a
  // second call of it do nothing.
  auto holder = std::make_shared<std::atomic<uint64_t>>(0);
  std::weak_ptr<KVBackgroundTaskGroup> weakSelf = weak_from_this();
  expirationHandler_ = [weakSelf, holder] {
    auto self = weakSelf.lock();
    if (!self) return;
    const uint64_t platformIdentifier = holder->exchange(0);
    if (platformIdentifier == 0) return;
    self->_endUIKitBackgroundTaskForIdentifier(platformIdentifier, true);
  };
  const uint64_t platformIdentifier = KVBackgroundTaskGroupRunBeginHook(label_, expirationHandler_);
  holder->store(platformIdentifier);
  if (platformIdentifier != 0) {
    osTaskIdentifier_ = platformIdentifier;
    overallOSTaskCount_.fetch_add(1);
    return taskIdentifier;
  }
  taskMap_.erase(taskIdentifier);
  expirationHandler_ = nullptr;
  return 0;
}

void KVBackgroundTaskGroup::endTask(uint64_t taskIdentifier) {
  if (taskIdentifier == 0) return;
  uint64_t platformIdentifier = 0;
  {
    platform::MutexLock lock(taskMutex_);
    auto found = taskMap_.find(taskIdentifier);
    if (found == taskMap_.end()) return;  // never issued here, or already ended or expired
    taskMap_.erase(found);
    if (!taskMap_.empty()) return;
    platformIdentifier = osTaskIdentifier_;
  }
  _debounceEndUIKitBackgroundTaskForIdentifier(platformIdentifier);
}

size_t KVBackgroundTaskGroup::numberOfTasks() const {
  platform::MutexLock lock(taskMutex_);
  return taskMap_.size();
}

void KVBackgroundTaskGroup::_callExpirationHandler() {
  std::function<void()> handler;
  {
    platform::MutexLock lock(taskMutex_);
    handler = expirationHandler_;
  }
  if (handler) handler();
}

void KVBackgroundTaskGroup::_debounceEndUIKitBackgroundTaskForIdentifier(uint64_t platformIdentifier) {
  if (platformIdentifier == 0) return;
  auto records = platformHooks();
  if (!records.empty() && remainingBackgroundTime(records[0]) <= kShortRemainingTimeSeconds) {
    _endUIKitBackgroundTaskForIdentifier(platformIdentifier, false, true);
    return;
  }
  std::weak_ptr<KVBackgroundTaskGroup> weakSelf = weak_from_this();
  debouncer_->invokeWithBlock([weakSelf, platformIdentifier] {
    if (auto self = weakSelf.lock()) self->_endUIKitBackgroundTaskForIdentifier(platformIdentifier, false, true);
  });
}

void KVBackgroundTaskGroup::_endUIKitBackgroundTaskForIdentifier(uint64_t platformIdentifier, bool expired,
                                                                 bool onlyWithoutTasks) {
  if (platformIdentifier == 0) return;
  std::map<uint64_t, Task> ended;
  std::function<void()> droppedHandler;
  {
    platform::MutexLock lock(taskMutex_);
    // Another path (expiry, the debouncer, a newer platform task) ended it already.
    if (platformIdentifier != osTaskIdentifier_) return;
    // A task began after the last one ended and before this drain got the lock: it joined this
    // platform task, which must stay. (Its begin called the debounced end off; this drain was
    // already past that point.)
    if (onlyWithoutTasks && !taskMap_.empty()) return;
    debouncer_->cancel();
    ended.swap(taskMap_);
    osTaskIdentifier_ = 0;
    droppedHandler = std::move(expirationHandler_);
    expirationHandler_ = nullptr;
  }
  if (expired) {
    for (auto& [identifier, task] : ended) {
      if (task.expirationHandler) task.expirationHandler();
    }
  }
  timeOfLastTask_.store(KVContinuousTimeSeconds());
  KVBackgroundTaskGroupRunEndHook(platformIdentifier);
}

// ---------------------------------------------------------------------------------------------

void KVBackgroundTaskCompleter::didCompleteBackgroundTask() {
  std::function<void()> block;
  {
    platform::MutexLock lock(mutex_);
    completed_ = true;
    block = std::move(block_);
    block_ = nullptr;
  }
  if (block) block();
}

KVBackgroundTaskCompleter::~KVBackgroundTaskCompleter() {
  std::function<void()> block;
  {
    platform::MutexLock lock(mutex_);
    if (completed_) return;
    block = std::move(block_);
  }
  if (block) block();
}
