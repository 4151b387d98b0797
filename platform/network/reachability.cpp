// See reachability.h.
#include "platform/base/mutex.h"
#include "platform/network/reachability.h"

namespace platform::network {

// Turns network paths into reachability flags and reports them to a callback on the scheduled
// queue. While scheduled on the system source, a path monitor feeds deliver(), and injected flags
// reach it through the same queue. Each scheduling call starts a new generation, which deliver()
// uses to drop work queued for an earlier one.
uint32_t reachabilityFlagsForPath(const Path& path) {
  switch (path.status) {
    case PathStatus::satisfied: {
      uint32_t flags = kReachabilityFlagsReachable;
      // Cellular alone gives 0x40002 (IsWWAN and Reachable); cellular beside Wi-Fi gives just 0x2.
      const bool onlyCellular = path.usesInterfaceType(InterfaceType::cellular) && path.availableInterfaces.size() == 1;
      if (onlyCellular) flags |= kReachabilityFlagsIsWWAN;
      return flags;
    }
    case PathStatus::satisfiable:
      return kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired;
    default:
      return 0;
  }
}

std::shared_ptr<Reachability> Reachability::withName(const std::string& host, PathMonitor::Source source) {
  if (host.empty()) return nullptr;
  return std::make_shared<Reachability>(host, source);
}

uint32_t Reachability::flags() const {
  platform::MutexLock lock(mutex_);
  // An injected 0 counts as well, because the optional is tested and not its value.
  if (injected_) return *injected_;
  if (source_ == PathMonitor::Source::injectedOnly) return 0;
  return reachabilityFlagsForPath(monitor_ ? monitor_->currentPath() : currentSystemPath());
}

void Reachability::setCallback(Callback callback) {
  platform::MutexLock lock(mutex_);
  callback_ = std::move(callback);
}

bool Reachability::setDispatchQueue(dispatch::QueuePtr queue) {
  std::shared_ptr<PathMonitor> stopped;
  {
    platform::MutexLock lock(mutex_);
    ++generation_;
    stopped = std::move(monitor_);
    queue_ = std::move(queue);
    if (queue_ && source_ == PathMonitor::Source::system) {
      monitor_ = PathMonitor::make(PathMonitor::Source::system);
      const uint64_t generation = generation_;
      // Weak, because this object owns the monitor that stores the handler; a strong reference
      // would form a cycle.
      monitor_->setUpdateHandler([weak = weak_from_this(), generation](const Path& path) {
        if (auto self = weak.lock()) self->deliver(reachabilityFlagsForPath(path), generation, true);
      });
      monitor_->start(queue_);
    }
  }
  // Cancelled after mutex_ is released, since cancel may wait for a running watch call.
  if (stopped) stopped->cancel();
  return true;
}

bool Reachability::isScheduled() const {
  platform::MutexLock lock(mutex_);
  return queue_ != nullptr;
}

void Reachability::injectFlags(uint32_t flags) {
  platform::MutexLock lock(mutex_);
  injected_ = flags;
  if (!queue_) return;
  const uint64_t generation = generation_;
  queue_->async([weak = weak_from_this(), flags, generation] {
    if (auto self = weak.lock()) self->deliver(flags, generation, false);
  });
}

void Reachability::deliver(uint32_t flags, uint64_t generation, bool derived) {
  Callback callback;
  {
    platform::MutexLock lock(mutex_);
    if (generation != generation_ || !queue_ || (derived && injected_)) return;
    callback = callback_;
  }
  // Called without mutex_, so the callback may use flags() or setDispatchQueue(), which take it.
  if (callback) callback(flags);
}

}  // namespace platform::network
