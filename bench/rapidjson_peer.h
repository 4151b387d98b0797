// The peer that several benchmarks measure against: RapidJSON's DOM parse (header-only) of a
// text, timed in the benchmark's own binary.
#pragma once

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace bench {

inline void rapidJSONDOMParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace bench
