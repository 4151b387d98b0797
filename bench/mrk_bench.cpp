// The marker engine's hot paths; one iteration is one pair of calls. The peer is two bare reads
// of the steady clock, the least a timed start/end pair can cost.
//
// Goals (the caller's CPU time): a sampled-in start + end at most 90 ns; a sampled-out start +
// end at most 10 ns, and a point on a sampled-out marker at most 10 ns; a point on a sampled-in
// marker at most 50 ns. Run with a second core for the
// queue's thread (taskset -c 6,7). BM_MarkerStartEndAgainstClockPair times batches of both on the
// caller's CPU clock and prints ours ("ours_ns"), the peer's ("peer_ns") and their ratio, and each
// per pair in its median batch ("ours_median_ns", "peer_median_ns"), and the heap allocations a pair
// makes once every slot of the queue has been used ("allocs_per_pair", goal 0).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/allocation_counter.h"
#include "perfmarkers/mrk_engine.h"

namespace {

using namespace halvern::perflogger;

class RateDelegate final : public MRKDelegate {
 public:
  explicit RateDelegate(int32_t rate) : rate_(rate) {}
  MRKSamplingConfig samplingConfig(int32_t) override { return {kMRKRandomSampling, rate_, 0, 0}; }
  void logMarker(const internal::QuickEvent&, const MRKSamplingConfig&) override {}

 private:
  int32_t rate_;
};

std::shared_ptr<MRK> engineWithRate(int32_t rate) {
  auto engine = MRK::create();
  engine->addDelegate(std::make_shared<RateDelegate>(rate));
  return engine;
}

// One delegate samples every marker in; no listener. The records go to the marker queue.
void BM_MarkerStartEnd(benchmark::State& state) {
  auto engine = engineWithRate(1);
  for (auto _ : state) {
    engine->markerStart(0x10001, 0, -1);
    engine->markerEnd(0x10001, 2, 0, -1);
  }
  engine->synchronize();
}
BENCHMARK(BM_MarkerStartEnd);

// The delegate answers rate 0: nothing is in flight, nothing is handed over.
void BM_MarkerStartEndSampledOut(benchmark::State& state) {
  auto engine = engineWithRate(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->markerStart(0x10001, 0, -1));
    engine->markerEnd(0x10001, 2, 0, -1);
  }
}
BENCHMARK(BM_MarkerStartEndSampledOut);

// A point on a marker the delegate sampled out: nothing is in flight.
void BM_MarkerPointSampledOut(benchmark::State& state) {
  auto engine = engineWithRate(0);
  engine->markerStart(0x10001, 0, -1);
  for (auto _ : state) engine->markerPoint(0x10001, "point", 7, 0, -1);
  engine->markerEnd(0x10001, 2, 0, -1);
}
BENCHMARK(BM_MarkerPointSampledOut);

// A point on a marker in flight that a delegate sampled in; the record is replaced now and then
// so that its points do not grow without bound.
void BM_MarkerPoint(benchmark::State& state) {
  auto engine = engineWithRate(1);
  engine->markerStart(0x10001, 0, -1);
  int64_t n = 0;
  for (auto _ : state) {
    engine->markerPoint(0x10001, "point", 7, 0, -1);
    if (++n % 4096 == 0) {
      state.PauseTiming();
      engine->markerEnd(0x10001, 2, 0, -1);
      engine->synchronize();
      engine->markerStart(0x10001, 0, -1);
      state.ResumeTiming();
    }
  }
  engine->markerEnd(0x10001, 2, 0, -1);
  engine->synchronize();
}
BENCHMARK(BM_MarkerPoint);

void BM_SteadyClockPair(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(BM_SteadyClockPair);

// Ours and the peer in alternating batches, each timed on this thread's CPU clock.
void BM_MarkerStartEndAgainstClockPair(benchmark::State& state) {
  constexpr int kBatch = 512;
  const auto cpuNanos = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  };
  auto engine = engineWithRate(1);
  double oursNs = 0;
  double peerNs = 0;
  std::vector<double> oursBatches;
  std::vector<double> peerBatches;
  // The queue's slots each take a record of their own on first use: allocations are counted once
  // every slot has been used (kWarmBatches batches of pairs fill the ring more than once).
  constexpr int64_t kWarmBatches = 16;
  int64_t batches = 0;
  uint64_t allocations = 0;
  int64_t countedPairs = 0;
  for (auto _ : state) {
    const uint64_t allocationsBefore = bench::allocationCount();
    const double t0 = cpuNanos();
    for (int i = 0; i < kBatch; ++i) {
      engine->markerStart(0x10001, 0, -1);
      engine->markerEnd(0x10001, 2, 0, -1);
    }
    const double t1 = cpuNanos();
    if (++batches > kWarmBatches) {
      allocations += bench::allocationCount() - allocationsBefore;
      countedPairs += kBatch;
    }
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
    const double t2 = cpuNanos();
    oursNs += t1 - t0;
    peerNs += t2 - t1;
    oursBatches.push_back(t1 - t0);
    peerBatches.push_back(t2 - t1);
  }
  engine->synchronize();
  const double pairs = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours_ns"] = oursNs / pairs;
  state.counters["peer_ns"] = peerNs / pairs;
  state.counters["ratio"] = peerNs > 0 ? oursNs / peerNs : 0;
  // The same per pair in the median batch of each: a batch that lost its core for a while (a busy
  // machine) moves the means above, not these.
  const auto median = [](std::vector<double>& batches) {
    if (batches.empty()) return 0.0;
    std::nth_element(batches.begin(), batches.begin() + batches.size() / 2, batches.end());
    return batches[batches.size() / 2] / kBatch;
  };
  state.counters["ours_median_ns"] = median(oursBatches);
  state.counters["peer_median_ns"] = median(peerBatches);
  state.counters["allocs_per_pair"] =
      countedPairs > 0 ? static_cast<double>(allocations) / static_cast<double>(countedPairs) : 0;
}
BENCHMARK(BM_MarkerStartEndAgainstClockPair);

}  // namespace
