// Reachability of a host, derived from the machine's network path (path_monitor.h): no name is
// resolved and nothing is sent, so a host counts as reachable whenever a usable interface exists.
// The flags keep the platform's bit values. Injected flags replace the derived ones for tests and
// tools and are delivered like a change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/network/path_monitor.h"

namespace platform::network {

enum ReachabilityFlags : uint32_t {
  kReachabilityFlagsTransientConnection = 1u << 0,
  kReachabilityFlagsReachable = 1u << 1,
  kReachabilityFlagsConnectionRequired = 1u << 2,
  kReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kReachabilityFlagsInterventionRequired = 1u << 4,
  kReachabilityFlagsConnectionOnDemand = 1u << 5,
  kReachabilityFlagsIsLocalAddress = 1u << 16,
  kReachabilityFlagsIsDirect = 1u << 17,
  kReachabilityFlagsIsWWAN = 1u << 18,
};

/// The flags a host has over `path`: reachable when satisfied (WWAN when only cellular carries
/// it), reachable with connection required when satisfiable, none otherwise.
[[nodiscard]] uint32_t reachabilityFlagsForPath(const Path& path);

class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  using Callback = std::function<void(uint32_t flags)>;

  /// A reference for `host` (null for an empty name), watching the machine's path or injected
  /// flags only.
  [[nodiscard]] static std::shared_ptr<Reachability> withName(const std::string& host,
                                                              PathMonitor::Source source = PathMonitor::Source::system);

  [[nodiscard]] const std::string& host() const { return host_; }
  /// The current flags (injected ones when any were injected).
  [[nodiscard]] uint32_t flags() const;
  void setCallback(Callback callback);
  /// Schedules change deliveries on `queue`; null stops them. True on success.
  bool setDispatchQueue(dispatch::QueuePtr queue);
  [[nodiscard]] bool isScheduled() const;

  /// Makes `flags` current and, while scheduled, calls the callback with them on the queue.
  void injectFlags(uint32_t flags);

  Reachability(std::string host, PathMonitor::Source source) : host_(std::move(host)), source_(source) {}

 private:
  // Calls the callback unless the queue changed since `generation`; derived flags give way to
  // injected ones.
  void deliver(uint32_t flags, uint64_t generation, bool derived);

  const std::string host_;
  const PathMonitor::Source source_;
  mutable platform::Mutex mutex_;
  Callback callback_ KV_GUARDED_BY(mutex_);
  dispatch::QueuePtr queue_ KV_GUARDED_BY(mutex_);
  std::shared_ptr<PathMonitor> monitor_ KV_GUARDED_BY(mutex_);  // while scheduled on the system path
  std::optional<uint32_t> injected_ KV_GUARDED_BY(mutex_);
  uint64_t generation_ KV_GUARDED_BY(mutex_) = 0;  // bumped when unscheduled
};

}  // namespace platform::network
