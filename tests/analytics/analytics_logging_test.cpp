// The extension logger's stored events, log options and the direct-delivery flush.
#include "analytics/analytics_logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>

#include "analytics/analytics_test_plugins.h"
#include "analytics/file_event_store.h"
#include "foundation/host_app_identity.h"
#include "platform/app/container_folders.h"
#include "platform/dispatch/queue.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

class ExtensionLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Per process: the container's temporary folder is shared by every run of these tests.
    root = platform::fs::temporaryDirectory() + "analytics-" + std::to_string(::getpid()) + "-" +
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
      store->releaseHeldBackStores();  // a store held back after a failed upload still holds its events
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

// The payload's own keys keep their order and the reserved keys follow; a reserved key the payload
// already carries keeps its place and takes the logger's value.
TEST_F(ExtensionLoggerTest, TheReservedKeysJoinThePayloadInOrder) {
  logger->logUntypedEvent("ev", pushMetadata(), [] {
    return platform::Dictionary::make({{platform::str("b"), platform::str("x/y")},
                                       {platform::str("quorl_reserved_keyword_module"), platform::str("own")},
                                       {platform::str("a"), platform::num(1)}});
  });
  auto events = storedEvents();
  ASSERT_EQ(events.size(), 1u);
  auto extra = platform::cast<platform::String>(events[0]->objectForKey("extra"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->utf8(),
            R"({"b":"x\/y","quorl_reserved_keyword_module":"push","a":1,"quorl_reserved_keyword_requested_latency":300})");
}

TEST_F(ExtensionLoggerTest, APayloadJsonCannotCarryIsNotStored) {
  logger->logUntypedEvent("odd", pushMetadata(), [] {
    return platform::Dictionary::make({{platform::str("when"), platform::Date::now()}});
  });
  EXPECT_TRUE(storedEvents().empty());
}

KVAnalyticsUserIdentity user(std::optional<std::string> userID, std::optional<std::string> appUID = std::nullopt) {
  KVAnalyticsUserIdentity identity;
  identity.userID = std::move(userID);
  identity.appUID = std::move(appUID);
  return identity;
}

// The experiment defaults the logger reads (the "app" group's suite, else the standard ones).
void setExperiment(const std::string& parameter, const std::string& user, platform::Id value) {
  auto group = foundation::KORUAppGroupCreate("app");
  auto defaults = group && group->userDefaults() ? group->userDefaults() : platform::UserDefaults::standard();
  defaults->setObject(std::move(value), "extension_mc_proxy." + parameter + "." + user);
}

std::pair<bool, std::string> flushAndWait(KVAnalyticsForExtensions& logger) {
  std::promise<std::pair<bool, std::string>> done;
  logger.flushWithCompletion([&](bool success, const platform::Id& error) {
    done.set_value({success, error ? platform::describe(error) : std::string("(null)")});
  });
  return done.get_future().get();
}

TEST_F(ExtensionLoggerTest, TheFlushDrainsInBatchesAndDeletesOnlyWhatWasAccepted) {
  analytics_test::reset();
  analytics_test::setCurrentUserIdentity(user("4242"));
  setExperiment("nse_event_batch_upload_count", "4242", platform::num(2));
  auto store = logger->extensionStoreProvider();
  logger->processingQueue()->sync([&] {
    for (int i = 0; i < 5; ++i) {
      store->insertAnalyticsEvent(KVAnalyticsEvent::withPayload("e" + std::to_string(i), platform::dict({}), pushMetadata()));
    }
  });

  analytics_test::setUploadMode(analytics_test::UploadMode::Fail);
  auto [failed, error] = flushAndWait(*logger);
  EXPECT_FALSE(failed);
  EXPECT_NE(error.find("test.upload"), std::string::npos) << error;
  // The failed store waits out the back-off: a flush meanwhile does not send it again.
  EXPECT_EQ(analytics_test::uploadedBatches().size(), 1u);
  EXPECT_EQ(flushAndWait(*logger), std::make_pair(true, std::string("(null)")));
  EXPECT_EQ(analytics_test::uploadedBatches().size(), 1u);
  // A NO without an error is no proof of delivery either.
  logger->processingQueue()->sync([&] { store->releaseHeldBackStores(); });
  analytics_test::setUploadMode(analytics_test::UploadMode::RefuseWithoutError);
  EXPECT_EQ(flushAndWait(*logger), std::make_pair(false, std::string("(null)")));
  EXPECT_EQ(storedEvents().size(), 5u) << "nothing deleted";

  logger->processingQueue()->sync([&] {
    for (int i = 0; i < 5; ++i) {
      store->insertAnalyticsEvent(KVAnalyticsEvent::withPayload("e" + std::to_string(i), platform::dict({}), pushMetadata()));
    }
  });
  analytics_test::reset();
  analytics_test::setCurrentUserIdentity(user("4242"));
  analytics_test::setUploadMode(analytics_test::UploadMode::Accept);
  EXPECT_EQ(flushAndWait(*logger), std::make_pair(true, std::string("(null)")));
  EXPECT_EQ(analytics_test::uploadedBatches(),
            (std::vector<std::vector<std::string>>{{"e0", "e1"}, {"e2", "e3"}, {"e4"}}));
  EXPECT_TRUE(storedEvents().empty());
  setExperiment("nse_event_batch_upload_count", "4242", nullptr);
}

// One batch must not keep the others from leaving: a refused one (400) is dropped with a reason,
// one that timed out stays for a later flush, and the flush goes on with the other stores.
TEST_F(ExtensionLoggerTest, ARefusedBatchIsDroppedAFailedOneKeptAndTheOtherStoresStillSent) {
  analytics_test::reset();
  platform::testing::DiagnosticLines reported;
  auto store = logger->extensionStoreProvider();
  auto insert = [&](const std::string& name, const std::string& app) {
    KVStructuredLogEventMetadata metadata = pushMetadata();
    metadata.serializedIdentities.appIdentity = app;  // one identity store per app identity
    store->insertAnalyticsEvent(KVAnalyticsEvent::withPayload(name, platform::dict({}), metadata));
  };
  logger->processingQueue()->sync([&] {
    insert("rejected-1", "a^1");
    insert("timeout-1", "b^1");
    insert("good-1", "c^1");
    insert("good-2", "c^1");
  });
  analytics_test::setUploadMode(analytics_test::UploadMode::ByName);
  auto [success, error] = flushAndWait(*logger);
  EXPECT_FALSE(success);
  EXPECT_NE(error.find("-1001"), std::string::npos) << error;
  auto uploaded = analytics_test::uploadedBatches();
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::vector<std::string>>{{"good-1", "good-2"}, {"rejected-1"}, {"timeout-1"}}))
      << "each batch sent once";
  EXPECT_EQ(logger->rejectedBatchCount(), 1u);
  const std::vector<std::string> diagnostics = reported.lines();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("refused a batch (1 events) with status 400"), std::string::npos) << diagnostics[0];
  const auto counters = analytics_test::counterNames();
  EXPECT_NE(std::find(counters.begin(), counters.end(), "extension.event.upload.rejected"), counters.end());

  // Only the timed-out event is left, held back until its retry.
  logger->processingQueue()->sync([&] {
    EXPECT_EQ(store->numberOfAnalyticsEventsInStore(), 1);
    EXPECT_EQ(store->numberOfHeldBackStores(), 1u);
  });
  logger->processingQueue()->sync([&] { store->releaseHeldBackStores(); });
  analytics_test::setUploadMode(analytics_test::UploadMode::Accept);
  EXPECT_EQ(flushAndWait(*logger), std::make_pair(true, std::string("(null)")));
  EXPECT_TRUE(storedEvents().empty());
}

TEST_F(ExtensionLoggerTest, OneBackgroundActivityCoversTheDrainAndEndsOnce) {
  analytics_test::reset();
  analytics_test::setUploadMode(analytics_test::UploadMode::Accept);
  // An empty store: (YES, nil), and the activity is ended, not left open.
  EXPECT_EQ(flushAndWait(*logger), std::make_pair(true, std::string("(null)")));
  EXPECT_EQ(analytics_test::activityCalls(), (std::vector<std::string>{"begin FlushLogsInExtension", "end 1"}));

  // Its own user id: the tests of this file run as parallel processes over one standard defaults file.
  // Two batches, one activity; without a background task requested, none.
  analytics_test::reset();
  analytics_test::setCurrentUserIdentity(user("4343"));
  setExperiment("nse_event_batch_upload_count", "4343", platform::num(1));
  analytics_test::setUploadMode(analytics_test::UploadMode::Accept);
  logger->processingQueue()->sync([&] {
    for (int i = 0; i < 2; ++i) {
      logger->extensionStoreProvider()->insertAnalyticsEvent(
          KVAnalyticsEvent::withPayload("e" + std::to_string(i), platform::dict({}), pushMetadata()));
    }
  });
  EXPECT_EQ(flushAndWait(*logger), std::make_pair(true, std::string("(null)")));
  EXPECT_EQ(analytics_test::uploadedBatches().size(), 2u);
  EXPECT_EQ(analytics_test::activityCalls().size(), 2u);
  std::promise<bool> plain;
  logger->flushWithCompletion([&](bool success, const platform::Id&) { plain.set_value(success); }, false);
  EXPECT_TRUE(plain.get_future().get());
  EXPECT_EQ(analytics_test::activityCalls().size(), 2u);
  setExperiment("nse_event_batch_upload_count", "4343", nullptr);
}

TEST_F(ExtensionLoggerTest, AnExpiredActivityEndsTheDrainsReportAsAFailure) {
  analytics_test::reset();
  analytics_test::setUploadMode(analytics_test::UploadMode::Hold);
  logger->processingQueue()->sync([&] {
    logger->extensionStoreProvider()->insertAnalyticsEvent(KVAnalyticsEvent::withPayload("e", platform::dict({}), pushMetadata()));
  });
  std::promise<std::pair<bool, std::string>> done;
  logger->flushWithCompletion([&](bool success, const platform::Id& error) {
    done.set_value({success, platform::describe(error)});
  });
  logger->processingQueue()->sync([] {});
  // A second flush while the first is uploading answers (NO, nil) at once.
  std::promise<std::pair<bool, bool>> busy;
  logger->flushWithCompletion([&](bool success, const platform::Id& error) { busy.set_value({success, error != nullptr}); });
  EXPECT_EQ(busy.get_future().get(), std::make_pair(false, false));

  analytics_test::expireLastActivity();  // the expiry ends the activity...
  analytics_test::setUploadMode(analytics_test::UploadMode::Accept);
  ASSERT_TRUE(analytics_test::answerHeldUpload(true));  // ...the drain goes on and succeeds...
  auto [success, error] = done.get_future().get();
  EXPECT_FALSE(success);  // ...but its report says the activity was gone
  EXPECT_NE(error.find("Invalid background task identifier."), std::string::npos) << error;
  // Ended once, by the expiry; the busy flush never began one.
  EXPECT_EQ(analytics_test::activityCalls(), (std::vector<std::string>{"begin FlushLogsInExtension", "end 1"}));
  EXPECT_TRUE(storedEvents().empty());
}

TEST_F(ExtensionLoggerTest, PerUserModulusSampling) {
  struct Case {
    const char* name;
    KVAnalyticsUserIdentity user;
    bool enabled;
    const char* config;  // null: nothing stored
    bool kept;
  };
  const Case cases[] = {
      {"one user in 2 keeps it", user("4"), true, R"({"ev": 2})", true},
      {"the other drops it", user("5"), true, R"({"ev": 2})", false},
      {"the app uid decides before the user id", user("4", "7"), true, R"({"ev": 2})", false},
      {"an event not listed is kept", user("5"), true, R"({"other": 2})", true},
      {"sampling off keeps everything", user("5"), false, R"({"ev": 2})", true},
      {"a rate of 0 keeps user 0", user("0"), true, R"({"ev": 0})", true},
      {"a rate of 0 drops every other user", user("3"), true, R"({"ev": 0})", false},
      {"a user id that is no number counts as 0", user("abc"), true, R"({"ev": 3})", true},
      {"undecodable configuration samples nothing", user("5"), true, "{not json", true},
      {"nothing configured samples nothing", user("5"), true, nullptr, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    analytics_test::reset();
    // The flush that follows each insert runs on its own; a refused upload keeps the event where the
    // count below finds it, and each case has a store root of its own, so no earlier case's logger
    // can still be writing into or draining the store being counted.
    analytics_test::setUploadMode(analytics_test::UploadMode::RefuseWithoutError);
    analytics_test::setCurrentUserIdentity(c.user);
    const std::string id = c.user.appUID ? *c.user.appUID : *c.user.userID;
    setExperiment("nse_analytics_sampling_enabled", id, platform::boolean(c.enabled));
    setExperiment("nse_analytics_sampling_config", id, c.config ? platform::Id(platform::str(c.config)) : nullptr);
    logger = std::make_shared<KVAnalyticsForExtensions>(root + "-case" + std::to_string(index++));
    logger->logUntypedEvent("ev", pushMetadata(), nullptr);
    EXPECT_EQ(storedEvents().size(), c.kept ? 1u : 0u);
    auto counters = analytics_test::counterNames();
    EXPECT_EQ(std::count(counters.begin(), counters.end(), "event.filters.sampling"), c.kept ? 0 : 1);
    setExperiment("nse_analytics_sampling_enabled", id, nullptr);
    setExperiment("nse_analytics_sampling_config", id, nullptr);
  }
  // A listed event while the user id is empty is dropped every time.
  analytics_test::reset();
  analytics_test::setUploadMode(analytics_test::UploadMode::RefuseWithoutError);
  logger = std::make_shared<KVAnalyticsForExtensions>(root + "-empty-id");
  analytics_test::setCurrentUserIdentity(user("9"));
  setExperiment("nse_analytics_sampling_enabled", "9", platform::boolean(true));
  setExperiment("nse_analytics_sampling_config", "9", platform::str(R"({"ev": 1})"));
  logger->logUntypedEvent("ev", pushMetadata(), nullptr);  // user 9 % 1 == 0: kept, state read
  analytics_test::setCurrentUserIdentity({});
  logger->logUntypedEvent("ev", pushMetadata(), nullptr);  // empty id: the state stays, the id empties
  EXPECT_EQ(storedEvents().size(), 1u);
  setExperiment("nse_analytics_sampling_enabled", "9", nullptr);
  setExperiment("nse_analytics_sampling_config", "9", nullptr);
}

TEST_F(ExtensionLoggerTest, IsAnAnalyticsLoggerBehindTheRegistryFunction) {
  platform::Id object = KVAnalyticsSharedExtensionLogger();
  EXPECT_EQ(object, KVAnalyticsForExtensions::sharedAnalytics());
  EXPECT_NE(KVAnalyticsLoggingCast(object), nullptr);
  EXPECT_EQ(KVAnalyticsLoggingCast(platform::str("not a logger")), nullptr);
  EXPECT_EQ(KVAnalyticsLoggingCast(nullptr), nullptr);
}

TEST(DirectDelivery, CallsInARowCoalesceIntoOneFlush) {
  analytics_test::reset();
  std::promise<std::pair<bool, bool>> first, second;
  KVAnalyticsForExtensionsDirectDelivery([&](bool success, const platform::Id& error) {
    first.set_value({success, error != nullptr});
  });
  KVAnalyticsForExtensionsDirectDelivery([&](bool success, const platform::Id& error) {
    second.set_value({success, error != nullptr});
  });
  // This program has no store root: the one flush finds nothing and succeeds.
  EXPECT_EQ(first.get_future().get(), std::make_pair(true, false));
  EXPECT_EQ(second.get_future().get(), std::make_pair(true, false));
  // Each call reports once; a call whose second step still sees the flag flushes, and the other
  // one (queued before that step ran) finds it cleared. Which of the two orders the queue takes
  // depends on the threads, so count instead of listing.
  auto reports = analytics_test::directDeliveryReports();
  auto count = [&](const std::string& text) { return std::count(reports.begin(), reports.end(), text); };
  const auto flagged = count("direct_delivery_events flushQueuedAnalyticsEventsIfNeeded: moreDataAvailable: 1");
  const auto cleared = count("direct_delivery_events flushQueuedAnalyticsEventsIfNeeded: moreDataAvailable: 0");
  EXPECT_EQ(flagged + cleared, 2);
  EXPECT_GE(flagged, 1);
  EXPECT_EQ(count("direct_delivery_events flushWithCompletion: success: 1 error: (null)"), flagged);
  EXPECT_EQ(reports.size(), 2u + flagged);
}

}  // namespace
