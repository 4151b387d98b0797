// The unified store's event insert against its peer, in one binary over one database file
// ($TMPDIR, else /tmp): `BM_UnifiedStoreInsert` stores 100 prepared events on the analytics queue
// (default-constructed settings) and waits for their commit (`BM_UnifiedStoreInsertGroupsOfTen`:
// the same with transactions capped at 10 inserts); `BM_RawSqliteInsertOneTransaction` inserts the same 100 rows with a
// raw prepared statement in one transaction, on a connection with the store's pragmas. Items per
// second; goal: the store at least 0.5 times as fast as the peer.
// `BM_CoreLoggerToCommittedRow`: `logUntypedEvent` of 100 small payloads through the shared core
// logger (throttling off, so every event is admitted), then a wait until the analytics queue has
// stored and committed them. Items per second; goal: at least 50,000 events a second.
// `BM_ThrottleDecision` against `BM_MutexMapIncrement` (a mutex, platform::Mutex, the platform's
// annotated standard mutex, and an `unordered_map` increment over the same 64 names), at 1 and 8
// threads; goal: the decision at most 2 times the peer's time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_map>
#include <string>
#include <vector>

#include "analytics/core_settings.h"
#include "analytics/corelogger/core_logger.h"
#include "analytics/store/unified_event_store.h"
#include "analytics/throttle_decision.h"
#include "platform/app/container.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"

namespace {

constexpr int kRowsPerIteration = 100;

const std::string& container() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-analytics-store-bench-" + std::to_string(::getpid());
    (void)platform::fs::removeItem(dir);
    platform::Container::setRootPath(dir);
    return dir;
  }();
  return root;
}

std::vector<platform::Ref<KVAnalyticsEvent>> preparedEvents() {
  std::vector<platform::Ref<KVAnalyticsEvent>> events;
  for (int i = 0; i < kRowsPerIteration; ++i) {
    KVStructuredLogEventMetadata m;
    m.timestamp = 1700000000.5 + i;
    m.eventTag = 0x80000001;
    m.serializedIdentities = {"1000000000000001^1.0^B59B2D9C-4600-456C-995B-90F795A2EE23^com.dravik.lumora.Pushmend^",
                              "2B51A0AC-6865-4980-A1B4-F649B6BE0FF1^^17.0", "0^^^^"};
    const std::string payload = R"({"notif_id":"6a1f3c2e9b7d4e58","notif_event":"notif_received_push","push_usecase_id":17,)"
                                R"("pi_nid":"4f9e2b7c-1d3a-4e6f-9b8a-2c5d7e1f3a90","seq":)" + std::to_string(i) + "}";
    events.push_back(KVAnalyticsEvent::withSerializedPayloadData("messaging_notification_event", platform::dataOf(payload), m));
  }
  return events;
}

std::string openedStorePath() {
  (void)container();
  std::string path;
  KVAnalyticsSharedQueue()->sync([&] {
    (void)KVAnalyticsUnifiedStoreOpenIfNeeded();
    path = KVAnalyticsUnifiedStorePath();
  });
  return path;
}

// The store with the default-constructed settings (no option bits: inserts that follow each other
// share one commit); `options` adds option bits.
void storeInsert(benchmark::State& state, uint64_t options) {
  KVAnalyticsExperimentValues settings;
  settings.storeOptions = options;
  KVAnalyticsSharedQueue()->sync([&] { KVAnalyticsUnifiedStoreUseSettings(settings); });
  (void)openedStorePath();
  const auto events = preparedEvents();
  for (auto _ : state) {
    KVAnalyticsSharedQueue()->sync([&] {
      for (const auto& event : events) (void)KVAnalyticsUnifiedStoreInsertEvent(*event);
    });
    KVAnalyticsSharedQueue()->sync([] {});  // the queued commit has run
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
}

void BM_UnifiedStoreInsert(benchmark::State& state) { storeInsert(state, 0); }
BENCHMARK(BM_UnifiedStoreInsert)->UseRealTime();

// With the option that caps a transaction at 10 inserts (part of the shared defaults).
void BM_UnifiedStoreInsertGroupsOfTen(benchmark::State& state) {
  storeInsert(state, KVAnalyticsStoreOptionBatchInsertsInTransactions);
}
BENCHMARK(BM_UnifiedStoreInsertGroupsOfTen)->UseRealTime();

void BM_RawSqliteInsertOneTransaction(benchmark::State& state) {
  const std::string path = openedStorePath();
  const auto events = preparedEvents();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the database");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA cache_size = 2000; PRAGMA temp_store = 2; "
               "PRAGMA mmap_size = 5242880; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO analytics_events (event_name, sub_event_name, module, event_timestamp, "
                     "requested_latency, event_tag, applied_sample_rate, event_byte_size, app_identity, "
                     "device_identity, user_identity, event_payload, stored_timestamp, privacy_context, "
                     "compression_type, trace_id, upload_domain_type) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (const auto& event : events) {
      const auto& m = event->metadata();
      const std::string name = event->eventName().value_or("");
      const std::string payload = platform::describe(event->serializedEventPayloadString());
      sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, m.subEventName.data(), static_cast<int>(m.subEventName.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, m.module.data(), static_cast<int>(m.module.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, m.timestamp);
      sqlite3_bind_double(insert, 5, m.requestedLatency);
      sqlite3_bind_int64(insert, 6, static_cast<int64_t>(m.eventTag));
      sqlite3_bind_int64(insert, 7, static_cast<int64_t>(m.appliedSampleRate));
      sqlite3_bind_int64(insert, 8, static_cast<int64_t>(m.eventByteSize));
      const auto& ids = m.serializedIdentities;
      sqlite3_bind_text(insert, 9, ids.appIdentity.data(), static_cast<int>(ids.appIdentity.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 10, ids.deviceIdentity.data(), static_cast<int>(ids.deviceIdentity.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 11, ids.userIdentity.data(), static_cast<int>(ids.userIdentity.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 12, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 13, 1700000000.0);
      sqlite3_bind_text(insert, 14, "", 0, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 15, 0);
      sqlite3_bind_text(insert, 16, m.traceID.data(), static_cast<int>(m.traceID.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 17, 0);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      sqlite3_clear_bindings(insert);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_RawSqliteInsertOneTransaction)->UseRealTime();

void BM_CoreLoggerToCommittedRow(benchmark::State& state) {
  (void)container();
  KVAnalyticsExperimentValues settings = KVAnalyticsSharedDefaultExperimentValues();
  settings.throttleEvent = false;
  settings.enableProcessingExtensionEvents = false;
  auto logger = KVAnalyticsCoreLogger::make({}, settings);
  logger->resumeAnalyticsQueue();
  (void)openedStorePath();
  int64_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRowsPerIteration; ++i) {
      const int64_t n = seq++;
      logger->logUntypedEvent("bench_event", KVStructuredLogEventMetadata{}, [n] {
        return platform::dict({{"notif_event", "notif_received_push"}, {"push_usecase_id", 17}, {"seq", n}});
      });
    }
    KVAnalyticsSharedQueue()->sync([] { KVAnalyticsUnifiedStoreCommit(); });
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
}
BENCHMARK(BM_CoreLoggerToCommittedRow)->UseRealTime();

constexpr int kNames = 64;
const std::vector<std::string>& benchNames() {
  static const auto* names = [] {
    auto* out = new std::vector<std::string>();
    for (int i = 0; i < kNames; ++i) out->push_back("event_name_" + std::to_string(i));
    return out;
  }();
  return *names;
}

void BM_ThrottleDecision(benchmark::State& state) {
  if (state.thread_index() == 0) {
    KVAnalyticsExperimentValues settings;
    settings.throttleEventRate = INT32_MAX;  // counting only: no name is ever backed off
    KVAnalyticsSetCoreSettings(settings);
  }
  const auto& names = benchNames();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(KVAnalyticsThrottleDecision(names[i++ % kNames]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThrottleDecision)->Threads(1)->Threads(8)->UseRealTime();

/// The peer's counts: an unordered_map guarded by a mutex (the platform's annotated standard one).
struct GuardedCounts {
  platform::Mutex mutex;
  std::unordered_map<std::string, uint32_t> counts KV_GUARDED_BY(mutex);
  uint32_t increment(const std::string& name) {
    platform::MutexLock<platform::Mutex> lock(mutex);
    return ++counts[name];
  }
};

void BM_MutexMapIncrement(benchmark::State& state) {
  static GuardedCounts counts;
  const auto& names = benchNames();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(counts.increment(names[i++ % kNames]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapIncrement)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
