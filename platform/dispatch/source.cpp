// Event sources: delivery and suspension (Source), the timer, and memory pressure with its
// pressure-stall feed.
#include "platform/dispatch/source.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/timer_service.h"
#include "platform/files/file_system.h"

namespace platform::dispatch {

struct Source::State {
  QueuePtr queue;
  Merge merge = Merge::Add;
  mutable platform::Mutex mutex;
  Block handler KV_GUARDED_BY(mutex);
  int suspendCount KV_GUARDED_BY(mutex) = 1;
  uint64_t pending KV_GUARDED_BY(mutex) = 0;
  bool deliveryScheduled KV_GUARDED_BY(mutex) = false;  // also true while the handler runs
  bool cancelled KV_GUARDED_BY(mutex) = false;
  std::atomic<uint64_t> current{0};
};

Source::Source(QueuePtr queue, Merge merge) : state_(std::make_unique<State>()) {
  state_->queue = queue ? std::move(queue) : globalQueue();
  state_->merge = merge;
}

Source::~Source() = default;

void Source::setEventHandler(Block handler) {
  platform::MutexLock lock(state_->mutex);
  if (state_->cancelled) return;
  state_->handler = std::move(handler);
}

void Source::resume() {
  platform::MutexLock lock(state_->mutex);
  if (state_->cancelled) return;
  if (state_->suspendCount == 0) throw DispatchError("dispatch: source resumed more often than suspended");
  if (--state_->suspendCount == 0 && state_->pending != 0 && !state_->deliveryScheduled) {
    state_->deliveryScheduled = true;
    state_->queue->async([self = shared_from_this()] { self->deliver(); });
  }
}

void Source::suspend() {
  platform::MutexLock lock(state_->mutex);
  if (state_->cancelled) return;
  ++state_->suspendCount;
}

void Source::cancel() {
  Block dropped;
  {
    platform::MutexLock lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->pending = 0;
    dropped = std::move(state_->handler);
    state_->handler = nullptr;
  }
  onCancel();
  // `dropped` is destroyed here, outside the lock: it may hold the last reference to something
  // whose destructor calls back into this source.
}

bool Source::isCancelled() const {
  platform::MutexLock lock(state_->mutex);
  return state_->cancelled;
}

uint64_t Source::data() const { return state_->current.load(); }

void Source::mergeEvent(uint64_t value) {
  platform::MutexLock lock(state_->mutex);
  if (state_->cancelled || value == 0) return;
  state_->pending = state_->merge == Merge::Add ? state_->pending + value : (state_->pending | value);
  if (state_->suspendCount == 0 && !state_->deliveryScheduled) {
    state_->deliveryScheduled = true;
    state_->queue->async([self = shared_from_this()] { self->deliver(); });
  }
}

void Source::clearPending() {
  platform::MutexLock lock(state_->mutex);
  state_->pending = 0;
}

void Source::deliver() {
  Block handler;
  uint64_t data = 0;
  {
    platform::MutexLock lock(state_->mutex);
    if (state_->cancelled || state_->suspendCount > 0 || state_->pending == 0) {
      // Suspended meanwhile: what is pending waits for `resume`, which schedules again.
      state_->deliveryScheduled = false;
      return;
    }
    data = state_->pending;
    state_->pending = 0;
    handler = state_->handler;
  }
  if (handler) {
    state_->current.store(data);
    handler();
    state_->current.store(0);
  }
  handler = nullptr;
  platform::MutexLock lock(state_->mutex);
  state_->deliveryScheduled = false;
  if (!state_->cancelled && state_->suspendCount == 0 && state_->pending != 0) {
    state_->deliveryScheduled = true;
    state_->queue->async([self = shared_from_this()] { self->deliver(); });
  }
}

// ---------------------------------------------------------------------------------------------

struct TimerSource::Arm {
  platform::Mutex mutex;
  uint64_t entry KV_GUARDED_BY(mutex) = 0;  // the timer service's id, 0 when disarmed
  uint64_t generation KV_GUARDED_BY(mutex) = 0;  // fires of an older arming are dropped
};

TimerSource::TimerSource(QueuePtr queue) : Source(std::move(queue), Merge::Add), arm_(std::make_unique<Arm>()) {}

TimerSource::~TimerSource() { disarm(); }

std::shared_ptr<TimerSource> TimerSource::create(QueuePtr queue) {
  return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue)));
}

void TimerSource::disarm() {
  platform::MutexLock lock(arm_->mutex);
  ++arm_->generation;
  if (arm_->entry != 0) detail::TimerService::shared().cancel(arm_->entry);
  arm_->entry = 0;
}

void TimerSource::onCancel() { disarm(); }

void TimerSource::setTimer(uint64_t startNanos, uint64_t intervalNanos, uint64_t leewayNanos) {
  platform::MutexLock lock(arm_->mutex);
  const uint64_t generation = ++arm_->generation;
  auto& service = detail::TimerService::shared();
  if (arm_->entry != 0) service.cancel(arm_->entry);
  arm_->entry = 0;
  clearPending();
  if (startNanos == kForever || isCancelled()) return;
  const uint64_t interval = intervalNanos == kForever ? detail::kOneShot : intervalNanos;
  std::weak_ptr<Source> weak = weak_from_this();
  Arm* arm = arm_.get();
  arm_->entry = service.schedule(startNanos, leewayNanos, interval, [weak, arm, generation](uint64_t fires) {
    auto self = weak.lock();
    if (!self) return;  // the source is gone; its destructor removes the entry
    platform::MutexLock lock(arm->mutex);
    if (arm->generation != generation) return;
    static_cast<TimerSource*>(self.get())->mergeEvent(fires);
  });
}

void TimerSource::setTimerAfter(uint64_t delayNanos, uint64_t intervalNanos, uint64_t leewayNanos) {
  setTimer(detail::deadlineAfter(platform::monotonicNanos(), delayNanos), intervalNanos, leewayNanos);
}

// ---------------------------------------------------------------------------------------------

namespace {

struct PressureRegistry {
  platform::Mutex mutex;
  std::vector<std::weak_ptr<MemoryPressureSource>> sources KV_GUARDED_BY(mutex);
};

PressureRegistry& pressureRegistry() {
  static PressureRegistry* r = new PressureRegistry();  // leaked: see queue.h on lifetime
  return *r;
}

}  // namespace

MemoryPressureSource::MemoryPressureSource(QueuePtr queue, uint64_t mask)
    : Source(std::move(queue), Merge::Or), mask_(mask) {}

MemoryPressureSource::~MemoryPressureSource() = default;

std::shared_ptr<MemoryPressureSource> MemoryPressureSource::create(QueuePtr queue, uint64_t mask) {
  std::shared_ptr<MemoryPressureSource> source(new MemoryPressureSource(std::move(queue), mask));
  auto& r = pressureRegistry();
  platform::MutexLock lock(r.mutex);
  std::erase_if(r.sources, [](const auto& w) { return w.expired(); });
  r.sources.push_back(source);
  return source;
}

void postMemoryPressure(uint64_t level) {
  std::vector<std::shared_ptr<MemoryPressureSource>> live;
  {
    auto& r = pressureRegistry();
    platform::MutexLock lock(r.mutex);
    for (const auto& w : r.sources) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) {
    if (const uint64_t bits = level & s->mask_) s->mergeEvent(bits);
  }
}

uint64_t memoryPressureLevelFromPSI(const std::string& text) {
  // Lines look like: "some avg10=0.00 avg60=0.00 avg300=0.00 total=0". Read by hand, word by word:
  // a string stream here set up the C++ library's locale machinery in every run just for this.
  double some = -1, full = -1;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view words[2];
    for (std::string_view& word : words) {
      size_t at = 0;
      while (at < line.size() && blank(line[at])) ++at;
      size_t stop = at;
      while (stop < line.size() && !blank(line[stop])) ++stop;
      word = line.substr(at, stop - at);
      line.remove_prefix(stop);
    }
    const std::string_view kind = words[0];
    const std::string_view avg10 = words[1];
    if (kind.empty() || avg10.rfind("avg10=", 0) != 0) continue;
    double value = 0;
    const char* first = avg10.data() + 6;
    if (std::from_chars(first, avg10.data() + avg10.size(), value).ec != std::errc()) continue;
    if (kind == "some") some = value;
    if (kind == "full") full = value;
  }
  if (some < 0) return 0;
  if (full >= 10.0 || some >= 40.0) return kMemoryPressureCritical;
  if (some >= 10.0) return kMemoryPressureWarning;
  return kMemoryPressureNormal;
}

bool startSystemMemoryPressureFeed() {
  // The file that has the figures, and the level it read when it was found (its first reading).
  // Leaked, like the timer entry that reads it, so that process exit never destroys it under a read.
  struct Feed {
    std::string path;
    uint64_t firstLevel = 0;
  };
  // A few lines of text from the kernel.
  static constexpr fs::ReadLimits kPressureReadLimits{.maxBytes = 64 << 10, .regularOnly = false, .nonBlocking = false};
  static const Feed* feed = [] {
    for (const char* p : {"/sys/fs/cgroup/memory.pressure", "/proc/pressure/memory"}) {
      const uint64_t level = memoryPressureLevelFromPSI(fs::readFile(p, kPressureReadLimits).value_or(""));
      if (level != 0) return new Feed{p, level};
    }
    return new Feed{};
  }();
  if (feed->path.empty()) return false;
  // A function-local static rather than std::call_once: the same once-only guarantee, without
  // the wake-up system call std::call_once makes after every first run.
  [[maybe_unused]] static const bool started = [] {
    // A poll, not a wait for a result: nothing notifies the feed of a change. The first reading is
    // the one that found the file; the next ones come every five seconds on the timer service's
    // thread (a short read of a kernel file, so it holds up no other timer).
    if (feed->firstLevel != kMemoryPressureNormal) postMemoryPressure(feed->firstLevel);
    auto last = std::make_shared<std::atomic<uint64_t>>(feed->firstLevel);
    auto poll = [last](uint64_t) {
      const uint64_t level = memoryPressureLevelFromPSI(fs::readFile(feed->path, kPressureReadLimits).value_or(""));
      if (level != 0 && last->exchange(level) != level) postMemoryPressure(level);
    };
    constexpr uint64_t kPollInterval = 5'000'000'000;
    (void)detail::TimerService::shared().schedule(detail::deadlineAfter(platform::monotonicNanos(), kPollInterval),
                                                  0, kPollInterval, poll);
    return true;
  }();
  return true;
}

}  // namespace platform::dispatch
