// The delivery-logging content mutator ("foa_delivery_logging"), the first mutator of every
// request: it logs one "messaging_notification_event" recording that the extension received the
// push, through the analytics logger that registry socket 0x400A843E supplies, and hands the
// content back unchanged. It never alters the content and never drops a notification. The
// pipeline that runs it is notification_service.h.
#pragma once

#include <cstdint>
#include <optional>

#include "notificationservice/notification_service.h"
#include "platform/notifications/notification_content.h"
#include "platform/objects/object.h"

inline constexpr const char* kDeliveryLoggingMutatorIdentifier = "foa_delivery_logging";
inline constexpr const char* kMessagingNotificationEventName = "messaging_notification_event";

/// The record of one "messaging_notification_event". Null fields are left out of the payload.
struct KVMessagingNotificationEvent {
  platform::Ref<platform::String> carrier;          // "carrier"
  platform::Ref<platform::String> channel;          // "channel"
  platform::Ref<platform::String> extraInfo;        // "extra_info"
  platform::Ref<platform::String> qmNseUserId;      // "qm_nse_user_id"
  std::optional<int64_t> memoryUsageBytes;          // "memory_usage_bytes"
  platform::Id messageId;                           // "message_id"
  platform::Id messageTypeId;                       // "message_type_id"
  platform::Ref<platform::String> notifEvent;       // "notif_event"
  platform::Ref<platform::String> notifEventLogFlag;  // "notif_event_log_flag"
  platform::Id notifId;                             // "notif_id"
  platform::Id notifType;                           // "notif_type"
  platform::Ref<platform::String> piNid;            // "pi_nid"
  std::optional<int64_t> pushUsecaseId;             // "push_usecase_id"
  platform::Id unifiedNotifType;                    // "unified_notif_type"

  /// The non-null fields under their payload keys.
  [[nodiscard]] platform::Ref<platform::Dictionary> payload() const;
};

/// What an event-fields provider (socket 0x0C78958D) returns for a content; the socket is empty
/// in Pushmend, which uses the payload instead.
struct KVMessagingNotificationEventFields {
  platform::Id notificationId;
  platform::Id messageId;
  platform::Id notificationType;
  platform::Ref<platform::String> extraInfo;
  platform::Ref<platform::String> carrier;
  platform::Ref<platform::String> channel;
  platform::Ref<platform::Number> memoryUsage;
  platform::Ref<platform::String> extensionUserId;
};
using KVMessagingNotificationEventFieldsFunction =
    KVMessagingNotificationEventFields(const platform::Ref<platform::MutableNotificationContent>& content);

/// NO only when "pim" → "l" is the string "0"; YES when it is absent, not a string, or any other
/// string (and for a null content).
[[nodiscard]] bool shouldLogReceivedPush(const platform::Ref<platform::NotificationContent>& content);

/// "p" → "t"; else "aps" → "category"; else the top-level "t"; else "p" → "nc". Without a "p"
/// dictionary only the category and the top-level "t" are tried. Null when none is there.
[[nodiscard]] platform::Id notificationTypeFromPayload(const platform::Ref<platform::NotificationContent>& content);

/// "isEncrypted: <0|1>, isHPKEEncrypted: <0|1>, t: <t>, category: <category>, log_site:
/// KVPushReliabilityLogger": presence of "ep" and "hep", the top-level "t" and "aps" →
/// "category" ("(null)" for an absent value).
[[nodiscard]] std::string deliveryLoggingExtraInfo(const platform::Ref<platform::Dictionary>& userInfo);

/// Logs the record as "messaging_notification_event" (event tag 1, requested latency 300 s)
/// through the logger of socket 0x400A843E; without a logger (empty socket, or an object that is
/// not an analytics logger) nothing is logged.
void messagingNotificationEventLog(const KVMessagingNotificationEvent& event);

/// The run function (`deliveryLoggingRun`, function 47): logs the event unless the payload turns
/// it off, then calls the completion with the content, unchanged, before returning.
void deliveryLoggingRun(const platform::Ref<KVPushmendPluginContent>& pluginContent);
