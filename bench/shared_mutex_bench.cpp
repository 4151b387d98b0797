// Read lock/unlock of brindle::SharedMutex against std::shared_mutex at 1, 2 and 8 threads.
// Goal: no worse at one thread, clearly better at eight (deferred readers do not share a line).
#include <benchmark/benchmark.h>

#include <shared_mutex>

#include "support/brindle/shared_mutex.h"

namespace {

brindle::SharedMutex brindleMutex;
std::shared_mutex stdMutex;

void BM_BrindleSharedMutexReadToken(benchmark::State& state) {
  for (auto _ : state) {
    brindle::SharedMutex::Token token;
    brindleMutex.lockShared(&token);
    benchmark::DoNotOptimize(token);
    brindleMutex.unlockShared(&token);
  }
}
BENCHMARK(BM_BrindleSharedMutexReadToken)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_BrindleSharedMutexReadTokenless(benchmark::State& state) {
  for (auto _ : state) {
    brindleMutex.lockShared();
    benchmark::ClobberMemory();
    brindleMutex.unlockShared();
  }
}
BENCHMARK(BM_BrindleSharedMutexReadTokenless)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_StdSharedMutexRead(benchmark::State& state) {
  for (auto _ : state) {
    stdMutex.lock_shared();
    benchmark::ClobberMemory();
    stdMutex.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexRead)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace
