// The payload builders of the push-lifecycle events, their contexts, the messaging-data builder and
// the landing functional-correctness event. The log calls that build contexts and hand payload
// blocks to the analytics logger are in notification_logging.h; the accessors that read the user
// info are in push_payload_accessors.h, the encoder in velmar_schema.h.
//
// A context is immutable once the log call has made it, and holds its own immutable copy of the
// user info: the logger may call the payload block later, on any thread, or never, and a builder
// reads nothing but its context. Calling a builder twice gives equal payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notificationservice/pushlogging/push_logging_vocabulary.h"
#include "platform/notifications/notification_content.h"
#include "platform/objects/object.h"

/// What every event's context holds.
struct QMPushLoggingCommonContext {
  QMNotificationLoggingSource source = QMNotificationLoggingSource::APP;
  platform::Ref<platform::Dictionary> userInfo;         // immutable; never null
  platform::Ref<platform::Number> appState;             // the platform application state, or null
  platform::Ref<platform::Dictionary> messagingData;    // `buildMessagingData`; never null
  platform::Ref<platform::Dictionary> pushLoggingData;  // the `Qmnotificationloggingdata` dictionary
  std::optional<std::vector<int64_t>> tokenIds;         // one element when present
};

/// Gathers the common values from `userInfo` (copied deeply, so later changes by the caller do
/// not reach the payload; null reads as empty).
[[nodiscard]] QMPushLoggingCommonContext makePushLoggingCommonContext(
    const platform::Ref<platform::Dictionary>& userInfo, QMNotificationLoggingSource source,
    const platform::Ref<platform::Number>& appState, std::optional<bool> isBackgroundAccount = std::nullopt);

struct QMReceivedEventContext {
  QMPushLoggingCommonContext common;
  platform::Ref<platform::Dictionary> activityBadgeContext;  // `Badgingcategorydata` of "ac"
  platform::Ref<platform::Dictionary> directBadgeContext;    // `Badgingcategorydata` of "di"
  int64_t totalBadgeCount = 0;
};
struct QMWillDisplayEventContext {
  QMPushLoggingCommonContext common;
  platform::Ref<platform::Dictionary> interruptionLevel;  // `Notificationinterruptionleveldata`, or null
  platform::Ref<platform::Dictionary> pushTrayState;      // or null
};
struct QMClickedEventContext {
  QMPushLoggingCommonContext common;
  platform::Ref<platform::Dictionary> pushTrayState;  // or null
  std::optional<int64_t> timeInPushTraySeconds;
};
struct QMDismissedEventContext {
  QMPushLoggingCommonContext common;
  std::optional<int64_t> timeInPushTraySeconds;
};
/// Expired and force removed.
struct QMExpiredEventContext {
  QMPushLoggingCommonContext common;
  std::string containerModule;
  double timeInPushTraySeconds = 0;
};
struct QMActionEventContext {
  QMPushLoggingCommonContext common;
  QMNotificationActionIdEnum action = QMNotificationActionIdEnum::UNKNOWN;
  double timeInPushTraySeconds = 0;
};
struct QMSuppressedEventContext {
  QMPushLoggingCommonContext common;
  std::optional<std::vector<int64_t>> deviceLoggedInUserIds;
  std::optional<std::string> reason;
};
struct QMRevokedEventContext {
  QMPushLoggingCommonContext common;
  platform::Ref<platform::NotificationContent> content;  // the removed notification's content
  platform::Ref<platform::Number> ephemeralDuration;     // or null
  std::optional<std::string> revokingPushId;
  std::string revokeReason;
  double timeInPushTraySeconds = 0;  // seconds between delivery and the log call, made non-negative
};
struct QMRevokedResultEventContext {
  QMPushLoggingCommonContext common;
  int64_t removedCount = 0;
};
struct QMLandingFncEventContext {
  QMPushLoggingCommonContext common;
  bool landingStatus = false;
  int64_t timeSpentSeconds = 0;
};

/// The "messaging_data" dictionary (`Qmmessagingnotificationattributes`) of a user info:
/// "tarrow_thread_id" ("qmd_logging_tarrow_thread_id", or "tid" only when that key is absent),
/// "pellory_thread_id", "mitrace_id" (decimal text under "mtr_id"), "open_thread_id" (first text of
/// "t_id", "qmd_logging_thread_id", "thread_qmid"), "otid" ("cc"), "feature_tags" (raw values) and
/// "is_bg_account" (the flag, when known). Integers are integer numbers or decimal text in range; a
/// present key that does not convert leaves its field out without falling back. Possibly empty.
[[nodiscard]] platform::Ref<platform::Dictionary> buildMessagingData(const platform::Dictionary& userInfo,
                                                                     std::optional<bool> isBackgroundAccount);

// The builders: each returns the payload of its event (text keys, absent values left out).
[[nodiscard]] platform::Ref<platform::Dictionary> buildReceivedPayload(const QMReceivedEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildWillDisplayPayload(const QMWillDisplayEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildClickedPayload(const QMClickedEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildDismissedPayload(const QMDismissedEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildExpiredPayload(const QMExpiredEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildForceRemovedPayload(const QMExpiredEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildActionPayload(const QMActionEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildSuppressedPayload(const QMSuppressedEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildRevokedPayload(const QMRevokedEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildRevokedResultPayload(const QMRevokedResultEventContext& context);
[[nodiscard]] platform::Ref<platform::Dictionary> buildLandingFncPayload(const QMLandingFncEventContext& context);

/// Logs "qm_notification_landing_fnc" with source "app": nothing when `logger` is null or not an
/// analytics logger. "landing_fnc_time_spent_in_ms" carries `timeSpentSeconds` as given, in whole
/// seconds (the name is historical; readers of the event expect seconds).
void logLandingFncEvent(const platform::Ref<platform::Dictionary>& userInfo, const platform::Id& logger,
                        const std::string& containerModule, const platform::Ref<platform::Number>& appState,
                        bool landingStatus, int64_t timeSpentSeconds);

// Numeric conversions of the time fields, defined for every input.

/// |value| of a platform number's 64-bit integer value; the most negative value saturates to the
/// largest. None for a null number.
[[nodiscard]] std::optional<int64_t> absoluteSecondsFromNumber(const platform::Ref<platform::Number>& number);
/// |seconds| truncated toward zero; beyond the 64-bit range (infinities included) saturates to the
/// largest value; NaN gives none.
[[nodiscard]] std::optional<int64_t> absoluteTruncatedSeconds(double seconds);
