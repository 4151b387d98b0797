// Batches, uploads and the two payloads built from them, and how the extension uploader judges an
// answer.
#include "analytics/batch_payload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "analytics/analytics_test_plugins.h"
#include "analytics/extension_batch_upload.h"
#include "platform/app/user_defaults.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"

namespace {

using platform::Ref;

// One bit, tested by mask and not by equality, so the other bits of an event's tags may be set as
// well.
constexpr uint64_t kSingleBatchTag = 1ULL << 32;

// Each event carries the one-entry payload {"k": name} and three identity texts whose fields are
// split by "^". The default app text ends in "^", which leaves its fifth field, the consent state,
// empty; the consent test fills it by passing its own appIdentity. The user text holds user id 7
// and nothing else.
Ref<KVAnalyticsEvent> event(const std::string& name, double timestamp = 1700000000, double latency = 300,
                            const std::string& appIdentity = "app^1.0^session^bundle^") {
  KVStructuredLogEventMetadata metadata;
  metadata.timestamp = timestamp;
  metadata.requestedLatency = latency;
  metadata.serializedIdentities = {appIdentity, "dev^fam^build", "7^^^^"};
  return KVAnalyticsEvent::withPayload(name, platform::dict({{"k", name}}), metadata);
}

// The list must not be empty: front() is read before anything else. The batch takes its identities
// from the first event alone, so events with differing identities should not be mixed here.
Ref<KVAnalyticsBatch> batchOf(std::vector<Ref<KVAnalyticsEvent>> events, uint64_t domain = 0) {
  KVStructuredLogBatchMetadata metadata;
  metadata.serializedIdentities = events.front()->metadata().serializedIdentities;
  metadata.uploadDomainType = domain;
  auto batch = std::make_shared<KVAnalyticsBatch>(events.front(), metadata);
  // Starts at 1 because the constructor has already taken events.front(); starting at 0 would put
  // the first event in twice.
  for (size_t i = 1; i < events.size(); ++i) batch->appendEvent(events[i]);
  return batch;
}

// Dereferences its argument, so the upload or event must have produced data before this is called.
Ref<platform::Dictionary> parsed(const Ref<platform::Data>& json) {
  return platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(*json));
}

// Keys come back in the dictionary's own enumeration order and are not sorted, so comparing the
// result with a list checks the order of the members as well as their presence.
std::vector<std::string> keysOf(const platform::Dictionary& dictionary) {
  std::vector<std::string> keys;
  dictionary.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id&, bool&) {
    keys.push_back(platform::cast<platform::String>(key)->utf8());
  });
  return keys;
}

// The latencies 50, 20 and 90 put the minimum in the middle, so neither the first nor the last
// event's value could pass for it by chance.
TEST(AnalyticsBatch, AddingEventsKeepsCountsSizeLatencyAndNames) {
  auto batch = batchOf({event("a", 1, 50), event("b", 2, 20), event("c", 3, 90)});
  // A null event is ignored: the count checked next stays at 3.
  batch->appendEvent(nullptr);
  EXPECT_EQ(batch->numberOfAnalyticsEvents(), 3u);
  EXPECT_EQ(batch->metadata().minimumLatencyInBatch, 20);
  // The expected size is summed from the events themselves, so the check holds whatever byte size
  // a single event is given.
  uint64_t bytes = 0;
  for (const auto& e : batch->events()) bytes += e->metadata().eventByteSize;
  EXPECT_EQ(batch->metadata().batchByteSize, bytes);
  EXPECT_TRUE(batch->eventsInBatch()->isEqual(*platform::arr({"a", "b", "c"})));
  // Repeated names are kept, each at its own place: the list has one entry per event and is not a
  // set of distinct names.
  EXPECT_TRUE(batchOf({event("a"), event("a"), event("b"), event("a")})->eventsInBatch()->isEqual(*platform::arr({"a", "a", "b", "a"})));
  EXPECT_GT(batch->metadata().batchedTimestamp, 0);
  // Equal content, another retry count: still equal.
  KVStructuredLogBatchMetadata metadata = batch->metadata();
  // The three events are appended again below, so the names copied from the first batch are
  // cleared and the second batch lists only what it is given itself.
  metadata.eventsInBatch = nullptr;
  auto same = std::make_shared<KVAnalyticsBatch>(metadata);
  for (const auto& e : batch->events()) same->appendEvent(e);
  same->setRetryCount(4);
  EXPECT_TRUE(batch->isEqual(*same));
  // A fourth event makes the contents differ, which shows that the equality above did not come
  // from comparing the metadata the two batches started with alone.
  same->appendEvent(event("d"));
  EXPECT_FALSE(batch->isEqual(*same));
}

// Two payloads are built back to back so that their members can be compared: seq grows by one,
// session_id stays the same and analytics_id is new for each payload. Building another payload
// between the two calls would break the seq check.
TEST(SingleBatchPayload, FifteenMembersInOrderWithSequenceAndTagBit) {
  auto first = KVAnalyticsSingleBatchPayload(batchOf({event("a"), event("b")}), KVAnalyticsExperimentValues{});
  auto second = KVAnalyticsSingleBatchPayload(batchOf({event("c")}), KVAnalyticsExperimentValues{});
  EXPECT_EQ(keysOf(*first),
            (std::vector<std::string>{"seq", "time", "app_id", "device_id", "session_id", "log_type", "channel",
                                      "event_count", "protocol_ver", "data", "config_version", "bundle_id",
                                      "analytics_id", "app_ver", "os_build_number"}));
  // Only the step between the two numbers is checked, not the start, since other payloads built in
  // this process may already have used up numbers.
  const long long seq = platform::cast<platform::Number>(first->objectForKey("seq"))->longLongValue();
  EXPECT_EQ(platform::cast<platform::Number>(second->objectForKey("seq"))->longLongValue(), seq + 1);
  EXPECT_TRUE(first->objectForKey("session_id")->isEqual(*second->objectForKey("session_id")));
  EXPECT_FALSE(first->objectForKey("analytics_id")->isEqual(*second->objectForKey("analytics_id")));
  EXPECT_TRUE(first->objectForKey("channel")->isEqual(*platform::str("micro_batch")));
  EXPECT_TRUE(first->objectForKey("event_count")->isEqual(*platform::num(2)));

  auto data = platform::cast<platform::Array>(first->objectForKey("data"));
  ASSERT_EQ(data->count(), 2u);
  // Each element of data is a string that itself holds JSON, not a nested object, so it has to be
  // parsed a second time before its tags can be read.
  for (const auto& text : *data) {
    auto json = platform::cast<platform::Dictionary>(
        platform::JSONSerialization::JSONObjectWithData(platform::cast<platform::String>(text)->utf8()));
    ASSERT_TRUE(json);
    EXPECT_NE(platform::cast<platform::Number>(json->objectForKey("tags"))->unsignedLongLongValue() & kSingleBatchTag, 0u);
  }
  // A null batch still gives a payload, with an empty data array in place of a missing one.
  auto empty = KVAnalyticsSingleBatchPayload(nullptr, KVAnalyticsExperimentValues{});
  EXPECT_EQ(platform::cast<platform::Array>(empty->objectForKey("data"))->count(), 0u);
}

// Gives each test its own stored event sequence number, beginning at 10, and cleared counters. The
// payload builder reads and writes that number through the defaults handed over in SetUp.
class MultiBatchPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    analytics_test::clearCounters();
    // A suite of this process's own: parallel test processes share the container's standard one.
    defaults = platform::UserDefaults::suite("batch-payload-test-" + std::to_string(::getpid()));
    // A start other than 0 lets a test tell numbering that goes on from the stored value from
    // numbering that starts afresh.
    defaults->setObject(platform::num(10), "KVAnalyticsEventSequenceNumberStorageKey");
    KVAnalyticsUseEventSequenceNumberDefaultsForTesting(defaults);
  }
  void TearDown() override {
    // The builder lets go of the suite before the suite's files are removed, so nothing later in
    // the process works on defaults that belong to a finished test.
    KVAnalyticsUseEventSequenceNumberDefaultsForTesting(nullptr);
    (void)platform::fs::removeItem(defaults->filePath());
    (void)platform::fs::removeItem(defaults->filePath() + ".lock");
  }
  // The inner lambda captures nothing and reads a static, so all the function sets returned here
  // share the latest interval: after beacon(0) and then beacon(1), the first set answers 1 too.
  // Call it right where the upload is built, as the tests do.
  static KVAnalyticsEnvironmentFunctions beacon(int64_t interval) {
    static int64_t current = 0;
    current = interval;
    KVAnalyticsEnvironmentFunctions functions;
    functions.beaconInterval = [](const KVAnalyticsExperimentValues&) { return current; };
    return functions;
  }
  // Reads the batches back from the serialized bytes, so the checks see what would be sent and not
  // the objects it was built from.
  static Ref<platform::Array> batchesOf(const Ref<KVAnalyticsUpload>& upload) {
    return platform::cast<platform::Array>(parsed(upload->serializedUploadData())->objectForKey("batches"));
  }
  // Reads the number back from the defaults. It is dereferenced unchecked, which relies on SetUp
  // having stored one.
  uint64_t stored() const {
    return platform::cast<platform::Number>(defaults->objectForKey("KVAnalyticsEventSequenceNumberStorageKey"))
        ->unsignedLongLongValue();
  }
  Ref<platform::UserDefaults> defaults;
};

TEST_F(MultiBatchPayload, EventSequenceFollowsTheBeaconInterval) {
  std::vector<Ref<KVAnalyticsBatch>> batches = {batchOf({event("a"), event("b"), event("c")}),
                                                batchOf({event("d"), event("e"), event("f"), event("g")})};
  // With an interval of 0 no batch gets an event_seq and the stored number stays at 10, so the
  // second upload below starts from the same value.
  auto off = KVAnalyticsMultiBatchUpload(batches, KVAnalyticsExperimentValues{}, beacon(0));
  auto offObjects = batchesOf(off);
  for (const auto& object : *offObjects) {
    EXPECT_FALSE(platform::cast<platform::Dictionary>(object)->objectForKey("event_seq"));
  }
  EXPECT_EQ(stored(), 10u);

  // With an interval of 1 each batch carries the number of its first event. The first batch has
  // three events and takes 10, the second starts at 10 + 3 = 13, and after its four events 17 is
  // stored as the next number to use.
  auto on = KVAnalyticsMultiBatchUpload(batches, KVAnalyticsExperimentValues{}, beacon(1));
  auto objects = batchesOf(on);
  ASSERT_EQ(objects->count(), 2u);
  EXPECT_TRUE(platform::cast<platform::Dictionary>(objects->objectAtIndex(0))->objectForKey("event_seq")->isEqual(*platform::num(10)));
  EXPECT_TRUE(platform::cast<platform::Dictionary>(objects->objectAtIndex(1))->objectForKey("event_seq")->isEqual(*platform::num(13)));
  EXPECT_EQ(stored(), 17u);

  EXPECT_TRUE(on->isMultiBatch());
  // Totals run over both batches: 3 + 4 events, and one name for each of them.
  EXPECT_EQ(on->numberOfAnalyticsEvents(), 7u);
  EXPECT_EQ(on->numberOfAnalyticsBatches(), 2u);
  EXPECT_EQ(on->eventsInUpload()->count(), 7u);
  EXPECT_EQ(on->metadata().uploadStatus, 1u);
}

// The consent state is the fifth field of the app identity text, and the batch object carries it
// as a number or not at all.
TEST_F(MultiBatchPayload, BatchObjectsMergeIdentitiesAndNormaliseConsent) {
  struct Case {
    const char* consent;
    Ref<platform::Number> expected;  // null: member removed
  };
  // The leading whole number counts: " 12abc" gives 12, with the space and the letters ignored. A
  // text that yields zero, whether "0" itself or one without digits such as "none", removes the
  // member.
  const Case cases[] = {{"0", nullptr}, {"none", nullptr}, {"1", platform::num(1)}, {" 12abc", platform::num(12)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consent);
    // The consent text completes the fifth field after the last "^". The timestamp of 0 serves the
    // time check further down.
    auto upload = KVAnalyticsMultiBatchUpload({batchOf({event("a", 0, 300, std::string("app^1.0^s^bundle^") + c.consent)})},
                                              KVAnalyticsExperimentValues{}, beacon(0));
    auto object = platform::cast<platform::Dictionary>(batchesOf(upload)->objectAtIndex(0));
    auto consent = object->objectForKey("consent_state");
    if (c.expected) {
      ASSERT_TRUE(consent);
      EXPECT_TRUE(consent->isEqual(*c.expected));
    } else {
      EXPECT_FALSE(consent);
    }
    // Timestamps of 0: the batch takes the current time.
    EXPECT_GT(platform::cast<platform::Number>(object->objectForKey("time"))->doubleValue(), 1.6e9);
    for (const char* key : {"app_id", "seq", "device_id", "os_build_number", "mrk_config_version", "data"}) {
      EXPECT_TRUE(object->objectForKey(key)) << key;
    }
  }
  auto upload = KVAnalyticsMultiBatchUpload({batchOf({event("a")})}, KVAnalyticsExperimentValues{}, beacon(0));
  auto config = platform::cast<platform::Dictionary>(parsed(upload->serializedUploadData())->objectForKey("config"));
  EXPECT_TRUE(config->objectForKey("config_version")->isEqual(*platform::str("v2")));
  EXPECT_TRUE(config->objectForKey("config_checksum")->isEqual(*platform::str("")));
  // This is the first field of the default app identity, "app^1.0^session^bundle^".
  EXPECT_TRUE(config->objectForKey("app_id")->isEqual(*platform::str("app")));
  EXPECT_TRUE(config->objectForKey("mrk_config_version")->isEqual(*platform::str("v7")));
}

// The config block and every batch name the user alike: one builder makes both identity blocks
// (a logged-out user once read "uid": "" in the config and "uid": "0" in the batches).
TEST_F(MultiBatchPayload, ConfigAndBatchesCarryTheSameUserIdentity) {
  struct Case {
    const char* serialized;  // userID^accountID^actorID^appUID^claim
    const char* key;
    const char* value;
  };
  // An empty user id and "0" both come out as "0", and a claim in the last field does not disturb
  // the uid. The last two cases fill the second and fourth fields, so a mix-up of positions would
  // show.
  const Case cases[] = {{"^^^^", "uid", "0"}, {"0^^^^", "uid", "0"}, {"7^^^^c", "uid", "7"},
                        {"^5^6^^", "account_id", "5"}, {"3^^^9^", "app_uid", "9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serialized);
    std::vector<Ref<KVAnalyticsEvent>> events;
    // Two events go into two separate batches, so the config block is compared with more than one
    // batch object.
    for (const char* name : {"a", "b"}) {
      KVStructuredLogEventMetadata metadata;
      metadata.timestamp = 1700000000;
      metadata.serializedIdentities = {"app^1.0^session^bundle^", "dev^fam^build", c.serialized};
      events.push_back(KVAnalyticsEvent::withPayload(name, platform::dict({{"k", name}}), metadata));
    }
    auto upload = KVAnalyticsMultiBatchUpload({batchOf({events[0]}), batchOf({events[1]})},
                                              KVAnalyticsExperimentValues{}, beacon(0));
    auto payload = parsed(upload->serializedUploadData());
    auto config = platform::cast<platform::Dictionary>(payload->objectForKey("config"));
    ASSERT_TRUE(config->objectForKey(c.key));
    EXPECT_EQ(platform::describe(config->objectForKey(c.key)), c.value);
    auto batches = batchesOf(upload);
    ASSERT_EQ(batches->count(), 2u);
    for (const auto& object : *batches) {
      auto batch = platform::cast<platform::Dictionary>(object);
      // All four ids are compared, not just the one the case names, so a block that adds or loses
      // one of the others fails too.
      for (const char* key : {"uid", "app_uid", "account_id", "actor_id"}) {
        EXPECT_TRUE(platform::isEqual(batch->objectForKey(key), config->objectForKey(key))) << key;
      }
    }
  }
}

TEST_F(MultiBatchPayload, MixedDomainsCountOnceAndTakeTheLast) {
  auto upload = KVAnalyticsMultiBatchUpload({batchOf({event("a")}, 0), batchOf({event("b")}, 2)},
                                            KVAnalyticsExperimentValues{}, beacon(0));
  EXPECT_EQ(upload->metadata().uploadDomainType, 2u);
  auto names = analytics_test::counterNames();
  // SetUp cleared the counters, so exactly one count belongs to this upload, although two batches
  // took part in it.
  EXPECT_EQ(std::count(names.begin(), names.end(), "debug.upload.mixed.batch.domain"), 1);
  // An empty list of batches gives no upload object at all.
  EXPECT_FALSE(KVAnalyticsMultiBatchUpload({}, KVAnalyticsExperimentValues{}, beacon(0)));
}

TEST(ExtensionUploadVerdict, OnlyA2xxJSONBodySucceeds) {
  auto url = platform::URL::withString("https://logs.example.test/logging_client_events");
  auto http = [&](long long status) { return std::make_shared<platform::HTTPURLResponse>(url, status); };
  auto transport = platform::Error::make("NSURLErrorDomain", -1004);
  // On success domain stays null and is not read, because the loop moves on to the next case
  // first.
  struct Case {
    const char* name;
    Ref<platform::Data> data;
    Ref<platform::URLResponse> response;
    Ref<platform::Error> error;
    bool success;
    const char* domain;  // with invalid answers handled as failures
    long long code;
  };
  // Status and body must both be right. A 500 fails although its body parses, and its error
  // carries the status as code; a 200 with HTML fails on parsing; a 204 fails because an empty
  // body is no JSON. An array at the top level is as good as an object.
  const Case cases[] = {
      {"200 JSON", platform::dataOf(std::string_view("{\"ok\":1}")), http(200), nullptr, true, nullptr, 0},
      {"299 JSON array", platform::dataOf(std::string_view("[]")), http(299), nullptr, true, nullptr, 0},
      {"500 JSON", platform::dataOf(std::string_view("{}")), http(500), nullptr, false, "NSURLErrorDomain", 500},
      {"200 not JSON", platform::dataOf(std::string_view("<html>")), http(200), nullptr, false, "NSCocoaErrorDomain", 3840},
      {"204 empty", platform::dataOf(std::string_view("")), http(204), nullptr, false, "com.halvern.analytics", 1},
      {"no response", nullptr, nullptr, transport, false, "NSURLErrorDomain", -1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handled = KVAnalyticsJudgeExtensionUploadResponse(c.data, c.response, c.error, true);
    EXPECT_EQ(handled.success, c.success);
    if (c.success) {
      EXPECT_FALSE(handled.error);
      continue;
    }
    ASSERT_TRUE(handled.error);
    EXPECT_EQ(handled.error->domain(), c.domain);
    // For a body that does not parse only the domain is compared, not the parser's own code.
    if (std::string(c.domain) != "NSCocoaErrorDomain") {
      EXPECT_EQ(handled.error->code(), c.code);
    }
    // The same answer is judged again without the flag: the verdict stays a failure, and only the
    // error handed on may differ.
    auto lenient = KVAnalyticsJudgeExtensionUploadResponse(c.data, c.response, c.error, false);
    EXPECT_FALSE(lenient.success);
    // Without the flag only an unparsable 2xx body passes its error on.
    EXPECT_EQ(static_cast<bool>(lenient.error), std::string(c.name) == "200 not JSON");
  }
}

}  // namespace

namespace {

// The tests' registry has no client-token plug-in and the test program no Info.plist app id: the
// uploader sends nothing and says so at once, so the logger keeps the batch.
TEST(ExtensionBatchUpload, WithoutCredentialsNothingIsSent) {
  // The callback writes to this local by reference, so it has to run before the upload call
  // returns; the check after the call relies on that and waits for nothing.
  bool called = false;
  KVAnalyticsExtensionBatchUpload(batchOf({event("a")}), nullptr, [&](bool success, const platform::Id& error) {
    called = true;
    EXPECT_FALSE(success);
    EXPECT_TRUE(error);
  });
  EXPECT_TRUE(called);
}

}  // namespace
