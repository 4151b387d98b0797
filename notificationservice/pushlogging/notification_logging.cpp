// Push-lifecycle log calls and user-info setters; contracts in notification_logging.h. The log
// calls gather their values into an immutable context at call time and hand the logger a payload
// block that owns that context; the builders are in push_lifecycle_events.cpp.
#include "notificationservice/pushlogging/notification_logging.h"

#include <functional>
#include <utility>

#include "foundation/checked_numbers.h"
#include "notificationservice/pushlogging/push_lifecycle_events.h"
#include "notificationservice/pushlogging/push_payload_accessors.h"
#include "notificationservice/pushlogging/push_tray.h"
#include "notificationservice/pushlogging/velmar_schema.h"
#include "platform/app/bundle.h"
#include "platform/dispatch/clock.h"

using platform::Dictionary;
using platform::Id;
using platform::MutableDictionary;
using platform::Ref;

namespace Enum = KVStructuredLoggerTypes::Enum;
namespace Struct = KVStructuredLoggerTypes::Struct;

namespace {

// Turns moments in a push's life into logged events, and edits copies of user infos so that later
// log calls can pick the attributes up. A log call stops on a null logger, freezes its values
// through makePushLoggingCommonContext and passes the context with a builder to emit, which hands
// logPushLoggingEvent a block that builds the payload when it is run. Will display and clicked
// wait for fetchPushTrayState before they reach emit. A setter has to run before the log call
// whose event should show its attribute, because the context works on its own copy of the user
// info.
constexpr uint64_t kPushLoggingEventTag = 1;
constexpr double kPushLoggingRequestedLatencySeconds = 300.0;

/// Steps 4 and 5 of every log call: nothing unless the logger is an analytics logger.
template <class Context, class Builder>
void emit(const Id& logger, const std::string& eventName, const std::string& containerModule, Context context,
          Builder builder) {
  // A logger of another kind is only found out here, after the caller has built its context; the
  // context is then dropped and nothing is logged.
  KVAnalyticsLogging* analytics = KVAnalyticsLoggingCast(logger);
  if (analytics == nullptr) return;
  // The block owns its context; it may run later, on another thread, more than once, or never.
  auto shared = std::make_shared<const Context>(std::move(context));
  // Copies of the block share one context by reference count, and const keeps one run of the
  // builder from altering what a later run reads.
  logPushLoggingEvent(*analytics, eventName, [shared, builder] { return builder(*shared); }, kPushLoggingEventTag,
                      containerModule, kPushLoggingRequestedLatencySeconds);
}

// An absent count is passed on as none, not as 0; only the total in logReceivedWithUserInfo reads
// it as 0.
Ref<Dictionary> badgingContext(std::optional<int64_t> badgeCount) {
  return Struct::Badgingcategorydata::fromSchemaList(buildBadgingCategoryData(badgeCount, nullptr))->dictionary();
}

/// The setters' common steps: a changed copy of a dictionary, or the argument itself when it is
/// not one.
Id withChange(const Id& userInfo, const std::function<void(MutableDictionary&)>& change) {
  auto dictionary = platform::cast<Dictionary>(userInfo);
  if (!dictionary) return userInfo;
  // The change lands on a new dictionary built from the entries, so a caller that still holds the
  // old one sees no difference.
  auto copy = MutableDictionary::make(dictionary->entries());
  change(*copy);
  return copy->copy();
}

// Stores an enum case in the form velmarValue gives it and replaces an earlier value under the
// key: setPushTypeToAPNSFor after setPushTypeToMemFor leaves only APNS.
template <class E>
Id withAttribute(const Id& userInfo, const char* key, E value) {
  return withChange(userInfo, [&](MutableDictionary& copy) { copy.setObject(velmarValue(value), key); });
}

// None removes the key, so an old value cannot outlive a setter that was given nothing. An empty
// string is a value and is stored.
Id withText(const Id& userInfo, const char* key, const std::optional<std::string>& value) {
  return withChange(userInfo, [&](MutableDictionary& copy) {
    if (value) {
      copy.setObject(platform::str(*value), key);
    } else {
      copy.removeObjectForKey(key);
    }
  });
}

// Tags add up over calls, where withAttribute would replace: VANISH_MODE and then LOCKED_CHAT
// gives a list of both in that order.
Id withFeatureTag(const Id& userInfo, Enum::MessagingFeature feature) {
  return withChange(userInfo, [&](MutableDictionary& copy) {
    // The tags are gathered in a new array because the one found under the key may also belong to
    // the caller's dictionary, which must stay as it was.
    auto tags = std::make_shared<platform::MutableArray>();
    // A value under the key that is not an array is dropped, and the list then starts over with
    // just the new tag.
    if (auto current = platform::cast<platform::Array>(copy.objectForKey(kPushLoggingFeatureTagsKey))) {
      tags->addObjectsFromArray(*current);
    }
    tags->addObject(velmarValue(feature));
    copy.setObject(tags->copy(), kPushLoggingFeatureTagsKey);
  });
}

// Maps by position: the index in the table is the type number, so an entry added or taken out in
// the middle would shift the text of the types after it. Type 1 gives "direct_v2_text", 33 gives
// "direct_v2_drag_and_drop", and 34 or 1000 gives null. Some types share a text (5, 10 and 23 are
// all "direct_v2_media"), so the number cannot be recovered from it.
const char* notificationTypeText(uint64_t type) {
  static constexpr const char* kTypes[] = {
      "direct_v2_unknown",        "direct_v2_text",         "direct_v2_user_reaction", "direct_v2_delete_item",
      "direct_v2_reel_share",     "direct_v2_media",        "direct_v2_reply_reminder", "direct_v2_default",
      "direct_pexil_screenshot",  "direct_v2_edit_message", "direct_v2_media",         "direct_v2_voice_message",
      "direct_v2_pexil",          "direct_v2_sticker",      "direct_v2_gif",           "direct_v2_profile_share",
      "direct_v2_story_share",    "direct_v2_reel_reaction", "direct_v2_pexil",        "direct_v2_media_share",
      "direct_v2_clips_share",    "direct_v2_media_share",  "direct_v2_clips_share",   "direct_v2_media",
      "direct_v2_sticker",        "direct_v2_note_reply",   "direct_v2_default",       "direct_admin_messages",
      "direct_v2_reel_mention",   "direct_admin_messages",  "direct_v2_location_share", "direct_v2_delete_item",
      "direct_v2_gift_text",      "direct_v2_drag_and_drop",
  };
  // Pins the length, so a lost or extra entry fails to build. Two swapped entries would still
  // pass.
  static_assert(std::size(kTypes) == 34);
  // The type is unsigned, so this one comparison bounds the index; 1001 and 1002 lie outside the
  // table and are tested on their own.
  if (type < std::size(kTypes)) return kTypes[type];
  if (type == 1001) return "direct_v2_generic";
  if (type == 1002) return "direct_v2_default";
  // Null tells setNotifTypeOnlyForTolvNotifFor to remove the key.
  return nullptr;
}

}  // namespace

std::optional<std::string> QMPushLoggingApplicationIdentifier() {
  auto bundle = platform::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  // Only a string passes the cast: an identifier entered in Info.plist as a number counts as
  // absent.
  auto identifier = platform::cast<platform::String>(bundle->objectForInfoDictionaryKey(kQMPushLoggingApplicationIDInfoKey));
  if (!identifier) return std::nullopt;
  return identifier->utf8();
}

// logLandingFncEvent comes through here as well as emit, so a change to the metadata reaches the
// landing event too.
void logPushLoggingEvent(KVAnalyticsLogging& logger, const std::string& eventName, KVAnalyticsPayloadBlock payloadBlock,
                         uint64_t eventTag, const std::string& containerModule, double requestedLatency) {
  KVStructuredLogEventConfig options;
  options.module = containerModule;
  options.eventTag = eventTag;
  options.requestedLatency = requestedLatency;
  // Without an identifier the option keeps its default; no "pfhId" entry with an empty text is
  // made.
  if (auto identifier = QMPushLoggingApplicationIdentifier()) {
    options.experimentalPrivacyContext = platform::dict({{"pfhId", *identifier}});
  }
  KVStructuredLogEventMetadata metadata;
  // The options reach the event only through this call, so each of them has to be set above it.
  KVStructuredLogEventMetadataApplyLogOptions(metadata, options);
  // The block is handed over unrun; when the payload gets built is up to the logger.
  logger.logUntypedEvent(eventName, metadata, std::move(payloadBlock));
}

// --- Log calls ----------------------------------------------------------------------------------

void QMNotificationLogging::logReceivedWithUserInfo(const UserInfo& userInfo, Source source, const Id& logger,
                                                    const std::string& containerModule, const AppState& appState) {
  // Tested first so that no user info is copied or decoded for an event that has no receiver. A
  // logger of the wrong kind passes this test and is stopped in emit.
  if (!logger) return;
  QMReceivedEventContext context;
  context.common = makePushLoggingCommonContext(userInfo, source, appState);
  // The counts are read from the context's copy because the argument may be null, while
  // makePushLoggingCommonContext leaves a dictionary there in every case. With "ac" 3 and no "di"
  // the total below is 3.
  auto activityCount = badgeCountPayloadValueForKey(*context.common.userInfo, "ac");
  auto directCount = badgeCountPayloadValueForKey(*context.common.userInfo, "di");
  context.activityBadgeContext = badgingContext(activityCount);
  context.directBadgeContext = badgingContext(directCount);
  // An absent count counts 0; a sum beyond the 64-bit range saturates.
  context.totalBadgeCount = foundation::saturatingAdd(activityCount.value_or(0), directCount.value_or(0));
  emit(logger, "qm_notification_received", containerModule, std::move(context), buildReceivedPayload);
}

void QMNotificationLogging::logWillDisplayWithUserInfo(const UserInfo& userInfo, Source source, const Id& logger,
                                                       const std::string& containerModule, const AppState& appState) {
  if (!logger) return;
  QMWillDisplayEventContext context;
  context.common = makePushLoggingCommonContext(userInfo, source, appState);
  // Without alert data the level stays null, and the event goes out without that key.
  if (auto alert = buildAlertBehaviorData(*context.common.userInfo)) {
    context.interruptionLevel = Struct::Notificationinterruptionleveldata::fromSchemaList(*alert)->dictionary();
  }
  // User info and app state are fixed before the lookup starts; only the tray state comes from the
  // later completion. The completion holds its own reference to the logger and its own copy of the
  // module name, since the caller's may be gone by then.
  QMPushTrayLoggingHelper::fetchPushTrayState(
      [context = std::move(context), logger, containerModule](const Ref<Dictionary>& pushTrayState) mutable {
        context.pushTrayState = pushTrayState;
        // The context is moved out, which is why the lambda is mutable and why it can serve only
        // one call.
        emit(logger, "qm_notification_will_display", containerModule, std::move(context), buildWillDisplayPayload);
      });
}

void QMNotificationLogging::logDismissedWithUserInfo(const UserInfo& userInfo,
                                                     const Ref<platform::Number>& timeInPushTraySeconds, Source source,
                                                     const Id& logger, const std::string& containerModule,
                                                     const AppState& appState) {
  if (!logger) return;
  // The time becomes a whole count without sign here, so the block does not hold on to the
  // caller's number object: -12 becomes 12, and null stays none.
  QMDismissedEventContext context{makePushLoggingCommonContext(userInfo, source, appState),
                                  absoluteSecondsFromNumber(timeInPushTraySeconds)};
  emit(logger, "qm_notification_dismissed", containerModule, std::move(context), buildDismissedPayload);
}

void QMNotificationLogging::logClickedWithUserInfo(const UserInfo& userInfo,
                                                   const Ref<platform::Number>& timeInPushTraySeconds, Source source,
                                                   const Id& logger, const std::string& containerModule,
                                                   const AppState& appState) {
  if (!logger) return;
  QMClickedEventContext context;
  context.common = makePushLoggingCommonContext(userInfo, source, appState);
  // Converted before the tray lookup, so a slow lookup does not change the time that is logged.
  context.timeInPushTraySeconds = absoluteSecondsFromNumber(timeInPushTraySeconds);
  // Takes the same route as will display: everything but the tray state is settled before the
  // lookup, and emit runs from its completion.
  QMPushTrayLoggingHelper::fetchPushTrayState(
      [context = std::move(context), logger, containerModule](const Ref<Dictionary>& pushTrayState) mutable {
        context.pushTrayState = pushTrayState;
        emit(logger, "qm_notification_clicked", containerModule, std::move(context), buildClickedPayload);
      });
}

void QMNotificationLogging::logExpired(const UserInfo& userInfo, double timeInPushTraySeconds, Source source,
                                       const Id& logger, const std::string& containerModule, const AppState& appState) {
  if (!logger) return;
  // The module name goes into the context too, because this event carries it in its payload as
  // well as in its metadata. The time stays a double here and is converted by the builder.
  QMExpiredEventContext context{makePushLoggingCommonContext(userInfo, source, appState), containerModule,
                                timeInPushTraySeconds};
  emit(logger, "qm_notification_expired", containerModule, std::move(context), buildExpiredPayload);
}

void QMNotificationLogging::logForceRemoved(const UserInfo& userInfo, double timeInPushTraySeconds, Source source,
                                            const Id& logger, const std::string& containerModule,
                                            const AppState& appState) {
  if (!logger) return;
  // Uses the context type of logExpired. The two events differ in name only, so a field added for
  // one shows up in the other.
  QMExpiredEventContext context{makePushLoggingCommonContext(userInfo, source, appState), containerModule,
                                timeInPushTraySeconds};
  emit(logger, "qm_notification_force_removed", containerModule, std::move(context), buildForceRemovedPayload);
}

void QMNotificationLogging::logRevokeWithSilentRevokingNotification(
    const UserInfo& silentPushUserInfo, const platform::DeliveredNotifications& deletedNotifications, Source source,
    const Id& logger, const std::string& containerModule, const std::string& revokeReason,
    const Ref<Dictionary>& ephemeralityParams, const AppState& appState) {
  if (!logger) return;
  // Taken once before the loop, so that the removed notifications are all measured against the
  // same moment.
  const double now = platform::wallSeconds();
  // The candidate is the user info that the closing result event will describe. It starts as the
  // silent push and is replaced by each notification that the loop handles.
  Ref<Dictionary> candidate = silentPushUserInfo ? silentPushUserInfo : Dictionary::make();
  // Read while the candidate is still the silent push: the revoked events need the id of the push
  // that revokes, not of the one being removed.
  const auto revokingPushId = stringPayloadValueForKey(*candidate, "pi");

  // Stays none when there are no parameters or the type is not text; no feature tag is then added
  // below.
  std::optional<std::string> productType;
  Ref<platform::Number> ephemeralDuration;
  if (ephemeralityParams) {
    if (auto type = platform::cast<platform::String>(ephemeralityParams->objectForKey("product_type"))) {
      productType = type->utf8();
    }
    // Anything but a number leaves this null, and the revoked events then carry no revoke
    // timestamp.
    ephemeralDuration = platform::cast<platform::Number>(ephemeralityParams->objectForKey("ephemeral_duration_sec"));
  }

  for (const auto& notification : deletedNotifications) {
    // A null entry gets no event and does not become the candidate.
    if (!notification) continue;
    const auto& content = notification->request()->content();
    Id withPlatform = setMessagingPlatformInPayload(*content);
    // The match is exact, and an optional without a value equals neither text, so a missing type
    // falls through both tests.
    if (productType == "DISAPPEARING_MESSAGE") {
      withPlatform = withFeatureTag(withPlatform, Enum::MessagingFeature::DISAPPEARING_MESSAGE);
    } else if (productType == "SHH_MODE") {
      withPlatform = withFeatureTag(withPlatform, Enum::MessagingFeature::VANISH_MODE);
    }
    auto info = platform::cast<Dictionary>(withPlatform);

    QMRevokedEventContext context;
    context.common = makePushLoggingCommonContext(info, source, appState);
    // The common context took its token ids from the changed copy of the user info; here they are
    // taken again from the notification's own. Clearing first leaves the list absent when no token
    // user is found, instead of keeping the earlier ids.
    context.common.tokenIds.reset();
    if (auto tokenUserId = pushTokenUserIdFromPayload(*content->userInfo())) context.common.tokenIds = std::vector<int64_t>{*tokenUserId};
    context.content = content;
    context.ephemeralDuration = ephemeralDuration;
    context.revokingPushId = revokingPushId;
    context.revokeReason = revokeReason;
    // Delivery time less now is negative for a past delivery, and buildRevokedPayload drops the
    // sign: delivered at 1000 and removed at 1090 gives -90, logged as 90.
    context.timeInPushTraySeconds = notification->date()->timeIntervalSince1970() - now;
    emit(logger, "qm_notification_revoked", containerModule, std::move(context), buildRevokedPayload);
    // The last notification handled wins, and its info includes the platform and feature tag added
    // above.
    candidate = info;
  }

  // Sent for an empty list too, then with the silent push's user info and a count of 0.
  QMRevokedResultEventContext result{makePushLoggingCommonContext(candidate, source, appState),
                                     static_cast<int64_t>(deletedNotifications.size())};
  emit(logger, "qm_notification_revoked_result", containerModule, std::move(result), buildRevokedResultPayload);
}

void QMNotificationLogging::logSuppressed(const UserInfo& userInfo, Source source, const Id& logger,
                                          const std::string& containerModule, const AppState& appState,
                                          const std::optional<std::string>& reason,
                                          const Ref<platform::Number>& isBackgroundAccount,
                                          const std::optional<std::vector<int64_t>>& deviceLoggedInUserIds) {
  if (!logger) return;
  // Keeps three states apart: a null number stays none, while a number holding 0 becomes false and
  // reaches the messaging data as a value.
  std::optional<bool> backgroundAccount;
  if (isBackgroundAccount) backgroundAccount = isBackgroundAccount->boolValue();
  // The braces fill the fields by position, and the user ids come before the reason, the reverse
  // of the parameter order.
  QMSuppressedEventContext context{makePushLoggingCommonContext(userInfo, source, appState, backgroundAccount),
                                   deviceLoggedInUserIds, reason};
  emit(logger, "qm_notification_suppressed", containerModule, std::move(context), buildSuppressedPayload);
}

void QMNotificationLogging::logAction(const std::string& actionIdentifier, const UserInfo& userInfo,
                                      double timeInPushTraySeconds, Source source, const Id& logger,
                                      const std::string& containerModule, const AppState& appState) {
  if (!logger) return;
  // The identifier is resolved to its action now, while the time is left as a double for the
  // builder to convert.
  QMActionEventContext context{makePushLoggingCommonContext(userInfo, source, appState),
                               actionIdFromIdentifier(actionIdentifier), timeInPushTraySeconds};
  emit(logger, "qm_notification_action", containerModule, std::move(context), buildActionPayload);
}

// --- Setters ------------------------------------------------------------------------------------

Id QMNotificationLogging::setPushTypeToAPNSFor(const Id& userInfo) {
  // The five push type setters write the same key, so the last one called decides.
  return withAttribute(userInfo, kPushLoggingPushTypeKey, Enum::QmNotificationEventsPushChannelTypeEnum::APNS);
}
Id QMNotificationLogging::setPushTypeToTolvFor(const Id& userInfo) {
  return withAttribute(userInfo, kPushLoggingPushTypeKey, Enum::QmNotificationEventsPushChannelTypeEnum::TOLV);
}
Id QMNotificationLogging::setPushTypeToMemFor(const Id& userInfo) {
  return withAttribute(userInfo, kPushLoggingPushTypeKey, Enum::QmNotificationEventsPushChannelTypeEnum::MEM);
}
Id QMNotificationLogging::setPushTypeToQuadeFor(const Id& userInfo) {
  return withAttribute(userInfo, kPushLoggingPushTypeKey, Enum::QmNotificationEventsPushChannelTypeEnum::QUADE);
}
Id QMNotificationLogging::setPushTypeToPushKitFor(const Id& userInfo) {
  return withAttribute(userInfo, kPushLoggingPushTypeKey, Enum::QmNotificationEventsPushChannelTypeEnum::PUSHKIT);
}
Id QMNotificationLogging::setRenderTargetAsSystemFor(const Id& userInfo) {
  // Shares its key with the custom in-app setter. The suppressed and revoked events leave the
  // render target out, whatever is set here.
  return withAttribute(userInfo, kPushLoggingRenderTargetKey, Enum::QmNotificationRenderTargetEnum::SYSTEM);
}
Id QMNotificationLogging::setRenderTargetAsCustomInAppFor(const Id& userInfo) {
  return withAttribute(userInfo, kPushLoggingRenderTargetKey, Enum::QmNotificationRenderTargetEnum::CUSTOM_IN_APP);
}
Id QMNotificationLogging::setAppStartupTypeFor(const Id& userInfo, bool runningInNSE) {
  return withAttribute(userInfo, kPushLoggingAppStartupTypeKey,
                       runningInNSE ? Enum::QmNotificationAppStartupTypeEnum::COLD
                                    : Enum::QmNotificationAppStartupTypeEnum::WARM_HOT);
}
Id QMNotificationLogging::setInterruptionLevelFor(const Id& userInfo, uint64_t interruptionLevel) {
  return withChange(userInfo, [&](MutableDictionary& copy) {
    // The number is stored as given, without a range check and without velmarValue, which the enum
    // attributes pass through.
    copy.setObject(platform::Number::withUnsignedLongLong(interruptionLevel), kPushLoggingInterruptionLevelKey);
  });
}
Id QMNotificationLogging::addVanishModeFeatureTagFor(const Id& userInfo) {
  return withFeatureTag(userInfo, Enum::MessagingFeature::VANISH_MODE);
}
Id QMNotificationLogging::addDisappearingMessageFeatureTagFor(const Id& userInfo) {
  return withFeatureTag(userInfo, Enum::MessagingFeature::DISAPPEARING_MESSAGE);
}
Id QMNotificationLogging::addNotificationPreviewControlHideMessageContentFeatureTagFor(const Id& userInfo) {
  return withFeatureTag(userInfo, Enum::MessagingFeature::NPC_HIDE_MESSAGE_CONTENT);
}
Id QMNotificationLogging::addLockedChatFeatureTagFor(const Id& userInfo) {
  return withFeatureTag(userInfo, Enum::MessagingFeature::LOCKED_CHAT);
}
Id QMNotificationLogging::addIsBraskFeatureTagFor(const Id& userInfo) {
  return withFeatureTag(userInfo, Enum::MessagingFeature::IS_BRASK);
}
Ref<Dictionary> QMNotificationLogging::setPlatformWithContent(const platform::NotificationContent& content) {
  return setMessagingPlatformInPayload(content);
}
Ref<Dictionary> QMNotificationLogging::setPlatformWithNotificationRequest(const platform::NotificationRequest& request) {
  // The request has to hold a content, since the pointer is followed without a test.
  return setMessagingPlatformInPayload(*request.content());
}
Ref<Dictionary> QMNotificationLogging::setPlatformWithNotification(const platform::DeliveredNotification& notification) {
  // Both the request and its content have to be present.
  return setMessagingPlatformInPayload(*notification.request()->content());
}
Id QMNotificationLogging::setPlatformForTolvNotifFor(const Id& userInfo) {
  auto dictionary = platform::cast<Dictionary>(userInfo);
  // Tested here although withAttribute tests again, because the markers below can only be read
  // from a dictionary.
  if (!dictionary) return userInfo;
  // One marker is enough; the second is not looked up once the first is found.
  bool encrypted = isTarrowFromPayload(*dictionary) || isCorvarrowFromPayload(*dictionary);
  return withAttribute(userInfo, kPushLoggingPlatformTypeKey,
                       encrypted ? Enum::QmNotificationPlatformEnum::DIRECT_PRIVATE
                                 : Enum::QmNotificationPlatformEnum::DIRECT_OPEN);
}
Id QMNotificationLogging::setOtidFor(const Id& userInfo, const std::optional<std::string>& otid) {
  // buildMessagingData reads the value back from "cc" and logs it as "otid".
  return withText(userInfo, "cc", otid);
}
Id QMNotificationLogging::setMiTraceIdFor(const Id& userInfo, const std::optional<std::string>& miTraceId) {
  // Stored as text, but buildMessagingData parses it as a decimal integer, so other text does not
  // reach the event as a trace id.
  return withText(userInfo, "mtr_id", miTraceId);
}
Id QMNotificationLogging::setNdidOnlyForTolvNotifFor(const Id& userInfo, const std::string& ndid) {
  // Takes a plain string, so unlike the two setters above it cannot remove its key; an empty id is
  // stored.
  return withText(userInfo, "pi", ndid);
}
Id QMNotificationLogging::setNotifTypeFor(const Id& userInfo, const Ref<Dictionary>& contentInfo) {
  std::optional<std::string> type;
  if (contentInfo) {
    // A number under this key is treated like a missing one, and "c" is removed.
    if (auto text = platform::cast<platform::String>(contentInfo->objectForKey("message_type_id"))) type = text->utf8();
  }
  return withText(userInfo, "c", type);
}
Id QMNotificationLogging::setNotifTypeOnlyForTolvNotifFor(const Id& userInfo, uint64_t type) {
  const char* text = notificationTypeText(type);
  // The null pointer has to become none before a std::string is made from it, as building one from
  // null is undefined.
  return withText(userInfo, "c", text ? std::optional<std::string>(text) : std::nullopt);
}

Id LMRNotificationLoggingHelpers::logger() { return KVAnalyticsForExtensions::sharedAnalytics(); }
