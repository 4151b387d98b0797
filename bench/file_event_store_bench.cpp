// The extension's identity-based event store against the plain file calls it stands on, in one
// binary and one folder kind ($TMPDIR, else /tmp): one insert against an open/write/close of the
// same bytes into a new file, and a fetch of 50 events (without removal) against an
// open/read/close of 50 files. Goal: the store at least 0.7 times as fast as the plain loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "analytics/file_event_store.h"
#include "platform/core/file_system.h"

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
  const std::string root = scratch("plain-read");
  const std::string bytes = eventBytes();
  for (long i = 0; i < 50; ++i) (void)fs::writeFile(root + "/" + indexName(i), bytes, false);
  char buffer[4096];
  for (auto _ : state) {
    for (long i = 0; i < 50; ++i) {
      int fd = ::open((root + "/" + indexName(i)).c_str(), O_RDONLY);
      if (fd < 0 || ::read(fd, buffer, sizeof buffer) <= 0) state.SkipWithError("read");
      if (fd >= 0) ::close(fd);
    }
  }
  (void)fs::removeItem(root);
}
BENCHMARK(BM_PlainOpenReadClose50);

}  // namespace
