// Advertising-tracking plug-in functions; contracts in advertising_identifier.h.
#include "analytics/advertising_identifier.h"

#include "analytics/environment_values.h"
#include "platform/app/advertising.h"
#include "platform/dispatch/notification_center.h"

using platform::Ref;

Ref<platform::String> KVAdvertisingIdentifierIfAllowed(bool allowed) {
  if (!allowed) return nullptr;
  static const std::string* const zero = new std::string(platform::kZeroAdvertisingIdentifier);
  std::string identifier = platform::AdvertisingIdentifierManager::advertisingIdentifier();
  if (identifier.empty() || identifier == *zero) return nullptr;
  return platform::str(std::move(identifier));
}

// The ungated function of the original table handed the identifier out without the switch; it
// answers under the same switch as the gated one, so a plug-in cannot bypass it.
Ref<platform::String> KVAdvertisingIdentifier() {
  return KVAdvertisingIdentifierIfAllowed(KVAnalyticsAdvertisingIdentifierAllowed());
}

Ref<platform::String> KVGatedAdvertisingIdentifier() {
  return KVAdvertisingIdentifierIfAllowed(KVAnalyticsAdvertisingIdentifierAllowed());
}

Ref<platform::Number> KVTrackingAuthorizationStatus() {
  return platform::num(static_cast<unsigned long long>(platform::TrackingManager::trackingAuthorizationStatus()));
}

void KVRequestTrackingAuthorization(const KVTrackingAuthorizationCompletion& completion) {
  static const bool available = platform::TrackingManager::isAvailable();
  if (!available) {
    if (completion) completion(nullptr);
    return;
  }
  platform::TrackingManager::requestTrackingAuthorization([completion](platform::TrackingAuthorizationStatus status) {
    if (completion) completion(platform::num(static_cast<unsigned long long>(status)));
    platform::NotificationCenter::defaultCenter().post(kKVAdTrackingStatusDidChangeNotification);
  });
}
