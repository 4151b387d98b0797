// Costs of the dispatch stand-in's basic operations: async throughput on a serial queue (direct
// and through a target), a `sync` round trip, and a group fan-out on the global queue.
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"

using namespace platform::dispatch;

static void BM_SerialAsync(benchmark::State& state) {
  auto q = Queue::createSerial("bench.serial");
  if (state.range(0) != 0) q->setTarget(Queue::createSerial("bench.target"));
  std::atomic<int64_t> ran{0};
  for (auto _ : state) q->async([&] { ran.fetch_add(1, std::memory_order_relaxed); });
  q->sync([] {});
  state.SetItemsProcessed(ran.load());
}
BENCHMARK(BM_SerialAsync)->Arg(0)->Arg(1);

static void BM_SyncRoundTrip(benchmark::State& state) {
  auto q = Queue::createSerial("bench.sync");
  int64_t n = 0;
  for (auto _ : state) q->sync([&] { ++n; });
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SyncRoundTrip);

static void BM_GroupFanOut(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto group = Group::create();
    for (int i = 0; i < width; ++i) globalQueue()->async(group, [] {});
    (void)group->wait();
  }
  state.SetItemsProcessed(state.iterations() * width);
}
BENCHMARK(BM_GroupFanOut)->Arg(16)->Arg(256);
