// Getting a thread's object: brindle::ThreadLocal and SingletonThreadLocal against native
// thread_local.
#include <benchmark/benchmark.h>

#include "support/brindle/thread_local.h"

namespace {

// Empty tag type, used only as the second template argument of both brindle templates.
struct BenchTag {};

void BM_BrindleThreadLocalGet(benchmark::State& state) {
  // Static, so the threads of the eight-thread run share this one object while get() gives each
  // its own long; the unsynchronised increment relies on that.
  static brindle::ThreadLocal<long, BenchTag> value;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++*value.get());
  }
}
BENCHMARK(BM_BrindleThreadLocalGet)->Threads(1)->Threads(8);

void BM_BrindleSingletonThreadLocalGet(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(++brindle::SingletonThreadLocal<long, BenchTag>::get());
  }
}
BENCHMARK(BM_BrindleSingletonThreadLocalGet)->Threads(1)->Threads(8);

// Constant initialisation needs no first-use check, so the loop times little beyond the access and
// increment.
thread_local long nativeValue = 0;

void BM_NativeThreadLocal(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(++nativeValue);
  }
}
BENCHMARK(BM_NativeThreadLocal)->Threads(1)->Threads(8);

}  // namespace
