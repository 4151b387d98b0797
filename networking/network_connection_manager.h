// The network connection manager: which watcher keeps the process's view of the network current
// (the telephony radio type, then either reachability or the network path monitor). The platform
// stand-in has no network events to deliver, so the watchers only record that they run; the
// switch between them follows the product's rules so callers can rely on its state.
#pragma once

#include <memory>
#include <mutex>

class QMNetworkConnectionManager {
 public:
  enum class Monitoring { None, Reachability, PathMonitor };

  /// The process-wide manager, made once and never destroyed.
  [[nodiscard]] static QMNetworkConnectionManager& sharedManager();

  /// Under the manager's lock: from no monitoring, starts the telephony watcher and then the path
  /// monitor; from reachability, stops it and starts the path monitor; with the path monitor
  /// already running, does nothing.
  void startMonitoringWithNWPathMonitor();
  /// Under the lock: starts reachability monitoring unless some monitoring runs.
  void startMonitoringWithReachability();

  [[nodiscard]] Monitoring monitoring() const;
  [[nodiscard]] bool isWatchingTelephony() const;

 private:
  mutable std::mutex mutex_;
  Monitoring monitoring_ = Monitoring::None;  // guarded by mutex_
  bool watchingTelephony_ = false;            // guarded by mutex_
};
