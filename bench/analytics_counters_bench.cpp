// Diagnostic counters and debug lines with Pushmend's empty counter sink: an increment should cost
// what one socket lookup costs (compare BM_SocketLookup), with no allocation and no text built.
// Also one event built from a live payload and serialised, as the logger will do per event.
#include <benchmark/benchmark.h>

#include "analytics/analytics_event.h"
#include "analytics/diagnostic_counters.h"
#include "registry/xplugins.h"

namespace {

XPLUGINS_SOCKET_DATA_ACCESSOR(35F04654)

void BM_SocketLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(XPluginsDataForSocket35F04654());
}
BENCHMARK(BM_SocketLookup);

void BM_DiagnosticCounterWithEmptySink(benchmark::State& state) {
  const KVAnalyticsSerializedIdentities identities{"app^1", "device^2", "user^3"};
  for (auto _ : state) KVAnalyticsIncrementDebugCounter("event.logged", identities, "messaging_notification_event");
}
BENCHMARK(BM_DiagnosticCounterWithEmptySink);

void BM_DebugLineWithEmptySink(benchmark::State& state) {
  for (auto _ : state) {
    KVAnalyticsDebugLog([] { return KVAnalyticsDebugLogMessage{"tag", std::string(200, 'x'), nullptr, false}; }, false);
  }
}
BENCHMARK(BM_DebugLineWithEmptySink);

void BM_EventFromLivePayloadSerialised(benchmark::State& state) {
  auto payload = platform::dict({{"notif_id", "pn-1"}, {"push_usecase_id", 0}, {"notif_event", "notif_received_push"}});
  KVStructuredLogEventMetadata metadata;
  metadata.module = "push";
  metadata.timestamp = 1700000000.5;
  for (auto _ : state) {
    auto event = KVAnalyticsEvent::withPayload("messaging_notification_event", payload, metadata);
    benchmark::DoNotOptimize(event->serializedEventData());
  }
}
BENCHMARK(BM_EventFromLivePayloadSerialised);

}  // namespace
