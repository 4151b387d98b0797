// The marker engine's hot paths; one iteration is one pair of calls. The peer is two bare reads
// of the steady clock, the least a timed start/end pair can cost.
#include <benchmark/benchmark.h>

#include <chrono>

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

}  // namespace
