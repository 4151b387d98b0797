// Payload builders of the push-lifecycle events and the landing functional-correctness event;
// contracts in push_lifecycle_events.h. Each builder lists its event's own schema keys (declared-only
// keys without a value); `encodeEvent` adds the keys every event shares, puts the list in schema
// order (alphabetical) and hands it to the payload encoder.
#include "notificationservice/pushlogging/push_lifecycle_events.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "analytics/analytics_logging.h"
#include "foundation/checked_numbers.h"
#include "notificationservice/pushlogging/notification_logging.h"
#include "notificationservice/pushlogging/push_payload_accessors.h"
#include "notificationservice/pushlogging/velmar_schema.h"
#include "platform/base/mutex.h"
#include "platform/objects/deep_copy.h"

using platform::Dictionary;
using platform::Id;
using platform::Ref;

namespace Struct = KVStructuredLoggerTypes::Struct;

namespace {

// Turns captured log values into payload dictionaries. At log time makePushLoggingCommonContext
// freezes the user info, and derive computes the messaging data, logging data and token ids from
// it, reusing its last result for the same user info object. Later a builder lists its event's
// keys, and encodeEvent merges them with the common entries, sorts them and encodes them. Null
// stands for a key without a value, so the small boxing helpers turn none into null. The last
// result in derive is shared between threads and guarded by a mutex.
Id text(std::string_view value) { return platform::str(std::string(value)); }
// Only none becomes null; an empty string still yields an object.
Id optionalText(const std::optional<std::string>& value) { return value ? platform::str(*value) : nullptr; }
Id integer(int64_t value) { return platform::Number::withLongLong(value); }
Id optionalInteger(std::optional<int64_t> value) { return value ? integer(*value) : nullptr; }

// None and an empty list stay apart: none gives null, an empty vector gives an empty array.
Id integerList(const std::optional<std::vector<int64_t>>& values) {
  if (!values) return nullptr;
  std::vector<Id> numbers;
  numbers.reserve(values->size());
  for (int64_t value : *values) numbers.push_back(integer(value));
  return std::make_shared<platform::Array>(std::move(numbers));
}

/// The values every event derives the same way from its common context, one entry per key.
VelmarSchemaList commonEntries(const QMPushLoggingCommonContext& common) {
  const Dictionary& userInfo = *common.userInfo;
  // Each of these stays null when the user info holds no value that its accessor accepts, and the
  // key is then left out.
  Id appStartupType, platformName, pushType, renderTarget;
  if (auto startup = appStartupTypeFromPayload(userInfo)) appStartupType = text(appStartupTypeRawValue(*startup));
  if (auto platformCase = platformFromPayload(userInfo)) platformName = text(platformRawValue(*platformCase));
  if (auto channel = pushChannelTypeFromPayload(userInfo)) pushType = text(pushChannelTypeRawValue(*channel));
  if (auto target = renderTargetFromPayload(userInfo)) renderTarget = text(renderTargetRawValue(*target));
  // Missing messaging or logging data is replaced by an empty dictionary, so those two keys have a
  // value even then.
  return {
      {"app_source", text(loggingSourceRawValue(common.source))},
      {"app_startup_type", appStartupType},
      {"app_state", text(appStateRawValue(pushLoggingEnumFromNumber(common.appState)))},
      {"landing_path", optionalText(stringPayloadValueForKey(userInfo, "qm"))},
      {"messaging_data", common.messagingData ? common.messagingData : Dictionary::make()},
      {"notif_logging_data", common.pushLoggingData ? common.pushLoggingData : Dictionary::make()},
      {"platform", platformName},
      {"push_infra_notif_id", optionalText(pushInfraNotifIdFromPayload(userInfo))},
      {"push_token_kvid", integerList(common.tokenIds)},
      {"push_type", pushType},
      {"render_target", renderTarget},
  };
}

/// An event's payload: the common entries and the event's own, in schema (key) order. An own entry
/// with a common key replaces the common one (a null value leaves the key out).
Ref<Dictionary> encodeEvent(const QMPushLoggingCommonContext& common, VelmarSchemaList own) {
  // Appending only what the event has not listed keeps the keys unique. A null entry counts as
  // listed: the suppressed event names "render_target" with null, so the target from the user info
  // is not added.
  for (auto& entry : commonEntries(common)) {
    bool replaced = std::any_of(own.begin(), own.end(), [&](const auto& mine) { return mine.first == entry.first; });
    if (!replaced) own.push_back(std::move(entry));
  }
  // Has to follow the merge, because the common keys were appended at the end: in the action event
  // "app_source" would otherwise come after "time_in_push_tray_seconds". With unique keys the
  // resulting order is fully determined.
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return encodeSchemaPayload(own);
}

/// The expired and force-removed payloads: one schema, two event names.
Ref<Dictionary> buildExpiredLikePayload(const QMExpiredEventContext& context) {
  return encodeEvent(context.common, {
      {"containermodule", text(context.containerModule)},
      {"nav_chain", nullptr},
      {"ranking_info_token", nullptr},
      {"time_in_push_tray_seconds", optionalInteger(absoluteTruncatedSeconds(context.timeInPushTraySeconds))},
  });
}

}  // namespace

// --- Numeric conversions ------------------------------------------------------------------------

std::optional<int64_t> absoluteSecondsFromNumber(const Ref<platform::Number>& number) {
  if (!number) return std::nullopt;
  int64_t value = number->longLongValue();
  // The most negative value has no positive counterpart.
  if (value == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  // Negating cannot overflow now that the smallest value has been dealt with.
  return value < 0 ? -value : value;
}

std::optional<int64_t> absoluteTruncatedSeconds(double seconds) {
  // NaN has no integer form and has to be caught before the conversion; the event then goes out
  // without the time.
  if (std::isnan(seconds)) return std::nullopt;
  // The sign goes first, so a time measured backwards counts like a forward one: -90.0 gives 90.
  // Values too large for 64 bits saturate.
  return foundation::saturatingInt64(std::fabs(seconds));
}

// --- Contexts -----------------------------------------------------------------------------------

Ref<Dictionary> buildMessagingData(const Dictionary& userInfo, std::optional<bool> isBackgroundAccount) {
  // The tarrow thread falls back to "tid" only when its own key is absent, not when it does not
  // convert.
  std::optional<int64_t> tarrowThreadId = userInfo.objectForKey("qmd_logging_tarrow_thread_id")
                                              ? int64PayloadValueForKey(userInfo, "qmd_logging_tarrow_thread_id")
                                              : int64PayloadValueForKey(userInfo, "tid");
  std::optional<int64_t> mitraceId;
  // The trace id travels as text and is logged as an integer, so text that does not parse leaves
  // it out.
  if (auto traceText = stringPayloadValueForKey(userInfo, "mtr_id")) mitraceId = parseDecimalInt64(*traceText);
  std::optional<std::string> openThreadId;
  // The first key that holds text wins: with no "t_id" but both of the others present,
  // "qmd_logging_thread_id" is used.
  for (const char* key : {"t_id", "qmd_logging_thread_id", "thread_qmid"}) {
    openThreadId = stringPayloadValueForKey(userInfo, key);
    if (openThreadId) break;
  }
  Id featureTags;
  // The tags are not passed through raw: they are decoded into features and boxed again with
  // velmarValue, the form in which the setters store them. Without a tag list the key stays null.
  if (auto features = featureTagsFromPayload(userInfo)) {
    std::vector<Id> boxed;
    boxed.reserve(features->size());
    for (auto feature : *features) boxed.push_back(velmarValue(feature));
    featureTags = std::make_shared<platform::Array>(std::move(boxed));
  }
  // Written in key order by hand; this list is not sorted here as those in encodeEvent are, so a
  // new key belongs at its alphabetical place.
  auto record = Struct::Qmmessagingnotificationattributes::fromSchemaList({
      {"consistent_thread_kvid", nullptr},
      {"feature_tags", featureTags},
      {"is_bg_account", isBackgroundAccount ? Id(platform::boolean(*isBackgroundAccount)) : nullptr},
      {"is_corvarrow", nullptr},
      {"messaging_debugging_data", nullptr},
      {"mitrace_id", optionalInteger(mitraceId)},
      {"open_thread_id", optionalText(openThreadId)},
      {"otid", optionalText(stringPayloadValueForKey(userInfo, "cc"))},
      {"pellory_thread_id", optionalInteger(int64PayloadValueForKey(userInfo, "qmd_logging_pellory_thread_id"))},
      {"tarrow_thread_id", optionalInteger(tarrowThreadId)},
      {"transport_type", nullptr},
  });
  return record->dictionary();
}

namespace {

// What a common context derives from its (frozen) user info. A push is logged several times in a
// row (received, will display, suppressed) with the same user info, whose deep copy is then the
// same immutable object each time: the values derived from it last time are still its values.
struct DerivedValues {
  // Holding this reference is what makes comparing pointers in derive sound: while it is held, no
  // other dictionary can turn up at the same address.
  Ref<Dictionary> userInfo;
  // Part of the match, because the messaging data contains it: a received event with none and a
  // suppressed event with true must not share values, even for one user info.
  std::optional<bool> isBackgroundAccount;
  Ref<Dictionary> messagingData;
  Ref<Dictionary> pushLoggingData;
  std::optional<std::vector<int64_t>> tokenIds;
};

// Remembers just the latest result, so two user infos logged in turn are derived anew each time.
// It relies on the user info being immutable; a dictionary changed in place would get its old
// values back.
DerivedValues derive(const Ref<Dictionary>& userInfo, std::optional<bool> isBackgroundAccount) {
  static platform::Mutex mutex;
  // Starts with a null user info, which matches no call, as makePushLoggingCommonContext passes
  // one that is not null.
  static DerivedValues last;
  {
    platform::MutexLock lock(mutex);
    // Compares the object, not its contents: an equal dictionary at another address is derived
    // again. The result is copied out while the lock is held.
    if (last.userInfo == userInfo && last.isBackgroundAccount == isBackgroundAccount) return last;
  }
  // Built without the lock, so one thread's decoding does not hold up another's. Two threads may
  // derive the same values at once; each returns its own, and the later store stays.
  DerivedValues derived{userInfo, isBackgroundAccount, buildMessagingData(*userInfo, isBackgroundAccount),
                        Struct::Qmnotificationloggingdata::fromSchemaList(buildPushNotificationLoggingData(*userInfo))
                            ->dictionary(),
                        std::nullopt};
  if (auto tokenUserId = pushTokenUserIdFromPayload(*userInfo)) derived.tokenIds = std::vector<int64_t>{*tokenUserId};
  platform::MutexLock lock(mutex);
  last = derived;
  return derived;
}

}  // namespace

QMPushLoggingCommonContext makePushLoggingCommonContext(const Ref<Dictionary>& userInfo, QMNotificationLoggingSource source,
                                                        const Ref<platform::Number>& appState,
                                                        std::optional<bool> isBackgroundAccount) {
  QMPushLoggingCommonContext common;
  common.source = source;
  // A deep copy: the caller may keep changing its (possibly mutable) dictionary after the log call,
  // while the logger may build the payload later. (A user info frozen through already is its own
  // copy.)
  common.userInfo = userInfo ? platform::cast<Dictionary>(platform::deepImmutableCopy(userInfo)) : Dictionary::make();
  // Covers a copy that does not come back as a dictionary. From here on the user info is not null,
  // which derive and the builders count on when they dereference it.
  if (!common.userInfo) common.userInfo = Dictionary::make();
  common.appState = appState;
  DerivedValues derived = derive(common.userInfo, isBackgroundAccount);
  // Moving is fine because derive returned a copy; the remembered values stay whole.
  common.messagingData = std::move(derived.messagingData);
  common.pushLoggingData = std::move(derived.pushLoggingData);
  common.tokenIds = std::move(derived.tokenIds);
  return common;
}

// --- Builders -----------------------------------------------------------------------------------

Ref<Dictionary> buildReceivedPayload(const QMReceivedEventContext& context) {
  // The total is a plain integer, so it has a value even when both counts are missing: 0.
  return encodeEvent(context.common, {
      {"af_badge_context", context.activityBadgeContext},
      {"containermodule", nullptr},
      {"debugging_data", nullptr},
      {"direct_badge_context", context.directBadgeContext},
      {"nav_chain", nullptr},
      {"ranking_info_token", nullptr},
      {"recipient_setting_control_id", nullptr},
      {"total_badge_count", integer(context.totalBadgeCount)},
      {"trend_ids", nullptr},
  });
}

// The interruption level and the tray state may be null, and the event then goes out without them.
Ref<Dictionary> buildWillDisplayPayload(const QMWillDisplayEventContext& context) {
  return encodeEvent(context.common, {
      {"actor_id", nullptr},
      {"containermodule", nullptr},
      {"nav_chain", nullptr},
      {"notification_interruption_level", context.interruptionLevel},
      {"push_tray_state", context.pushTrayState},
      {"ranking_info_token", nullptr},
      {"recipient_setting_control_id", nullptr},
      {"tray_group_id", nullptr},
      {"trend_ids", nullptr},
  });
}

// Reads the landing token with the same accessor as buildLandingFncPayload, so a click and a
// landing logged with the same user info carry the same token.
Ref<Dictionary> buildClickedPayload(const QMClickedEventContext& context) {
  return encodeEvent(context.common, {
      {"containermodule", nullptr},
      {"landing_fnc_token_id", optionalText(landingFnCTokenFromPayload(*context.common.userInfo))},
      {"nav_chain", nullptr},
      {"push_tray_state", context.pushTrayState},
      {"ranking_info_token", nullptr},
      {"recipient_setting_control_id", nullptr},
      {"time_in_push_tray_seconds", optionalInteger(context.timeInPushTraySeconds)},
      {"trend_ids", nullptr},
  });
}

// The time was made whole and free of its sign when the call was logged, so it is only boxed here.
Ref<Dictionary> buildDismissedPayload(const QMDismissedEventContext& context) {
  return encodeEvent(context.common, {
      {"containermodule", nullptr},
      {"nav_chain", nullptr},
      {"ranking_info_token", nullptr},
      {"recipient_setting_control_id", nullptr},
      {"time_in_push_tray_seconds", optionalInteger(context.timeInPushTraySeconds)},
  });
}

Ref<Dictionary> buildExpiredPayload(const QMExpiredEventContext& context) { return buildExpiredLikePayload(context); }

Ref<Dictionary> buildForceRemovedPayload(const QMExpiredEventContext& context) { return buildExpiredLikePayload(context); }

// The time arrives as a raw double, unlike in the dismissed event, and is converted here; a NaN
// leaves the key out.
Ref<Dictionary> buildActionPayload(const QMActionEventContext& context) {
  return encodeEvent(context.common, {
      {"action", text(actionIdRawValue(context.action))},
      {"recipient_setting_control_id", nullptr},
      {"time_in_push_tray_seconds", optionalInteger(absoluteTruncatedSeconds(context.timeInPushTraySeconds))},
  });
}

Ref<Dictionary> buildSuppressedPayload(const QMSuppressedEventContext& context) {
  // No "render_target" value here, even when the user info has one.
  return encodeEvent(context.common, {
      {"device_logged_in_user_ids", integerList(context.deviceLoggedInUserIds)},
      {"reason", optionalText(context.reason)},
      {"recipient_setting_control_id", nullptr},
      {"render_target", nullptr},
      {"trend_ids", nullptr},
  });
}

Ref<Dictionary> buildRevokedPayload(const QMRevokedEventContext& context) {
  Id revokeReason;
  // A text that is not a known reason leaves the key out instead of being logged as it stands.
  if (auto reason = revokeReasonFromText(context.revokeReason)) revokeReason = text(revokeReasonRawValue(*reason));
  Id revokeTimestamp;
  // Without a duration the key has no value.
  if (context.ephemeralDuration) revokeTimestamp = integer(context.ephemeralDuration->longLongValue());
  // No "render_target" value here, even when the user info has one.
  return encodeEvent(context.common, {
      {"message_revoke_timestamp", revokeTimestamp},
      {"recipient_setting_control_id", nullptr},
      {"render_target", nullptr},
      {"revoke_push_pi", optionalText(context.revokingPushId)},
      {"revoke_reason", revokeReason},
      {"time_in_push_tray_seconds", optionalInteger(absoluteTruncatedSeconds(context.timeInPushTraySeconds))},
  });
}

// Does not list "render_target", so unlike the single revoked events this one keeps the value from
// the user info.
Ref<Dictionary> buildRevokedResultPayload(const QMRevokedResultEventContext& context) {
  return encodeEvent(context.common, {
      {"message_revoke_timestamp", nullptr},
      {"recipient_setting_control_id", nullptr},
      {"revoke_reason", nullptr},
      {"revoked_count", integer(context.removedCount)},
  });
}

// The status is boxed either way, so a false one is listed as a value and not left out.
Ref<Dictionary> buildLandingFncPayload(const QMLandingFncEventContext& context) {
  return encodeEvent(context.common, {
      {"channel", integer(1)},
      {"landing_fnc_status", platform::boolean(context.landingStatus)},
      // Whole seconds, despite the name: the event's readers expect seconds.
      {"landing_fnc_time_spent_in_ms", integer(context.timeSpentSeconds)},
      {"landing_fnc_token_id", optionalText(landingFnCTokenFromPayload(*context.common.userInfo))},
      {"section", nullptr},
  });
}

// --- Landing event ------------------------------------------------------------------------------

void logLandingFncEvent(const Ref<Dictionary>& userInfo, const Id& logger, const std::string& containerModule,
                        const Ref<platform::Number>& appState, bool landingStatus, int64_t timeSpentSeconds) {
  if (!logger) return;
  // The source is fixed to APP; callers cannot choose another.
  QMLandingFncEventContext context{makePushLoggingCommonContext(userInfo, QMNotificationLoggingSource::APP, appState),
                                   landingStatus, timeSpentSeconds};
  // The same test as in emit, which is local to its own file and cannot be called from here.
  KVAnalyticsLogging* analytics = KVAnalyticsLoggingCast(logger);
  if (analytics == nullptr) return;
  // The lambda owns the context by value and only reads it, so it can run later and more than
  // once. The tag and latency repeat the constants used by emit, and a change there has to be made
  // here too if the events are to stay alike.
  logPushLoggingEvent(*analytics, "qm_notification_landing_fnc",
                      [context = std::move(context)] { return buildLandingFncPayload(context); }, 1, containerModule,
                      300.0);
}
