// One reliability page write (a key among 100 in use, a short string value) against a plain
// 4 KiB memcpy, its floor: the page write is a key search, an encoding into a stack page and one
// 4 KiB copy into the shared mapping. Goal: at most 20 times the memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analytics/reliability_store.h"
#include "platform/objects/uuid.h"

namespace {

void BM_Memcpy4KiB(benchmark::State& state) {
  std::vector<char> from(4096, 'x');
  std::vector<char> to(4096 * 100);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(to.data() + 4096 * (i++ % 100), from.data(), 4096);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy4KiB);

void BM_PageWriteOneOf100Keys(benchmark::State& state) {
  const std::string path = "/tmp/kv-reliability-bench-" + platform::newUUIDString();
  auto writer = KVReliabilityKeyValueStoreWriter::withPath(path);
  if (!writer) {
    state.SkipWithError("the page file cannot be created");
    return;
  }
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("reliability_key_" + std::to_string(i));
  for (const auto& key : keys) (void)writer->writeKey(key, platform::str("start"));
  const auto value = platform::str("notification_received");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(writer->writeKey(keys[i++ % 100], value));
  writer.reset();
  std::remove(path.c_str());
}
BENCHMARK(BM_PageWriteOneOf100Keys);

}  // namespace
