// Ordered dictionaries against the platform's hash dictionary: inserting N string keys and
// looking each of them up. The ordered form pays for its key list on insert; lookups go through
// the same hash table, so they should cost about the same.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/ordered_dictionary.h"

namespace {

std::vector<platform::Id> makeKeys(size_t count) {
  std::vector<platform::Id> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.push_back(platform::str("key." + std::to_string(i * 7919)));
  return keys;
}

template <class Make>
void insert(benchmark::State& state, Make make) {
  const auto keys = makeKeys(static_cast<size_t>(state.range(0)));
  const platform::Id value = platform::num(1);
  for (auto _ : state) {
    auto d = make();
    for (const auto& key : keys) d->setObject(value, key);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Dictionary>
void lookup(benchmark::State& state, const platform::Ref<Dictionary>& d) {
  const auto keys = makeKeys(static_cast<size_t>(state.range(0)));
  const platform::Id value = platform::num(1);
  for (const auto& key : keys) d->setObject(value, key);
  // Fresh key objects, as a caller would bring them.
  const auto probes = makeKeys(keys.size());
  for (auto _ : state) {
    for (const auto& key : probes) benchmark::DoNotOptimize(d->objectForKey(key));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_InsertPlainDictionary(benchmark::State& state) {
  insert(state, [] { return platform::MutableDictionary::make(); });
}
void BM_InsertOrderedDictionary(benchmark::State& state) {
  insert(state, [] { return std::make_shared<KORUMutableOrderedDictionary>(); });
}
void BM_InsertAutoSortedOrderedDictionary(benchmark::State& state) {
  insert(state, [] {
    auto d = std::make_shared<KORUMutableOrderedDictionary>();
    d->setAutoSortingComparator(KORUCompare);
    return d;
  });
}
void BM_LookupPlainDictionary(benchmark::State& state) { lookup(state, platform::MutableDictionary::make()); }
void BM_LookupOrderedDictionary(benchmark::State& state) {
  lookup(state, std::make_shared<KORUMutableOrderedDictionary>());
}

}  // namespace

BENCHMARK(BM_InsertPlainDictionary)->Arg(16)->Arg(1024);
BENCHMARK(BM_InsertOrderedDictionary)->Arg(16)->Arg(1024);
BENCHMARK(BM_InsertAutoSortedOrderedDictionary)->Arg(16)->Arg(1024);
BENCHMARK(BM_LookupPlainDictionary)->Arg(16)->Arg(1024);
BENCHMARK(BM_LookupOrderedDictionary)->Arg(16)->Arg(1024);
