// Log calls and setters of the push logging API, and the builders' rules for fields that depend on
// odd input: loggers that do not log, badge counts, revoke lists and reasons, time conversions at
// the edges of the 64-bit range, messaging data.
#include "notificationservice/pushlogging/notification_logging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analytics/qm_analytics.h"
#include "lifecycle_support.h"
#include "notificationservice/pushlogging/push_lifecycle_events.h"
#include "notificationservice/pushlogging/push_payload_accessors.h"

namespace {

using lifecycle_test::ImmediateLogger;
using platform::Id;
using platform::Ref;
using Logging = QMNotificationLogging;
using Source = QMNotificationLoggingSource;
namespace Enum = KVStructuredLoggerTypes::Enum;

// Feeds unusual input to the logging calls, payload builders and setters and checks single fields
// or small JSON fragments. Most tests log into a fresh ImmediateLogger, whose payload is already
// built when the call returns, and then read it through field, text and integer. Tables of cases
// hold the input next to the expected value, with null or nullopt standing for a field that must
// be left out. Later tests call the context builder and the setters directly, without a logger.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Both overloads end in the same sorted-key form, so an actual object and a handwritten JSON
// literal can be compared as strings whatever their key order or spacing.
std::string json(const Id& object) { return lifecycle_test::canonicalJSON(object); }
std::string json(std::string_view text) { return lifecycle_test::canonicalJSONText(text); }

// Gives null both for a missing key and for an event with no payload, so a check that a field is
// absent does not by itself prove that a payload was built.
Id field(const lifecycle_test::LoggedEvent& event, const char* key) {
  return event.payload ? event.payload->objectForKey(key) : nullptr;
}
// Absent values and values that are not strings both become "(none)", which lets a test expect a
// missing field with an ordinary string comparison.
std::string text(const Id& object) {
  auto string = platform::cast<platform::String>(object);
  return string ? string->utf8() : "(none)";
}
// Returns nullopt for a missing or non-numeric value, which keeps an omitted field apart from a
// logged 0.
std::optional<int64_t> integer(const Id& object) {
  auto number = platform::cast<platform::Number>(object);
  if (!number) return std::nullopt;
  return number->longLongValue();
}

// The time is absolute, in seconds since 1970, so callers that care about the time in the tray
// pass kNow plus or minus an offset.
Ref<platform::DeliveredNotification> deliveredAt(Ref<platform::Dictionary> userInfo, double since1970,
                                                 const std::string& category = "") {
  auto content = std::make_shared<platform::MutableNotificationContent>();
  content->setUserInfo(userInfo);
  content->setCategoryIdentifier(category);
  return platform::DeliveredNotification::make(platform::NotificationRequest::make("n", content),
                                               platform::Date::withTimeIntervalSince1970(since1970));
}

TEST(NotificationLoggingTest, LoggersThatAreNotAnalyticsLoggersLogNothing) {
  lifecycle_test::setPushTrayLogging(true);
  auto userInfo = platform::dict({{"pi", "n1"}});
  // Covers a null logger, a class object where an instance is expected, and an object of an
  // unrelated type.
  for (const Id& logger : {Id(), QMAnalytics::classObject(), Id(platform::dict())}) {
    // Nothing to observe but that no call fails or reaches a logger: the recording logger below is
    // given to none of them.
    Logging::logReceivedWithUserInfo(userInfo, Source::NSE, logger, "m", nullptr);
    Logging::logWillDisplayWithUserInfo(userInfo, Source::NSE, logger, "m", nullptr);
    Logging::logRevokeWithSilentRevokingNotification(userInfo, {}, Source::NSE, logger, "m", "unsend", nullptr, nullptr);
    logLandingFncEvent(userInfo, logger, "m", nullptr, true, 1);
  }
  // Lets any lookup started by the calls above finish inside this test, so that a failure in its
  // completion would show up here.
  lifecycle_test::waitForTrayLookups();
  EXPECT_EQ(KVAnalyticsLoggingCast(QMAnalytics::classObject()), nullptr);
}

TEST(NotificationLoggingTest, MinimalUserInfoCarriesOnlyTheAlwaysPresentFields) {
  auto logger = std::make_shared<ImmediateLogger>();
  Logging::logDismissedWithUserInfo(platform::dict(), nullptr, Source::NCE, logger, "m", platform::num(7));
  ASSERT_EQ(logger->events().size(), 1u);
  // The whole payload is compared, so an extra field fails too. The null time leaves out the time
  // in the tray, state 7 becomes "unknown", and the missing "pi" and "c" become the placeholder
  // text, while the recipient falls back to 0.
  EXPECT_EQ(json(logger->events()[0].payload), json(R"({
    "app_source": "NCE", "app_state": "unknown", "messaging_data": {},
    "notif_logging_data": {"ndid": "empty-or-null-qmios", "notification_behavior": 0, "notification_channel": 1,
                           "notification_type": "empty-or-null-qmios", "recipient_qm_id": 0}})"));
}

TEST(NotificationLoggingTest, ReceivedBadgeCounts) {
  // "bc" is JSON text inside the user info. Text that does not parse counts the same as no "bc" at
  // all: both contexts are empty and the total is 0. A count may be a number or decimal text, as
  // with "di" being "1" in one case and -1 in another. In the saturating cases the maximum plus 1
  // stays at the maximum, and the minimum plus -1 stays at the minimum.
  struct Case {
    const char* bc;  // nullptr: no "bc"
    const char* expected;
  } cases[] = {
      {nullptr, R"({"a": {}, "d": {}, "t": 0})"},
      {"not json", R"({"a": {}, "d": {}, "t": 0})"},
      {R"({"ac": 4})", R"({"a": {"badge_count": 4}, "d": {}, "t": 4})"},
      // A sum beyond the 64-bit range saturates instead of wrapping.
      {R"({"ac": 9223372036854775807, "di": "1"})",
       R"({"a": {"badge_count": 9223372036854775807}, "d": {"badge_count": 1}, "t": 9223372036854775807})"},
      {R"({"ac": -9223372036854775808, "di": -1})",
       R"({"a": {"badge_count": -9223372036854775808}, "d": {"badge_count": -1}, "t": -9223372036854775808})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bc ? c.bc : "(none)");
    auto logger = std::make_shared<ImmediateLogger>();
    auto userInfo = c.bc ? platform::dict({{"bc", c.bc}}) : platform::dict();
    Logging::logReceivedWithUserInfo(userInfo, Source::NSE, logger, "m", nullptr);
    ASSERT_EQ(logger->events().size(), 1u);
    // Copies the event, because events() returns a temporary vector and a reference to its element
    // would dangle after this statement.
    const auto event = logger->events()[0];
    auto seen = platform::dict({{"a", field(event, "af_badge_context")},
                                {"d", field(event, "direct_badge_context")},
                                {"t", field(event, "total_badge_count")}});
    EXPECT_EQ(json(seen), json(c.expected));
  }
}

TEST(NotificationLoggingTest, RevokeLogsEachRemovedNotificationThenOneResult) {
  auto logger = std::make_shared<ImmediateLogger>();
  const double now = lifecycle_test::kNow;
  // The second delivery date lies 5.5 seconds in the future, so its difference from now is
  // negative; the magnitude is taken and truncated to 5. The order of this list is the order of
  // the revoked events.
  platform::DeliveredNotifications removed = {
      deliveredAt(platform::dict({{"pi", "first"}}), now - 10),
      deliveredAt(platform::dict({{"pi", "second"}, {"qmns_logging_render_target", "system"}}), now + 5.5),
      deliveredAt(platform::dict({{"pi", "third"}, {"is_tarrow", true}}), now - 1),
  };
  Logging::logRevokeWithSilentRevokingNotification(platform::dict({{"pi", "silent"}}), removed, Source::APP, logger,
                                                   "m", "thread_entry",
                                                   platform::dict({{"product_type", "DISAPPEARING_MESSAGE"}}), nullptr);
  auto events = logger->events();
  ASSERT_EQ(events.size(), 4u);
  const char* ndids[] = {"first", "second", "third"};
  const int64_t times[] = {10, 5, 1};  // seconds between delivery and now, either side, truncated
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].name, "qm_notification_revoked");
    auto loggingData = platform::cast<platform::Dictionary>(field(events[i], "notif_logging_data"));
    EXPECT_EQ(text(loggingData->objectForKey("ndid")), ndids[i]);
    EXPECT_EQ(integer(field(events[i], "time_in_push_tray_seconds")), times[i]);
    EXPECT_EQ(text(field(events[i], "revoke_push_pi")), "silent");
    EXPECT_EQ(text(field(events[i], "revoke_reason")), "thread_entry");
    // The tag comes from the product type in the parameters, not from the removed notifications,
    // so it is the same on all three events.
    EXPECT_EQ(json(field(events[i], "messaging_data")), json(R"({"feature_tags": [15]})"));
    EXPECT_FALSE(field(events[i], "message_revoke_timestamp"));
    // The second notification does carry a render target, so its absence here shows that revoked
    // events leave that attribute out.
    EXPECT_FALSE(field(events[i], "render_target"));
  }
  // The platform is worked out per removed notification: the first has no "is_tarrow" and the
  // third has it set to true.
  EXPECT_EQ(text(field(events[0], "platform")), "corvane");
  EXPECT_EQ(text(field(events[2], "platform")), "direct_private");

  EXPECT_EQ(events[3].name, "qm_notification_revoked_result");
  EXPECT_EQ(integer(field(events[3], "revoked_count")), 3);
  auto resultData = platform::cast<platform::Dictionary>(field(events[3], "notif_logging_data"));
  // The result event describes the last entry of the list. By date the third notification is
  // neither the oldest nor the newest, so the choice does not follow delivery time.
  EXPECT_EQ(text(resultData->objectForKey("ndid")), "third");
  EXPECT_EQ(text(field(events[3], "platform")), "direct_private");
}

TEST(NotificationLoggingTest, RevokeWithNothingRemovedLogsOnlyTheResultForTheSilentPush) {
  auto logger = std::make_shared<ImmediateLogger>();
  Logging::logRevokeWithSilentRevokingNotification(platform::dict({{"pi", "silent"}}), {}, Source::APP, logger, "m",
                                                   "unsend", nullptr, nullptr);
  auto events = logger->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "qm_notification_revoked_result");
  EXPECT_EQ(integer(field(events[0], "revoked_count")), 0);
  auto loggingData = platform::cast<platform::Dictionary>(field(events[0], "notif_logging_data"));
  // With no removed notification to describe, the result takes its identifier from the silent push
  // itself and still reports a count of 0.
  EXPECT_EQ(text(loggingData->objectForKey("ndid")), "silent");
  EXPECT_FALSE(field(events[0], "platform"));  // the silent push is not classified
}

TEST(NotificationLoggingTest, RevokeReasonsAndProductTypes) {
  // Reasons and product types are matched exactly, including case: "Unsend" and "shh_mode" are
  // both dropped. An unrecognized reason leaves out the field and an unrecognized product type
  // adds no tag, but the event is logged either way.
  struct Case {
    const char* reason;
    const char* productType;
    const char* expectedReason;  // nullptr: left out
    const char* expectedTags;    // messaging data
  } cases[] = {
      {"unsend", "SHH_MODE", "unsend", R"({"feature_tags": [23]})"},
      {"Unsend", "shh_mode", nullptr, "{}"},
      {"edit_message", "OTHER", nullptr, "{}"},
      {"expired", nullptr, "expired", "{}"},
      {"app_start", "DISAPPEARING_MESSAGE", "app_start", R"({"feature_tags": [15]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto logger = std::make_shared<ImmediateLogger>();
    // A null product type passes null parameters rather than an empty dictionary, which covers the
    // call without any parameters.
    auto params = c.productType ? platform::dict({{"product_type", c.productType}}) : nullptr;
    Logging::logRevokeWithSilentRevokingNotification(platform::dict(), {deliveredAt(platform::dict(), 0)}, Source::APP,
                                                     logger, "m", c.reason, params, nullptr);
    // One revoked event for the single removed notification, plus the result; only the first is
    // examined.
    ASSERT_EQ(logger->events().size(), 2u);
    const auto revoked = logger->events()[0];
    if (c.expectedReason) {
      EXPECT_EQ(text(field(revoked, "revoke_reason")), c.expectedReason);
    } else {
      EXPECT_FALSE(field(revoked, "revoke_reason"));
    }
    EXPECT_EQ(json(field(revoked, "messaging_data")), json(c.expectedTags));
  }
}

TEST(NotificationLoggingTest, TimeInPushTrayConversions) {
  EXPECT_EQ(absoluteSecondsFromNumber(platform::num(-12)), 12);
  EXPECT_EQ(absoluteSecondsFromNumber(platform::num(kMin)), kMax);  // no positive counterpart
  EXPECT_EQ(absoluteSecondsFromNumber(platform::num(-2.9)), 2);
  // No number gives no value, which is different from zero seconds.
  EXPECT_EQ(absoluteSecondsFromNumber(nullptr), std::nullopt);

  // Values are made positive, truncated toward zero and limited to the 64-bit range. Converting a
  // double of 2^63 or more to int64_t is undefined in C++, so the limit has to be applied before
  // the cast; 2^62 still fits and has to come through exactly. NaN has no sensible magnitude and
  // gives no value.
  struct Case {
    double seconds;
    std::optional<int64_t> expected;
  } cases[] = {
      {-3.7, 3},
      {0.99, 0},
      {std::ldexp(1.0, 63), kMax},  // one past the range
      {std::ldexp(1.0, 62), int64_t{1} << 62},
      {-1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(absoluteTruncatedSeconds(c.seconds), c.expected);
    auto logger = std::make_shared<ImmediateLogger>();
    // Runs the same input through a real log call. For NaN the field has to be left out, which
    // integer() reports as nullopt and so matches the expected value.
    Logging::logExpired(platform::dict(), c.seconds, Source::NSE, logger, "m", nullptr);
    ASSERT_EQ(logger->events().size(), 1u);
    EXPECT_EQ(integer(field(logger->events()[0], "time_in_push_tray_seconds")), c.expected);
  }
}

TEST(NotificationLoggingTest, ActionIdentifiersMatchExactly) {
  // Matching is case-sensitive. An identifier that is not recognized, the empty one included, is
  // still logged, with the action "UNKNOWN".
  struct Case {
    const char* identifier;
    const char* action;
  } cases[] = {{"LIKE", "LIKE"}, {"like", "UNKNOWN"}, {"", "UNKNOWN"}, {"UPDATE_APP", "UPDATE_APP"}};
  for (const auto& c : cases) {
    auto logger = std::make_shared<ImmediateLogger>();
    Logging::logAction(c.identifier, platform::dict(), 1, Source::APP, logger, "m", nullptr);
    ASSERT_EQ(logger->events().size(), 1u);
    EXPECT_EQ(text(field(logger->events()[0], "action")), c.action) << c.identifier;
  }
}

TEST(NotificationLoggingTest, SuppressedWithoutOptionalValues) {
  auto logger = std::make_shared<ImmediateLogger>();
  // Sets a render target so that its absence from the suppressed event below is a real check and
  // not just a result of empty input.
  auto userInfo = Logging::setRenderTargetAsCustomInAppFor(platform::dict());
  Logging::logSuppressed(platform::cast<platform::Dictionary>(userInfo), Source::NSE, logger, "m", nullptr,
                         std::nullopt, platform::boolean(false), std::vector<int64_t>{});
  ASSERT_EQ(logger->events().size(), 1u);
  const auto event = logger->events()[0];
  EXPECT_FALSE(field(event, "reason"));
  EXPECT_FALSE(field(event, "render_target"));
  // An empty list that was given is written as [], and a false flag as false, whereas the reason
  // passed as nullopt is left out. Being empty or false is not treated as being absent.
  EXPECT_EQ(json(field(event, "device_logged_in_user_ids")), json("[]"));
  EXPECT_EQ(json(field(event, "messaging_data")), json(R"({"is_bg_account": false})"));
}

TEST(NotificationLoggingTest, MessagingData) {
  // Thread identifiers accept decimal text with an optional sign, so "+9" gives 9 and "-7" gives
  // -7, but "12a", a lone "+", empty text and the real number 5.0 give nothing. A present
  // "qmd_logging_tarrow_thread_id" decides alone: "abc" does not fall back to "tid". For the open
  // thread, "t_id" goes before "thread_qmid", and a value that is not text is skipped in favor of
  // the next key. The trace identifier 9223372036854775808 is one past the maximum and is dropped,
  // not saturated as badge totals are.
  struct Case {
    const char* name;
    Ref<platform::Dictionary> userInfo;
    const char* expected;
  } cases[] = {
      {"tid text", platform::dict({{"tid", "12345"}}), R"({"tarrow_thread_id": 12345})"},
      {"tid not decimal", platform::dict({{"tid", "12a"}}), "{}"},
      {"tid empty", platform::dict({{"tid", ""}}), "{}"},
      {"tid lone plus", platform::dict({{"tid", "+"}}), "{}"},
      {"tid real", platform::dict({{"tid", 5.0}}), "{}"},
      {"own key wins without fallback", platform::dict({{"qmd_logging_tarrow_thread_id", "abc"}, {"tid", 5}}), "{}"},
      {"own key", platform::dict({{"qmd_logging_tarrow_thread_id", "-7"}, {"tid", 5}}), R"({"tarrow_thread_id": -7})"},
      {"open thread skips non-text", platform::dict({{"t_id", 7}, {"qmd_logging_thread_id", "77"}}),
       R"({"open_thread_id": "77"})"},
      {"open thread order", platform::dict({{"thread_qmid", "c"}, {"t_id", "a"}}), R"({"open_thread_id": "a"})"},
      {"trace id only as text", platform::dict({{"mtr_id", 42}, {"pellory_thread_id", 1}}), "{}"},
      {"trace id overflow", platform::dict({{"mtr_id", "9223372036854775808"}}), "{}"},
      {"pellory", platform::dict({{"qmd_logging_pellory_thread_id", "+9"}, {"cc", "o"}}),
       R"({"pellory_thread_id": 9, "otid": "o"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json(buildMessagingData(*c.userInfo, std::nullopt)), json(c.expected));
  }
}

// A push is logged several times with one user info: what its contexts derive is made once, and a
// user info that changed (or another background flag) still gets values of its own.
TEST(NotificationLoggingTest, ContextsOfOneUserInfoShareItsDerivedValues) {
  auto userInfo = platform::cast<platform::Dictionary>(platform::dict({{"tid", "12"}, {"pi", "p1"}}));
  QMPushLoggingCommonContext first = makePushLoggingCommonContext(userInfo, Source::NSE, nullptr);
  QMPushLoggingCommonContext second = makePushLoggingCommonContext(userInfo, Source::NSE, nullptr);
  // These comparisons are of references, so they hold only if the second context reuses the
  // objects made for the first.
  EXPECT_EQ(second.userInfo, first.userInfo);
  EXPECT_EQ(second.messagingData, first.messagingData);
  EXPECT_EQ(second.pushLoggingData, first.pushLoggingData);
  // The background flag becomes part of the messaging data, so this context cannot reuse the data
  // made without the flag.
  QMPushLoggingCommonContext background = makePushLoggingCommonContext(userInfo, Source::NSE, nullptr, true);
  EXPECT_EQ(json(background.messagingData), json(R"({"tarrow_thread_id": 12, "is_bg_account": true})"));

  // The same dictionary object is used twice with different content, so reuse based on object
  // identity alone would return the stale 12. The earlier context also has to keep its 12 after
  // the change, which means it cannot read the live dictionary later.
  auto live = platform::MutableDictionary::make();
  live->setObject(platform::str("12"), "tid");
  QMPushLoggingCommonContext before = makePushLoggingCommonContext(live, Source::NSE, nullptr);
  live->setObject(platform::str("34"), "tid");
  QMPushLoggingCommonContext after = makePushLoggingCommonContext(live, Source::NSE, nullptr);
  EXPECT_EQ(json(before.messagingData), json(R"({"tarrow_thread_id": 12})"));
  EXPECT_EQ(json(after.messagingData), json(R"({"tarrow_thread_id": 34})"));
}

// --- Setters ------------------------------------------------------------------------------------

TEST(NotificationLoggingSettersTest, NonDictionariesComeBackAsTheyAre) {
  Id array = platform::arr({1, 2});
  // The very same object is expected back, not an equal copy. Null likewise stays null.
  EXPECT_EQ(Logging::setRenderTargetAsSystemFor(array), array);
  EXPECT_EQ(Logging::addLockedChatFeatureTagFor(array), array);
  EXPECT_EQ(Logging::setOtidFor(array, "x"), array);
  EXPECT_EQ(Logging::setPlatformForTolvNotifFor(nullptr), nullptr);
}

TEST(NotificationLoggingSettersTest, SettersCopyAndNeverChangeTheirArgument) {
  // The argument is mutable on purpose: a setter that wrote in place would succeed, and the checks
  // on the original would reveal it.
  auto original = platform::mdict({{"cc", "old"}, {"mtr_id", "1"}});
  // Passing no value removes the existing "cc" from the copy instead of leaving "old" there.
  auto changed = platform::cast<platform::Dictionary>(Logging::setOtidFor(original, std::nullopt));
  EXPECT_FALSE(changed->objectForKey("cc"));
  EXPECT_EQ(text(original->objectForKey("cc")), "old");

  // Tags are appended in call order and duplicates are kept, so adding the locked-chat tag twice
  // gives two entries.
  Id twice = Logging::addLockedChatFeatureTagFor(Logging::addLockedChatFeatureTagFor(original));
  twice = Logging::addIsBraskFeatureTagFor(
      Logging::addNotificationPreviewControlHideMessageContentFeatureTagFor(twice));
  EXPECT_EQ(featureTagsFromPayload(*platform::cast<platform::Dictionary>(twice)),
            (std::vector<Enum::MessagingFeature>{Enum::MessagingFeature::LOCKED_CHAT,
                                                 Enum::MessagingFeature::LOCKED_CHAT,
                                                 Enum::MessagingFeature::NPC_HIDE_MESSAGE_CONTENT,
                                                 Enum::MessagingFeature::IS_BRASK}));
  EXPECT_FALSE(original->objectForKey(kPushLoggingFeatureTagsKey));
}

TEST(NotificationLoggingSettersTest, AttributesAreReadBackByTheirType) {
  auto read = [](const Id& info) { return platform::cast<platform::Dictionary>(info); };
  auto info = platform::dict({{"is_corvarrow", "true"}});
  // Every setter here starts from the same unchanged info, so no attribute carries over from one
  // check to the next.
  EXPECT_EQ(pushChannelTypeFromPayload(*read(Logging::setPushTypeToTolvFor(info))),
            Enum::QmNotificationEventsPushChannelTypeEnum::TOLV);
  EXPECT_EQ(pushChannelTypeFromPayload(*read(Logging::setPushTypeToMemFor(info))),
            Enum::QmNotificationEventsPushChannelTypeEnum::MEM);
  EXPECT_EQ(pushChannelTypeFromPayload(*read(Logging::setPushTypeToQuadeFor(info))),
            Enum::QmNotificationEventsPushChannelTypeEnum::QUADE);
  EXPECT_EQ(pushChannelTypeFromPayload(*read(Logging::setPushTypeToPushKitFor(info))),
            Enum::QmNotificationEventsPushChannelTypeEnum::PUSHKIT);
  EXPECT_EQ(appStartupTypeFromPayload(*read(Logging::setAppStartupTypeFor(info, false))),
            Enum::QmNotificationAppStartupTypeEnum::WARM_HOT);
  // The platform depends on what the user info already holds: "is_corvarrow" given as the text
  // "true" leads to DIRECT_PRIVATE, while an empty dictionary leads to DIRECT_OPEN.
  EXPECT_EQ(platformFromPayload(*read(Logging::setPlatformForTolvNotifFor(info))),
            Enum::QmNotificationPlatformEnum::DIRECT_PRIVATE);
  EXPECT_EQ(platformFromPayload(*read(Logging::setPlatformForTolvNotifFor(platform::dict()))),
            Enum::QmNotificationPlatformEnum::DIRECT_OPEN);
  EXPECT_EQ(interruptionLevelFromPayload(*read(Logging::setInterruptionLevelFor(info, 3))), 3u);
  // The identifier is stored under "pi", the key from which the log calls take "ndid".
  EXPECT_EQ(text(read(Logging::setNdidOnlyForTolvNotifFor(info, "nd"))->objectForKey("pi")), "nd");
}

TEST(NotificationLoggingSettersTest, PlatformOfContentRequestAndDeliveredNotification) {
  // With "is_tarrow" alone the revoke test gets direct_private. The category identifier changes
  // that to DIRECT_PUBLIC, so it has to take precedence, and it can only be read from the content
  // and not from the user info.
  auto notification = deliveredAt(platform::dict({{"is_tarrow", true}}), 0, "direct_v2_broadcast_chat_creation");
  const auto& request = *notification->request();
  // The three overload levels wrap the same content, so each has to reach the same platform.
  for (const auto& info : {Logging::setPlatformWithContent(*request.content()),
                           Logging::setPlatformWithNotificationRequest(request),
                           Logging::setPlatformWithNotification(*notification)}) {
    EXPECT_EQ(platformFromPayload(*info), Enum::QmNotificationPlatformEnum::DIRECT_PUBLIC);
  }
}

TEST(NotificationLoggingSettersTest, NotificationTypes) {
  auto type = [](const Id& info) { return text(platform::cast<platform::Dictionary>(info)->objectForKey("c")); };
  auto info = platform::dict({{"c", "old"}});
  EXPECT_EQ(type(Logging::setNotifTypeFor(info, platform::dict({{"message_type_id", "direct_v2_text"}}))),
            "direct_v2_text");
  // A type that is not text, or null parameters, removes the old "c" rather than keeping it, so a
  // stale type is not logged for the push.
  EXPECT_EQ(type(Logging::setNotifTypeFor(info, platform::dict({{"message_type_id", 3}}))), "(none)");
  EXPECT_EQ(type(Logging::setNotifTypeFor(info, nullptr)), "(none)");
  // Pairs numeric message types with the text written to "c". The values are not contiguous, with
  // 1001 and 1002 far above the others, so they cannot serve as plain array indexes.
  struct Case {
    uint64_t type;
    const char* text;
  } cases[] = {{0, "direct_v2_unknown"},        {8, "direct_pexil_screenshot"}, {17, "direct_v2_reel_reaction"},
               {21, "direct_v2_media_share"},   {29, "direct_admin_messages"},  {33, "direct_v2_drag_and_drop"},
               {1001, "direct_v2_generic"},     {1002, "direct_v2_default"}};
  for (const auto& c : cases) {
    EXPECT_EQ(type(Logging::setNotifTypeOnlyForTolvNotifFor(info, c.type)), c.text) << c.type;
  }
}

TEST(NotificationLoggingTest, SharedExtensionLoggerIsTheLoggerOfTheHelpers) {
  EXPECT_EQ(LMRNotificationLoggingHelpers::logger(), KVAnalyticsForExtensions::sharedAnalytics());
  // Checks that the shared logger passes the cast that rejects the class object in the first test;
  // if it did not, log calls given this logger would record nothing.
  EXPECT_NE(KVAnalyticsLoggingCast(LMRNotificationLoggingHelpers::logger()), nullptr);
}

}  // namespace
