/*
 * Covers the two halves of the delegate: choosing a sampling configuration for a marker, and
 * turning a finished record into a \"perf\" event. Resolution looks at the policy first, then at
 * the generated rates, and caches its answer until the policy is updated. A record becomes a
 * dynamic payload, which is converted to platform objects and handed to the sink given to the
 * delegate. The free function mrkLogPerfEvent is such a sink; it passes events to a logger that it
 * holds weakly.
 */
#include "perfmarkers/product/mrk_timbrel_delegate.h"

#include <gtest/gtest.h>

#include "analytics/time_spent.h"
#include "perfmarkers/mrk_record.h"
#include "tests/perfmarkers/product/product_test_plugins.h"

// The tests read the configuration's tables directly, from the one thread that uses it; the
// thread-safety analysis would ask for each table's lock around every look.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

using namespace corvane::perflogger;
using halvern::perflogger::KVMRKLoggingPolicyModel;
using halvern::perflogger::MRKAnnotationValue;
using halvern::perflogger::internal::QuickEvent;
using brindle::dynamic;

namespace {

// Builds a configuration from JSON sections by way of a real model. A null argument leaves its
// section missing, which is not the same as an empty one: an update keeps the old contents of a
// missing section.
std::shared_ptr<KVMRKLoggingPolicyConfig> policy(const char* sampling, const char* methods = nullptr,
                                                 const char* metadata = nullptr, const char* blocklist = nullptr) {
  auto text = [](const char* t) { return t ? platform::str(t) : nullptr; };
  auto config = std::make_shared<KVMRKLoggingPolicyConfig>();
  config->updateWithModel(*KVMRKLoggingPolicyModel::make(nullptr, nullptr, nullptr, text(sampling), text(methods),
                                                         text(metadata), nullptr, text(blocklist), nullptr));
  return config;
}

// The module sits in the upper 16 bits, so marker(13, 1) is 13 * 65536 + 1 = 851969. The shift
// binds tighter than the |, so no parentheses are needed.
constexpr int32_t marker(int32_t module, int32_t number) { return module << 16 | number; }

// Looks for the key and not its value, so a key holding null counts as present.
bool has(const dynamic& object, const char* key) { return object.objectItems().find(key) != object.objectItems().end(); }

struct Resolution {
  int32_t markerId;
  int32_t method;
  int32_t rate;
  uint8_t source;
};

}  // namespace

TEST(TimbrelDelegate, ResolvesFromThePolicyThenTheGeneratedRates) {
  // Module 12: rate -2; module 13: rate 50 with its own methods; marker 13/9 rate -5; marker 14/1
  // blocklisted with a rate; module 20 has no rate at all (its markers are blocklisted too).
  QMTimbrelDelegate delegate(
      policy(R"({"12": -2, "13": {"*": 50, "9": -5}, "14": 4, "20": {"2": -1}})",
             R"({"13": {"1": 1, "2": 2, "3": 3, "4": 9}})", nullptr, R"([917505, 1310721, 1310722])"),
      nullptr);
  // Columns are marker, method, rate and source. The method reported is not the policy's code:
  // codes 1, 2 and 3 of module 13 come out as 2, 3 and 4. Source 6 marks an answer from the
  // policy, 3 one from the generated rates.
  const Resolution cases[] = {
      {marker(12, 1), 9, 0, 6},       // client fallback
      {marker(13, 1), 2, 50, 6},      {marker(13, 2), 3, 50, 6}, {marker(13, 3), 4, 50, 6},
      {marker(13, 4), 6, 50, 6},      // an unknown method code is "unset"
      {marker(13, 5), 2, 50, 6},      // no method: random sampling; the module-wide rate applies
      {marker(13, 9), 2, 0, 6},       // a negative rate other than -1 and -2 is reported as 0
      {marker(14, 1), 5, 4, 6},       // blocklisted with a rate
      {marker(20, 1), 0, 10000, 3},   // blocklisted, no rate: the generated rate decides
      {marker(20, 2), 0, 10000, 3},   // an explicit -1 means nothing configured
      {marker(3, 1), 0, 10, 3},       {marker(3, 3), 0, 250, 3},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from the resolution cache
    for (const auto& c : cases) {
      const auto got = delegate.samplingConfig(c.markerId);
      EXPECT_EQ(got.method, c.method) << std::hex << c.markerId;
      EXPECT_EQ(got.sampleRate, c.rate) << std::hex << c.markerId;
      EXPECT_EQ(got.sampleSource, c.source) << std::hex << c.markerId;
      // Bit 0 of the mask is set for every marker, whatever the policy says.
      EXPECT_EQ(got.metadataMask & 1, 1u);
    }
  }
  // One entry for each of the twelve distinct markers, including those the policy did not decide;
  // the second pass added none.
  EXPECT_EQ(delegate.config()->resolutionCache.size(), std::size(cases));
}

TEST(TimbrelDelegate, MasksComeFromThePolicyElseTheDefaultsAndAnUpdateEmptiesTheCache) {
  auto config = policy(R"({"*": 1})", nullptr, R"({"5": {"1": 6}})");
  QMTimbrelDelegate delegate(config, nullptr);
  // The policy says 6 and bit 0 is added to it, which gives 7.
  EXPECT_EQ(delegate.samplingConfig(marker(5, 1)).metadataMask, 7u);
  EXPECT_EQ(delegate.samplingConfig(0x3D000C).metadataMask, 0x4Bu) << "the default configuration's mask";
  // Neither the policy nor the defaults name this marker, so only bit 0 is left.
  EXPECT_EQ(delegate.samplingConfig(marker(6, 1)).metadataMask, 1u);

  config->updateWithModel(*KVMRKLoggingPolicyModel::make(nullptr, nullptr, nullptr, platform::str(R"({"*": 8})"),
                                                         nullptr, nullptr, nullptr, nullptr, nullptr));
  // The cache held a rate of 1 for this marker, so an 8 shows that the update discarded the cached
  // answer.
  EXPECT_EQ(delegate.samplingConfig(marker(5, 1)).sampleRate, 8);
  EXPECT_EQ(delegate.samplingConfig(marker(5, 1)).metadataMask, 7u) << "a section that is missing keeps its contents";
}

namespace {

QuickEvent record() {
  QuickEvent r;
  r.markerId = marker(7, 1);
  r.instanceKey = 3;
  // Five seconds in nanoseconds, which the payload reports as 5000 milliseconds since boot.
  r.startTimeNs = 5'000'000'000;
  r.durationNs = 1234;
  r.actionId = 2;
  return r;
}

// Method 2 is the one that the payload names \"random_sampling\".
MRKSamplingConfig sampled() { return {2, 10, 6, 1}; }

}  // namespace

TEST(PerfPayload, KeepsTheFirstThousandPointsOfEachNameInRecordOrder) {
  QuickEvent r = record();
  for (int i = 0; i < 1500; ++i) {
    // Points named a are one millisecond apart, so the timeSinceStart of each equals its number,
    // which the loop below uses to check the order.
    r.points.push_back({"a", {}, 7, r.startTimeNs + int64_t{i} * 1'000'000, {}, false});
    if (i == 700 || i == 1200 || i == 1400) r.points.push_back({"b", {}, 7, r.startTimeNs, {}, false});
  }
  const dynamic payload = mrkPerfEventPayload(r, sampled(), 1);
  const auto& points = payload["points"].arrayItems();
  // 1000 of the 1500 points named a, plus all three named b: the limit is counted for each name
  // separately.
  ASSERT_EQ(points.size(), 1003u);
  size_t a = 0;
  std::vector<size_t> bAt;
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i]["name"].getString() == "a") {
      EXPECT_EQ(points[i]["timeSinceStart"].getInt(), static_cast<int64_t>(a)) << "in record order";
      ++a;
    } else {
      bAt.push_back(i);
    }
    EXPECT_FALSE(has(points[i], "data")) << "no annotations, no \"data\"";
  }
  EXPECT_EQ(a, 1000u);
  // The first b follows a0 to a700, that is 701 points, so it has index 701. a701 to a999 then
  // fill 702 to 1000, and with later a points dropped the other two b move up to 1001 and 1002.
  EXPECT_EQ(bAt, (std::vector<size_t>{701, 1001, 1002}));
}

TEST(PerfPayload, InstantEventsAndOrdinaryMarkers) {
  QuickEvent ordinary = record();
  // The last argument ends up in \"flags\"; the instant event below passes 0, and then the key is
  // left out.
  dynamic payload = mrkPerfEventPayload(ordinary, sampled(), 1);
  EXPECT_EQ(payload["duration_ns"].getInt(), 1234);
  EXPECT_EQ(payload["marker"].getString(), "client_tti");
  EXPECT_FALSE(has(payload, "da_level"));
  EXPECT_EQ(payload["marker_id"].getInt(), marker(7, 1));
  EXPECT_EQ(payload["instance_id"].getInt(), 3);
  EXPECT_EQ(payload["method"].getString(), "random_sampling");
  EXPECT_EQ(payload["time_since_boot_ms"].getInt(), 5000);
  EXPECT_EQ(payload["flags"].getInt(), 1);
  // A section with nothing in it is left out, not sent empty.
  for (const char* absent : {"points", "annotations", "annotations_int", "mrk_health", "trace_tags", "metadata"}) {
    EXPECT_FALSE(has(payload, absent)) << absent;
  }

  QuickEvent instant = record();
  instant.isInstantEvent = true;
  instant.level = 5;
  instant.typeName = "tap";
  payload = mrkPerfEventPayload(instant, {12, 1, 3, 1}, 0);
  // The record still carries 1234, but an instant event reports no duration.
  EXPECT_EQ(payload["duration_ns"].getInt(), 0);
  EXPECT_EQ(payload["da_level"].getInt(), 5);
  EXPECT_EQ(payload["da_type"].getString(), "tap");
  EXPECT_FALSE(has(payload, "marker"));
  EXPECT_TRUE(payload["method"].isNull()) << "codes above 9 have no name";
  EXPECT_FALSE(has(payload, "flags"));
  // An empty type name drops the key instead of sending an empty string.
  instant.typeName.clear();
  EXPECT_FALSE(has(mrkPerfEventPayload(instant, sampled(), 1), "da_type"));
}

TEST(PerfPayload, TypedAnnotationGroupsHealthTagsAndMetadata) {
  QuickEvent r = record();
  r.annotations = {{"s", "x"}, {"s2", "y"}};
  dynamic payload = mrkPerfEventPayload(r, sampled(), 1);
  EXPECT_EQ(payload["annotations"]["s"].getString(), "x");
  EXPECT_EQ(payload["annotations"].size(), 2u);
  EXPECT_FALSE(has(payload, "annotations_int")) << "only strings: only \"annotations\"";

  // Each value type has a group of its own in the payload. Replacing the list also removes the
  // strings set above, so the plain \"annotations\" group must disappear.
  r.annotations = {{"i", int64_t{4}},
                   {"b", true},
                   {"d", 1.5},
                   {"sa", std::vector<std::string>{"p", "q"}},
                   {"ia", std::vector<int64_t>{1, 2}},
                   {"ba", std::vector<bool>{true}},
                   {"da", std::vector<double>{0.5}},
                   {"n", MRKAnnotationValue::retained(MRKAnnotationValue::kIntegerNumber, platform::num(9))},
                   {"i", int64_t{5}},  // a later annotation with the same key replaces the earlier one
                   {"none", MRKAnnotationValue()}};
  // Three million nanoseconds after the start, reported as 3 milliseconds.
  r.points.push_back({"p", {{"k", "v"}, {"z", int64_t{1}}}, 7, r.startTimeNs + 3'000'000, {}, false});
  r.points.push_back({"empty", {{"skipped", MRKAnnotationValue()}}, 7, r.startTimeNs, {}, false});
  // The braces make the 1 a 64-bit value, as shifting a 32-bit int by 32 is undefined. The result,
  // 4294967303, also checks that the configuration id is not cut to 32 bits.
  r.healthRecords = {{int64_t{1} << 32 | 7, 1, 250}};
  r.droppedHealthRecords = 2;
  r.traceTags = {"t1"};
  // Both entries name the provider mem. The value of odd is empty and leaves no key, so rss with
  // 11 is all that is expected.
  r.metadata = {{"mem", {{"rss", int64_t{10}}}}, {"mem", {{"rss", int64_t{11}}, {"odd", MRKAnnotationValue()}}}};
  payload = mrkPerfEventPayload(r, sampled(), 1);
  EXPECT_EQ(payload["annotations_int"]["i"].getInt(), 5);
  EXPECT_EQ(payload["annotations_int"]["n"].getInt(), 9) << "numbers held as objects read alike";
  EXPECT_EQ(payload["annotations_bool"]["b"].getBool(), true);
  EXPECT_EQ(payload["annotations_double"]["d"].getDouble(), 1.5);
  EXPECT_EQ(payload["annotations_string_array"]["sa"], dynamic::array("p", "q"));
  EXPECT_EQ(payload["annotations_int_array"]["ia"], dynamic::array(1, 2));
  EXPECT_EQ(payload["annotations_bool_array"]["ba"], dynamic::array(true));
  EXPECT_EQ(payload["annotations_double_array"]["da"], dynamic::array(0.5));
  EXPECT_FALSE(has(payload, "annotations")) << "no string annotation";

  const auto& points = payload["points"].arrayItems();
  EXPECT_EQ(points[0]["data"]["string"]["k"].getString(), "v");
  EXPECT_EQ(points[0]["data"]["int"]["z"].getInt(), 1);
  EXPECT_EQ(points[0]["timeSinceStart"].getInt(), 3);
  EXPECT_EQ(points[1]["data"], dynamic::object()) << "annotated point: \"data\" even when nothing fits";

  EXPECT_EQ(payload["mrk_health"]["dropped"].getInt(), 2);
  EXPECT_EQ(payload["mrk_health"]["events"][0]["config"].getInt(), int64_t{1} << 32 | 7);
  EXPECT_EQ(payload["mrk_health"]["events"][0]["value"].getInt(), 250);
  EXPECT_EQ(payload["mrk_health"]["events"][0]["metric"].getInt(), 1);
  // A single tag reads back as a plain string, not as an array.
  EXPECT_EQ(payload["trace_tags"].getString(), "t1");
  dynamic later = dynamic::object();
  later["rss"] = 11;
  EXPECT_EQ(payload["metadata"]["mem"], later) << "the later entry of a provider wins";
}

TEST(PerfPayload, ConversionToPlatformObjects) {
  dynamic value = dynamic::object();
  value["i"] = 3;
  value["d"] = 1.5;
  value["b"] = true;
  value["n"] = nullptr;
  // The byte 0xff never occurs in valid UTF-8, so this value cannot become a platform string.
  value["bad"] = std::string("\xff");
  value["list"] = dynamic::array(1, std::string("\xfe"), "ok");
  auto converted = platform::cast<platform::Dictionary>(brindleDynamicToFoundation(value));
  ASSERT_TRUE(converted);
  // Six keys go in and only bad is lost; n stays, as a Null object.
  EXPECT_EQ(converted->count(), 5u) << "a value that is not UTF-8 is left out";
  auto i = platform::cast<platform::Number>(converted->objectForKey("i"));
  // Booleans and integers share the Number class, so the kind is checked as well as the value: a 3
  // must not turn into a boolean or a double.
  EXPECT_TRUE(i && !i->isBool() && !i->isFloatingPoint() && i->longLongValue() == 3);
  EXPECT_TRUE(platform::cast<platform::Number>(converted->objectForKey("b"))->isBool());
  EXPECT_TRUE(platform::cast<platform::Number>(converted->objectForKey("d"))->isFloatingPoint());
  EXPECT_TRUE(platform::cast<platform::Null>(converted->objectForKey("n")));
  // The invalid element is removed and leaves no gap or null: of three elements, 1 and \"ok\"
  // remain.
  EXPECT_EQ(platform::cast<platform::Array>(converted->objectForKey("list"))->count(), 2u);
}

namespace {
struct DelegateLogger final : QMAnalyticsLoggerBatched {
  void logEvent(const platform::Ref<QMAnalyticsEvent>& event) override { events.push_back(event); }
  void logEventImmediately(const platform::Ref<QMAnalyticsEvent>& event) override { events.push_back(event); }
  std::vector<platform::Ref<QMAnalyticsEvent>> events;
};
}  // namespace

TEST(TimbrelDelegate, LogsOnePerfEventThroughTheSinkWhichDropsItWithoutALogger) {
  std::vector<platform::Ref<QMAnalyticsEvent>> sunk;
  // The other delegates here get a null sink because they are only asked for sampling; this one
  // logs, so it needs a real one.
  QMTimbrelDelegate delegate(policy(nullptr), [&](const platform::Ref<QMAnalyticsEvent>& e) { sunk.push_back(e); });
  QuickEvent r = record();
  r.annotations = {{"k", "v"}};
  // The sampling configuration is passed in by the caller, so the empty policy does not keep the
  // event from being logged.
  delegate.logMarker(r, sampled());
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0]->name(), "perf");
  EXPECT_EQ(sunk[0]->module(), "app");
  auto annotations = platform::cast<platform::Dictionary>(sunk[0]->objectForKey("annotations"));
  ASSERT_TRUE(annotations);
  EXPECT_EQ(platform::describe(annotations->objectForKey("k")), "v");

  mrkLogPerfEvent(sunk[0]);  // no logger set: dropped without a trace
  auto logger = std::make_shared<DelegateLogger>();
  mrkSetPerfEventLogger(logger);
  mrkLogPerfEvent(sunk[0]);
  EXPECT_EQ(logger->events.size(), 1u);
  // This was the only owner, so the logger is destroyed here and the next call must find the weak
  // reference expired.
  logger.reset();
  mrkLogPerfEvent(sunk[0]);  // held weakly: a logger that went is not called
}
