// The tree store on 6,000 nested GraphQL records (written by scripts/make-tessel-records.py; path
// from TESSEL_BENCH_DOC, else build/bench/tessel_records.json or tessel_records.json beside this
// program):
//   BM_Tessel6kNormaliseWrite  JSON text -> parsed -> normalised nodes -> version 4 archive blob
//                              (what `tessel normalise` does, less the file I/O)
//   BM_Tessel6kRead            archive blob -> node store (reader with all its checks)
//   BM_RapidJson6kParseWrite   the peer: RapidJSON DOM parse and compact write of the same text
//   BM_JsonTree6kParse         the JSON parse alone (into the flat tree the normaliser walks), the
//                              first step of BM_Tessel6kNormaliseWrite
// Goals (Release): normalise and write within 65 ms, read within 40 ms. BM_Tessel6kNormaliseWrite
// also times itself and the peer in turn after its timed loop and prints both medians (ours_ms,
// peer_ms) and their ratio.
#pragma GCC diagnostic push
#if !defined(__clang__)  // gcc only: clang has no such warning and would warn of the name
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#endif
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#pragma GCC diagnostic pop

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_document.h"
#include "platform/formats/json.h"
#include "tessel/serialize/node_serializer.h"
#include "tools/tessel/normalise.h"

namespace {

const std::string& document() {
  static const std::string doc = bench::loadDocument("TESSEL_BENCH_DOC", "tessel_records.json");
  return doc;
}

bool haveDocument(benchmark::State& state) {
  if (!document().empty()) return true;
  state.SkipWithError("no document: run scripts/make-tessel-records.py first");
  return false;
}

std::string normaliseAndWrite(const std::string& text) {
  tessel::NodeStore store;
  const tessel::NodeKey root = tesseltool::normaliseDocument(*platform::JSONTree::parse(text), store);
  return tessel::serialize::writeArchiveBlob(store, root);
}

void rapidJsonParseWrite(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  d.Accept(writer);
  benchmark::DoNotOptimize(out.GetString());
}

double millisecondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_Tessel6kNormaliseWrite(benchmark::State& state) {
  if (!haveDocument(state)) return;
  std::size_t blobBytes = 0;
  for (auto _ : state) {
    const std::string blob = normaliseAndWrite(document());
    blobBytes = blob.size();
    benchmark::DoNotOptimize(blob.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
  state.counters["blob_bytes"] = static_cast<double>(blobBytes);
  // Ours and the peer in turn, so that both meet the same load.
  std::vector<double> ours;
  std::vector<double> peer;
  for (int round = 0; round < 5; ++round) {
    ours.push_back(millisecondsOf([] { benchmark::DoNotOptimize(normaliseAndWrite(document()).size()); }));
    peer.push_back(millisecondsOf([] { rapidJsonParseWrite(document()); }));
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["peer_ms"] = median(peer);
  state.counters["ratio"] = median(ours) / median(peer);
}
BENCHMARK(BM_Tessel6kNormaliseWrite)->Unit(benchmark::kMillisecond);

void BM_Tessel6kRead(benchmark::State& state) {
  if (!haveDocument(state)) return;
  const std::string blob = normaliseAndWrite(document());
  std::size_t nodes = 0;
  for (auto _ : state) {
    const tessel::serialize::ArchiveBlob read = tessel::serialize::readArchiveBlob(blob);
    nodes = read.store->size();
    benchmark::DoNotOptimize(read.store.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_Tessel6kRead)->Unit(benchmark::kMillisecond);

void BM_RapidJson6kParseWrite(benchmark::State& state) {
  if (!haveDocument(state)) return;
  for (auto _ : state) rapidJsonParseWrite(document());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_RapidJson6kParseWrite)->Unit(benchmark::kMillisecond);

void BM_JsonTree6kParse(benchmark::State& state) {
  if (!haveDocument(state)) return;
  for (auto _ : state) {
    const platform::Ref<const platform::JSONTree> parsed = platform::JSONTree::parse(document());
    benchmark::DoNotOptimize(parsed.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_JsonTree6kParse)->Unit(benchmark::kMillisecond);

}  // namespace
