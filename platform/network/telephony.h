// Telephony network information: the cellular data services of the device, each with its radio
// access technology (platform/app/radio_access_technology.h) and its carrier. This machine has
// no cellular modem the stand-in could ask, so it reports no service at all; tests and tools inject
// services, technologies and carriers, which every object sees (the state is process-wide, as the
// device's is). An injected technology change posts
// `kServiceRadioAccessTechnologyDidChangeNotification` (object: the service identifier) on the
// default notification centre and tells each object's delegate that the data service changed; an
// injected carrier calls each object's carrier notifier with the service identifier.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/mutex.h"

namespace platform::telephony {

inline constexpr const char* kServiceRadioAccessTechnologyDidChangeNotification =
    "ServiceRadioAccessTechnologyDidChangeNotification";

/// A carrier as the subscriber's card describes it; any field may be missing.
struct Carrier {
  std::optional<std::string> carrierName;
  std::optional<std::string> mobileCountryCode;
  std::optional<std::string> mobileNetworkCode;
  std::optional<std::string> isoCountryCode;
  bool allowsVOIP = false;

  friend bool operator==(const Carrier&, const Carrier&) = default;
};

class TelephonyNetworkInfoDelegate {
 public:
  virtual ~TelephonyNetworkInfoDelegate() = default;
  virtual void dataServiceIdentifierDidChange(const std::string& identifier) = 0;
};

class TelephonyNetworkInfo : public std::enable_shared_from_this<TelephonyNetworkInfo> {
 public:
  [[nodiscard]] static std::shared_ptr<TelephonyNetworkInfo> make();
  ~TelephonyNetworkInfo();

  /// Service identifier → radio access technology, of the services that have one.
  [[nodiscard]] std::map<std::string, std::string> serviceCurrentRadioAccessTechnology() const;
  /// Service identifier → carrier.
  [[nodiscard]] std::map<std::string, Carrier> serviceSubscriberCellularProviders() const;
  /// The service that carries data, when one was injected.
  [[nodiscard]] std::optional<std::string> dataServiceIdentifier() const;

  /// Held weakly.
  void setDelegate(std::weak_ptr<TelephonyNetworkInfoDelegate> delegate);
  void setServiceSubscriberCellularProvidersDidUpdateNotifier(std::function<void(const std::string&)> notifier);

  /// Sets (or, with nullopt, removes) the technology of `service`, which becomes the data service.
  static void injectRadioAccessTechnology(const std::string& service, std::optional<std::string> technology);
  /// Sets (or removes) the carrier of `service`.
  static void injectCarrier(const std::string& service, std::optional<Carrier> carrier);
  /// Back to no service at all (tests).
  static void resetForTesting();

  TelephonyNetworkInfo() = default;

 private:
  /// The lock of the process-wide telephony state, which also guards every object's fields.
  static Mutex& stateMutex();
  std::weak_ptr<TelephonyNetworkInfoDelegate> delegate_ KV_GUARDED_BY(stateMutex());
  std::function<void(const std::string&)> carrierNotifier_ KV_GUARDED_BY(stateMutex());
};

}  // namespace platform::telephony
