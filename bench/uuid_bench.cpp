// Baseline for the cost of minting a request identifier.
#include <benchmark/benchmark.h>

#include "platform/objects/uuid.h"

static void BM_NewUUIDString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::newUUIDString());
}
BENCHMARK(BM_NewUUIDString);
