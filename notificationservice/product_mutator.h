// The product's content mutator ("lumora_notification_service_extension"), the second mutator of
// every request, after delivery logging. For each notification it logs that the extension received
// it; checks, for logging only, whether it is a repeat, whether any account is logged in on the
// device and whether the addressed user is one of them, logging a suppression event with a reason
// when a check fails; records the push identifier in the received-notification list of the app
// group; then makes a communication notification, attaches the payload's image, or leaves the
// content as it is (communication_notifications.h); and always ends with the will-display event
// and the pipeline's completion.
//
// What holds:
// - Every request is delivered: the checks only log. The completion is called exactly once per
//   run, through `logAndCompleteWithContent` (before `lumoraMutatorRun` returns on the plain
//   path; later, from another thread, on the communication and attachment paths).
// - The received list holds at most kReceivedNotificationsLimit identifiers, oldest first; a new
//   identifier beyond that drops the oldest ones. Identifiers and user ids from the payload are
//   only ever values and parts of keys inside the app group's defaults suite, never file names.
// - The tracker's read-modify-write of the shared defaults is one atomic update of the suite
//   (UserDefaults::update), so extension processes recording at once lose no identifier. With
//   both "pi" and "u" the push is recorded before the checks, and that same update answers the
//   repeat check: of several processes handed one push at once, exactly one takes it as new.
// - The last-received timestamps are kept for the newest kLastReceivedTimestampUsersLimit users
//   (and within kLastReceivedTimestampKeyBytesLimit bytes of key text): older users' keys are
//   removed when a new one is written, so the suite stays small however many users are addressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notificationservice/notification_service.h"
#include "platform/notifications/notification_content.h"
#include "platform/objects/object.h"

inline constexpr const char* kLumoraMutatorIdentifier = "lumora_notification_service_extension";
/// The container module of the mutator's events.
inline constexpr const char* kLumoraContainerModule = "LumoraNotificationService";

/// Keys of the received-notification tracker in the app group's defaults.
inline constexpr const char* kQMNotificationTrackerReceivedNotificationsKey = "QMNotificationTrackerReceivedNotifications";
inline constexpr const char* kQMNotificationTrackerLastReceivedTimestampKey = "QMNotificationTrackerLastReceivedTimestamp";
inline constexpr size_t kReceivedNotificationsLimit = 52;
/// Users whose last-received timestamp is kept, and the most key text those keys may hold.
inline constexpr size_t kLastReceivedTimestampUsersLimit = 52;
inline constexpr size_t kLastReceivedTimestampKeyBytesLimit = 32 * 1024;
/// Device defaults key of the logged-in accounts' primary keys.
inline constexpr const char* kLoggedInUserPKKey = "auth_service_logged_in_user_pk";

/// Suppression reasons.
inline constexpr const char* kSuppressionReasonRepeat = "de-duping";
inline constexpr const char* kSuppressionReasonNoAccounts = "empty_logged_in_list";
inline constexpr const char* kSuppressionReasonLoggedOut = "user-logged-out";

/// The run function (function 3): runs `processLumoraNotification`, holding the plug-in content
/// for the call.
void lumoraMutatorRun(const platform::Ref<KVPushmendPluginContent>& pluginContent);

/// The steps of one run (network monitoring, received event, the tracker and the three checks,
/// the route). Returns once the route has completed (plain path) or started its asynchronous work.
void processLumoraNotification(const platform::Ref<KVPushmendPluginContent>& pluginContent);

/// Logs "qm_notification_suppressed" with `reason` and the logged-in ids (none for a repeat)
/// through the extensions' analytics logger; nothing without a logger.
void logNotificationSuppressed(const platform::Ref<platform::Dictionary>& userInfo, const std::string& reason,
                               const std::optional<std::vector<int64_t>>& loggedInUserIds);

/// The mutator's single exit: logs "qm_notification_will_display" for the content's payload (when
/// a logger exists), then calls the completion with a mutable copy of `content` (null for null).
void logAndCompleteWithContent(const platform::Ref<platform::NotificationContent>& content,
                               const platform::Ref<KVPushmendPluginContent>& pluginContent);

/// The primary keys under "auth_service_logged_in_user_pk" of the shared device defaults (the
/// uncached instance when asked), distinct and in stored order; non-text entries are skipped, and
/// a missing array or missing device defaults give none.
[[nodiscard]] std::vector<std::string> QMLoggedInUserPKSet(bool uncached);

/// YES when the session data stored for `appKind` in the shared storage has a user with this pk.
[[nodiscard]] bool QMSessionDataContainsUser(long appKind, const std::string& userId);

/// Records `pushId` for `userId` at `now` (seconds since 1970) in the received-notification
/// tracker: appends it when new (dropping the oldest past the limit) and stores the time under
/// "QMNotificationTrackerLastReceivedTimestamp_<userId>" (pruning older users' keys); an
/// identifier already listed changes nothing. One atomic update of the suite. Returns whether it
/// was new.
bool QMNotificationTrackerRecordReceived(const std::string& userId, const std::string& pushId, double now);

/// Whether `pushId` is in the received-notification list.
[[nodiscard]] bool QMNotificationTrackerHasReceived(const std::string& pushId);
