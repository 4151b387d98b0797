// Analytics against Pushmend's own registry: every socket it reads is in the table, the event
// transform passes events through, and diagnostic counters go nowhere.
#include <gtest/gtest.h>

#include "analytics/analytics_event.h"
#include "analytics/diagnostic_counters.h"
#include "analytics/experiment_values.h"
#include "registry/xplugins.h"

namespace {

TEST(PushmendAnalyticsSockets, EverySocketAnalyticsReadsIsInTheTable) {
  // transform, counter sink, debug-log listeners, settings override, default rates, provider A
  for (int32_t key : {0x42E57278, 0x35F04654, 0x10E05F90, 0x50133D15, 0x46C4B47B, 0x43BC8B21}) {
    EXPECT_NE(XPluginsGetDataPair(key), nullptr) << std::hex << key;
  }
  EXPECT_EQ(XPluginsGetDataPair(0x35F04654)().count, 0) << "the counter sink is empty";
  EXPECT_EQ(XPluginsGetDataPair(0x50133D15)().count, 0) << "no settings override";
}

TEST(PushmendAnalyticsSockets, EventsPassTheTransformUnchangedAndCountersAreNoOps) {
  KVStructuredLogEventMetadata metadata;
  metadata.module = "push";
  auto event = KVAnalyticsEvent::withPayload("ev", platform::dict({{"a", 1}}), metadata);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->eventName(), "ev");
  EXPECT_EQ(event->metadata().module, "push");
  EXPECT_TRUE(platform::isEqual(event->serializedEventPayloadString(), platform::str("{\"a\":1}")));
  KVAnalyticsIncrementDebugCounter("event.logged", "ev");
  EXPECT_FALSE(KVAnalyticsDebugEnabled());
  EXPECT_EQ(KVAnalyticsDefaultSamplingRateForEvent("perf"), 1);
  EXPECT_EQ(KVAnalyticsDefaultSamplingRateForEvent("other"), -3);
  EXPECT_EQ(KVAnalyticsSharedDefaultExperimentValues().storeOptions, 350u);
}

}  // namespace
