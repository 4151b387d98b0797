// A snapshot of the device's cellular data service (`KVTelephonyInfo`) and the three serial queues
// telephony work runs on: the platform telephony object is made, and snapshots are taken, on
// "com.halvern.kvtelephony.networkinfo"; each snapshot is compared with the cached one on
// "com.halvern.kvtelephony.cachedinfo"; registered listeners are told of a change on
// "com.halvern.kvtelephony.callback".
#pragma once

#include <optional>
#include <string>

#include "analytics/environment_values.h"
#include "platform/dispatch/queue.h"
#include "platform/network/telephony.h"
#include "platform/objects/object.h"

class KVTelephonyInfo final : public platform::Object {
 public:
  KVTelephonyInfo(std::optional<std::string> dataServiceIdentifier, std::optional<std::string> radioAccessTechnology,
                  std::optional<platform::telephony::Carrier> carrierInfo)
      : dataServiceIdentifier_(std::move(dataServiceIdentifier)),
        radioAccessTechnology_(std::move(radioAccessTechnology)),
        carrierInfo_(std::move(carrierInfo)) {}

  [[nodiscard]] const std::optional<std::string>& kv_dataServiceIdentifier() const { return dataServiceIdentifier_; }
  /// One of the constants of platform/app/radio_access_technology.h, or none.
  [[nodiscard]] const std::optional<std::string>& kv_radioAccessTechnology() const { return radioAccessTechnology_; }
  [[nodiscard]] const std::optional<platform::telephony::Carrier>& kv_carrierInfo() const { return carrierInfo_; }

  /// A new snapshot from the shared platform telephony object, taken synchronously on the
  /// network-info queue (which must not be the caller's); then compared with the cached one, and
  /// on a change the listeners are told.
  [[nodiscard]] static platform::Ref<KVTelephonyInfo> currentInfo();

  /// The choice of the data service among the services' technologies and carriers: among the
  /// technology services the first whose carrier has name, country code, network code and ISO
  /// country code, else the last whose carrier has any of them; the same among the carrier
  /// services; then the first technology service; then the first carrier service.
  [[nodiscard]] static platform::Ref<KVTelephonyInfo> snapshotOf(
      const std::map<std::string, std::string>& technologies,
      const std::map<std::string, platform::telephony::Carrier>& carriers);

  /// Equal when both have no carrier, or when their carriers agree in VoIP permission, ISO
  /// country code, name, network code and country code.
  [[nodiscard]] static bool sameCarrier(const KVTelephonyInfo* a, const KVTelephonyInfo* b);
  /// The change test of the cached snapshot: the same carrier (as above), data-service identifier
  /// and radio access technology; an absent snapshot counts as one without any of them.
  [[nodiscard]] static bool sameInformation(const KVTelephonyInfo* a, const KVTelephonyInfo* b);

  [[nodiscard]] std::string className() const override { return "KVTelephonyInfo"; }
  [[nodiscard]] std::string descriptionWithIndent(unsigned level) const override;

 private:
  std::optional<std::string> dataServiceIdentifier_;
  std::optional<std::string> radioAccessTechnology_;
  std::optional<platform::telephony::Carrier> carrierInfo_;
};

/// The queues, each made once (serial, utility quality of service).
[[nodiscard]] platform::dispatch::QueuePtr KVTelephonyNetworkInfoQueue();
[[nodiscard]] platform::dispatch::QueuePtr KVTelephonyCachedInfoQueue();
[[nodiscard]] platform::dispatch::QueuePtr KVTelephonyCallbackQueue();

/// Registers a listener told (on the callback queue) with each changed snapshot.
void KVTelephonyAddListener(KVTelephonyObserver listener);
