// JSON reading: brindle::parseJson against RapidJSON's DOM parse on a twitter-like document
// (written by scripts/make-twitter-json.py; path from BRINDLE_JSON_DOC, else
// build/bench/twitter_like.json or twitter_like.json beside this program). The memory benchmark
// reports the heap bytes held by the parsed value per input byte ("value_bytes_per_input", as
// malloc rounds the blocks). Destroying the value is not timed in the parse-only pairs.
// The parse-and-print pairs do what brindle-json does (read, then write compact JSON) against a
// RapidJSON program that parses into its DOM and writes with its Writer; both free their value
// inside the timed loop, as a program does.
//
// Goals: parse alone at least 0.7 times RapidJSON's speed; parse + print + free at least 0.75
// times RapidJSON's speed; the parsed value at most 3 bytes per input byte.
// BM_ParsePrintFreeAgainstRapidJson runs both in each iteration and prints ours ("ours_ms"), the
// peer's ("peer_ms") and the speed ratio ("ratio" = peer time / our time).
#pragma GCC diagnostic push
#if !defined(__clang__)  // gcc only: clang has no such warning and would warn of the name
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#endif
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#pragma GCC diagnostic pop

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_document.h"
#include "support/brindle/json.h"

// Live heap bytes (as malloc rounds them) while gCounting is set, for measuring the size of a
// parsed value; the timed benchmarks run with it off.
static std::atomic<bool> gCounting{false};
static std::atomic<long long> gLiveBytes{0};

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (gCounting.load(std::memory_order_relaxed)) {
    gLiveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (gCounting.load(std::memory_order_relaxed)) {
    gLiveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

const std::string& document() {
  static const std::string doc = bench::loadDocument("BRINDLE_JSON_DOC", "twitter_like.json");
  return doc;
}

// False, with the benchmark marked skipped, when there is no document to read.
bool haveDocument(benchmark::State& state) {
  if (!document().empty()) return true;
  state.SkipWithError("no document: run scripts/make-twitter-json.py first");
  return false;
}

void BM_BrindleParseJson(benchmark::State& state) {
  if (!haveDocument(state)) return;
  const std::string& doc = document();
  for (auto _ : state) {
    brindle::dynamic value = brindle::parseJson(doc);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    value = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BrindleParseJson)->Unit(benchmark::kMillisecond);

void BM_BrindleParsedValueMemory(benchmark::State& state) {
  if (!haveDocument(state)) return;
  const std::string& doc = document();
  double valueBytes = 0;
  for (auto _ : state) {
    // On a thread of its own: a thread keeps the arena chunks of the documents it freed for its
    // next one, which would come out of no new allocation here.
    std::thread([&] {
      gCounting = true;
      const long long before = gLiveBytes.load();
      brindle::dynamic value = brindle::parseJson(doc);
      valueBytes = static_cast<double>(gLiveBytes.load() - before);
      gCounting = false;
      benchmark::DoNotOptimize(value);
    }).join();
  }
  state.counters["value_bytes_per_input"] = valueBytes / static_cast<double>(doc.size());
}
BENCHMARK(BM_BrindleParsedValueMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

template <unsigned ParseFlags>
void parseWithRapidJson(benchmark::State& state) {
  if (!haveDocument(state)) return;
  const std::string& doc = document();
  for (auto _ : state) {
    auto* d = new rapidjson::Document;
    d->Parse<ParseFlags>(doc.data(), doc.size());
    if (d->HasParseError()) state.SkipWithError("RapidJSON rejected the document");
    benchmark::DoNotOptimize(d);
    state.PauseTiming();
    delete d;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_RapidJsonParseDom(benchmark::State& state) { parseWithRapidJson<rapidjson::kParseDefaultFlags>(state); }
BENCHMARK(BM_RapidJsonParseDom)->Unit(benchmark::kMillisecond);

// With correctly rounded doubles, as brindle reads them.
void BM_RapidJsonParseDomFullPrecision(benchmark::State& state) {
  parseWithRapidJson<rapidjson::kParseFullPrecisionFlag>(state);
}
BENCHMARK(BM_RapidJsonParseDomFullPrecision)->Unit(benchmark::kMillisecond);

// brindle-json's work: parse, then the compact text with members sorted by key.
void BM_BrindleParsePrint(benchmark::State& state) {
  if (!haveDocument(state)) return;
  const std::string& doc = document();
  for (auto _ : state) {
    std::string text = brindle::toJson(brindle::parseJson(doc));
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BrindleParsePrint)->Unit(benchmark::kMillisecond);

// The peer's round trip: RapidJSON parses `doc` into a document, writes it out and frees both.
void rapidJsonParsePrint(benchmark::State& state, const std::string& doc) {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(doc.data(), doc.size());
  if (d.HasParseError()) state.SkipWithError("RapidJSON rejected the document");
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  d.Accept(writer);
  benchmark::DoNotOptimize(out.GetString());
}

void BM_RapidJsonParsePrint(benchmark::State& state) {
  if (!haveDocument(state)) return;
  const std::string& doc = document();
  for (auto _ : state) rapidJsonParsePrint(state, doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RapidJsonParsePrint)->Unit(benchmark::kMillisecond);

// Ours and the peer, one after the other in each iteration, so both see the same load.
void BM_ParsePrintFreeAgainstRapidJson(benchmark::State& state) {
  if (!haveDocument(state)) return;
  const std::string& doc = document();
  using Clock = std::chrono::steady_clock;
  double oursNs = 0;
  double peerNs = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    {
      std::string text = brindle::toJson(brindle::parseJson(doc));
      benchmark::DoNotOptimize(text);
    }
    const Clock::time_point t1 = Clock::now();
    rapidJsonParsePrint(state, doc);
    const Clock::time_point t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = oursNs / n / 1e6;
  state.counters["peer_ms"] = peerNs / n / 1e6;
  state.counters["ratio"] = oursNs > 0 ? peerNs / oursNs : 0;
}
BENCHMARK(BM_ParsePrintFreeAgainstRapidJson)->Unit(benchmark::kMillisecond);

}  // namespace
