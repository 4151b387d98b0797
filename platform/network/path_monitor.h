// The network path monitor: which interfaces the machine can reach the network through and whether
// a connection is possible at all, delivered on a queue whenever that changes.
//
// On Linux the path is read with getifaddrs: an interface counts when it is up and running (not
// loopback) and holds an IPv4 or a non-link-local IPv6 address; the path is satisfied when at
// least one does, else unsatisfied. Interfaces whose /sys/class/net entry has "wireless" or
// "phy80211" are Wi-Fi, "wwan*" names are cellular, Ethernet devices are wired, the rest "other".
// Linux cannot tell a path that could be satisfied on demand (satisfiable) nor which interface the
// system would pick: every usable one is listed. Changes come from a netlink route socket (links
// and addresses), watched by the dispatch layer's event thread (no thread per monitor); a monitor
// made for injected events only never opens one, and every monitor
// accepts `injectPath` so tests and tools can feed a sequence of paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::network {

/// Path statuses, by the platform's values.
enum class PathStatus : int64_t { invalid = 0, satisfied = 1, unsatisfied = 2, satisfiable = 3 };
/// Interface kinds, by the platform's values.
enum class InterfaceType : int64_t { other = 0, wifi = 1, cellular = 2, wiredEthernet = 3, loopback = 4 };

struct Path {
  PathStatus status = PathStatus::invalid;
  /// The usable interfaces' kinds, each once.
  std::vector<InterfaceType> availableInterfaces;

  [[nodiscard]] bool usesInterfaceType(InterfaceType type) const;
  friend bool operator==(const Path&, const Path&) = default;
};

/// The machine's path now.
[[nodiscard]] Path currentSystemPath();

class PathMonitor {
 public:
  enum class Source { system, injectedOnly };
  using UpdateHandler = std::function<void(const Path&)>;

  /// A monitor of the machine's path, or one that only delivers injected paths.
  [[nodiscard]] static std::shared_ptr<PathMonitor> make(Source source = Source::system);
  ~PathMonitor();
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  /// Replaces the handler; deliveries already queued call the handler current when they run.
  void setUpdateHandler(UpdateHandler handler);
  /// Starts delivering on `queue` (serial): first the current path (for a monitor of injected
  /// paths only, the last one injected, if any), then each change. A second start, or a start
  /// after `cancel`, does nothing.
  void start(dispatch::QueuePtr queue);
  /// Stops deliveries for good (queued ones are dropped); a system monitor's route socket is no
  /// longer read (nor open) when this returns. Also done when the monitor goes.
  void cancel();
  [[nodiscard]] Path currentPath() const;

  /// Makes `path` the current one and, once started, delivers it (even when it equals the last).
  /// A system monitor keeps watching: the machine's next change replaces it.
  void injectPath(const Path& path);

  struct State;

 private:
  explicit PathMonitor(Source source);
  std::shared_ptr<State> state_;
};

}  // namespace platform::network
