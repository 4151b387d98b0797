// The extension's identity-based event store against the plain file calls it stands on, in one
// binary and one folder kind ($TMPDIR, else /tmp): one insert against an open/write/close of the
// same bytes into a new file, and a fetch of 50 events (without removal) against an
// open/read/close of 50 files. Goal: the store at least 0.7 times as fast as the plain loop.
// Two more read loops bound what a fetch can reach: the same 50 files, each one's JSON checked
// with the in-place reader the store uses and nothing else (the least a fetch that must spot
// files that are no event can cost), and each one's JSON read by RapidJSON itself with a handler
// that does nothing, recursively and iteratively (the store's reader runs iteratively, so that
// hostile nesting cannot exhaust a thread's stack).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/reader.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "analytics/file_event_store.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"

namespace {

namespace fs = platform::fs;

std::string scratch(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-file-store-bench-" + std::to_string(::getpid()) + "-" + name;
  (void)fs::removeItem(dir);
  (void)fs::createDirectory(dir);
  return dir;
}

platform::Ref<KVAnalyticsEvent> sampleEvent() {
  KVStructuredLogEventMetadata metadata;
  metadata.timestamp = 1700000000.5;
  metadata.eventTag = 0x80000001;
  metadata.serializedIdentities = {"1000000000000001^1.0^B59B2D9C-4600-456C-995B-90F795A2EE23^com.dravik.lumora.Pushmend^",
                                   "", "^^^^"};
  auto payload = platform::dict({{"notif_id", "6a1f3c2e9b7d4e58"},
                                 {"notif_event", "notif_received_push"},
                                 {"push_usecase_id", 17},
                                 {"pi_nid", "4f9e2b7c-1d3a-4e6f-9b8a-2c5d7e1f3a90"},
                                 {"quorl_reserved_keyword_requested_latency", 300}});
  return KVAnalyticsEvent::withPayload("messaging_notification_event", payload, metadata);
}

std::string eventBytes() {
  // The event and its data must outlive the read of their bytes.
  const platform::Ref<platform::Data> data = sampleEvent()->serializedEventData();
  return std::string(data->bytes().begin(), data->bytes().end());
}

std::string indexName(long index) {
  char name[32];
  std::snprintf(name, sizeof name, "%019ld", index);
  return name;
}

// The folder `name` with 50 event files, numbered from 0, of the sample event's bytes.
std::string folderOfSampleFiles(const char* name) {
  const std::string root = scratch(name);
  const std::string bytes = eventBytes();
  for (long i = 0; i < 50; ++i) (void)fs::writeFile(root + "/" + indexName(i), bytes, false);
  return root;
}

// One open/read/close of the plain read loops: the number of bytes read into `buffer`, -1 on
// failure.
ssize_t readPlainFile(const std::string& root, long index, char* buffer, size_t size) {
  int fd = ::open((root + "/" + indexName(index)).c_str(), O_RDONLY);
  const ssize_t n = fd < 0 ? -1 : ::read(fd, buffer, size);
  if (fd >= 0) ::close(fd);
  return n;
}

void BM_StoreInsert(benchmark::State& state) {
  const std::string root = scratch("insert");
  auto queue = platform::dispatch::Queue::createSerial("bench");
  KVAnalyticsIdentityBasedFileStore store(root, queue, KVAnalyticsExperimentValues{});
  auto event = sampleEvent();
  (void)event->serializedEventData();  // built once, as the logger builds it before the insert
  for (auto _ : state) store.insertAnalyticsEvent(event);
  (void)fs::removeItem(root);
}
BENCHMARK(BM_StoreInsert);

void BM_PlainOpenWriteClose(benchmark::State& state) {
  const std::string root = scratch("plain-write");
  const std::string bytes = eventBytes();
  long index = 0;
  for (auto _ : state) {
    const std::string path = root + "/" + indexName(index++);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    if (fd >= 0) ::close(fd);
  }
  (void)fs::removeItem(root);
}
BENCHMARK(BM_PlainOpenWriteClose);

void BM_StoreFetch50(benchmark::State& state) {
  const std::string root = scratch("fetch");
  auto queue = platform::dispatch::Queue::createSerial("bench");
  KVAnalyticsIdentityBasedFileStore store(root, queue, KVAnalyticsExperimentValues{});
  auto event = sampleEvent();
  for (int i = 0; i < 50; ++i) store.insertAnalyticsEvent(event);
  for (auto _ : state) {
    auto batch = store.fetchAnalyticsEvents(50, false);
    if (!batch || batch->events().size() != 50) state.SkipWithError("fetch");
    benchmark::DoNotOptimize(batch);
  }
  (void)fs::removeItem(root);
}
BENCHMARK(BM_StoreFetch50);

void BM_PlainOpenReadClose50(benchmark::State& state) {
  const std::string root = folderOfSampleFiles("plain-read");
  char buffer[4096];
  for (auto _ : state) {
    for (long i = 0; i < 50; ++i) {
      if (readPlainFile(root, i, buffer, sizeof buffer) <= 0) state.SkipWithError("read");
    }
  }
  (void)fs::removeItem(root);
}
BENCHMARK(BM_PlainOpenReadClose50);

// The plain read loop with each file's bytes, read in place as the store reads them, given to
// `check`, which answers whether they are JSON.
template <class Check>
void readAndCheck50(benchmark::State& state, const char* name, Check check) {
  const std::string root = folderOfSampleFiles(name);
  char buffer[4096];
  for (auto _ : state) {
    for (long i = 0; i < 50; ++i) {
      const ssize_t n = readPlainFile(root, i, buffer, sizeof buffer);
      if (n <= 0) {
        state.SkipWithError("read");
        continue;
      }
      if (!check(std::string(buffer, static_cast<size_t>(n)))) state.SkipWithError("json");
    }
  }
  (void)fs::removeItem(root);
}

void BM_PlainOpenReadCloseCheckJSON50(benchmark::State& state) {
  platform::JSONTree tree;  // kept across files, as the store keeps one
  readAndCheck50(state, "plain-read-json", [&](std::string text) { return tree.assignInPlace(std::move(text)); });
}
BENCHMARK(BM_PlainOpenReadCloseCheckJSON50);

template <unsigned kFlags>
void BM_PlainOpenReadCloseRapidJSONReader50(benchmark::State& state) {
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  readAndCheck50(state, "plain-read-rapidjson", [&](std::string text) {
    rapidjson::InsituStringStream stream(text.data());
    return !reader.Parse<kFlags>(stream, handler).IsError();
  });
}
BENCHMARK_TEMPLATE(BM_PlainOpenReadCloseRapidJSONReader50, rapidjson::kParseInsituFlag)
    ->Name("BM_PlainOpenReadCloseRapidJSONRecursive50");
BENCHMARK_TEMPLATE(BM_PlainOpenReadCloseRapidJSONReader50, rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag)
    ->Name("BM_PlainOpenReadCloseRapidJSONIterative50");

}  // namespace
