// See network_connection_manager.h.
#include "networking/network_connection_manager.h"

QMNetworkConnectionManager& QMNetworkConnectionManager::sharedManager() {
  static auto* shared = new QMNetworkConnectionManager();
  return *shared;
}

void QMNetworkConnectionManager::startMonitoringWithNWPathMonitor() {
  std::lock_guard lock(mutex_);
  switch (monitoring_) {
    case Monitoring::None:
      watchingTelephony_ = true;
      monitoring_ = Monitoring::PathMonitor;
      break;
    case Monitoring::Reachability:
      monitoring_ = Monitoring::PathMonitor;
      break;
    case Monitoring::PathMonitor:
      break;
  }
}

void QMNetworkConnectionManager::startMonitoringWithReachability() {
  std::lock_guard lock(mutex_);
  if (monitoring_ != Monitoring::None) return;
  watchingTelephony_ = true;
  monitoring_ = Monitoring::Reachability;
}

QMNetworkConnectionManager::Monitoring QMNetworkConnectionManager::monitoring() const {
  std::lock_guard lock(mutex_);
  return monitoring_;
}

bool QMNetworkConnectionManager::isWatchingTelephony() const {
  std::lock_guard lock(mutex_);
  return watchingTelephony_;
}

std::optional<QMNetworkInfo> QMNetworkConnectionManager::currentNetworkInfo() const {
  std::lock_guard lock(mutex_);
  return networkInfo_;
}

void QMNetworkConnectionManager::setCurrentNetworkInfo(std::optional<QMNetworkInfo> info) {
  std::lock_guard lock(mutex_);
  networkInfo_ = std::move(info);
}

std::optional<std::string> QMNetworkTypeString(const std::optional<QMNetworkInfo>& info) {
  if (!info) return std::nullopt;
  switch (info->connectionType) {
    case 2:
      return "WiFi";
    case 1:
      return "Mobile(" + info->radioType + ")";
    case 3:
      return "WiFi-Fallback";
    case 0:
      return "Not-Reachable";
    default:
      return "Unknown";
  }
}
