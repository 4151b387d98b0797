// See telephony_info.h.
#include "networking/telephony_info.h"

#include <mutex>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/dispatch/notification_center.h"

namespace {

using platform::telephony::Carrier;
using platform::telephony::TelephonyNetworkInfo;

// Picks the cellular service that carries data, records its technology and carrier, and tells
// listeners when the result differs from the cached one. Direct requests, delegate calls, carrier
// updates and technology notifications all end in takeSnapshotOnQueue. It reads the platform
// object on one serial queue, hands the snapshot to a second for comparison and, after a change,
// to a third for the listeners. The cache needs no lock because its accessor insists on its queue;
// the listener list is guarded by a mutex instead.
platform::dispatch::QueuePtr makeUtilityQueue(const char* label) {
  return platform::dispatch::Queue::create(label, platform::dispatch::QueueAttributes::serial(platform::dispatch::QoS::Utility));
}

// Tests presence, not content: a carrierName that holds an empty string still counts.
bool hasEveryField(const Carrier& carrier) {
  return carrier.carrierName && carrier.mobileCountryCode && carrier.mobileNetworkCode && carrier.isoCountryCode;
}

bool hasAnyField(const Carrier& carrier) {
  return carrier.carrierName || carrier.mobileCountryCode || carrier.mobileNetworkCode || carrier.isoCountryCode;
}

// Among `services`, the first whose carrier has every field, else the last with any.
template <class Services>
std::optional<std::string> serviceWithCarrier(const Services& services, const std::map<std::string, Carrier>& carriers) {
  std::optional<std::string> partial;
  // The maps iterate in key order, so "first" and "last" refer to sorted identifiers. With A
  // naming only its carrier and B having all four fields, B returns at once; if B had only an ISO
  // code, it would overwrite A as the partial match.
  for (const auto& [service, unused] : services) {
    const auto carrier = carriers.find(service);
    if (carrier == carriers.end()) continue;
    if (hasEveryField(carrier->second)) return service;
    if (hasAnyField(carrier->second)) partial = service;
  }
  return partial;
}

struct Listeners {
  platform::Mutex mutex;
  std::vector<KVTelephonyObserver> listeners;
};

Listeners& listeners() {
  // Never destroyed, so blocks still running while the process exits find a valid mutex and list.
  static auto* shared = new Listeners();
  return *shared;
}

platform::Ref<KVTelephonyInfo>& cachedInfo() {
  platform::dispatch::assertOnQueue(*KVTelephonyCachedInfoQueue());
  static auto* cached = new platform::Ref<KVTelephonyInfo>();
  return *cached;
}

// Declared early because the two functions need each other: the callbacks set up in
// sharedTelephony take snapshots, and a snapshot starts from sharedTelephony.
platform::Ref<KVTelephonyInfo> takeSnapshotOnQueue();

// The platform object's delegate: a changed data service takes a new snapshot.
class KVTNIDImpl final : public platform::telephony::TelephonyNetworkInfoDelegate {
 public:
  // currentInfo blocks on the network-info queue, so this must be called off that queue. The
  // result can be dropped: the snapshot reaches the cache and listeners by itself.
  void dataServiceIdentifierDidChange(const std::string&) override {
    (void)KVTelephonyInfo::currentInfo();
  }
};

// Made once, on the network-info queue, with its delegate, carrier notifier and technology observer.
const std::shared_ptr<TelephonyNetworkInfo>& sharedTelephony() {
  // A callback that fires during this setup only queues its block; the queue is serial, so the
  // block waits until the object is complete.
  static auto* shared = [] {
    auto* object = new std::shared_ptr<TelephonyNetworkInfo>(TelephonyNetworkInfo::make());
    // The static keeps a strong reference for the life of the process, whatever setDelegate itself
    // retains.
    static auto* delegate = new std::shared_ptr<KVTNIDImpl>(std::make_shared<KVTNIDImpl>());
    (*object)->setDelegate(*delegate);
    (*object)->setServiceSubscriberCellularProvidersDidUpdateNotifier(
        [](const std::string&) { KVTelephonyNetworkInfoQueue()->async([] { (void)takeSnapshotOnQueue(); }); });
    (void)platform::NotificationCenter::defaultCenter().addObserver(
        platform::telephony::kServiceRadioAccessTechnologyDidChangeNotification, nullptr, KVTelephonyNetworkInfoQueue(),
        [](const platform::Notification&) { (void)takeSnapshotOnQueue(); });
    return object;
  }();
  return *shared;
}

// Must run on the network-info queue. It returns before the comparison has run, so a caller can
// hold a snapshot that is not cached yet.
platform::Ref<KVTelephonyInfo> takeSnapshotOnQueue() {
  const auto& telephony = sharedTelephony();
  auto snapshot = KVTelephonyInfo::snapshotOf(telephony->serviceCurrentRadioAccessTechnology(),
                                              telephony->serviceSubscriberCellularProviders());
  // Blocks are queued in the order the snapshots were taken, so an older one cannot overwrite a
  // newer one.
  KVTelephonyCachedInfoQueue()->async([snapshot] {
    auto& cached = cachedInfo();
    // Compared before the cache is overwritten. At first the cache is null, which equals an empty
    // snapshot, so a first result without service, technology or carrier notifies nobody.
    const bool changed = !KVTelephonyInfo::sameInformation(cached.get(), snapshot.get());
    cached = snapshot;
    if (!changed) return;
    std::vector<KVTelephonyObserver> current;
    {
      // The list is copied so that the lock is not held while listeners run; one added after this
      // copy hears only of later changes.
      platform::MutexLock lock(listeners().mutex);
      current = listeners().listeners;
    }
    if (!current.empty()) KVTelephonyCallbackQueue()->async(KVTelephonyObserversNotify(std::move(current), snapshot));
  });
  return snapshot;
}

}  // namespace

platform::Ref<KVTelephonyInfo> KVTelephonyInfo::currentInfo() {
  platform::Ref<KVTelephonyInfo> snapshot;
  KVTelephonyNetworkInfoQueue()->sync([&] { snapshot = takeSnapshotOnQueue(); });
  return snapshot;
}

platform::Ref<KVTelephonyInfo> KVTelephonyInfo::snapshotOf(const std::map<std::string, std::string>& technologies,
                                                           const std::map<std::string, Carrier>& carriers) {
  std::optional<std::string> service = serviceWithCarrier(technologies, carriers);
  // With technologies for A only and a named carrier for B only, the first pass finds nothing and
  // this one picks B; the technology then stays empty.
  if (!service) service = serviceWithCarrier(carriers, carriers);
  if (!service && !technologies.empty()) service = technologies.begin()->first;
  if (!service && !carriers.empty()) service = carriers.begin()->first;
  std::optional<std::string> technology;
  std::optional<Carrier> carrier;
  if (service) {
    if (auto found = technologies.find(*service); found != technologies.end()) technology = found->second;
    if (auto found = carriers.find(*service); found != carriers.end()) carrier = found->second;
  }
  return std::make_shared<KVTelephonyInfo>(std::move(service), std::move(technology), std::move(carrier));
}

bool KVTelephonyInfo::sameCarrier(const KVTelephonyInfo* a, const KVTelephonyInfo* b) {
  const auto* first = a && a->carrierInfo_ ? &*a->carrierInfo_ : nullptr;
  const auto* second = b && b->carrierInfo_ ? &*b->carrierInfo_ : nullptr;
  // With at least one pointer null, equality holds only when both are.
  if (!first || !second) return first == second;
  return first->allowsVOIP == second->allowsVOIP && first->isoCountryCode == second->isoCountryCode &&
         first->carrierName == second->carrierName && first->mobileNetworkCode == second->mobileNetworkCode &&
         first->mobileCountryCode == second->mobileCountryCode;
}

bool KVTelephonyInfo::sameInformation(const KVTelephonyInfo* a, const KVTelephonyInfo* b) {
  // No snapshot at all reads as one without service, technology or carrier.
  static const KVTelephonyInfo none(std::nullopt, std::nullopt, std::nullopt);
  const KVTelephonyInfo& first = a ? *a : none;
  const KVTelephonyInfo& second = b ? *b : none;
  return sameCarrier(&first, &second) && first.dataServiceIdentifier_ == second.dataServiceIdentifier_ &&
         first.radioAccessTechnology_ == second.radioAccessTechnology_;
}

std::string KVTelephonyInfo::descriptionWithIndent(unsigned) const {
  return "<KVTelephonyInfo: service " + dataServiceIdentifier_.value_or("(null)") + ", radio " +
         radioAccessTechnology_.value_or("(null)") + ", carrier " +
         (carrierInfo_ ? carrierInfo_->carrierName.value_or("(unnamed)") : std::string("(null)")) + ">";
}

platform::dispatch::QueuePtr KVTelephonyNetworkInfoQueue() {
  static auto* queue = new platform::dispatch::QueuePtr(makeUtilityQueue("com.halvern.kvtelephony.networkinfo"));
  return *queue;
}

platform::dispatch::QueuePtr KVTelephonyCachedInfoQueue() {
  static auto* queue = new platform::dispatch::QueuePtr(makeUtilityQueue("com.halvern.kvtelephony.cachedinfo"));
  return *queue;
}

platform::dispatch::QueuePtr KVTelephonyCallbackQueue() {
  static auto* queue = new platform::dispatch::QueuePtr(makeUtilityQueue("com.halvern.kvtelephony.callback"));
  return *queue;
}

void KVTelephonyAddListener(KVTelephonyObserver listener) {
  if (!listener) return;
  platform::MutexLock lock(listeners().mutex);
  // No duplicate check: a listener added twice is stored twice. The current snapshot is not
  // replayed to it.
  listeners().listeners.push_back(std::move(listener));
}
