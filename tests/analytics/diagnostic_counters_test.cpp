// Diagnostic counters through the sink socket, the debug-log channel and the aggregate counters.
#include <gtest/gtest.h>

#include "analytics/analytics_test_plugins.h"
#include "analytics/diagnostic_counters.h"

namespace {

// Resets the shared plug-in state on both sides of each test, because recorded counters and the
// debug switch would otherwise carry over into the next one.
class DiagnosticCountersTest : public ::testing::Test {
 protected:
  void SetUp() override { analytics_test::reset(); }
  void TearDown() override { analytics_test::reset(); }
};

// Spot-checks the index-to-name table, then walks the whole range. Index 42 must give an empty
// name, which lacks the "event." prefix, so the loop would also fail if the count constant grew
// past 42 without a new name.
TEST(LifecycleCounters, TheFortyTwoNames) {
  const std::pair<size_t, const char*> cases[] = {
      {0, "event.logged"},
      {6, "event.filters.privacy"},
      {11, "event.not_processed.serialization.failed"},
      {17, "event.serialized"},
      {24, "event.persisted"},
      {39, "event.uploaded"},
      {40, "event.captured.on_platform_layer"},
      {41, "event.filters.throttling.by_size"},
      {42, ""},
  };
  for (const auto& [index, name] : cases) EXPECT_EQ(KVAnalyticsLifecycleCounterName(index), name) << index;
  for (size_t i = 0; i < kKVAnalyticsLifecycleCounterCount; ++i) {
    EXPECT_TRUE(KVAnalyticsLifecycleCounterName(i).starts_with("event.")) << i;
  }
}

// Makes nine calls through the different overloads and expects six records: the zero count and the
// two empty counter names are dropped. The records keep call order, so the indices below follow
// the surviving calls.
TEST_F(DiagnosticCountersTest, IncrementsReachTheSinkWithTheirArguments) {
  const KVAnalyticsSerializedIdentities ids{"a", "d", "u"};
  KVAnalyticsIncrementDebugCounter("c.full", "ev", 4, "trace", platform::dict({{"k", 1}}), ids);
  KVAnalyticsIncrementDebugCounter("c.short", "ev");
  KVAnalyticsIncrementDebugCounter("c.ids", ids, "ev");
  KVAnalyticsIncrementDebugCounter("c.count", "ev", 3, ids);
  KVAnalyticsIncrementDebugCounter("c.trace", ids, "ev", "t2", nullptr);
  // A zero count is swallowed, so the only "c.nonzero" record is the next call's, with count 5 and
  // an empty event name.
  KVAnalyticsIncrementCounterIfNonZero("c.nonzero", 0);
  KVAnalyticsIncrementCounterIfNonZero("c.nonzero", 5);
  KVAnalyticsIncrementDebugCounter("", "ev");  // never forwarded
  KVAnalyticsIncrementDebugCounter("", "ev", 2, ids);

  auto calls = analytics_test::counters();
  // Asserts instead of expecting, because the lines below index up to calls[5].
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].counter, "c.full");
  EXPECT_EQ(calls[0].count, 4u);
  EXPECT_EQ(calls[0].traceID, "trace");
  EXPECT_TRUE(calls[0].hasExtras);
  EXPECT_EQ(calls[0].identities, ids);
  EXPECT_EQ(calls[0].reserved, 0);
  // The shortest overload fills in a count of 1 and empty identities.
  EXPECT_EQ(calls[1].count, 1u);
  EXPECT_EQ(calls[1].identities, KVAnalyticsSerializedIdentities{});
  EXPECT_EQ(calls[2].identities, ids);
  EXPECT_EQ(calls[3].count, 3u);
  EXPECT_EQ(calls[4].traceID, "t2");
  EXPECT_EQ(calls[5].counter, "c.nonzero");
  EXPECT_EQ(calls[5].count, 5u);
  EXPECT_EQ(calls[5].eventName, "");
}

// The message is passed as a callable so that its text costs nothing when the line is dropped; the
// built counter shows whether it was run.
TEST_F(DiagnosticCountersTest, DebugLinesAreBuiltOnlyWhenDebugIsOn) {
  int built = 0;
  auto message = [&] {
    ++built;
    // The last field is true only for the second message built, and that one comes out with the
    // "Startup: " prefix.
    return KVAnalyticsDebugLogMessage{"tag", "text", nullptr, built == 2};
  };
  KVAnalyticsDebugLog(message, false);
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(KVAnalyticsDebugEnabled());

  analytics_test::setDebugEnabled(true);
  EXPECT_TRUE(KVAnalyticsDebugEnabled());
  KVAnalyticsDebugLog(message, false);
  KVAnalyticsDebugLog(message, false);
  KVAnalyticsDebugLog(message, true);  // verbose: dropped while verbose health logs are off
  // Still 2 after three calls with debug on: the verbose line is rejected before its message is
  // built.
  EXPECT_EQ(built, 2);
  EXPECT_EQ(analytics_test::debugLines(), (std::vector<std::string>{"tag|text|0", "tag|Startup: text|0"}));
}

// Follows counters from logging to draining. Sums are kept apart by user identity, event name and
// counter name, and the callback's 0 for "sampled_out" keeps that counter out.
TEST(AggregateCounters, SummedPerIdentityAndWrittenAsOneEventPerEventName) {
  KVAnalyticsAggregateCounterStore store([](const std::string& eventName, const KVStructuredLogEventMetadata&) {
    return eventName == "sampled_out" ? 0u : 1u;
  });
  KVStructuredLogEventMetadata alice;
  alice.serializedIdentities.userIdentity = "alice";
  KVStructuredLogEventMetadata bob;
  bob.serializedIdentities.userIdentity = "bob";
  // Both calls land in the same counter, giving alice's "taps" a count of 2 and a sum of 2 + 3 =
  // 5. The empty event name falls back to "counters".
  store.logCounter("taps", 2, "", alice);
  store.logCounter("taps", 3, "", alice);
  store.logCounter("taps", 1, "", bob);
  store.logCounter("swipes", 1.5, "gestures", alice);
  store.logCounter("dropped", 1, "sampled_out", alice);
  store.logCounter("", 1, "", alice);
  // Only "taps" and "swipes" remain for alice: "dropped" was sampled out and the empty counter
  // name was ignored.
  EXPECT_EQ(store.countersForUserIdentity("alice").size(), 2u);

  auto events = store.takeEvents(1234.5);
  EXPECT_TRUE(store.countersForUserIdentity("alice").empty()) << "taken out";
  ASSERT_EQ(events.size(), 3u);
  // alice: "counters" and "gestures"; bob: "counters".
  EXPECT_EQ(events[0].eventName, "counters");
  EXPECT_EQ(events[0].metadata.serializedIdentities.userIdentity, "alice");
  // The timestamp is the value handed to takeEvents, not the time of the logCounter calls.
  EXPECT_EQ(events[0].metadata.timestamp, 1234.5);
  EXPECT_EQ(events[0].metadata.requestedLatency, 300);
  EXPECT_EQ(events[0].metadata.rawConfiguredLatencyInMs, -1);
  // The uuid key must be present with an explicit null, since leaving it out would make the
  // dictionaries differ.
  EXPECT_TRUE(platform::isEqual(
      events[0].payload,
      platform::dict({{"data", platform::dict({{"taps", platform::dict({{"count", 2}, {"sum", 5.0}})}})},
                      {"quorl_reserved_keyword_module", "app"},
                      {"quorl_reserved_keyword_uuid", platform::null()}})))
      << platform::describe(events[0].payload);
  EXPECT_EQ(events[1].eventName, "gestures");
  EXPECT_EQ(events[2].metadata.serializedIdentities.userIdentity, "bob");
  auto bobData = platform::cast<platform::Dictionary>(events[2].payload->objectForKey("data"));
  EXPECT_TRUE(platform::isEqual(bobData, platform::dict({{"taps", platform::dict({{"count", 1}, {"sum", 1.0}})}})));
  // Taking events drains every identity, so a second call finds nothing, not even bob's.
  EXPECT_TRUE(store.takeEvents(0).empty());
}

// Constructing a counter already records its first value: 2.5 gives count 1, and add(1) makes it
// count 2 with sum 3.5. The number kinds are checked too, as equal values could still be stored as
// another kind.
TEST(AggregateCounters, CounterJsonHasAnUnsignedCountAndADoubleSum) {
  KVAnalyticsCounter counter(2.5, "counters");
  counter.add(1);
  auto json = counter.jsonObject();
  auto count = platform::cast<platform::Number>(json->objectForKey("count"));
  auto sum = platform::cast<platform::Number>(json->objectForKey("sum"));
  ASSERT_TRUE(count && sum);
  EXPECT_EQ(count->kind(), platform::Number::Kind::Unsigned);
  EXPECT_EQ(count->unsignedLongLongValue(), 2u);
  EXPECT_TRUE(sum->isFloatingPoint());
  EXPECT_EQ(sum->doubleValue(), 3.5);
}

}  // namespace
