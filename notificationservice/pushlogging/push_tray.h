// Two companions of the push logging API (notification_logging.h): the push tray summary that the
// will-display and clicked events carry, and the pending-click state behind the landing
// functional-correctness event. The landing event's payload is built in push_lifecycle_events.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "platform/notifications/user_notification_center.h"
#include "platform/objects/object.h"

/// Describes the notification tray when a notification is about to be shown or is clicked.
class QMPushTrayLoggingHelper {
 public:
  /// Receives the encoded `Pushtraystate` dictionary, or null when the lookup is switched off.
  using Completion = std::function<void(const platform::Ref<platform::Dictionary>& pushTrayState)>;

  /// The lookup's switch. In an app extension: bit 0 of the device experiment value
  /// "QMMCBridge:73807.0" (key "device_id_key") in the shared device defaults; off without them.
  /// In the application: the RezadiVuzizu boolean 0x41042600001e3b read through the shared
  /// launcher set with the default read options, default false.
  [[nodiscard]] static bool isPushTrayLoggingEnabled();

  /// When the switch is off, calls `completion` at once on the caller's thread with null.
  /// Otherwise asks the user-notification centre for the delivered notifications and calls
  /// `completion` on the centre's thread with their summary (`pushTrayStateForDeliveredNotifications`).
  static void fetchPushTrayState(Completion completion);

  /// The encoded `Pushtraystate` of a delivered list in tray order: "count", "group_count" (runs of
  /// at least two consecutive notifications of one thread) and "tray_context" (one
  /// `Pushtraycontext` per notification, built run by run). Thread identifiers and recipient user
  /// ids get local numbers from 1 in order of first appearance, afresh on every call; a missing
  /// thread identifier is numbered like any other text, a missing recipient as user id 0.
  [[nodiscard]] static platform::Ref<platform::Dictionary> pushTrayStateForDeliveredNotifications(
      const platform::DeliveredNotifications& delivered);
};

/// The pending click that the landing functional-correctness event checks.
///
/// States: idle (no data, timestamp 0) and click pending (data and timestamp set). A click
/// registration enters or replaces the pending state; a landing call whose stored token is present
/// and non-empty returns to idle, whether or not its event was logged; any other landing call
/// changes nothing.
///
/// Thread-safe: the state is under a mutex, and a landing call takes the pending click and
/// returns to idle in one step, so a registration made meanwhile is kept for the next landing.
class QMNotificationFunctionalCorrectnessAnalyticsHelper {
 public:
  /// Created once on first use, idle; never destroyed.
  [[nodiscard]] static QMNotificationFunctionalCorrectnessAnalyticsHelper& sharedInstance();

  /// Stores `data` (copied; null stores nothing pending) with the current wall-clock time.
  static void registerNotificationClickedWithData(const platform::Ref<platform::Dictionary>& data);

  /// Logs "qm_notification_landing_fnc" for the pending click with container module
  /// "qm_push_notifications" and the `QMAnalytics` class object as logger (which does not log in
  /// the app extensions), then returns to idle. Without pending data, or when the stored data holds
  /// no or an empty fnc token, does nothing.
  static void logLandingFunctionalCorrectnessEventWithToken(const std::optional<std::string>& token);

  /// The fnc token of the pending data's landing query "qm"; none when idle or without a token.
  [[nodiscard]] std::optional<std::string> getFncToken() const;
  [[nodiscard]] platform::Ref<platform::Dictionary> analyticsData() const;
  /// Seconds since 1970 of the registered click; 0 when idle.
  [[nodiscard]] double notificationClickTimestamp() const;

  /// `logLandingFunctionalCorrectnessEventWithToken` with the logger given (tests use a recording
  /// logger to see the event the shared path builds).
  static void logLandingFunctionalCorrectnessEventWithToken(const std::optional<std::string>& token,
                                                            const platform::Id& logger);

  QMNotificationFunctionalCorrectnessAnalyticsHelper() = default;
  QMNotificationFunctionalCorrectnessAnalyticsHelper(const QMNotificationFunctionalCorrectnessAnalyticsHelper&) = delete;
  QMNotificationFunctionalCorrectnessAnalyticsHelper& operator=(const QMNotificationFunctionalCorrectnessAnalyticsHelper&) =
      delete;

 private:
  mutable platform::Mutex mutex_;
  platform::Ref<platform::Dictionary> analyticsData_ KV_GUARDED_BY(mutex_);  // null when idle
  double notificationClickTimestamp_ KV_GUARDED_BY(mutex_) = 0;
};
