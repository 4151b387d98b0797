// The delivery-logging mutator: the "messaging_notification_event" it logs for each payload
// shape, its switch-off, and that it always hands the content back unchanged, once, before
// returning. The logger is the test double behind function 27 (service_test_plugins.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notificationservice/delivery_logging_mutator.h"
#include "notificationservice/service/service_test_plugins.h"
#include "platform/formats/json.h"

namespace {

using platform::dict;
using platform::Ref;

// Filled in two stages: the completion writes completions and sameContent while the mutator runs,
// and runOn writes the other two after deliveryLoggingRun has returned. Without a completion,
// completions stays 0 and sameContent stays false.
struct RunResult {
  int completions = 0;
  bool sameContent = false;  // the completion got the very content object it was given
  bool unchanged = false;
  std::vector<nstest::LoggedEvent> events;
};

// Runs the mutator once on a fresh content. The completion captures result and content by
// reference, so it relies on being called before this function returns; a later call would write
// to locals that are gone. The event list is emptied first, so the returned events belong to this
// run.
RunResult runOn(const Ref<platform::Dictionary>& userInfo) {
  nstest::clearLoggedEvents();
  auto content = std::make_shared<platform::MutableNotificationContent>();
  content->setTitle("Title");
  content->setUserInfo(userInfo);
  // Snapshot from before the run. The mutator is given content itself, so showing that nothing was
  // edited needs a separate object to compare with.
  auto before = platform::cast<platform::NotificationContent>(content->copy());
  RunResult result;
  auto pluginContent = std::make_shared<KVPushmendPluginContent>(
      BKObjectSetWithEntries(nullptr, 0), content, "request-1",
      [&](const Ref<platform::MutableNotificationContent>& delivered) {
        ++result.completions;
        result.sameContent = delivered == content;
      });
  EXPECT_TRUE(KVContentMutatorShouldRunAlways(pluginContent));
  deliveryLoggingRun(pluginContent);
  result.unchanged = content->isEqual(*before);
  result.events = nstest::loggedEvents();
  return result;
}

/// The logged payload as sorted JSON, for compact comparison.
std::string payloadJSON(const nstest::LoggedEvent& event) {
  return platform::JSONSerialization::stringWithJSONObject(event.payload, platform::JSONSerialization::kWritingSortedKeys);
}

// The installed logger outlives a test, so the recording one is put back on both sides, even when
// a failed assertion ends a test while another logger is set.
class DeliveryLoggingMutatorTest : public ::testing::Test {
 protected:
  void SetUp() override { nstest::useRecordingLogger(); }
  void TearDown() override { nstest::useRecordingLogger(); }
};

TEST_F(DeliveryLoggingMutatorTest, LogsTheReceivedPushWithEveryFieldThePayloadCarries) {
  // Three possible types are present at once: p.t is "direct", the category is "direct_v2_message"
  // and the top-level t is "top". notif_type takes the first, while extra_info reports the other
  // two.
  RunResult r = runOn(dict({
      {"aps", dict({{"alert", "Hi"}, {"category", "direct_v2_message"}})},
      {"pnid", "pn-1"},
      {"pim", dict({{"ui", "42"}, {"l", "1"}, {"pjid", "job-7"}})},
      {"p", dict({{"n", "msg-9"}, {"t", "direct"}})},
      {"t", "top"},
  }));
  EXPECT_EQ(r.completions, 1);
  EXPECT_TRUE(r.sameContent);
  EXPECT_TRUE(r.unchanged);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].name, "messaging_notification_event");
  EXPECT_EQ(r.events[0].metadata.eventTag, 1u);
  EXPECT_EQ(r.events[0].metadata.requestedLatency, 300.0);
  // pim.ui goes in as the text "42" and comes out as the number 42, whereas pim.l stays the text
  // "1".
  EXPECT_EQ(payloadJSON(r.events[0]),
            R"({"extra_info":"isEncrypted: 0, isHPKEEncrypted: 0, t: top, category: direct_v2_message, )"
            R"(log_site: KVPushReliabilityLogger","memory_usage_bytes":0,"message_id":"msg-9",)"
            R"("notif_event":"notif_received_push","notif_event_log_flag":"1","notif_id":"pn-1",)"
            R"("notif_type":"direct","pi_nid":"job-7","push_usecase_id":42})");
}

TEST_F(DeliveryLoggingMutatorTest, PayloadShapes) {
  struct Case {
    const char* name;
    Ref<platform::Dictionary> userInfo;
    const char* key;       // payload key to check
    const char* expected;  // its JSON value, or nullptr for absent
  };
  // The notif_type rows take the sources away one by one: p.t, then the aps category, then the
  // top-level t, then p.nc. The last row has text where the aps dictionary belongs, so the
  // category is passed over and the 5 under t is used, still as a number.
  const std::vector<Case> cases = {
      {"no pnid", dict({}), "notif_id", R"("INVALID_ID")"},
      {"no pim: use case 0 and present", dict({}), "push_usecase_id", "0"},
      {"no pim: no push job id", dict({}), "pi_nid", nullptr},
      {"no pim: no log flag", dict({}), "notif_event_log_flag", nullptr},
      {"log flag a number still logs, without the flag", dict({{"pim", dict({{"l", 0}})}}), "notif_event_log_flag",
       nullptr},
      {"pim not a dictionary", dict({{"pim", "u=1"}}), "push_usecase_id", "0"},
      {"use case id with trailing text", dict({{"pim", dict({{"ui", "17abc"}})}}), "push_usecase_id", "17"},
      {"p.t wins over the category", dict({{"p", dict({{"t", "pt"}})}, {"aps", dict({{"category", "cat"}})}}),
       "notif_type", R"("pt")"},
      {"then the category", dict({{"p", dict({{"nc", "nc"}})}, {"aps", dict({{"category", "cat"}})}, {"t", "top"}}),
       "notif_type", R"("cat")"},
      {"then the top-level t", dict({{"p", dict({{"nc", "nc"}})}, {"t", "top"}}), "notif_type", R"("top")"},
      {"then p.nc", dict({{"p", dict({{"nc", "nc"}})}}), "notif_type", R"("nc")"},
      {"without p, the top-level t", dict({{"t", "top"}}), "notif_type", R"("top")"},
      {"no type at all", dict({}), "notif_type", nullptr},
      {"no message id", dict({{"p", dict({{"t", "x"}})}}), "message_id", nullptr},
      {"encrypted, not HPKE", dict({{"ep", "cipher"}}), "extra_info",
       R"("isEncrypted: 1, isHPKEEncrypted: 0, t: (null), category: (null), log_site: KVPushReliabilityLogger")"},
      {"HPKE", dict({{"ep", "c"}, {"hep", "h"}}), "extra_info",
       R"("isEncrypted: 1, isHPKEEncrypted: 1, t: (null), category: (null), log_site: KVPushReliabilityLogger")"},
      {"aps not a dictionary", dict({{"aps", "x"}, {"t", 5}}), "notif_type", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runOn(c.userInfo);
    EXPECT_EQ(r.completions, 1);
    EXPECT_TRUE(r.unchanged);
    ASSERT_EQ(r.events.size(), 1u);
    // A null pointer means the key is absent. An explicit null object would be a value and would
    // fail the check for absence.
    platform::Id value = r.events[0].payload->objectForKey(c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      // The value is a lone text or number, not a collection, so the writer needs the fragments
      // option.
      EXPECT_EQ(platform::JSONSerialization::stringWithJSONObject(value, platform::JSONSerialization::kWritingFragmentsAllowed),
                c.expected);
    }
  }
}

TEST_F(DeliveryLoggingMutatorTest, NothingIsLoggedWhenTurnedOffOrWithoutALogger) {
  struct Case {
    const char* name;
    platform::Id logger;  // null: the recording logger
    Ref<platform::Dictionary> userInfo;
  };
  // In the first row the recording logger stays installed, so an empty event list shows that the
  // flag itself stopped the event. The other two rows replace the logger and show that the content
  // is still completed once without a usable one.
  const std::vector<Case> cases = {
      {"log flag \"0\"", nullptr, dict({{"pim", dict({{"l", "0"}})}})},
      {"no logger", platform::null(), dict({{"pnid", "x"}})},
      {"an object that is not a logger", platform::str("logger"), dict({{"pnid", "x"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logger) {
      // Null() stands for "function 27 returns nothing".
      nstest::setLoggerObject(platform::isKind<platform::Null>(c.logger) ? nullptr : c.logger);
    }
    RunResult r = runOn(c.userInfo);
    // Put back here because the next row would otherwise run with this row's logger.
    nstest::useRecordingLogger();
    EXPECT_TRUE(nstest::loggedEvents().empty());
    EXPECT_EQ(r.completions, 1);
    EXPECT_TRUE(r.sameContent);
    EXPECT_TRUE(r.unchanged);
  }
}

// Only the exact text "0" turns logging off. "00", the number 0, a missing pim and a null content
// all leave it on.
TEST(DeliveryLoggingReaders, ShouldLogReceivedPush) {
  auto content = [](const Ref<platform::Dictionary>& userInfo) {
    auto c = std::make_shared<platform::MutableNotificationContent>();
    c->setUserInfo(userInfo);
    return c;
  };
  EXPECT_FALSE(shouldLogReceivedPush(content(dict({{"pim", dict({{"l", "0"}})}}))));
  EXPECT_TRUE(shouldLogReceivedPush(content(dict({{"pim", dict({{"l", "00"}})}}))));
  EXPECT_TRUE(shouldLogReceivedPush(content(dict({{"pim", dict({{"l", 0}})}}))));
  EXPECT_TRUE(shouldLogReceivedPush(content(dict({}))));
  EXPECT_TRUE(shouldLogReceivedPush(nullptr));
}

}  // namespace
