// Baselines of the plug-in registry's hot paths in Pushmend's tables: a socket lookup through the
// client layer (export resolved once, binary search, getter call) and a plug-in call (resolve,
// save/set/restore of the current plug-in index, indirect call).
#include <benchmark/benchmark.h>

#include "registry/xplugins.h"

namespace {

XPLUGINS_SOCKET_DATA_ACCESSOR(63B46E71)

void BM_SocketLookup(benchmark::State& state) {
  for (auto _ : state) {
    XPluginsDataPair pair = XPluginsDataForSocket63B46E71();
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_SocketLookup);

void BM_SocketLookupMissesEveryRow(benchmark::State& state) {
  for (auto _ : state) {
    XPluginsSocketGetter getter = XPluginsLookupDataPair(0x12345678);
    benchmark::DoNotOptimize(getter);
  }
}
BENCHMARK(BM_SocketLookupMissesEveryRow);

void BM_PluginCall(benchmark::State& state) {
  // Function 25 answers a constant, so the cost measured is the registry's own.
  for (auto _ : state) {
    double remaining = XPluginsInvokeFunctionIndex<double()>(25);
    benchmark::DoNotOptimize(remaining);
  }
}
BENCHMARK(BM_PluginCall);

}  // namespace
