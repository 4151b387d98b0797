// Where each push-logging value lives in a notification payload (the request content's user
// info) and how it is typed: the accessors, the notification logging-data and alert-behaviour
// schema lists, the badging-category list, the messaging-platform classification and the client
// token. Everything here is a pure function of its arguments (and, for the token, of the main
// bundle): nothing logs, nothing keeps state, any thread. The schema lists become records or
// payload fields through the encoder of velmar_schema.h.
//
// Reading rules shared by every accessor: a missing key, a value of another type or a failed
// conversion gives none (or the documented default); nothing is reported. Typed attributes
// (push type, platform, render target, start-up type, feature tags) are found only as the boxed
// enumeration values that the push-logging setters store, never as wire text. An integer is a
// Number made from an integer (a boolean or a real is not one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notificationservice/pushlogging/push_logging_enums.h"
#include "notificationservice/pushlogging/velmar_schema.h"
#include "platform/notifications/notification_content.h"
#include "platform/objects/object.h"

// Payload keys that push logging reads (and its setters write).
inline constexpr const char* kPushLoggingPushTypeKey = "qmns_logging_push_type";
inline constexpr const char* kPushLoggingPlatformTypeKey = "qmns_logging_platform_type";
inline constexpr const char* kPushLoggingRenderTargetKey = "qmns_logging_render_target";
inline constexpr const char* kPushLoggingAppStartupTypeKey = "qmns_logging_app_startup_type";
inline constexpr const char* kPushLoggingFeatureTagsKey = "qmns_logging_feature_tags";
inline constexpr const char* kPushLoggingInterruptionLevelKey = "interruption_level";

/// Value of "ndid" and "notification_type" when the payload has no "pi" / "c" text.
inline constexpr const char* kPushLoggingEmptyOrNull = "empty-or-null-qmios";

using PushPayload = platform::Dictionary;

// ---------------------------------------------------------------------------------------------
// Accessors

[[nodiscard]] std::optional<KVStructuredLoggerTypes::Enum::QmNotificationEventsPushChannelTypeEnum>
pushChannelTypeFromPayload(const PushPayload& payload);
[[nodiscard]] std::optional<KVStructuredLoggerTypes::Enum::QmNotificationPlatformEnum> platformFromPayload(
    const PushPayload& payload);
[[nodiscard]] std::optional<KVStructuredLoggerTypes::Enum::QmNotificationRenderTargetEnum> renderTargetFromPayload(
    const PushPayload& payload);
[[nodiscard]] std::optional<KVStructuredLoggerTypes::Enum::QmNotificationAppStartupTypeEnum>
appStartupTypeFromPayload(const PushPayload& payload);
/// The feature tags in stored order (repeats kept); none unless the value is an array whose
/// elements are all boxed `MessagingFeature` cases (an empty array gives an empty list).
[[nodiscard]] std::optional<std::vector<KVStructuredLoggerTypes::Enum::MessagingFeature>> featureTagsFromPayload(
    const PushPayload& payload);
/// The platform's interruption level as stored (its unsigned raw value; 0 passive, 1 active,
/// 2 time-sensitive, 3 critical, larger values possible): a non-negative integer.
[[nodiscard]] std::optional<uint64_t> interruptionLevelFromPayload(const PushPayload& payload);
/// "is_tarrow" when it is a boolean; false otherwise.
[[nodiscard]] bool isTarrowFromPayload(const PushPayload& payload);
/// "is_corvarrow": text reads "true" as true ("false" and any other text false); otherwise an
/// integer equal to 1 is true; anything else false.
[[nodiscard]] bool isCorvarrowFromPayload(const PushPayload& payload);
/// The value under `key` when it is text.
[[nodiscard]] std::optional<std::string> stringPayloadValueForKey(const PushPayload& payload, std::string_view key);
/// The value under `key` as a signed 64-bit integer: an integer Number that fits, or text that
/// `parseDecimalInt64` accepts.
[[nodiscard]] std::optional<int64_t> int64PayloadValueForKey(const PushPayload& payload, std::string_view key);
/// "u" when the payload has that key (whatever it holds), else "qmid"; converted as
/// `int64PayloadValueForKey`. A "u" that does not convert gives none: "qmid" is not consulted.
[[nodiscard]] std::optional<int64_t> recipientUserIdFromPayload(const PushPayload& payload);
/// "tkids" → "APNS" when "tkids" is a dictionary and that entry an integer.
[[nodiscard]] std::optional<int64_t> pushTokenUserIdFromPayload(const PushPayload& payload);
/// "pim" → "pjid" when "pim" is a dictionary whose keys are all text and "pjid" is text.
[[nodiscard]] std::optional<std::string> pushInfraNotifIdFromPayload(const PushPayload& payload);
/// "bc" text parsed as JSON (through the JSON facade) into a dictionary; none when "bc" is not
/// text, is not JSON, or is JSON of another kind.
[[nodiscard]] platform::Ref<platform::Dictionary> badgeCountsFromPayload(const PushPayload& payload);
/// `badgeCountsFromPayload` → `key` ("ac" or "di"), converted as `int64PayloadValueForKey`.
[[nodiscard]] std::optional<int64_t> badgeCountPayloadValueForKey(const PushPayload& payload, std::string_view key);
/// "fnc_token" of the landing query "qm": the text is set as the query of empty URL components
/// (which percent-encodes it as query text), then read back item by item with "+" read as a space;
/// an item without a value reads as empty text; the last item of a name wins.
[[nodiscard]] std::optional<std::string> landingFnCTokenFromPayload(const PushPayload& payload);
/// "x" of the landing link "qm" when the link is a URL whose last path component is
/// "direct_v2": query items percent-decoded as they stand ("+" stays "+"), an item without a
/// value reads as "1", the last item of a name wins, and an item whose name or value does not
/// decode to UTF-8 is skipped.
[[nodiscard]] std::optional<std::string> messageIdFromLandingLink(const PushPayload& payload);

/// Decimal text to a signed 64-bit integer: ASCII digits with one optional leading "+" or "-",
/// nothing else (no spaces); empty text, any other character and overflow give none.
[[nodiscard]] std::optional<int64_t> parseDecimalInt64(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Logging data

/// The seventeen keys of the `Qmnotificationloggingdata` record in schema order, the eight
/// reserved ones without value.
[[nodiscard]] VelmarSchemaList buildPushNotificationLoggingData(const PushPayload& payload);

/// The designation label of an interruption level: "passive", "active", "time-sensitive",
/// "critical"; none above 3.
[[nodiscard]] std::optional<std::string_view> interruptionLevelDesignationLabel(uint64_t level);

/// None unless the payload holds an interruption level of at most 3; otherwise the eleven keys of
/// the `Notificationinterruptionleveldata` record with only "ios_designation_label" set.
[[nodiscard]] std::optional<VelmarSchemaList> buildAlertBehaviorData(const PushPayload& payload);

/// "badge_count" (the count, when given) and "category_values" (the record, when given).
[[nodiscard]] VelmarSchemaList buildBadgingCategoryData(
    std::optional<int64_t> badgeCount,
    const platform::Ref<KVStructuredLoggerTypes::Struct::BadgingcategorydataCategoryValues>& categoryValues);

/// The messaging platform of a notification content, first rule that holds: a broadcast-chat
/// category ("direct_v2_broadcast_chat_creation", "direct_v2_broadcast_chat_new_message") gives
/// `DIRECT_PUBLIC`; an encrypted-thread marker (`isTarrowFromPayload` or `isCorvarrowFromPayload`)
/// `DIRECT_PRIVATE`; a landing link "qm" whose last path component is "direct_v2" `DIRECT_OPEN`;
/// anything else (no "qm", or not a URL) `CORVANE`.
[[nodiscard]] KVStructuredLoggerTypes::Enum::QmNotificationPlatformEnum messagingPlatformForContent(
    const platform::NotificationContent& content);

/// A copy of the content's user info with "qmns_logging_platform_type" set to the boxed
/// `messagingPlatformForContent` case. The content itself is not changed.
[[nodiscard]] platform::Ref<platform::Dictionary> setMessagingPlatformInPayload(
    const platform::NotificationContent& content);

/// The main bundle's Info.plist "HalvernClientToken" when it is text.
[[nodiscard]] std::optional<std::string> clientTokenFromBundle();
/// `clientTokenFromBundle` as the registry offers it to other plug-ins (function 142, behind
/// socket 0x08833C6D): the token as a String, or null.
[[nodiscard]] platform::Id clientTokenFromBundlePlugin();
