// Typed reads and verification of a memory-mapped value store, against FlatBuffers' own generated
// accessors and verifier over the same mapping. Goals: BM_StoreTypedRead (the info word, then the
// value, as a context reads an int64) at most 30 ns with no allocation and within 1.5x
// BM_FlatBuffersTypedRead; BM_ContextTypedRead (a unit context's int64 getter with options, by
// local specifier, no override) at most 30 ns with no allocation, reported beside it; BM_StoreVerify within 1.1x BM_FlatBuffersVerify (the bare verifier
// with the same limits), at 1 and 4 MB. "allocs" counts operator new calls per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include "rezadivuzizu/core/context/context.h"
#include "rezadivuzizu/storage/config_table_generated.h"
#include "rezadivuzizu/storage/value_store.h"

namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace rezadivuzizu;

constexpr uint32_t kSlots = 4096;

/// A store of about `bytes` bytes: kSlots int64 and info slots, then short strings to the size.
std::string buildStore(size_t bytes) {
  flatbuffers::FlatBufferBuilder builder(bytes + 4096);
  std::vector<int64_t> int64s(kSlots);
  std::vector<uint32_t> infos(kSlots);
  for (uint32_t i = 0; i < kSlots; ++i) {
    int64s[i] = int64_t{i} * 7;
    infos[i] = (i % 5 == 0) ? 0x10 : (i << 8);
  }
  std::vector<std::string> strings;
  size_t used = kSlots * 12;
  for (uint32_t i = 0; used < bytes; ++i) {
    strings.push_back("parameter_value_" + std::to_string(i));
    used += strings.back().size() + 9;
  }
  auto stringVector = builder.CreateVectorOfStrings(strings);
  fb::ConfigTableBuilder tb(builder);
  tb.add_int64s(builder.CreateVector(int64s));
  tb.add_int64Info(builder.CreateVector(infos));
  tb.add_strings(stringVector);
  tb.add_magic(kValueStoreMagic);
  builder.Finish(tb.Finish());
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

/// One mapped store per size, created once; its file is removed at once (the mapping stays).
const std::shared_ptr<KVRezadiVuzizuValueStore>& sharedMappedStore(size_t bytes) {
  static std::map<size_t, std::shared_ptr<KVRezadiVuzizuValueStore>> stores;
  auto& store = stores[bytes];
  if (!store) {
    std::string path = "/tmp/kv-rvz-read-bench-" + std::to_string(::getpid()) + "-" + std::to_string(bytes);
    std::string body = buildStore(bytes);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(body.data(), 1, body.size(), f) != body.size()) std::abort();
    std::fclose(f);
    store = std::make_shared<KVRezadiVuzizuValueStore>(path, nullptr);
    std::remove(path.c_str());
    if (!store->hasContent()) std::abort();
  }
  return store;
}

const KVRezadiVuzizuValueStore& mappedStore(size_t bytes) { return *sharedMappedStore(bytes); }

void BM_StoreTypedRead(benchmark::State& state) {
  const auto& store = mappedStore(1 << 20);
  uint32_t slot = 0;
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    uint32_t info = store.getInt64Info(slot);
    benchmark::DoNotOptimize(store.getInt64Data(slot, info, -1));
    slot = (slot + 97) & (kSlots * 2 - 1);  // half the slots exist, a fifth of those are unreadable
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StoreTypedRead);

void BM_FlatBuffersTypedRead(benchmark::State& state) {
  const auto& store = mappedStore(1 << 20);
  const auto* root = fb::GetConfigTable(store.body());
  uint32_t slot = 0;
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    int64_t value = -1;
    const auto* infos = root->int64Info();
    uint32_t info = infos && slot < infos->size() ? infos->Get(slot) : kMissingInfoWord;
    const auto* values = root->int64s();
    if (values && slot < values->size() && (info & 0x11) == 0) value = values->Get(slot);
    benchmark::DoNotOptimize(value);
    slot = (slot + 97) & (kSlots * 2 - 1);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FlatBuffersTypedRead);

void BM_ContextTypedRead(benchmark::State& state) {
  auto logger = std::make_shared<KVRezadiVuzizuLogger>("u", 2, "qm_ios", "bench", nullptr, nullptr, false);
  KVRezadiVuzizuContextV2 context(sharedMappedStore(1 << 20), nullptr, logger);
  constexpr uint64_t kInt64Unit2 = uint64_t{kValueTypeInt64} << 48 | uint64_t{2} << 54;
  uint32_t slot = 0;
  apiOptions options;
  options.isRequestForValueSource = true;
  uint64_t before = gAllocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.getInt64(kInt64Unit2 | slot, -1, options));
    slot = (slot + 97) & (kSlots * 2 - 1);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ContextTypedRead);

void BM_StoreVerify(benchmark::State& state) {
  const auto& store = mappedStore(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(store.verifyBuffer(store.body(), store.bodySize()));
  state.SetBytesProcessed(int64_t(state.iterations()) * store.bodySize());
}
BENCHMARK(BM_StoreVerify)->Arg(1)->Arg(4);

void BM_FlatBuffersVerify(benchmark::State& state) {
  const auto& store = mappedStore(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    flatbuffers::Verifier verifier(store.body(), store.bodySize(), 64, 1000000, false);
    benchmark::DoNotOptimize(verifier.VerifyBuffer<fb::ConfigTable>(nullptr));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * store.bodySize());
}
BENCHMARK(BM_FlatBuffersVerify)->Arg(1)->Arg(4);

}  // namespace
