// Advertising identifier and app-tracking authorization (the identifier manager and the
// tracking-transparency service of the phone).
//
// This host has no advertising identifier: the stand-in answers the all-zero identifier, as the
// phone does while tracking is not authorised, and the status "not determined". The service that
// asks the user counts as available; with no user to ask, a request answers the current status at
// once, on the caller's thread. Tests set the identifier and the status; all calls are
// thread-safe.
#pragma once

#include <functional>
#include <string>

namespace platform {

/// `ATTrackingManagerAuthorizationStatus`.
enum class TrackingAuthorizationStatus : unsigned long {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
};

/// The identifier the phone reports while tracking is not allowed.
inline constexpr const char* kZeroAdvertisingIdentifier = "00000000-0000-0000-0000-000000000000";

class AdvertisingIdentifierManager {
 public:
  /// `advertisingIdentifier` in upper-case 8-4-4-4-12 text (the all-zero one unless set).
  [[nodiscard]] static std::string advertisingIdentifier();
  static void setAdvertisingIdentifierForTesting(std::string identifier);
};

class TrackingManager {
 public:
  [[nodiscard]] static TrackingAuthorizationStatus trackingAuthorizationStatus();
  /// Whether the service exists on this system (it does here).
  [[nodiscard]] static bool isAvailable();
  /// `requestTrackingAuthorizationWithCompletionHandler:`: the handler hears the status.
  static void requestTrackingAuthorization(const std::function<void(TrackingAuthorizationStatus)>& handler);
  static void setTrackingAuthorizationStatusForTesting(TrackingAuthorizationStatus status);
};

}  // namespace platform
