// The network connection manager: which watcher keeps the process's view of the network current
// (the telephony radio type, then either reachability or the network path monitor). The platform
// stand-in has no network events to deliver, so the watchers only record that they run; the
// switch between them follows the product's rules so callers can rely on its state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

/// A snapshot of the network: the connection type (-1 not yet detected, 0 not reachable,
/// 1 cellular, 2 Wi-Fi, 3 Wi-Fi fallback) and, for cellular, the radio-access-technology text.
struct QMNetworkInfo {
  int64_t connectionType = -1;
  std::string radioType;
};

/// "WiFi" (2), "Mobile(<radio type>)" (1), "WiFi-Fallback" (3), "Not-Reachable" (0), "Unknown"
/// (any other type); nullopt without information.
[[nodiscard]] std::optional<std::string> QMNetworkTypeString(const std::optional<QMNetworkInfo>& info);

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

  /// Under the lock: the current snapshot. The stand-in has no network events, so it stays "not
  /// yet detected" until `setCurrentNetworkInfo` records one.
  [[nodiscard]] std::optional<QMNetworkInfo> currentNetworkInfo() const;
  void setCurrentNetworkInfo(std::optional<QMNetworkInfo> info);

  [[nodiscard]] Monitoring monitoring() const;
  [[nodiscard]] bool isWatchingTelephony() const;

 private:
  mutable std::mutex mutex_;
  Monitoring monitoring_ = Monitoring::None;  // guarded by mutex_
  bool watchingTelephony_ = false;            // guarded by mutex_
  std::optional<QMNetworkInfo> networkInfo_ = QMNetworkInfo{};  // guarded by mutex_
};
