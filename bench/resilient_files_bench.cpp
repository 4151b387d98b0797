// The crash-resilient marker files on the marker path: one ring-buffer append of an attachment-
// sized entry against a plain memcpy of the same bytes, and one record put and get in the cuckoo
// record file against a single probe of a standard hash table. Goal: each at most 3 times its
// reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "perfmarkers/resilient_record_storage.h"
#include "perfmarkers/resilient_ring_buffer.h"
#include "platform/objects/uuid.h"

namespace {

using namespace halvern::perflogger::resilience;

constexpr size_t kEntryBytes = 64;  // an attachment entry with two short pairs
constexpr int kInstances = 64;      // markers in flight, half the record table

std::string scratchPath(const char* what) { return std::string("/tmp/kv-") + what + "-bench-" + platform::newUUIDString(); }

// The floor of an append: a copy of the entry's bytes, whose length (as in the ring) is known only
// at run time.
void BM_MemcpyEntry(benchmark::State& state) {
  const std::vector<char> entry(kEntryBytes, 'x');
  std::vector<char> area(2048);
  size_t length = kEntryBytes;
  benchmark::DoNotOptimize(length);
  size_t at = 0;
  for (auto _ : state) {
    std::memcpy(area.data() + at, entry.data(), length);
    at += length + 4;
    if (at + length > area.size()) at = 0;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyEntry);

void BM_RingAppend(benchmark::State& state) {
  const std::string path = scratchPath("ring");
  auto ring = MmappedRingBuffer::create(path, kResilientRingBufferFileSize, false, nullptr);
  if (!ring) {
    state.SkipWithError("the ring-buffer file cannot be created");
    return;
  }
  const std::vector<char> entry(kEntryBytes, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(ring->append(entry.data(), kEntryBytes));
  ring.reset();
  std::remove(path.c_str());
}
BENCHMARK(BM_RingAppend);

int64_t keyOf(int i) { return RecordStorageCuckooHashMap::keyOf(0x089835C4 + i, static_cast<uint32_t>(i * 7919)); }

void BM_HashTableProbe(benchmark::State& state) {
  std::unordered_map<int64_t, ResilientMarkerRecord> table;
  for (int i = 0; i < kInstances; ++i) table[keyOf(i)] = ResilientMarkerRecord{};
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(keyOf(i)));
    i = (i + 1) % kInstances;
  }
}
BENCHMARK(BM_HashTableProbe);

template <bool kPut>
void cuckoo(benchmark::State& state) {
  const std::string path = scratchPath("cuckoo");
  auto table = RecordStorageCuckooHashMap::create(path, kResilientRecordSlotsPerTable, nullptr);
  if (!table) {
    state.SkipWithError("the record file cannot be created");
    return;
  }
  std::vector<ResilientMarkerRecord> records(kInstances);
  for (int i = 0; i < kInstances; ++i) {
    records[i].markerId = 0x089835C4 + i;
    records[i].instanceKey = static_cast<uint32_t>(i * 7919);
    records[i].sequence = i + 1;
    table->put(records[i]);
  }
  int i = 0;
  for (auto _ : state) {
    if constexpr (kPut) {
      table->put(records[i]);
      benchmark::ClobberMemory();
    } else {
      benchmark::DoNotOptimize(table->get(records[i].markerId, records[i].instanceKey));
    }
    i = (i + 1) % kInstances;
  }
  table.reset();
  std::remove(path.c_str());
}
void BM_CuckooPut(benchmark::State& state) { cuckoo<true>(state); }
void BM_CuckooGet(benchmark::State& state) { cuckoo<false>(state); }
BENCHMARK(BM_CuckooPut);
BENCHMARK(BM_CuckooGet);

}  // namespace
