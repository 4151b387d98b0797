// The entry point of push-lifecycle logging: one log call per moment in a notification's life
// (received, will display, clicked, dismissed, expired, force removed, action, suppressed,
// revoked), each turned into an analytics event, and the setters that add logging attributes to a
// user info. The payload builders are in push_lifecycle_events.h, the tray summary in push_tray.h.
//
// Every event goes to the logger given by the caller with event tag 1, requested latency 300
// seconds, the call's container module and a privacy context holding the push-logging application
// identifier under "pfhId". A null logger, or one that is not a `KVAnalyticsLogging`, logs nothing.
// Log calls may be made from any thread; will display and clicked log from the push tray lookup's
// completion (the user-notification centre's thread), all others before they return. Payload
// blocks read only their own copy of the call's values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_logging.h"
#include "notificationservice/pushlogging/push_logging_vocabulary.h"
#include "platform/notifications/notification_content.h"
#include "platform/notifications/user_notification_center.h"
#include "platform/objects/object.h"

/// Info.plist key of the push-logging application identifier (decimal text). Without it events
/// carry an empty privacy context.
inline constexpr const char* kQMPushLoggingApplicationIDInfoKey = "QMPushLoggingApplicationID";

/// The push-logging application identifier from the main bundle's Info.plist, read at each call;
/// none when absent or not text.
[[nodiscard]] std::optional<std::string> QMPushLoggingApplicationIdentifier();

/// Hands one event to `logger` (already known to conform): metadata with `eventTag` ORed in, the
/// requested latency, `containerModule` as module and the privacy context {"pfhId": identifier}.
void logPushLoggingEvent(KVAnalyticsLogging& logger, const std::string& eventName, KVAnalyticsPayloadBlock payloadBlock,
                         uint64_t eventTag, const std::string& containerModule, double requestedLatency);

class QMNotificationLogging {
 public:
  using Source = QMNotificationLoggingSource;
  using UserInfo = platform::Ref<platform::Dictionary>;
  using AppState = platform::Ref<platform::Number>;

  // Log calls. `userInfo` null reads as empty; `appState` is the platform application state number
  // (0 active, 1 inactive, 2 background) or null.

  static void logReceivedWithUserInfo(const UserInfo& userInfo, Source source, const platform::Id& logger,
                                      const std::string& containerModule, const AppState& appState);
  static void logWillDisplayWithUserInfo(const UserInfo& userInfo, Source source, const platform::Id& logger,
                                         const std::string& containerModule, const AppState& appState);
  /// The time in push tray is the absolute value of the number's 64-bit integer value; null leaves
  /// it out.
  static void logDismissedWithUserInfo(const UserInfo& userInfo, const platform::Ref<platform::Number>& timeInPushTraySeconds,
                                       Source source, const platform::Id& logger, const std::string& containerModule,
                                       const AppState& appState);
  static void logClickedWithUserInfo(const UserInfo& userInfo, const platform::Ref<platform::Number>& timeInPushTraySeconds,
                                     Source source, const platform::Id& logger, const std::string& containerModule,
                                     const AppState& appState);
  static void logExpired(const UserInfo& userInfo, double timeInPushTraySeconds, Source source, const platform::Id& logger,
                         const std::string& containerModule, const AppState& appState);
  static void logForceRemoved(const UserInfo& userInfo, double timeInPushTraySeconds, Source source,
                              const platform::Id& logger, const std::string& containerModule, const AppState& appState);
  /// One "qm_notification_revoked" per removed notification, in list order, then one
  /// "qm_notification_revoked_result" for the last removed notification's user info (the silent
  /// push's when none was removed) with the number removed.
  static void logRevokeWithSilentRevokingNotification(const UserInfo& silentPushUserInfo,
                                                      const platform::DeliveredNotifications& deletedNotifications,
                                                      Source source, const platform::Id& logger,
                                                      const std::string& containerModule, const std::string& revokeReason,
                                                      const platform::Ref<platform::Dictionary>& ephemeralityParams,
                                                      const AppState& appState);
  static void logSuppressed(const UserInfo& userInfo, Source source, const platform::Id& logger,
                            const std::string& containerModule, const AppState& appState,
                            const std::optional<std::string>& reason, const platform::Ref<platform::Number>& isBackgroundAccount,
                            const std::optional<std::vector<int64_t>>& deviceLoggedInUserIds);
  /// The identifier maps to its action by exact match; anything else is "UNKNOWN".
  static void logAction(const std::string& actionIdentifier, const UserInfo& userInfo, double timeInPushTraySeconds,
                        Source source, const platform::Id& logger, const std::string& containerModule,
                        const AppState& appState);

  // Setters: each returns a new user info with one attribute set (or removed when given none) and
  // never changes its argument; an argument that is not a dictionary is returned as it is.

  [[nodiscard]] static platform::Id setPushTypeToAPNSFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id setPushTypeToTolvFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id setPushTypeToMemFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id setPushTypeToQuadeFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id setPushTypeToPushKitFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id setRenderTargetAsSystemFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id setRenderTargetAsCustomInAppFor(const platform::Id& userInfo);
  /// "cold" when running in the service extension, "warm_hot" otherwise.
  [[nodiscard]] static platform::Id setAppStartupTypeFor(const platform::Id& userInfo, bool runningInNSE);
  [[nodiscard]] static platform::Id setInterruptionLevelFor(const platform::Id& userInfo, uint64_t interruptionLevel);
  // Feature tags are appended in call order; repeats are kept.
  [[nodiscard]] static platform::Id addVanishModeFeatureTagFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id addDisappearingMessageFeatureTagFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id addNotificationPreviewControlHideMessageContentFeatureTagFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id addLockedChatFeatureTagFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id addIsBraskFeatureTagFor(const platform::Id& userInfo);
  /// The content's user info with its messaging platform classified (`setMessagingPlatformInPayload`).
  [[nodiscard]] static platform::Ref<platform::Dictionary> setPlatformWithContent(const platform::NotificationContent& content);
  [[nodiscard]] static platform::Ref<platform::Dictionary> setPlatformWithNotificationRequest(
      const platform::NotificationRequest& request);
  [[nodiscard]] static platform::Ref<platform::Dictionary> setPlatformWithNotification(
      const platform::DeliveredNotification& notification);
  /// "direct_private" when the user info carries an encrypted-thread marker, else "direct_open".
  [[nodiscard]] static platform::Id setPlatformForTolvNotifFor(const platform::Id& userInfo);
  [[nodiscard]] static platform::Id setOtidFor(const platform::Id& userInfo, const std::optional<std::string>& otid);
  [[nodiscard]] static platform::Id setMiTraceIdFor(const platform::Id& userInfo, const std::optional<std::string>& miTraceId);
  [[nodiscard]] static platform::Id setNdidOnlyForTolvNotifFor(const platform::Id& userInfo, const std::string& ndid);
  /// "c" = the text under "message_type_id" of `contentInfo`; without such text "c" is left out of
  /// the copy.
  [[nodiscard]] static platform::Id setNotifTypeFor(const platform::Id& userInfo,
                                                    const platform::Ref<platform::Dictionary>& contentInfo);
  /// "c" = the text of the notification type (0 to 33, 1001, 1002); an unlisted type removes "c".
  [[nodiscard]] static platform::Id setNotifTypeOnlyForTolvNotifFor(const platform::Id& userInfo, uint64_t type);
};

/// The logger the product mutator passes: the shared extension logger.
class LMRNotificationLoggingHelpers {
 public:
  [[nodiscard]] static platform::Id logger();
};
