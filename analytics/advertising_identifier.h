// The advertising-tracking plug-in functions of the registry: the advertising identifier, the
// tracking-authorization status and its request (socket 0x131EC96B), and the gated advertising
// identifier (socket 0x19BCDCCD). No code of the programs looks these sockets up; they are there
// for plug-ins.
//
// Both identifier functions answer only while `KVAnalyticsAdvertisingIdentifierAllowed()` (socket
// 0x30364BE2) is true, so no path hands out the identifier without that switch; with it on, they
// answer the platform identifier, nil when that is the all-zero one (tracking not authorised).
#pragma once

#include <functional>
#include <string>

#include "platform/objects/object.h"

/// Posted (no object) after a tracking-authorization request was answered.
inline constexpr const char* kKVAdTrackingStatusDidChangeNotification = "kv_ad_tracking_status_did_change_notification";

/// Registry function 158 (socket 0x131EC96B, first): the advertising identifier.
[[nodiscard]] platform::Ref<platform::String> KVAdvertisingIdentifier();
/// Registry function 159 (socket 0x19BCDCCD): the gated advertising identifier.
[[nodiscard]] platform::Ref<platform::String> KVGatedAdvertisingIdentifier();
/// What both answer for a given switch: nil while `allowed` is false or the platform identifier is
/// the all-zero one, else the platform identifier.
[[nodiscard]] platform::Ref<platform::String> KVAdvertisingIdentifierIfAllowed(bool allowed);

/// Registry function 157 (socket 0x131EC96B, third): the platform's tracking-authorization status
/// as an unsigned number.
[[nodiscard]] platform::Ref<platform::Number> KVTrackingAuthorizationStatus();

/// The completion of a request: the status as an unsigned number, or nil when the system has no
/// tracking-authorization service.
using KVTrackingAuthorizationCompletion = std::function<void(const platform::Ref<platform::Number>& status)>;
/// Registry function 160 (socket 0x131EC96B, second): asks the platform for authorization; its
/// answer goes to `completion`, then "kv_ad_tracking_status_did_change_notification" is posted.
/// Without the service the completion hears nil at once and nothing is posted.
void KVRequestTrackingAuthorization(const KVTrackingAuthorizationCompletion& completion);
