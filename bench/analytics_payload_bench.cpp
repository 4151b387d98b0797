// A 75-event multi-batch payload (about 200 KB of JSON) written to JSON, then zlib level 9 and
// Base64 as the store road sends it, against peers in the same binary: RapidJSON's Writer writing
// the same document from the same values, and zlib's compress2 at level 9 with the same Base64.
// Goals: the payload to JSON at most 1.5 times the Writer's time; compression about 1.0 times.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "analytics/batch_payload.h"
#include "foundation/data_compression.h"
#include "platform/codable/codable.h"

namespace {

using platform::Ref;

// With 2400 bytes of filler each, 75 events carry 180,000 bytes of body text; the other fields
// make up the rest of the document.
constexpr int kEvents = 75;

// One letter repeated, chosen by index: event 0 gets 'a', event 25 'z', event 26 'a' again. Such
// long runs compress very well, so the compression timings hold for highly repetitive input.
std::string filler(int i) { return std::string(2400, static_cast<char>('a' + i % 26)); }

// Puts all the events into a single batch, with timestamps one second apart from 1700000000.25 to
// 1700000074.25. The peer writer repeats these values by hand, so a change here must be made there
// too.
std::vector<Ref<KVAnalyticsBatch>> sampleBatches() {
  KVStructuredLogBatchMetadata metadata;
  metadata.serializedIdentities = {"1000000000000001^1.0 (1)^B59B2D9C-4600-456C-995B-90F795A2EE23^com.dravik.lumora^1",
                                   "D1^F1^21A329", "7^^^^"};
  Ref<KVAnalyticsBatch> batch = std::make_shared<KVAnalyticsBatch>(metadata);
  for (int i = 0; i < kEvents; ++i) {
    KVStructuredLogEventMetadata eventMetadata;
    eventMetadata.timestamp = 1700000000.25 + i;
    // 2147483649 in decimal, above the signed 32-bit range, which is why the peer writes it with
    // Uint64.
    eventMetadata.eventTag = 0x80000001;
    eventMetadata.serializedIdentities = metadata.serializedIdentities;
    auto payload = platform::dict({{"notif_id", "6a1f3c2e9b7d4e58"}, {"index", i}, {"body", filler(i)}});
    batch->appendEvent(KVAnalyticsEvent::withPayload("messaging_notification_event", payload, eventMetadata));
  }
  return {batch};
}

// Overrides only the beacon interval, which is 0 whatever the experiment values; the other
// functions keep their defaults.
KVAnalyticsEnvironmentFunctions noBeacon() {
  KVAnalyticsEnvironmentFunctions functions;
  functions.beaconInterval = [](const KVAnalyticsExperimentValues&) { return int64_t{0}; };
  return functions;
}

// The batches are built once, outside the timed loop; each iteration pays for assembling the
// upload and serialising it. The "bytes" counter lets the output size be compared with the peer's.
void BM_MultiBatchPayloadToJSON(benchmark::State& state) {
  auto batches = sampleBatches();
  size_t bytes = 0;
  for (auto _ : state) {
    auto upload = KVAnalyticsMultiBatchUpload(batches, KVAnalyticsExperimentValues{}, noBeacon());
    bytes = upload->serializedUploadData()->length();
    benchmark::DoNotOptimize(upload);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MultiBatchPayloadToJSON)->Unit(benchmark::kMicrosecond);

/// The peer: the same document written member by member with RapidJSON from the same values.
void BM_RapidJSONWriterPeer(benchmark::State& state) {
  auto batches = sampleBatches();
  std::vector<std::string> extras;
  // The payload strings are made before timing starts, so the peer's loop copies and escapes this
  // text but doesn't build it.
  for (const auto& event : batches.front()->events()) {
    extras.push_back(platform::cast<platform::String>(event->serializedEventPayloadString())->utf8());
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh buffer in each iteration keeps the cost of growing it inside the measurement.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("request_info");
    writer.StartObject();
    writer.Key("channel");
    writer.String("unified_micro_batch");
    writer.EndObject();
    writer.Key("batches");
    writer.StartArray();
    writer.StartObject();
    // These seven fields all get the same short text instead of the batch's real values, so the
    // two byte counts need not agree exactly.
    for (const char* key : {"log_type", "channel", "app_id", "app_ver", "session_id", "bundle_id", "device_id"}) {
      writer.Key(key);
      writer.String("value");
    }
    writer.Key("time");
    // The timestamp of the last event: 1700000000.25 + 74.
    writer.Double(1700000074.25);
    writer.Key("data");
    writer.StartArray();
    int i = 0;
    for (const auto& extra : extras) {
      writer.StartObject();
      writer.Key("name");
      writer.String("messaging_notification_event");
      writer.Key("time");
      // `i` restarts at 0 in each iteration, which reproduces the timestamps of sampleBatches.
      writer.Double(1700000000.25 + i++);
      writer.Key("tags");
      writer.Uint64(0x80000001);
      writer.Key("sampling_rate");
      writer.Int(1);
      writer.Key("extra");
      writer.String(extra.data(), static_cast<rapidjson::SizeType>(extra.size()));
      writer.EndObject();
    }
    writer.EndArray();
    writer.Key("event_count");
    writer.Int(kEvents);
    writer.EndObject();
    writer.EndArray();
    writer.Key("config");
    writer.StartObject();
    writer.Key("config_version");
    writer.String("v2");
    writer.EndObject();
    writer.EndObject();
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RapidJSONWriterPeer)->Unit(benchmark::kMicrosecond);

// Both compression benchmarks take their input from here, so they work on the same document.
Ref<platform::Data> samplePayloadJSON() {
  return KVAnalyticsMultiBatchUpload(sampleBatches(), KVAnalyticsExperimentValues{}, noBeacon())->serializedUploadData();
}

// The JSON is made before the loop; compression and Base64 are timed together, as in the peer.
void BM_ZlibNineAndBase64(benchmark::State& state) {
  auto json = samplePayloadJSON();
  for (auto _ : state) {
    auto compressed = foundation::newDataByCompressingWithZlib(*json);
    std::string message = platform::base64Encode(compressed->bytes());
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ZlibNineAndBase64)->Unit(benchmark::kMicrosecond);

void BM_Compress2Peer(benchmark::State& state) {
  auto json = samplePayloadJSON();
  for (auto _ : state) {
    // `length` goes in as the capacity and comes back as the compressed size. compressBound gives
    // the worst case for this input, so the output always fits, and the resize below cuts the
    // unused tail off before Base64 reads the vector.
    uLongf length = compressBound(json->length());
    std::vector<uint8_t> out(length);
    compress2(out.data(), &length, json->bytes().data(), json->length(), 9);
    out.resize(length);
    std::string message = platform::base64Encode(out);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_Compress2Peer)->Unit(benchmark::kMicrosecond);

}  // namespace
