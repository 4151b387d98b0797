// How the device reaches the network (`QMNetworkInfo`) and the process-wide manager that keeps it
// current (`QMNetworkConnectionManager`) from the path monitor or reachability callbacks
// (platform/network) and from telephony radio changes, announces each change and can remember
// the last connection type across launches.
//
// Announcements: every change the path monitor or the reachability callback makes is posted on
// the main queue as "com.corvane.networking.reachability" with {"kQMNetworkingNetworkInfoNotificationKey":
// the new information}; key-value observers of "currentNetworkInfo" are told of every change
// (radio changes included) after it is made, with the old and the new value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "networking/telephony_info.h"
#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/queue.h"
#include "platform/network/path_monitor.h"
#include "platform/network/reachability.h"
#include "platform/objects/object.h"

inline constexpr const char* kQMNetworkingReachabilityNotification = "com.corvane.networking.reachability";
inline constexpr const char* kQMNetworkingNetworkInfoNotificationKey = "kQMNetworkingNetworkInfoNotificationKey";
inline constexpr const char* kQMLastSessionNetworkTypeKey = "last_session_network_type";

/// Reachability statuses.
enum : int64_t {
  QMNetworkReachabilityStatusUnknown = -1,
  QMNetworkReachabilityStatusNotReachable = 0,
  QMNetworkReachabilityStatusCellular = 1,
  QMNetworkReachabilityStatusWiFi = 2,
  QMNetworkReachabilityStatusWiFiFallback = 3,
};

/// Immutable.
class QMNetworkInfo final : public platform::Object {
 public:
  /// `initWithNetworkReachabilityStatus:radioType:`.
  QMNetworkInfo(int64_t networkReachabilityStatus, std::string radioType)
      : status_(networkReachabilityStatus), radioType_(std::move(radioType)) {}

  [[nodiscard]] int64_t networkReachabilityStatus() const { return status_; }
  /// A radio-access-technology constant, or "".
  [[nodiscard]] const std::string& radioType() const { return radioType_; }
  /// Statuses 1 and 2.
  [[nodiscard]] bool isReachable() const { return status_ == 1 || status_ == 2; }
  /// "Unknown", "Not-Reachable", "Mobile(<radio text>)", "WiFi", "WiFi-Fallback"; "Unknown" for
  /// any other status.
  [[nodiscard]] std::string connectionType() const;

  [[nodiscard]] std::string className() const override { return "QMNetworkInfo"; }
  [[nodiscard]] bool isEqual(const platform::Object& other) const override;
  [[nodiscard]] size_t hash() const override;
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  const int64_t status_;
  const std::string radioType_;
};

/// The connection type text of `info` (`connectionType`); nullopt without information.
[[nodiscard]] std::optional<std::string> QMNetworkTypeString(const platform::Ref<QMNetworkInfo>& info);

class QMNetworkConnectionManager final : public platform::Object {
 public:
  enum MonitoringState : int64_t { kMonitoringNone = 0, kMonitoringReachability = 1, kMonitoringPathMonitor = 2 };

  /// The process-wide manager, watching the web host's reachability and the machine's path.
  [[nodiscard]] static const std::shared_ptr<QMNetworkConnectionManager>& sharedManager();
  /// `_initWithReachability:`: keeps `reachability` (may be null), takes a telephony snapshot,
  /// makes the queue and binds `pathMonitor` (the machine's when null) to it; the information
  /// starts as status -1 with the snapshot's radio technology (or "").
  [[nodiscard]] static std::shared_ptr<QMNetworkConnectionManager> _initWithReachability(
      std::shared_ptr<platform::network::Reachability> reachability,
      std::shared_ptr<platform::network::PathMonitor> pathMonitor = nullptr);
  ~QMNetworkConnectionManager() override;

  [[nodiscard]] platform::Ref<QMNetworkInfo> currentNetworkInfo() const;
  [[nodiscard]] int64_t currentMonitoringState() const;
  [[nodiscard]] platform::Ref<KVTelephonyInfo> telephonyNetworkInfo() const;
  [[nodiscard]] const platform::dispatch::QueuePtr& queue() const { return queue_; }

  /// From state 1 the reachability callbacks stop first; from state 0 telephony radio monitoring
  /// starts first; then the path monitor runs (state 2). In state 2 nothing happens.
  void startMonitoringWithNWPathMonitor();
  /// With a reachability reference and no monitoring running, reachability callbacks run on the
  /// manager's queue (state 1).
  void _startSCNetworkReachabilityMonitor();
  /// Stops whichever monitoring runs (state 0).
  void _stopMonitoringReachability();

  /// The connection type the previous launch left (read once, at the latest before this launch
  /// first writes its own; "" when none).
  [[nodiscard]] std::string lastSessionNetworkType();
  /// Sets whether each change is written to the standard defaults; enabling writes at once.
  void enablePersistenceOfLastSessionNetworkType(bool enabled);

  /// Path status → reachability status: satisfied over Wi-Fi 2, over cellular 1, otherwise 2;
  /// satisfiable over Wi-Fi 3, otherwise -1; invalid or unsatisfied 0; anything else -1.
  [[nodiscard]] static int64_t statusForPath(const platform::network::Path& path);
  /// Reachability flags → status: not reachable 0; connection required with neither on-traffic
  /// nor on-demand, or with intervention required, 0; WWAN 1; otherwise 2.
  [[nodiscard]] static int64_t statusForReachabilityFlags(uint32_t flags);

  [[nodiscard]] std::string className() const override { return "QMNetworkConnectionManager"; }

  QMNetworkConnectionManager(std::shared_ptr<platform::network::Reachability> reachability,
                             std::shared_ptr<platform::network::PathMonitor> pathMonitor);

 private:
  [[nodiscard]] std::weak_ptr<QMNetworkConnectionManager> weakSelf() const {
    return std::static_pointer_cast<QMNetworkConnectionManager>(std::const_pointer_cast<platform::Object>(shared_from_this()));
  }
  void _monitorTelephonyRadioType() KV_REQUIRES(lock_);
  void stopLocked() KV_REQUIRES(lock_);
  void pathDidUpdate(const platform::network::Path& path);
  void reachabilityDidChange(uint32_t flags);
  void radioAccessTechnologyDidChange();
  // A changed status from a monitor: applied with the telephony technology and announced.
  void applyStatus(int64_t status);
  void applyNetworkInfo(const platform::Ref<QMNetworkInfo>& info, bool announce);
  void persistLocked(const platform::Ref<QMNetworkInfo>& info) KV_REQUIRES(lock_);
  void loadLastSessionNetworkTypeLocked() KV_REQUIRES(lock_);

  const std::shared_ptr<platform::network::Reachability> networkReachability_;
  const std::shared_ptr<platform::network::PathMonitor> pathMonitor_;
  const platform::dispatch::QueuePtr queue_;
  mutable platform::Mutex lock_;
  platform::Ref<QMNetworkInfo> currentNetworkInfo_ KV_GUARDED_BY(lock_);
  platform::Ref<KVTelephonyInfo> telephonyNetworkInfo_ KV_GUARDED_BY(lock_);
  int64_t currentMonitoringState_ KV_GUARDED_BY(lock_) = kMonitoringNone;
  bool pathMonitorStarted_ KV_GUARDED_BY(lock_) = false;
  platform::NotificationToken radioObserver_ KV_GUARDED_BY(lock_);
  bool shouldPersistLastSessionNetworkTypeToDisk_ KV_GUARDED_BY(lock_) = false;
  bool hasLoadedLastNetworkSessionTypeFromDisk_ KV_GUARDED_BY(lock_) = false;
  std::string lastSessionNetworkTypeValue_ KV_GUARDED_BY(lock_);
};
