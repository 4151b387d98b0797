// The extension logger's stored events, log options and the direct-delivery flush.
#include "analytics/analytics_logging.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "analytics/file_event_store.h"
#include "platform/core/file_system.h"
#include "platform/core/json.h"
#include "platform/dispatch/queue.h"

namespace {

class ExtensionLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = platform::fs::temporaryDirectory() + "analytics-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/app/own_event_store_identity_based";
    (void)platform::fs::removeItem(platform::fs::deletingLastPathComponent(platform::fs::deletingLastPathComponent(root)));
    logger = std::make_shared<KVAnalyticsForExtensions>(root);
  }
  void TearDown() override {
    (void)platform::fs::removeItem(platform::fs::deletingLastPathComponent(platform::fs::deletingLastPathComponent(root)));
  }

  // The stored event JSON objects, in store and index order.
  std::vector<platform::Ref<platform::Dictionary>> storedEvents() const {
    logger->processingQueue()->sync([] {});
    std::vector<platform::Ref<platform::Dictionary>> out;
    auto store = logger->extensionStoreProvider();
    logger->processingQueue()->sync([&] {
      while (auto batch = store->fetchAnalyticsEvents(1000, true)) {
        for (const auto& event : batch->events()) out.push_back(event->eventJSON());
      }
    });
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

  std::shared_ptr<KVAnalyticsForExtensions> logger;
  std::string root;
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

TEST_F(ExtensionLoggerTest, EachEventIsStoredWithTheExtensionTagAndTheReservedKeys) {
  logger->logUntypedEvent("messaging_notification_event", pushMetadata(), [] {
    return platform::Dictionary::make({{platform::str("notif_id"), platform::str("pn-1")},
                                       {platform::str("push_usecase_id"), platform::num(0)}});
  });
  logger->logUntypedEvent("second", pushMetadata(), nullptr);
  logger->logUntypedEvent("", pushMetadata(), nullptr);  // no name: dropped

  auto events = storedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(platform::describe(events[0]->objectForKey("name")), "messaging_notification_event");
  auto tags = platform::cast<platform::Number>(events[0]->objectForKey("tags"));
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->unsignedLongLongValue(), 0x80000001ull);
  auto extra = platform::cast<platform::String>(events[0]->objectForKey("extra"));
  ASSERT_TRUE(extra);
  auto payload = platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(extra->utf8()));
  ASSERT_TRUE(payload);
  EXPECT_EQ(platform::describe(payload->objectForKey("notif_id")), "pn-1");
  EXPECT_EQ(platform::describe(payload->objectForKey("quorl_reserved_keyword_module")), "push");
  EXPECT_EQ(platform::describe(payload->objectForKey("quorl_reserved_keyword_requested_latency")), "300");
  EXPECT_EQ(platform::describe(events[1]->objectForKey("name")), "second");
}

TEST_F(ExtensionLoggerTest, APayloadJsonCannotCarryIsNotStored) {
  logger->logUntypedEvent("odd", pushMetadata(), [] {
    return platform::Dictionary::make({{platform::str("when"), platform::Date::now()}});
  });
  EXPECT_TRUE(storedEvents().empty());
}

TEST_F(ExtensionLoggerTest, WithoutAnUploaderTheFlushFailsAndKeepsTheEvents) {
  logger->logUntypedEvent("kept", pushMetadata(), nullptr);
  std::promise<std::pair<bool, std::string>> done;
  logger->flushWithCompletion([&](bool success, const platform::Id& error) {
    done.set_value({success, platform::describe(error)});
  });
  auto [success, error] = done.get_future().get();
  EXPECT_FALSE(success);
  EXPECT_NE(error.find("AnalyticsForExtensionsBatchUploaderSocket"), std::string::npos) << error;
  EXPECT_EQ(storedEvents().size(), 1u);
}

TEST_F(ExtensionLoggerTest, IsAnAnalyticsLoggerBehindTheRegistryFunction) {
  platform::Id object = KVAnalyticsSharedExtensionLogger();
  EXPECT_EQ(object, KVAnalyticsForExtensions::sharedAnalytics());
  EXPECT_NE(KVAnalyticsLoggingCast(object), nullptr);
  EXPECT_EQ(KVAnalyticsLoggingCast(platform::str("not a logger")), nullptr);
  EXPECT_EQ(KVAnalyticsLoggingCast(nullptr), nullptr);
}

TEST(DirectDelivery, CallsInARowCoalesceIntoOneFlush) {
  // The first call flushes the shared logger (here without an uploader: false with an error);
  // the second finds the flag already cleared and completes at once with (true, null).
  std::promise<std::pair<bool, bool>> first, second;
  KVAnalyticsForExtensionsDirectDelivery([&](bool success, const platform::Id& error) {
    first.set_value({success, error != nullptr});
  });
  KVAnalyticsForExtensionsDirectDelivery([&](bool success, const platform::Id& error) {
    second.set_value({success, error != nullptr});
  });
  EXPECT_EQ(first.get_future().get(), std::make_pair(false, true));
  EXPECT_EQ(second.get_future().get(), std::make_pair(true, false));
}

}  // namespace
