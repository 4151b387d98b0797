// The push tray summary (grouping, local numbers, the switch) and the pending-click state of the
// landing functional-correctness event.
#include "notificationservice/pushlogging/push_tray.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lifecycle_support.h"
#include "notificationservice/pushlogging/notification_logging.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"

namespace {

using platform::Ref;

// Entries of one thread share an identifier: the three t1 notifications in the mixed tray are all
// "n-t1". A summary that counted distinct identifiers would report 2 entries there instead of 4.
Ref<platform::DeliveredNotification> trayDelivered(const std::string& thread, Ref<platform::Dictionary> userInfo,
                                               double since1970) {
  auto content = std::make_shared<platform::MutableNotificationContent>();
  content->setThreadIdentifier(thread);
  content->setUserInfo(userInfo);
  return platform::DeliveredNotification::make(platform::NotificationRequest::make("n-" + thread, content),
                                               platform::Date::withTimeIntervalSince1970(since1970));
}

/// [A (t1), B (t1), C (t2), D (t1)], with recipients given as the number 5, the text 5, none and 9.
platform::DeliveredNotifications mixedTray() {
  // The order of the entries is part of the fixture, because positions and local numbers in the
  // expected summary follow it. Moving C to the end would put D next to B and change more than the
  // positions.
  return {
      trayDelivered("t1", platform::dict({{"u", 5}, {"c", "direct_v2_text"}}), 1'700'000'000.9),
      trayDelivered("t1", platform::dict({{"u", "5"}, {"c", "like"}}), 1'700'000'010),
      trayDelivered("t2", platform::dict({{"c", 42}}), 1'700'000'020),  // no recipient; "c" not text
      trayDelivered("t1", platform::dict({{"qmid", 9}}), -5.5),         // before 1970: truncated toward zero
  };
}

// Local numbers follow first appearance. The number 5 and the text 5 are one recipient, so A and B
// both get user 1; C has no recipient and still takes 2, which leaves 3 for recipient 9. D keeps
// group number 1 from its thread, yet it is not grouped, since C stands between it and B; the only
// group counted is A with B. The type is left out for C, whose value is not text, and for D, which
// has none. The fractions .9 and -5.5 end as 1700000000 and -5.
constexpr const char* kMixedTrayState = R"({
  "count": 4,
  "group_count": 1,
  "tray_context": [
    {"displayed_timestamp": 1700000000, "group_local_id": 1, "is_grouped": true,
     "notification_type": "direct_v2_text", "tray_position": 0, "user_local_id": 1},
    {"displayed_timestamp": 1700000010, "group_local_id": 1, "is_grouped": true,
     "notification_type": "like", "tray_position": 1, "user_local_id": 1},
    {"displayed_timestamp": 1700000020, "group_local_id": 2, "is_grouped": false,
     "tray_position": 2, "user_local_id": 2},
    {"displayed_timestamp": -5, "group_local_id": 1, "is_grouped": false,
     "tray_position": 3, "user_local_id": 3}
  ]
})";

TEST(PushTrayTest, MixedTraySummary) {
  auto state = QMPushTrayLoggingHelper::pushTrayStateForDeliveredNotifications(mixedTray());
  // Both sides are brought to the same canonical form first, so the spacing and line breaks of the
  // literal above play no part in the comparison.
  EXPECT_EQ(lifecycle_test::canonicalJSON(state), lifecycle_test::canonicalJSONText(kMixedTrayState));
}

TEST(PushTrayTest, EmptyTray) {
  auto state = QMPushTrayLoggingHelper::pushTrayStateForDeliveredNotifications({});
  // An empty tray still yields a full summary with zero counts and an empty list. That differs
  // from the null state a caller gets when the switch is off.
  EXPECT_EQ(lifecycle_test::canonicalJSON(state),
            lifecycle_test::canonicalJSONText(R"({"count": 0, "group_count": 0, "tray_context": []})"));
}

TEST(PushTrayTest, LookupWhenOnAnswersOnTheCentreThread) {
  lifecycle_test::setPushTrayLogging(true);
  platform::UserNotificationCenter::currentNotificationCenter().setDeliveredNotifications(mixedTray());
  Ref<platform::Dictionary> state;
  std::string label;
  bool called = false;
  // The callback writes to locals of this test by reference from another thread, so the test must
  // not return or read them before the lookup has finished.
  QMPushTrayLoggingHelper::fetchPushTrayState([&](const Ref<platform::Dictionary>& result) {
    state = result;
    label = platform::dispatch::currentQueueLabel();
    called = true;
  });
  // This wait has to come before the first read of the captured locals; without it the checks
  // below would race with the callback.
  lifecycle_test::waitForTrayLookups();
  ASSERT_TRUE(called);
  // The label was taken inside the callback, so it shows that the answer arrives directly on the
  // centre's own queue and is not passed back to the caller's thread.
  EXPECT_EQ(label, "com.halvern.usernotifications.center");
  EXPECT_EQ(lifecycle_test::canonicalJSON(state), lifecycle_test::canonicalJSONText(kMixedTrayState));
}

TEST(PushTrayTest, SwitchOffGivesNoTrayDataAndTheEventsAreStillLogged) {
  lifecycle_test::setPushTrayLogging(false);  // bit 0 clear, other bits set
  ASSERT_FALSE(QMPushTrayLoggingHelper::isPushTrayLoggingEnabled());
  // The tray is filled on purpose: the missing state below can then come only from the switch and
  // not from an empty tray.
  platform::UserNotificationCenter::currentNotificationCenter().setDeliveredNotifications(mixedTray());

  bool calledBeforeReturn = false;
  QMPushTrayLoggingHelper::fetchPushTrayState([&](const Ref<platform::Dictionary>& state) {
    EXPECT_FALSE(state);
    calledBeforeReturn = true;
  });
  // There is no wait before this check. With the switch off the callback must run inside the call
  // itself, which is also what makes capturing a local by reference work here.
  EXPECT_TRUE(calledBeforeReturn);

  auto logger = std::make_shared<lifecycle_test::ImmediateLogger>();
  auto userInfo = platform::dict({{"pi", "n1"}});
  QMNotificationLogging::logWillDisplayWithUserInfo(userInfo, QMNotificationLoggingSource::NSE, logger, "m", nullptr);
  QMNotificationLogging::logClickedWithUserInfo(userInfo, nullptr, QMNotificationLoggingSource::APP, logger, "m",
                                                nullptr);
  auto events = logger->events();  // logged before the calls returned: no lookup to wait for
  // The order matters further down: the display event was logged first, so index 1 is the click.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    SCOPED_TRACE(event.name);
    // The key must be absent altogether, while the ordinary logging data next to it is still
    // present.
    EXPECT_FALSE(event.payload->objectForKey("push_tray_state"));
    EXPECT_TRUE(event.payload->objectForKey("notif_logging_data"));
  }
  EXPECT_FALSE(events[1].payload->objectForKey("time_in_push_tray_seconds"));
}

// --- Landing helper -----------------------------------------------------------------------------

class LandingHelperTest : public ::testing::Test {
 protected:
  using Helper = QMNotificationFunctionalCorrectnessAnalyticsHelper;

  void SetUp() override {
    lifecycle_test::virtualClock().setWallSeconds(lifecycle_test::kNow);
    // Leave the shared helper idle whatever an earlier test left behind.
    Helper::registerNotificationClickedWithData(platform::dict({{"qm", "fnc_token=reset"}}));
    // Landing without a logger still consumes the pending click. The click registered just before
    // needs a token for this, because a click without one would stay pending and the assertion
    // below would fail.
    Helper::logLandingFunctionalCorrectnessEventWithToken(std::nullopt);
    ASSERT_FALSE(Helper::sharedInstance().analyticsData());
  }
  // The virtual clock is shared by the tests of the process, so a test that moved it must not pass
  // its time on to the next one.
  void TearDown() override { lifecycle_test::virtualClock().setWallSeconds(lifecycle_test::kNow); }

  static Ref<platform::Dictionary> click(const std::string& landing) {
    return platform::dict({{"qm", landing}, {"pi", "ndid-7"}});
  }
  // Each landing gets a fresh logger, so the returned list holds the events of this call alone and
  // an empty list means that nothing was logged.
  std::vector<lifecycle_test::LoggedEvent> land(const std::optional<std::string>& token) {
    auto logger = std::make_shared<lifecycle_test::ImmediateLogger>();
    Helper::logLandingFunctionalCorrectnessEventWithToken(token, logger);
    return logger->events();
  }
};

TEST_F(LandingHelperTest, ComparesTokensMeasuresSecondsAndReturnsToIdle) {
  struct Case {
    std::optional<std::string> given;
    bool status;
  } cases[] = {{"abc def", true}, {"abc", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    // The plus sign in the landing text decodes to a space, so "abc+def" is stored as "abc def".
    // This is why "abc def" is the matching token in the cases above.
    Helper::registerNotificationClickedWithData(click("screen=feed&fnc_token=abc+def"));
    EXPECT_EQ(Helper::sharedInstance().getFncToken(), "abc def");
    EXPECT_EQ(Helper::sharedInstance().notificationClickTimestamp(), lifecycle_test::kNow);
    // 2.9 seconds lie between click and landing, and 2 is expected below: the fraction is cut off,
    // where rounding would give 3.
    lifecycle_test::virtualClock().setWallSeconds(lifecycle_test::kNow + 2.9);

    // A wrong or missing token still produces the event; it only turns the status false.
    auto events = land(c.given);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "qm_notification_landing_fnc");
    EXPECT_EQ(events[0].metadata.module, "qm_push_notifications");
    const auto& payload = *events[0].payload;
    EXPECT_TRUE(payload.objectForKey("landing_fnc_status")->isEqual(*platform::boolean(c.status)));
    // Whole seconds, not milliseconds, whatever the key says.
    EXPECT_EQ(platform::cast<platform::Number>(payload.objectForKey("landing_fnc_time_spent_in_ms"))->longLongValue(), 2);
    EXPECT_EQ(platform::cast<platform::String>(payload.objectForKey("app_source"))->utf8(), "app");
    EXPECT_EQ(platform::cast<platform::String>(payload.objectForKey("app_state"))->utf8(), "active");

    EXPECT_FALSE(Helper::sharedInstance().analyticsData());
    EXPECT_EQ(Helper::sharedInstance().notificationClickTimestamp(), 0);
    EXPECT_TRUE(land(c.given).empty());  // nothing pending any more
    // The next round expects its click at the base time. Without this reset it would be stamped
    // 2.9 seconds late and the timestamp check would fail.
    lifecycle_test::virtualClock().setWallSeconds(lifecycle_test::kNow);
  }
}

TEST_F(LandingHelperTest, WithoutAStoredTokenNothingIsLoggedAndTheClickStaysPending) {
  for (const char* landing : {"screen=feed", "fnc_token", "fnc_token="}) {  // none, empty, empty
    SCOPED_TRACE(landing);
    Helper::registerNotificationClickedWithData(click(landing));
    // The caller does supply a token here, so it is the missing or empty stored token alone that
    // stops the event.
    EXPECT_TRUE(land("abc").empty());
    ASSERT_TRUE(Helper::sharedInstance().analyticsData());
    // The click keeps its time as well as its data. The next round may register over it, since a
    // new click replaces a pending one.
    EXPECT_EQ(Helper::sharedInstance().notificationClickTimestamp(), lifecycle_test::kNow);
  }
}

TEST_F(LandingHelperTest, ASecondClickReplacesTheFirst) {
  Helper::registerNotificationClickedWithData(click("fnc_token=first"));
  lifecycle_test::virtualClock().setWallSeconds(lifecycle_test::kNow + 10);
  Helper::registerNotificationClickedWithData(click("fnc_token=second"));
  EXPECT_EQ(Helper::sharedInstance().getFncToken(), "second");
  // The time is replaced together with the token. Keeping the first time would make a later
  // landing report 10 seconds too many.
  EXPECT_EQ(Helper::sharedInstance().notificationClickTimestamp(), lifecycle_test::kNow + 10);
}

TEST_F(LandingHelperTest, TheApplicationAnalyticsClassLogsNothingButTheClickIsConsumed) {
  Helper::registerNotificationClickedWithData(click("fnc_token=abc"));
  // This call passes no logger, unlike the landings made through the fixture. The pending click is
  // cleared all the same.
  Helper::logLandingFunctionalCorrectnessEventWithToken("abc");
  EXPECT_FALSE(Helper::sharedInstance().analyticsData());
  EXPECT_EQ(Helper::sharedInstance().notificationClickTimestamp(), 0);
}

TEST_F(LandingHelperTest, ClicksAndLandingsFromManyThreadsLogEachClickAtMostOnce) {
  // Each landing takes the pending click and clears it in one step; with the lock no click is
  // logged twice and none is lost between a registration and a landing.
  auto logger = std::make_shared<lifecycle_test::ImmediateLogger>();
  constexpr int kRounds = 200;
  auto group = platform::dispatch::Group::create();
  auto queue = platform::dispatch::globalQueue();
  for (int i = 0; i < kRounds; ++i) {
    // Each round registers its own token, from t0 to t199, so a click that was logged twice can be
    // recognised by its token.
    queue->async(group, [i] { Helper::registerNotificationClickedWithData(click("fnc_token=t" + std::to_string(i))); });
    // No token is given, but the stored one is enough for an event. The logger is captured by
    // value, so every queued block keeps it alive.
    queue->async(group, [logger] { Helper::logLandingFunctionalCorrectnessEventWithToken(std::nullopt, logger); });
  }
  // All 400 blocks must be done before the events and the shared helper are read.
  ASSERT_TRUE(group->wait());
  auto events = logger->events();
  int pending = Helper::sharedInstance().analyticsData() ? 1 : 0;
  // An upper bound is all that can be checked: when two registrations run with no landing between
  // them, the second replaces the first and that click is never logged. One click may also still
  // be pending at the end.
  EXPECT_LE(static_cast<int>(events.size()) + pending, kRounds);
  std::set<std::string> tokens;
  for (const auto& event : events) {
    tokens.insert(platform::cast<platform::String>(event.payload->objectForKey("landing_fnc_token_id"))->utf8());
  }
  // A set drops duplicates. If t7 were logged twice, the set would be one smaller than the event
  // list.
  EXPECT_EQ(tokens.size(), events.size());
}

}  // namespace
