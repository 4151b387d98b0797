// The extension logger's JSON lines, log options and the direct-delivery flush.
#include "analytics/analytics_logging.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "platform/core/file_system.h"
#include "platform/core/json.h"
#include "platform/dispatch/queue.h"

namespace {

class ExtensionLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = platform::fs::temporaryDirectory() + "analytics-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/events.jsonl";
    (void)platform::fs::removeItem(platform::fs::deletingLastPathComponent(path));
    logger->setEventFilePath(path);
  }
  void TearDown() override {
    logger->setEventFilePath("");
    (void)platform::fs::removeItem(platform::fs::deletingLastPathComponent(path));
  }

  std::vector<platform::Ref<platform::Dictionary>> lines() const {
    std::vector<platform::Ref<platform::Dictionary>> out;
    auto text = platform::fs::readFile(path);
    if (!text) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      EXPECT_NE(end, std::string::npos) << "every event ends its line";
      if (end == std::string::npos) break;
      out.push_back(platform::cast<platform::Dictionary>(
          platform::JSONSerialization::JSONObjectWithData(std::string_view(*text).substr(start, end - start))));
      start = end + 1;
    }
    return out;
  }

  static KVStructuredLogEventMetadata pushMetadata() {
    KVStructuredLogEventMetadata metadata;
    KVStructuredLogEventConfig options;
    options.eventTag = 1;
    options.requestedLatency = 300;
    options.module = "push";
    KVStructuredLogEventMetadataApplyLogOptions(metadata, options);
    return metadata;
  }

  std::shared_ptr<KVAnalyticsForExtensions> logger = KVAnalyticsForExtensions::sharedAnalytics();
  std::string path;
};

TEST(LogOptions, TagBitsAreOredTheTimeOnlyWhenPositiveAndTheRestReplaced) {
  KVStructuredLogEventMetadata metadata;
  EXPECT_EQ(metadata.requestedLatency, 300);
  EXPECT_EQ(metadata.rawConfiguredLatencyInMs, -1);
  EXPECT_EQ(metadata.appliedSampleRate, 1u);
  EXPECT_EQ(metadata.samplingResult.appliedSampleRate, 1u);
  metadata.eventTag = 4;
  metadata.module = "replaced";
  metadata.timestamp = 12;
  KVStructuredLogEventConfig options;
  options.eventTag = 1;
  options.requestedLatency = 10;
  options.timestamp = -5;
  options.serializedIdentities.userIdentity = "u^1";
  options.experimentalPrivacyContext = platform::Dictionary::make();  // empty: not copied
  options.ipfProduct = 7;
  options.mcpProductId = 99;  // carried, never applied
  KVStructuredLogEventMetadataApplyLogOptions(metadata, options);
  EXPECT_EQ(metadata.eventTag, 5u);
  EXPECT_EQ(metadata.requestedLatency, 10);
  EXPECT_EQ(metadata.module, "");
  EXPECT_EQ(metadata.timestamp, 12);
  EXPECT_EQ(metadata.serializedIdentities.userIdentity, "u^1");
  EXPECT_FALSE(metadata.privacyContext.experimentalPrivacyContext);
  EXPECT_TRUE(platform::isEqual(metadata.privacyContext.ipfProduct, platform::num(7)));
  EXPECT_FALSE(metadata.privacyContext.mcpProductId);

  options.timestamp = 20;
  options.experimentalPrivacyContext = platform::dict({{"pfhId", "app"}});
  KVStructuredLogEventMetadataApplyLogOptions(metadata, options);
  EXPECT_EQ(metadata.timestamp, 20);
  EXPECT_TRUE(platform::isEqual(metadata.privacyContext.experimentalPrivacyContext, platform::dict({{"pfhId", "app"}})));
}

TEST_F(ExtensionLoggerTest, EachEventIsOneJsonLineInCallOrder) {
  logger->logUntypedEvent("messaging_notification_event", pushMetadata(), [] {
    return platform::Dictionary::make({{platform::str("notif_id"), platform::str("pn-1")},
                                       {platform::str("push_usecase_id"), platform::num(0)}});
  });
  logger->logUntypedEvent("second", pushMetadata(), nullptr);

  auto events = lines();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(platform::describe(events[0]->objectForKey("name")), "messaging_notification_event");
  auto payload = platform::cast<platform::Dictionary>(events[0]->objectForKey("payload"));
  ASSERT_TRUE(payload);
  EXPECT_EQ(platform::describe(payload->objectForKey("notif_id")), "pn-1");
  auto metadata = platform::cast<platform::Dictionary>(events[0]->objectForKey("metadata"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(platform::describe(metadata->objectForKey("event_tag")), "1");
  EXPECT_EQ(platform::describe(metadata->objectForKey("requested_latency")), "300");
  EXPECT_EQ(platform::describe(metadata->objectForKey("module")), "push");
  EXPECT_TRUE(metadata->objectForKey("timestamp")) << "the logger stamps the event";
  EXPECT_EQ(platform::describe(events[1]->objectForKey("name")), "second");
  EXPECT_EQ(platform::cast<platform::Dictionary>(events[1]->objectForKey("payload"))->count(), 0u);
}

TEST_F(ExtensionLoggerTest, APayloadJsonCannotCarryStillLogsTheEvent) {
  logger->logUntypedEvent("odd", pushMetadata(), [] {
    return platform::Dictionary::make({{platform::str("when"), platform::Date::now()}});
  });
  auto events = lines();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(platform::describe(events[0]->objectForKey("name")), "odd");
  EXPECT_TRUE(platform::isKind<platform::Null>(events[0]->objectForKey("payload")));
}

TEST_F(ExtensionLoggerTest, IsAnAnalyticsLoggerBehindTheRegistryFunction) {
  platform::Id object = KVAnalyticsSharedExtensionLogger();
  EXPECT_EQ(object, logger);
  EXPECT_NE(KVAnalyticsLoggingCast(object), nullptr);
  EXPECT_EQ(KVAnalyticsLoggingCast(platform::str("not a logger")), nullptr);
  EXPECT_EQ(KVAnalyticsLoggingCast(nullptr), nullptr);
}

TEST(DirectDelivery, CompletesOnceOnItsQueue) {
  std::promise<std::pair<bool, std::string>> done;
  KVAnalyticsForExtensionsDirectDelivery([&](bool success, const platform::Id& error) {
    done.set_value({success && !error, platform::dispatch::currentQueueLabel()});
  });
  auto [success, queue] = done.get_future().get();
  EXPECT_TRUE(success);
  EXPECT_EQ(queue, "KVAnalyticsForExtensionsDirectDeliveryPluginQueue");
}

}  // namespace
