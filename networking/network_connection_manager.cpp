// See network_connection_manager.h.
#include "networking/network_connection_manager.h"

#include "networking/qm_user_agent.h"
#include "platform/app/user_defaults.h"
#include "platform/base/mutex.h"
#include "platform/runtime/key_value_observing.h"

namespace {

using platform::network::InterfaceType;
using platform::network::Path;
using platform::network::PathStatus;
namespace flags = platform::network;

// Path updates, reachability callbacks and radio changes are all directed to the one serial queue
// with this label, so their handlers do not overlap each other.
constexpr const char* kQueueLabel = "com.corvane.network_connection_manager_queue";
constexpr const char* kCurrentNetworkInfoKeyPath = "currentNetworkInfo";

// A missing telephony snapshot and a snapshot without a radio technology both become "", so
// callers compare plain strings and need no null check.
std::string radioOf(const platform::Ref<KVTelephonyInfo>& telephony) {
  return telephony ? telephony->kv_radioAccessTechnology().value_or("") : "";
}

}  // namespace

// --- QMNetworkInfo -----------------------------------------------------------------------------

std::string QMNetworkInfo::connectionType() const {
  // The radio text enters the result for cellular only. On Wi-Fi a changed radio technology
  // therefore leaves this text at "WiFi", although the information object itself differs.
  switch (status_) {
    case QMNetworkReachabilityStatusNotReachable: return "Not-Reachable";
    case QMNetworkReachabilityStatusCellular: return "Mobile(" + QMRadioAccessTechnologyName(radioType_.c_str()) + ")";
    case QMNetworkReachabilityStatusWiFi: return "WiFi";
    case QMNetworkReachabilityStatusWiFiFallback: return "WiFi-Fallback";
    default: return "Unknown";
  }
}

// Status and radio technology both count: two Wi-Fi values with different radio types are unequal
// even though their connectionType() is the same.
bool QMNetworkInfo::isEqual(const platform::Object& other) const {
  const auto* info = dynamic_cast<const QMNetworkInfo*>(&other);
  return info && info->status_ == status_ && info->radioType_ == radioType_;
}

// Uses the same two fields as isEqual, so equal values hash alike; a field added to one must be
// added to the other.
size_t QMNetworkInfo::hash() const { return std::hash<std::string>()(radioType_) ^ static_cast<size_t>(status_); }

std::string QMNetworkInfo::descriptionWithIndent(unsigned) const {
  return "<QMNetworkInfo: " + std::to_string(status_) + " " + connectionType() + ">";
}

// --- QMNetworkConnectionManager ----------------------------------------------------------------

int64_t QMNetworkConnectionManager::statusForPath(const Path& path) {
  switch (path.status) {
    case PathStatus::satisfied:
      // Wi-Fi is tested before cellular, so a path that uses both interfaces gives 2, not 1.
      if (path.usesInterfaceType(InterfaceType::wifi)) return QMNetworkReachabilityStatusWiFi;
      if (path.usesInterfaceType(InterfaceType::cellular)) return QMNetworkReachabilityStatusCellular;
      // A satisfied path over neither interface, a wired one for instance, still counts as
      // reachable and is reported as Wi-Fi.
      return QMNetworkReachabilityStatusWiFi;
    case PathStatus::satisfiable:
      // Neither result passes isReachable(), which accepts 1 and 2 only: a satisfiable path has no
      // usable connection yet.
      return path.usesInterfaceType(InterfaceType::wifi) ? QMNetworkReachabilityStatusWiFiFallback
                                                         : QMNetworkReachabilityStatusUnknown;
    case PathStatus::invalid:
    case PathStatus::unsatisfied:
      return QMNetworkReachabilityStatusNotReachable;
  }
  // Reached only by a status value outside the four cases above.
  return QMNetworkReachabilityStatusUnknown;
}

// The reachable flag alone is not enough. Reachable with ConnectionRequired and ConnectionOnDemand
// goes on to the WWAN test and gives 1 or 2; add InterventionRequired, or drop the on-demand flag
// with no on-traffic flag in its place, and the result is 0.
int64_t QMNetworkConnectionManager::statusForReachabilityFlags(uint32_t value) {
  if (!(value & flags::kReachabilityFlagsReachable)) return QMNetworkReachabilityStatusNotReachable;
  if (value & flags::kReachabilityFlagsConnectionRequired) {
    const bool automatic = value & (flags::kReachabilityFlagsConnectionOnTraffic | flags::kReachabilityFlagsConnectionOnDemand);
    if (!automatic || (value & flags::kReachabilityFlagsInterventionRequired)) {
      return QMNetworkReachabilityStatusNotReachable;
    }
  }
  if (value & flags::kReachabilityFlagsIsWWAN) return QMNetworkReachabilityStatusCellular;
  return QMNetworkReachabilityStatusWiFi;
}

// The host is read once, on the first call, and a later change of host is not followed. The
// pointer is never deleted, so this manager outlives static destruction. Creating it starts no
// monitoring: the status stays -1 until one of the start methods has run and a callback arrives.
const std::shared_ptr<QMNetworkConnectionManager>& QMNetworkConnectionManager::sharedManager() {
  static auto* shared = new std::shared_ptr<QMNetworkConnectionManager>(
      _initWithReachability(platform::network::Reachability::withName(QMHalvernURLBuilder::sharedInstance().host())));
  return *shared;
}

std::shared_ptr<QMNetworkConnectionManager> QMNetworkConnectionManager::_initWithReachability(
    std::shared_ptr<platform::network::Reachability> reachability,
    std::shared_ptr<platform::network::PathMonitor> pathMonitor) {
  if (!pathMonitor) pathMonitor = platform::network::PathMonitor::make();
  return std::make_shared<QMNetworkConnectionManager>(std::move(reachability), std::move(pathMonitor));
}

QMNetworkConnectionManager::QMNetworkConnectionManager(std::shared_ptr<platform::network::Reachability> reachability,
                                                       std::shared_ptr<platform::network::PathMonitor> pathMonitor)
    : networkReachability_(std::move(reachability)),
      pathMonitor_(std::move(pathMonitor)),
      queue_(platform::dispatch::Queue::createSerial(kQueueLabel)) {
  // The snapshot comes first because the initial information takes its radio type from it. No
  // callback is bound here: weakSelf() needs an owning shared_ptr, which does not exist until
  // construction has finished, so the start methods bind them.
  telephonyNetworkInfo_ = KVTelephonyInfo::currentInfo();
  currentNetworkInfo_ = std::make_shared<QMNetworkInfo>(QMNetworkReachabilityStatusUnknown, radioOf(telephonyNetworkInfo_));
}

// Callbacks hold only weak references, so one that is still queued at this point fails to lock its
// pointer and does nothing. This is the one place that cancels the path monitor; stopLocked()
// merely silences it.
QMNetworkConnectionManager::~QMNetworkConnectionManager() {
  platform::MutexLock lock(lock_);
  stopLocked();
  if (radioObserver_) platform::NotificationCenter::defaultCenter().removeObserver(radioObserver_);
  pathMonitor_->cancel();
}

// Returns a counted reference taken under the lock. The information is immutable, so the caller
// may go on reading it after a newer value has replaced it.
platform::Ref<QMNetworkInfo> QMNetworkConnectionManager::currentNetworkInfo() const {
  platform::MutexLock lock(lock_);
  return currentNetworkInfo_;
}

int64_t QMNetworkConnectionManager::currentMonitoringState() const {
  platform::MutexLock lock(lock_);
  return currentMonitoringState_;
}

platform::Ref<KVTelephonyInfo> QMNetworkConnectionManager::telephonyNetworkInfo() const {
  platform::MutexLock lock(lock_);
  return telephonyNetworkInfo_;
}

void QMNetworkConnectionManager::startMonitoringWithNWPathMonitor() {
  platform::MutexLock lock(lock_);
  if (currentMonitoringState_ == kMonitoringPathMonitor) return;
  if (currentMonitoringState_ == kMonitoringReachability) {
    stopLocked();
  } else {
    _monitorTelephonyRadioType();
  }
  // Set before the monitor starts, so the first update finds a handler, and set again on each
  // restart because stopLocked() has put an empty one in its place.
  pathMonitor_->setUpdateHandler([weak = weakSelf()](const Path& path) {
    if (auto self = weak.lock()) self->pathDidUpdate(path);
  });
  // The monitor is started once in the manager's life. After a stop and a second start only the
  // handler changes, since the monitor itself was left running.
  if (!pathMonitorStarted_) {
    pathMonitor_->start(queue_);
    pathMonitorStarted_ = true;
  }
  currentMonitoringState_ = kMonitoringPathMonitor;
}

void QMNetworkConnectionManager::_startSCNetworkReachabilityMonitor() {
  platform::MutexLock lock(lock_);
  if (!networkReachability_ || currentMonitoringState_ != kMonitoringNone) return;
  // The callback is in place before the queue is set, because setting the queue is what lets
  // callbacks run.
  networkReachability_->setCallback([weak = weakSelf()](uint32_t value) {
    if (auto self = weak.lock()) self->reachabilityDidChange(value);
  });
  // The state moves to 1 only if scheduling succeeded; after a failure it stays 0 and the call can
  // be repeated.
  if (networkReachability_->setDispatchQueue(queue_)) currentMonitoringState_ = kMonitoringReachability;
}

void QMNetworkConnectionManager::_stopMonitoringReachability() {
  platform::MutexLock lock(lock_);
  stopLocked();
}

// Needs lock_ held and may be called in any state. The radio observer is left in place, so radio
// changes still update the current information after a stop.
void QMNetworkConnectionManager::stopLocked() {
  if (currentMonitoringState_ == kMonitoringReachability && networkReachability_) {
    networkReachability_->setDispatchQueue(nullptr);
  } else if (currentMonitoringState_ == kMonitoringPathMonitor) {
    pathMonitor_->setUpdateHandler([](const Path&) {});
  }
  currentMonitoringState_ = kMonitoringNone;
}

void QMNetworkConnectionManager::_monitorTelephonyRadioType() {
  if (radioObserver_) return;  // one observer, however often monitoring restarts
  radioObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::telephony::kServiceRadioAccessTechnologyDidChangeNotification, nullptr, queue_,
      [weak = weakSelf()](const platform::Notification&) {
        if (auto self = weak.lock()) self->radioAccessTechnologyDidChange();
      });
}

// A path update that maps to the status already held is dropped here, for example a second
// satisfied Wi-Fi path, so neither observers nor the stored value see repeats.
void QMNetworkConnectionManager::pathDidUpdate(const Path& path) {
  const int64_t status = statusForPath(path);
  if (status != currentNetworkInfo()->networkReachabilityStatus()) applyStatus(status);
}

void QMNetworkConnectionManager::reachabilityDidChange(uint32_t value) {
  const int64_t status = statusForReachabilityFlags(value);
  if (status != currentNetworkInfo()->networkReachabilityStatus()) applyStatus(status);
}

// Must be called without lock_: telephonyNetworkInfo() and applyNetworkInfo() each take it
// themselves.
void QMNetworkConnectionManager::applyStatus(int64_t status) {
  applyNetworkInfo(std::make_shared<QMNetworkInfo>(status, radioOf(telephonyNetworkInfo())), true);
}

// Keeps the status and swaps the radio type. The new snapshot is stored before the early returns,
// so the next status change uses it even if nothing is applied now. Key-value observers are told,
// but no notification is posted.
void QMNetworkConnectionManager::radioAccessTechnologyDidChange() {
  auto telephony = KVTelephonyInfo::currentInfo();
  platform::Ref<QMNetworkInfo> current;
  {
    platform::MutexLock lock(lock_);
    telephonyNetworkInfo_ = telephony;
    current = currentNetworkInfo_;
  }
  if (!current || !telephony) return;
  const std::string radio = radioOf(telephony);
  if (radio == current->radioType()) return;
  applyNetworkInfo(std::make_shared<QMNetworkInfo>(current->networkReachabilityStatus(), radio), false);
}

void QMNetworkConnectionManager::applyNetworkInfo(const platform::Ref<QMNetworkInfo>& info, bool announce) {
  platform::Ref<QMNetworkInfo> old;
  {
    platform::MutexLock lock(lock_);
    old = currentNetworkInfo_;
    currentNetworkInfo_ = info;
    if (shouldPersistLastSessionNetworkTypeToDisk_) persistLocked(info);
  }
  // Runs after the lock is released, so an observer that calls currentNetworkInfo() does not block
  // on a lock held by this same call.
  platform::runtime::didChangeValueForKeyPath(self(), kCurrentNetworkInfoKeyPath, old, info);
  if (!announce) return;
  // The block captures this change's information, so two quick changes are announced with their
  // own values even if the second is already current. If the manager is gone by then, the
  // notification is still posted, with a null sender.
  platform::dispatch::mainQueue()->async([weak = weakSelf(), info] {
    platform::NotificationCenter::defaultCenter().post(
        kQMNetworkingReachabilityNotification, weak.lock(),
        platform::dict({{kQMNetworkingNetworkInfoNotificationKey, platform::Id(info)}}));
  });
}

// The flag is set even when nothing was stored, so a value this launch writes later is not
// mistaken for the previous launch's.
void QMNetworkConnectionManager::loadLastSessionNetworkTypeLocked() {
  if (hasLoadedLastNetworkSessionTypeFromDisk_) return;
  auto stored = platform::UserDefaults::standard()->stringForKey(kQMLastSessionNetworkTypeKey);
  lastSessionNetworkTypeValue_ = stored ? stored->utf8() : "";
  hasLoadedLastNetworkSessionTypeFromDisk_ = true;
}

void QMNetworkConnectionManager::persistLocked(const platform::Ref<QMNetworkInfo>& info) {
  if (!info) return;
  // The previous launch's value is kept before this launch's first write replaces it.
  loadLastSessionNetworkTypeLocked();
  platform::UserDefaults::standard()->setString(info->connectionType(), kQMLastSessionNetworkTypeKey);
}

std::string QMNetworkConnectionManager::lastSessionNetworkType() {
  platform::MutexLock lock(lock_);
  loadLastSessionNetworkTypeLocked();
  return lastSessionNetworkTypeValue_;
}

// With "WiFi" on disk and the status still -1, enabling first caches "WiFi", then writes
// "Unknown"; lastSessionNetworkType() goes on returning "WiFi". Disabling leaves the stored value
// as it is.
void QMNetworkConnectionManager::enablePersistenceOfLastSessionNetworkType(bool enabled) {
  platform::MutexLock lock(lock_);
  shouldPersistLastSessionNetworkTypeToDisk_ = enabled;
  if (enabled) persistLocked(currentNetworkInfo_);
}

std::optional<std::string> QMNetworkTypeString(const platform::Ref<QMNetworkInfo>& info) {
  if (!info) return std::nullopt;
  return info->connectionType();
}
