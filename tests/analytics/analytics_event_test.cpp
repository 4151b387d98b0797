// The analytics event: creation and its counters, the transform plug-in, the event JSON and its
// bytes, rebuilding from stored JSON, equality.
#include <gtest/gtest.h>

#include <cmath>

#include "analytics/analytics_event.h"
#include "analytics/analytics_test_plugins.h"
#include "analytics/experiment_values.h"
#include "platform/app/temp_root.h"
#include "platform/formats/json.h"
#include "session/tarnel.h"

namespace {

using analytics_test::TransformMode;
using platform::Ref;

// A container of its own: the debug-session configuration writes its file and keychain item there.
class AnalyticsEventTest : public platform::testing::TempRootTest {
 protected:
  // The container is set up before the plug-in state is reset, and tearDown goes the other way
  // round, so each reset runs while the test's own container is in place.
  void SetUp() override {
    TempRootTest::SetUp();
    analytics_test::reset();
  }
  void TearDown() override {
    analytics_test::reset();
    TempRootTest::TearDown();
  }

  // The base record the tests change. The time ends in .5, which a double holds exactly, so it can
  // be compared with == after a trip through JSON. Byte size, trace id and privacy context are
  // left at their defaults.
  static KVStructuredLogEventMetadata metadata() {
    KVStructuredLogEventMetadata m;
    m.timestamp = 1700000000.5;
    m.eventTag = 3;
    m.appliedSampleRate = 10;
    m.serializedIdentities = {"app^1", "device^2", "user^3"};
    return m;
  }

  // Parsing the bytes back lets tests compare members as objects, without depending on the order
  // in which the keys were written.
  static Ref<platform::Dictionary> json(const Ref<platform::Data>& data) {
    return platform::cast<platform::Dictionary>(platform::JSONSerialization::JSONObjectWithData(*data));
  }
};

TEST_F(AnalyticsEventTest, CreationRefusalsAndTheirCounters) {
  struct Case {
    const char* what;
    Ref<platform::Dictionary> payload;
    TransformMode transform;
    // Serves twice: it is both the name of the one counter expected and the text expected in
    // `refusal`.
    const char* counter;
  };
  // The rows follow the stages of creation: no payload at all, a payload the transform drops, and
  // one that passes the transform but holds a date, which JSON has no form for.
  const Case cases[] = {
      {"null payload", nullptr, TransformMode::PassThrough, "event.not_processed.payload.null"},
      {"dropped by the transform", platform::dict({{"a", 1}}), TransformMode::Drop, "event.filters.privacy"},
      {"payload that is not JSON", platform::dict({{"when", platform::Date::now()}}), TransformMode::PassThrough,
       "event.not_processed.payload.serialization.failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    analytics_test::reset();
    analytics_test::setTransformMode(c.transform);
    std::string refusal;
    EXPECT_EQ(KVAnalyticsEvent::withPayload("ev", c.payload, metadata(), &refusal), nullptr);
    EXPECT_EQ(refusal, c.counter);
    // Exactly one counter per refusal, which also shows that "event.payload.serialized" is not
    // counted for a refused event. Asserted because the next lines index the list.
    ASSERT_EQ(analytics_test::counters().size(), 1u);
    EXPECT_EQ(analytics_test::counters()[0].counter, c.counter);
    EXPECT_EQ(analytics_test::counters()[0].eventName, "ev");
  }
  // The transform is not asked about a null payload.
  analytics_test::reset();
  (void)KVAnalyticsEvent::withPayload("ev", nullptr, metadata());
  EXPECT_EQ(analytics_test::transformCalls(), 0);
}

TEST_F(AnalyticsEventTest, ALivePayloadBecomesExtraTextAndItsLengthInUtf16Units) {
  // "é" is 2 bytes and 1 unit, "😀" 4 bytes and 2 units.
  auto event = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", "é😀"}}), metadata());
  ASSERT_TRUE(event);
  EXPECT_EQ(analytics_test::counterNames(), (std::vector<std::string>{"event.payload.serialized"}));
  EXPECT_EQ(analytics_test::transformCalls(), 1);
  auto text = platform::cast<platform::String>(event->serializedEventPayloadString());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->utf8(), "{\"a\":\"é😀\"}");
  // The text is 6 units up to and including the opening quote of the value, 1 for é, 2 for 😀 and 2
  // for the closing quote and brace: 11. In UTF-8 the same text is 6 + 2 + 4 + 2 = 14 bytes.
  EXPECT_EQ(event->metadata().eventByteSize, 11u);  // 14 bytes of UTF-8

  auto plain = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), metadata());
  // The payload is stored as JSON text inside a string member, not as a nested object, so a reader
  // has to parse "extra" a second time.
  auto extra = json(plain->serializedEventData())->objectForKey("extra");
  EXPECT_TRUE(platform::isEqual(extra, platform::str("{\"a\":1}"))) << platform::describe(extra);
}

TEST_F(AnalyticsEventTest, ANullNameIsCountedAndTolerated) {
  auto event = KVAnalyticsEvent::withPayload(std::nullopt, platform::dict({{"a", 1}}), metadata());
  ASSERT_TRUE(event);
  // The order matters to the comparison: the missing name is counted first, then the payload is
  // serialised as usual.
  EXPECT_EQ(analytics_test::counterNames(),
            (std::vector<std::string>{"event.initiation.name.nil", "event.payload.serialized"}));
  // Without a name the member is left out of the JSON altogether.
  EXPECT_FALSE(json(event->serializedEventData())->objectForKey("name"));
}

TEST_F(AnalyticsEventTest, TheTransformsRecordReplacesTheEventsAndItsTextIsKept) {
  // In this mode the transform answers with finished text, which must become the event's payload
  // string in place of {"a":1} written out.
  analytics_test::setTransformMode(TransformMode::AnswerText);
  auto kept = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), metadata());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(platform::isEqual(kept->serializedEventPayloadString(), platform::str(analytics_test::kTransformText)));

  analytics_test::setTransformMode(TransformMode::RenameAndRetag);
  auto renamed = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), metadata());
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->eventName(), "renamed");
  // The metadata went in with tag 3 and comes out as 0x103, that is 0x100 + 3, so the event must
  // take its metadata from the transform's answer and not from the caller's argument.
  EXPECT_EQ(renamed->metadata().eventTag, 0x103u);
  EXPECT_TRUE(platform::isEqual(renamed->serializedEventPayloadString(), platform::str("{\"rewritten\":true}")));
}

TEST_F(AnalyticsEventTest, PrivacyContextIsWrittenOnlyWithWhatWasSet) {
  struct Case {
    const char* what;
    KVAnalyticsPrivacyContext privacy;
    Ref<platform::Dictionary> expected;  // null: no "privacy_context"
  };
  // Each context lists the experimental dictionary, the product tag and the product id, in that
  // order. An empty experimental dictionary does not bring about a "privacy_context" by itself,
  // but once a product tag does, it is written as "{}". A filled one is written as JSON text with
  // its slash escaped, so x/y becomes x\/y inside the string.
  const Case cases[] = {
      {"none", {}, nullptr},
      {"an empty experimental context only", {platform::Dictionary::make(), nullptr, nullptr}, nullptr},
      {"only the product id", {nullptr, nullptr, platform::num(42)}, platform::dict({{"mcp_product_id", 42}})},
      {"everything",
       {platform::dict({{"pfhId", "x/y"}}), platform::num(7u), platform::num(42)},
       platform::dict({{"ipf_product", 7}, {"mcp_product_id", 42}, {"experimental_privacy_context", "{\"pfhId\":\"x\\/y\"}"}})},
      {"a product tag with an empty experimental context",
       {platform::Dictionary::make(), platform::num(7u), nullptr},
       platform::dict({{"ipf_product", 7}, {"experimental_privacy_context", "{}"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KVStructuredLogEventMetadata m = metadata();
    m.privacyContext = c.privacy;
    auto event = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), m);
    auto written = json(event->serializedEventData());
    // For rows without a context both sides are null, and the two nulls have to compare equal; a
    // context written by mistake would show up as a dictionary against null.
    EXPECT_TRUE(platform::isEqual(written->objectForKey("privacy_context"), c.expected))
        << platform::describe(written->objectForKey("privacy_context"));
  }
}

TEST_F(AnalyticsEventTest, SerialisedEventCarriesItsMembersAndTakesOverTheByteSize) {
  KVStructuredLogEventMetadata m = metadata();
  m.traceID = "trace-1";
  auto event = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), m);
  // Drops the counter left by creation, so that the single entry checked below belongs to the
  // serialising.
  analytics_test::clearCounters();
  auto data = event->serializedEventData();
  ASSERT_TRUE(data);
  auto written = json(data);
  // The whole dictionary is compared, so an extra member fails too: the trace id set above must be
  // missing, as no debug session is running.
  EXPECT_TRUE(platform::isEqual(written, platform::dict({{"name", "ev"},
                                                         {"time", 1700000000.5},
                                                         {"tags", 3},
                                                         {"sampling_rate", 10},
                                                         {"extra", "{\"a\":1}"}})))
      << platform::describe(written);
  // At creation the size was 7, the length of {"a":1}. Serialising replaces it with the length of
  // the complete event JSON.
  EXPECT_EQ(event->metadata().eventByteSize, data->length());
  ASSERT_EQ(analytics_test::counters().size(), 1u);
  EXPECT_EQ(analytics_test::counters()[0].counter, "event.serialized");
  EXPECT_EQ(analytics_test::counters()[0].identities, m.serializedIdentities);
  // Cached: the second call counts nothing and later metadata changes do not reach the JSON.
  event->logEventMetadata()->eventTag = 99;
  EXPECT_EQ(event->serializedEventData(), data);
  EXPECT_EQ(analytics_test::counters().size(), 1u);
}

// An event's bytes are written from its members without building the event JSON object; they
// must be the bytes of that object, written, for every kind of member (and fail where it fails).
TEST_F(AnalyticsEventTest, EventBytesAreTheWrittenEventJsonObject) {
  struct Case {
    const char* what;
    // A factory and not an event, because each case needs two separate events built the same way.
    std::function<Ref<KVAnalyticsEvent>()> make;
  };
  // Name and change are captured by value, since the returned function is called long after this
  // one has ended. The URL with its slashes and quotes and the fraction 1.25 put escaping and real
  // numbers into every live payload.
  auto live = [](std::optional<std::string> name, const std::function<void(KVStructuredLogEventMetadata&)>& change) {
    return [name, change] {
      KVStructuredLogEventMetadata m = metadata();
      change(m);
      return KVAnalyticsEvent::withPayload(name, platform::dict({{"url", "https://a/b?c=\"d\""}, {"n", 1.25}}), m);
    };
  };
  auto stored = [](std::string bytes) {
    return [bytes] { return KVAnalyticsEvent::withSerializedEventData("kept", platform::dataOf(std::string_view(bytes))); };
  };
  // The live rows vary name, numbers and privacy context; the stored rows vary what "extra" holds.
  // The byte 0xff cannot occur in UTF-8 and NaN has no JSON form, so these two rows put the
  // failing path to the test.
  const Case cases[] = {
      {"plain", live("ev", [](auto&) {})},
      {"a name to escape", live("a/b \"é\" 😀\n", [](auto&) {})},
      {"no name", live(std::nullopt, [](auto&) {})},
      {"extreme numbers",
       live("ev",
            [](auto& m) {
              m.timestamp = -1e300;
              m.eventTag = UINT64_MAX;
              m.appliedSampleRate = 0;
            })},
      {"a short decimal time", live("ev", [](auto& m) { m.timestamp = 0.1; })},
      {"a trace id (no debug session)", live("ev", [](auto& m) { m.traceID = "t"; })},
      {"a privacy context",
       live("ev", [](auto& m) { m.privacyContext = {platform::dict({{"p", "x/y"}}), platform::num(7u), platform::num(42)}; })},
      {"a name that is not UTF-8", live("\xff", [](auto&) {})},
      {"a time that is not a number", live("ev", [](auto& m) { m.timestamp = std::nan(""); })},
      {"stored, extra text", stored(R"({"name":"n","time":5,"tags":1,"extra":"{\"a\":[1,2]}"})")},
      {"stored, extra an object", stored(R"({"name":"n","time":5.5,"extra":{"b":[true,null,"\/"]}})")},
      {"stored, extra a number", stored(R"({"time":1,"extra":12})")},
      {"stored, no extra", stored(R"({"name":"n"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<KVAnalyticsEvent> direct = c.make();
    // The twin is asked only for its JSON object and `direct` only for its bytes. With a single
    // event, a result cached by one route could be reused by the other and hide a difference.
    Ref<KVAnalyticsEvent> twin = c.make();
    ASSERT_TRUE(direct);
    Ref<platform::Data> expected = KVAnalyticsJSONData(twin->eventJSON());
    Ref<platform::Data> written = direct->serializedEventData();
    // Both routes must fail on the same input. Once they agree, checking `written` alone is enough
    // to know that `expected` can be dereferenced too.
    ASSERT_EQ(written == nullptr, expected == nullptr);
    if (!written) continue;
    EXPECT_EQ(std::string(written->bytes().begin(), written->bytes().end()),
              std::string(expected->bytes().begin(), expected->bytes().end()));
    EXPECT_EQ(direct->metadata().eventByteSize, written->length());
  }
}

TEST_F(AnalyticsEventTest, TraceIdOnlyWhileADebugSessionRuns) {
  KVStructuredLogEventMetadata m = metadata();
  m.traceID = "trace-1";
  // The session has to be running while the event is serialised, and it belongs to a shared
  // object. It is stopped as soon as the bytes are read, because other tests here expect no
  // "trace_id".
  Tarnel::shared().startSessionWithToken("token");
  auto event = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), m);
  auto written = json(event->serializedEventData());
  Tarnel::shared().stopSession();
  EXPECT_TRUE(platform::isEqual(written->objectForKey("trace_id"), platform::str("trace-1")));
}

TEST_F(AnalyticsEventTest, RebuiltFromStoredJson) {
  KVStructuredLogEventMetadata m = metadata();
  m.privacyContext = {platform::dict({{"pfhId", "app"}}), platform::num(7u), platform::num(42)};
  auto original = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), m);
  auto stored = original->serializedEventData();

  analytics_test::clearCounters();
  auto rebuilt = KVAnalyticsEvent::withSerializedEventData("other name", stored);
  EXPECT_EQ(rebuilt->eventName(), "ev") << "the stored name wins";
  // Only the text of the payload comes back from storage; the dictionary it was made from does
  // not.
  EXPECT_FALSE(rebuilt->eventPayload());
  EXPECT_EQ(rebuilt->metadata().timestamp, 1700000000.5);
  EXPECT_EQ(rebuilt->metadata().eventTag, 3u);
  EXPECT_EQ(rebuilt->metadata().appliedSampleRate, 10u);
  EXPECT_EQ(rebuilt->metadata().privacyContext, m.privacyContext);
  // This is the length of the text {"a":1} again, not the larger size of the whole event that the
  // original took over when it was serialised.
  EXPECT_EQ(rebuilt->metadata().eventByteSize, 7u);
  // Neither counter of the rebuilding path applies: a name was given and "extra" is text.
  EXPECT_TRUE(analytics_test::counters().empty());
  EXPECT_TRUE(platform::isEqual(json(rebuilt->serializedEventData()), json(stored)));

  // "extra" that is not text is kept as it is and counted; the size stays 0.
  analytics_test::clearCounters();
  // Shows three readings at once: "extra" is an object, "latency" goes to the requested latency,
  // and "tags" is text where a number is needed, which leaves the tag at 0.
  auto objectExtra = KVAnalyticsEvent::withSerializedEventData(
      "ev", platform::dataOf(std::string_view(R"({"name":"ev","extra":{"a":1},"latency":10,"tags":"x"})")));
  EXPECT_TRUE(platform::isEqual(objectExtra->serializedEventPayloadString(), platform::dict({{"a", 1}})));
  EXPECT_EQ(objectExtra->metadata().eventByteSize, 0u);
  EXPECT_EQ(objectExtra->metadata().requestedLatency, 10);
  EXPECT_EQ(objectExtra->metadata().eventTag, 0u) << "a member of the wrong kind is ignored";
  EXPECT_EQ(analytics_test::counterNames(),
            (std::vector<std::string>{"debug.event.from.extension.payload.initiation.not_string"}));

  // A null name is counted; bytes that are no JSON object rebuild an event with the given name.
  analytics_test::clearCounters();
  auto garbage = KVAnalyticsEvent::withSerializedEventData(std::nullopt, platform::dataOf(std::string_view("[1")));
  ASSERT_TRUE(garbage);
  EXPECT_FALSE(garbage->eventName());
  // Only the missing name is counted. The document is a broken array, so there is no "extra" whose
  // kind could be counted.
  EXPECT_EQ(analytics_test::counterNames(), (std::vector<std::string>{"extension.event.initiation.name.nil"}));
}

// The members a rebuilt event takes, read as the object reader reads them: every kind of number
// (true and false are numbers), values far out of range, keys given twice, members of the wrong
// kind, texts whose UTF-16 length differs from their byte length, and documents that are no event.
TEST_F(AnalyticsEventTest, RebuildingReadsMembersAsTheObjectReaderDoes) {
  // Larger than the documents whose tree a thread keeps for the next event.
  const std::string large = R"({"name":"large","time":4,"extra":")" + std::string(20000, 'x') + R"("})";
  const std::string_view stored[] = {
      R"({"name":"ev","time":1700000000.25,"tags":2147483649,"sampling_rate":10,"extra":"{\"a\":1}"})",
      large,
      R"({"name":"ev","time":true,"tags":false,"sampling_rate":-3,"latency":7,"extra":""})",
      R"({"name":"ev","time":-1e300,"tags":-1.5,"sampling_rate":1e30,"latency":18446744073709551615})",
      R"({"name":"ev","tags":18446744073709551615,"sampling_rate":-9223372036854775808,"extra":"é😀 plain ascii text"})",
      R"({"name":"first","name":"second","tags":1,"tags":2,"extra":"x","extra":"yz"})",
      R"({"n\u0061me":"escaped","ext\u0072a":"escaped key","time":3})",
      R"({"name":"ev","privacy_context":{"ipf_product":3},"extra":"x","tags":5})",
      R"({"name":"ev","extra":[1,{"a":null}],"time":2,"extra":{"b":true}})",
      R"({"name":7,"time":"1","tags":null,"sampling_rate":[1],"latency":{},"extra":"a\u0000b"})",
      "\xEF\xBB\xBF{\"name\":\"bom\",\"extra\":\"\"}",
      R"({"name":"ev","extra":"x")",
      R"(["name","ev"])",
      R"("ev")",
      "",
      "{\"name\":\"bad\xC3\"}",
  };
  for (std::string_view bytes : stored) {
    SCOPED_TRACE(bytes);
    analytics_test::clearCounters();
    auto event = KVAnalyticsEvent::withSerializedEventData("given", std::string(bytes));
    // Copied before the reference reading below runs, so that nothing it might count can be mixed
    // in.
    const std::vector<std::string> counters = analytics_test::counterNames();

    // The expected members are not written out per row but taken from reading the same bytes into
    // objects. A new row therefore needs only its document.
    const analytics_test::RebuiltMembers expected = analytics_test::rebuiltMembersAsObjects(bytes, "given");
    EXPECT_EQ(event->eventName(), expected.name);
    EXPECT_EQ(event->metadata().timestamp, expected.metadata.timestamp);
    EXPECT_EQ(event->metadata().eventTag, expected.metadata.eventTag);
    EXPECT_EQ(event->metadata().appliedSampleRate, expected.metadata.appliedSampleRate);
    EXPECT_EQ(event->metadata().requestedLatency, expected.metadata.requestedLatency);
    EXPECT_EQ(event->metadata().eventByteSize, expected.metadata.eventByteSize);
    EXPECT_TRUE(platform::isEqual(event->serializedEventPayloadString(), expected.extra))
        << platform::describe(event->serializedEventPayloadString());
    // The counter is expected only for a document that is a JSON object and whose "extra" is not a
    // string. Arrays, bare strings and broken documents must count nothing, and since a name is
    // always given here, the counter for a missing name cannot appear either.
    const bool notText = expected.isEventObject && !platform::isKind<platform::String>(expected.extra);
    EXPECT_EQ(counters, notText ? std::vector<std::string>{"debug.event.from.extension.payload.initiation.not_string"}
                                : std::vector<std::string>{});
  }
  // The Data form reads the same bytes the same way.
  auto fromData = KVAnalyticsEvent::withSerializedEventData("given", platform::dataOf(stored[4]));
  EXPECT_EQ(fromData->metadata().eventByteSize, 20u) << "é, the two units of 😀, then 17 ASCII characters";
  EXPECT_EQ(fromData->metadata().eventTag, 18446744073709551615u);
}

// Stored events that once changed when written and rebuilt again (found by fuzzing).
TEST_F(AnalyticsEventTest, AStoredEventWrittenAndRebuiltKeepsItsEventJson) {
  // The key is "ncme" and not "name", so these documents hold no stored name.
  const std::string_view stored[] = {
      // A "time" far beyond 64-bit integers: read as a real that must survive being written.
      R"({"ncme":"ev","time":17555555000000000000000000001081900001})",
      R"({"ncme":"ev","time":1755555500000000000000000000000001081900001})",
  };
  for (std::string_view bytes : stored) {
    SCOPED_TRACE(bytes);
    auto event = KVAnalyticsEvent::withSerializedEventData("fuzz", platform::dataOf(bytes));
    auto written = event->serializedEventData();
    ASSERT_TRUE(written);
    // The name is passed on from the first event, so that the two differ only if something was
    // lost in writing or reading the bytes.
    auto again = KVAnalyticsEvent::withSerializedEventData(event->eventName(), written);
    EXPECT_TRUE(platform::isEqual(again->eventJSON(), event->eventJSON())) << platform::describe(again->eventJSON());
    EXPECT_EQ(again->metadata().timestamp, event->metadata().timestamp);
  }
  auto event = KVAnalyticsEvent::withSerializedEventData("fuzz", platform::dataOf(stored[0]));
  // Exact equality with the literal: the reader must arrive at the same double the compiler gives
  // for these digits, as a value one step off would already fail.
  EXPECT_EQ(event->metadata().timestamp, 17555555000000000000000000001081900001.0);
}

TEST_F(AnalyticsEventTest, FromPayloadBytesTheSizeIsTheByteLengthUnlessGiven) {
  auto bytes = platform::dataOf(std::string_view("{\"a\":\"é\"}"));
  auto event = KVAnalyticsEvent::withSerializedPayloadData("ev", bytes, metadata());
  // 6 bytes up to the value, 2 for é and 2 to close make 10. Counted in UTF-16 units, as for a
  // live payload, it would be 9.
  EXPECT_EQ(event->metadata().eventByteSize, 10u);
  EXPECT_TRUE(platform::isEqual(event->serializedEventPayloadString(), platform::str("{\"a\":\"é\"}")));
  KVStructuredLogEventMetadata sized = metadata();
  sized.eventByteSize = 3;
  // A size already set in the metadata is kept, even though 3 does not match the 10 bytes handed
  // in.
  EXPECT_EQ(KVAnalyticsEvent::withSerializedPayloadData("ev", bytes, sized)->metadata().eventByteSize, 3u);
}

TEST_F(AnalyticsEventTest, Equality) {
  auto make = [](const std::function<void(KVStructuredLogEventMetadata&)>& change) {
    KVStructuredLogEventMetadata m = metadata();
    change(m);
    return KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), m);
  };
  auto base = make([](auto&) {});
  // The collection control status takes no part in equality, while the checksum from the same
  // sampling result does, as shown further down.
  EXPECT_TRUE(base->isEqual(*make([](auto& m) { m.samplingResult.collectionControlStatus = 9; })));
  // One already serialised equals its unserialised twin.
  (void)base->serializedEventData();
  // Serialising changed the byte size of `base` from 7 to the length of its whole JSON, while the
  // new twin starts with 7, so that difference must not make them unequal.
  EXPECT_TRUE(base->isEqual(*make([](auto&) {})));
  EXPECT_FALSE(base->isEqual(*make([](auto& m) { m.traceID = "t"; })));
  EXPECT_FALSE(base->isEqual(*make([](auto& m) { m.samplingResult.collectionControlChecksum = 1; })));
  EXPECT_FALSE(base->isEqual(*make([](auto& m) { m.serializedIdentities.userIdentity = "other"; })));
  EXPECT_FALSE(base->isEqual(*make([](auto& m) { m.eventStoreRowId = 5; })));
  // Same name and metadata, so the payload alone must make the difference.
  EXPECT_FALSE(base->isEqual(*KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 2}}), metadata())));
}

TEST_F(AnalyticsEventTest, SnapshotCarriesTheEventJson) {
  auto event = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), metadata());
  KVAnalyticsEventSnapshotRecord snapshot = KVAnalyticsEventSnapshot(*event);
  EXPECT_EQ(snapshot.eventName, "ev");
  EXPECT_EQ(snapshot.timestamp, 1700000000.5);
  // The snapshot carries the payload as the dictionary it was created from, not as the serialised
  // text.
  EXPECT_TRUE(platform::isEqual(snapshot.payload, platform::dict({{"a", 1}})));
  EXPECT_EQ(snapshot.eventJSON, event->atomicEventJSON());
}

}  // namespace

namespace {

// Keeps what reaches the logger in three lists that grow together: index i in each belongs to the
// same call.
class RecordingLogger final : public KVAnalyticsLogging {
 public:
  void logUntypedEvent(const std::string& name, const KVStructuredLogEventMetadata& metadata,
                       KVAnalyticsPayloadBlock payloadBlock) override {
    names.push_back(name);
    metadatas.push_back(metadata);
    // The payload block is run at once, during the call. A call without a block still adds a null
    // entry, which keeps the lists in step.
    payloads.push_back(payloadBlock ? payloadBlock() : nullptr);
  }
  std::vector<std::string> names;
  std::vector<KVStructuredLogEventMetadata> metadatas;
  std::vector<Ref<platform::Dictionary>> payloads;
};

TEST(SharedCoreLogger, LogWithConfigAndTheLoggingHookReachItOnlyWhenInstalled) {
  KVStructuredLogEventConfig config;
  config.module = "feed";
  config.eventTag = 2;
  // No logger is installed yet. The event must be lost and not held back for later, which the
  // exact list of names below confirms.
  KVAnalyticsLogEventWithConfig("dropped", config, [] { return platform::dict({{"a", 1}}); });

  auto logger = std::make_shared<RecordingLogger>();
  KVAnalyticsSetSharedCoreLogger(logger);
  KVAnalyticsLogEventWithConfig("configured", config, [] { return platform::dict({{"a", 1}}); });
  KVAnalyticsDefaultEnvironmentFunctions().loggingHook("hooked", "settings", nullptr);
  // Uninstalled before the checks, because a failing ASSERT returns at once and would leave the
  // logger in place for later tests. The test's own pointer keeps the records readable.
  KVAnalyticsSetSharedCoreLogger(nullptr);

  ASSERT_EQ(logger->names, (std::vector<std::string>{"configured", "hooked"}));
  EXPECT_EQ(logger->metadatas[0].module, "feed");
  EXPECT_EQ(logger->metadatas[0].eventTag, 2u);
  // The config sets only module and tag. A latency that was not configured gives a requested
  // latency of 300, while the raw value stays -1, so the two cases can still be told apart.
  EXPECT_EQ(logger->metadatas[0].requestedLatency, 300);
  EXPECT_EQ(logger->metadatas[0].rawConfiguredLatencyInMs, -1);
  EXPECT_TRUE(platform::isEqual(logger->payloads[0], platform::dict({{"a", 1}})));
  // The hook's second argument arrives as the module, and having no config it leaves the tag at 0.
  EXPECT_EQ(logger->metadatas[1].module, "settings");
  EXPECT_EQ(logger->metadatas[1].eventTag, 0u);
}

}  // namespace
