// One golden payload per push-lifecycle event, compared as JSON with key order free against
// golden_payloads.json, both when the logger builds payloads at once and when it builds them later
// on another thread after the caller has changed its user info and the tray.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lifecycle_support.h"
#include "notificationservice/pushlogging/notification_logging.h"
#include "notificationservice/pushlogging/push_lifecycle_events.h"
#include "notificationservice/pushlogging/push_payload_accessors.h"

namespace {

using lifecycle_test::LoggedEvent;
using platform::Ref;
using Logging = QMNotificationLogging;
using Source = QMNotificationLoggingSource;

// Checks the complete payload and metadata of the events against stored JSON. logEveryEvent sends
// one rich user info through the logging calls, and expectGolden finds the resulting events by
// name and compares them. The tray is switched on and filled before logging, and pending lookups
// are drained before events are read or inputs are changed. The first two tests differ in when and
// where the payload blocks run; the third calls a single block twice.
constexpr const char* kModule = "qm_push_test";

// These names are both the keys of the golden JSON and the names searched among the logged events.
// The length is also the expected event count: eight single calls, two events from the revoke call
// and one landing event make 11, so a new event needs an entry here, in the JSON and in
// logEveryEvent.
const std::vector<std::string> kEvents = {
    "qm_notification_received",      "qm_notification_will_display", "qm_notification_clicked",
    "qm_notification_dismissed",     "qm_notification_expired",      "qm_notification_force_removed",
    "qm_notification_action",        "qm_notification_suppressed",   "qm_notification_revoked",
    "qm_notification_revoked_result", "qm_notification_landing_fnc"};

// The path is a macro that has to be defined outside this source. If the top level is not a
// dictionary the cast gives null, which expectGolden checks before using it.
Ref<platform::Dictionary> golden() {
  std::ifstream file(KV_PUSH_LIFECYCLE_GOLDEN);
  std::stringstream text;
  text << file.rdbuf();
  return platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(text.str()));
}

/// A payload with every logging attribute, most of them written by the setters.
Ref<platform::MutableDictionary> richUserInfo() {
  platform::Id info = platform::dict({
      {"u", "123"},
      {"s", 456},
      {"pi", "ndid-1"},
      {"c", "direct_v2_text"},
      {"ti", "trace-9"},
      {"aps", platform::dict({{"content-available", 1}})},
      {"tkids", platform::dict({{"APNS", 777}})},
      {"pim", platform::dict({{"pjid", "pj-1"}})},
      {"bc", R"({"ac": 2, "di": "3"})"},
      {"qm", "https://www.lumora.com/direct_v2?x=77&fnc_token=tok+1"},
      {"tid", "555"},
      {"qmd_logging_pellory_thread_id", 8},
      {"t_id", 7},  // not text: the next key gives the open thread
      {"qmd_logging_thread_id", "thread-77"},
  });
  // Setters return a changed copy and leave their argument alone, so each result has to be
  // assigned back or the attribute is lost.
  info = Logging::setPushTypeToAPNSFor(info);
  info = Logging::setRenderTargetAsSystemFor(info);
  info = Logging::setAppStartupTypeFor(info, true);
  info = Logging::setInterruptionLevelFor(info, 2);
  info = Logging::addVanishModeFeatureTagFor(info);
  info = Logging::addDisappearingMessageFeatureTagFor(info);
  info = Logging::setPlatformForTolvNotifFor(info);
  info = Logging::setOtidFor(info, "otid-5");
  info = Logging::setMiTraceIdFor(info, "31337");
  // The result is made mutable because the deferred test edits the user info after logging.
  return platform::cast<platform::MutableDictionary>(platform::cast<platform::Dictionary>(info)->mutableCopy());
}

Ref<platform::DeliveredNotification> delivered(const std::string& thread, Ref<platform::Dictionary> userInfo,
                                               double since1970) {
  auto content = std::make_shared<platform::MutableNotificationContent>();
  content->setThreadIdentifier(thread);
  content->setUserInfo(userInfo);
  return platform::DeliveredNotification::make(platform::NotificationRequest::make("id-" + thread, content),
                                               platform::Date::withTimeIntervalSince1970(since1970));
}

void fillTray() {
  // Both entries share thread "t1" and the same "u" value, once as a number and once as text. They
  // were delivered 99.1 and 99 seconds before kNow.
  platform::UserNotificationCenter::currentNotificationCenter().setDeliveredNotifications({
      delivered("t1", platform::dict({{"u", 5}, {"c", "direct_v2_text"}}), 1'700'000'000.9),
      delivered("t1", platform::dict({{"u", "5"}}), 1'700'000'001),
  });
}

/// Logs every event once with `logger`, all from the same user info.
void logEveryEvent(const Ref<platform::MutableDictionary>& userInfo, const platform::Id& logger) {
  auto state = platform::num(2);
  Logging::logReceivedWithUserInfo(userInfo, Source::NSE, logger, kModule, state);
  Logging::logWillDisplayWithUserInfo(userInfo, Source::NSE, logger, kModule, state);
  // Clicked and dismissed take the time as a number object, which may be null, while expired,
  // force-removed and action take a plain double. Negative values are used on purpose, since the
  // logged time is a magnitude.
  Logging::logClickedWithUserInfo(userInfo, platform::num(-12), Source::NSE, logger, kModule, state);
  Logging::logDismissedWithUserInfo(userInfo, platform::num(-12), Source::NSE, logger, kModule, state);
  Logging::logExpired(userInfo, -3.7, Source::NSE, logger, kModule, state);
  Logging::logForceRemoved(userInfo, 3.2, Source::NSE, logger, kModule, state);
  Logging::logAction("LIKE", userInfo, 9.5, Source::NSE, logger, kModule, state);
  Logging::logSuppressed(userInfo, Source::NSE, logger, kModule, state, "duplicate_push", platform::boolean(true),
                         std::vector<int64_t>{1, 2});
  // Delivered 42.5 seconds before the virtual now, so the fraction has to be truncated to 42. Its
  // "pi" differs from that of the revoking push, which keeps the two identifiers distinguishable
  // in the payload.
  auto removed = delivered("t9",
                           platform::dict({{"u", "123"},
                                           {"pi", "ndid-2"},
                                           {"c", "direct_v2_text"},
                                           {"is_tarrow", true},
                                           {"tkids", platform::dict({{"APNS", 777}})}}),
                           lifecycle_test::kNow - 42.5);
  // One call gives two events here: a revoked event for the single removed notification, then the
  // result event.
  Logging::logRevokeWithSilentRevokingNotification(
      platform::dict({{"pi", "revoker-1"}}), {removed}, Source::NSE, logger, kModule, "unsend",
      platform::dict({{"product_type", "SHH_MODE"}, {"ephemeral_duration_sec", 86400}}), state);
  logLandingFncEvent(userInfo, logger, kModule, platform::num(0), true, 42);
}

void expectGolden(const std::vector<LoggedEvent>& events) {
  auto expected = golden();
  ASSERT_TRUE(expected);
  // Equal sizes, together with finding each of the distinct names below, mean that every event was
  // logged exactly once. The lookup is by name, so the order of arrival does not matter.
  ASSERT_EQ(events.size(), kEvents.size());
  for (const auto& name : kEvents) {
    SCOPED_TRACE(name);
    auto event = lifecycle_test::eventNamed(events, name);
    EXPECT_EQ(lifecycle_test::canonicalJSON(event.payload), lifecycle_test::canonicalJSON(expected->objectForKey(name)));
    EXPECT_EQ(event.metadata.module, kModule);
    EXPECT_EQ(event.metadata.eventTag, 1u);
    EXPECT_EQ(event.metadata.requestedLatency, 300.0);
    // The identifier comes from the Info.plist that the test environment wrote, so this also
    // checks that it was read from the main bundle.
    EXPECT_TRUE(platform::isEqual(event.metadata.privacyContext.experimentalPrivacyContext,
                                  platform::dict({{"pfhId", lifecycle_test::kApplicationID}})));
    EXPECT_TRUE(event.metadata.subEventName.empty());
    EXPECT_EQ(event.metadata.timestamp, 0);
    EXPECT_FALSE(event.metadata.loggedDuringStartup);
  }
}

TEST(PushLifecycleGoldenTest, EveryEventMatchesItsGoldenPayload) {
  lifecycle_test::setPushTrayLogging(true);
  fillTray();
  auto logger = std::make_shared<lifecycle_test::ImmediateLogger>();
  logEveryEvent(richUserInfo(), logger);
  // Tray lookups complete on the notification center's callback queue. Without this wait, an event
  // that depends on one could be missing when the events are read.
  lifecycle_test::waitForTrayLookups();
  expectGolden(logger->events());
}

TEST(PushLifecycleGoldenTest, PayloadsBuiltLaterOnAnotherThreadAreTheSame) {
  lifecycle_test::setPushTrayLogging(true);
  fillTray();
  auto logger = std::make_shared<lifecycle_test::DeferredLogger>();
  auto userInfo = richUserInfo();
  // Has the same content as the "pim" it replaces, so the golden payload still applies. Because it
  // is mutable and nested, a shallow copy of the user info would let the later change to "pjid"
  // through.
  auto pim = platform::mdict({{"pjid", "pj-1"}});  // a nested mutable value as well
  userInfo->setObject(pim, "pim");
  logEveryEvent(userInfo, logger);
  // Has to come before the tray is emptied below, or a lookup still under way could see the empty
  // tray.
  lifecycle_test::waitForTrayLookups();

  // What changes after the log calls must not reach payloads built afterwards.
  userInfo->setObject(platform::str("https://www.lumora.com/other?fnc_token=changed"), "qm");
  userInfo->removeObjectForKey("pi");
  userInfo->removeObjectForKey(kPushLoggingPushTypeKey);
  pim->setObject(platform::str("changed"), "pjid");
  platform::UserNotificationCenter::currentNotificationCenter().setDeliveredNotifications({});

  auto events = logger->buildOnAnotherThread();
  expectGolden(events);
}

TEST(PushLifecycleGoldenTest, CallingABlockTwiceBuildsEqualPayloads) {
  struct KeepingLogger final : platform::Object, KVAnalyticsLogging {
    void logUntypedEvent(const std::string&, const KVStructuredLogEventMetadata&, KVAnalyticsPayloadBlock block) override {
      // Only stores the block. The test reads it right after the log call, with no wait, because
      // the received event reaches the logger before the call returns.
      kept = std::move(block);
    }
    std::string className() const override { return "KeepingLogger"; }
    KVAnalyticsPayloadBlock kept;
  };
  auto logger = std::make_shared<KeepingLogger>();
  Logging::logReceivedWithUserInfo(richUserInfo(), Source::NSE, logger, kModule, platform::num(2));
  ASSERT_TRUE(logger->kept);
  auto first = logger->kept();
  auto second = logger->kept();
  // Compares the references, not the contents: each call has to build a new dictionary, so
  // changing one payload cannot alter another.
  EXPECT_NE(first, second);
  EXPECT_EQ(lifecycle_test::canonicalJSON(first), lifecycle_test::canonicalJSON(second));
  EXPECT_EQ(lifecycle_test::canonicalJSON(first),
            lifecycle_test::canonicalJSON(golden()->objectForKey("qm_notification_received")));
}

}  // namespace
