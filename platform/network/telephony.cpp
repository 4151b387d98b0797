// See telephony.h.
#include "platform/network/telephony.h"

#include <algorithm>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"

namespace platform::telephony {

namespace {

// Keeps one process-wide table of cellular services, filled by the inject calls, and hands out
// copies of it through the info objects. Objects created by make() are also listed there weakly,
// so an injection can find the live ones, collect their delegates or notifiers under the shared
// mutex and call them after releasing it. Those calls run on the injecting thread before the
// injection returns.
struct DeviceState {
  platform::Mutex mutex;
  std::map<std::string, std::string> technologies;
  std::map<std::string, Carrier> carriers;
  std::optional<std::string> dataService;
  std::vector<std::weak_ptr<TelephonyNetworkInfo>> objects;
};

DeviceState& device() {
  static auto* state = new DeviceState();  // never destroyed: objects may outlive static destruction
  return *state;
}

// The caller holds state.mutex. Expired entries are swept here because the destructor does not
// unregister an object.
std::vector<std::shared_ptr<TelephonyNetworkInfo>> liveObjectsLocked(DeviceState& state) {
  std::vector<std::shared_ptr<TelephonyNetworkInfo>> live;
  std::erase_if(state.objects, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : state.objects) {
    // Can still fail after the sweep: an owner may drop the last reference without taking the
    // mutex.
    if (auto object = weak.lock()) live.push_back(std::move(object));
  }
  return live;
}

}  // namespace

Mutex& TelephonyNetworkInfo::stateMutex() { return device().mutex; }

std::shared_ptr<TelephonyNetworkInfo> TelephonyNetworkInfo::make() {
  auto object = std::make_shared<TelephonyNetworkInfo>();
  platform::MutexLock lock(stateMutex());
  device().objects.push_back(object);
  return object;
}

TelephonyNetworkInfo::~TelephonyNetworkInfo() = default;

std::map<std::string, std::string> TelephonyNetworkInfo::serviceCurrentRadioAccessTechnology() const {
  platform::MutexLock lock(stateMutex());
  return device().technologies;
}

std::map<std::string, Carrier> TelephonyNetworkInfo::serviceSubscriberCellularProviders() const {
  platform::MutexLock lock(stateMutex());
  return device().carriers;
}

std::optional<std::string> TelephonyNetworkInfo::dataServiceIdentifier() const {
  platform::MutexLock lock(stateMutex());
  return device().dataService;
}

void TelephonyNetworkInfo::setDelegate(std::weak_ptr<TelephonyNetworkInfoDelegate> delegate) {
  platform::MutexLock lock(stateMutex());
  delegate_ = std::move(delegate);
}

void TelephonyNetworkInfo::setServiceSubscriberCellularProvidersDidUpdateNotifier(
    std::function<void(const std::string&)> notifier) {
  platform::MutexLock lock(stateMutex());
  carrierNotifier_ = std::move(notifier);
}

void TelephonyNetworkInfo::injectRadioAccessTechnology(const std::string& service, std::optional<std::string> technology) {
  std::vector<std::shared_ptr<TelephonyNetworkInfoDelegate>> delegates;
  {
    platform::MutexLock lock(stateMutex());
    if (technology) {
      device().technologies[service] = *technology;
    } else {
      device().technologies.erase(service);
    }
    // Also done on removal: injecting nullopt for "a" leaves "a" as the data service with no
    // technology entry.
    device().dataService = service;
    for (const auto& object : liveObjectsLocked(device())) {
      // The strong reference keeps the delegate alive until it is called below, even if its owner
      // lets go meanwhile.
      if (auto delegate = object->delegate_.lock()) delegates.push_back(std::move(delegate));
    }
  }
  // Outside the lock: observers and delegates read the state back.
  NotificationCenter::defaultCenter().post(kServiceRadioAccessTechnologyDidChangeNotification, str(service));
  for (const auto& delegate : delegates) delegate->dataServiceIdentifierDidChange(service);
}

void TelephonyNetworkInfo::injectCarrier(const std::string& service, std::optional<Carrier> carrier) {
  std::vector<std::function<void(const std::string&)>> notifiers;
  {
    platform::MutexLock lock(stateMutex());
    if (carrier) {
      device().carriers[service] = *carrier;
    } else {
      device().carriers.erase(service);
    }
    for (const auto& object : liveObjectsLocked(device())) {
      // Copied, so a notifier replaced after the lock is released is still called for this change.
      if (object->carrierNotifier_) notifiers.push_back(object->carrierNotifier_);
    }
  }
  for (const auto& notifier : notifiers) notifier(service);
}

// Registered objects keep their delegates and notifiers, and none of them is told of the reset.
void TelephonyNetworkInfo::resetForTesting() {
  platform::MutexLock lock(stateMutex());
  device().technologies.clear();
  device().carriers.clear();
  device().dataService.reset();
}

}  // namespace platform::telephony
