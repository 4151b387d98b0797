// Typed reads and verification of a memory-mapped value store, against FlatBuffers' own generated
// accessors and verifier over the same mapping. Goals: BM_StoreTypedRead (the info word, then the
// value, as a context reads an int64) at most 30 ns with no allocation and within 1.5x
// BM_FlatBuffersTypedRead; BM_ContextTypedRead (a unit context's int64 getter with options, by
// local specifier, no override) at most 30 ns with no allocation, reported beside it; BM_StoreVerify within 1.1x BM_FlatBuffersVerify (the bare verifier
// with the same limits), at 1 and 4 MB. "allocs" counts operator new calls per iteration.
//
// Reader mode end to end: BM_ReadByName (the facade's int64 read by name over a container started
// up in reader mode: name table through the registry, unit slot, context, consistency gate)
// within 3x BM_UnorderedMapBaseline (a std::unordered_map<std::string, uint64_t> lookup plus a
// vector index, the map holding every parameter of the name table as the reader serves them
// all; both look up the same user-unit int64 names in turn) at 1 thread; at 8 threads BM_ReadByName's items_per_second at least
// 0.8 x 8 x its 1-thread figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>
#include <unistd.h>

#include "bench/allocation_counter.h"
#include "platform/app/container.h"
#include "platform/app/user_defaults.h"
#include "platform/files/file_system.h"
#include "rezadivuzizu/core/context/context.h"
#include "rezadivuzizu/generated/name_tables.h"
#include "rezadivuzizu/startup_configs.h"
#include "rezadivuzizu/storage/config_table_generated.h"
#include "rezadivuzizu/storage/value_store.h"
#include "tests/platform/files/scratch_directory.h"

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
  // Every vector is made before the table is begun: a table under construction takes no other object.
  auto stringVector = builder.CreateVectorOfStrings(strings);
  auto int64Vector = builder.CreateVector(int64s);
  auto infoVector = builder.CreateVector(infos);
  fb::ConfigTableBuilder tb(builder);
  tb.add_int64s(int64Vector);
  tb.add_int64Info(infoVector);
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
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    uint32_t info = store.getInt64Info(slot);
    benchmark::DoNotOptimize(store.getInt64Data(slot, info, -1));
    slot = (slot + 97) & (kSlots * 2 - 1);  // half the slots exist, a fifth of those are unreadable
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StoreTypedRead);

void BM_FlatBuffersTypedRead(benchmark::State& state) {
  const auto& store = mappedStore(1 << 20);
  const auto* root = fb::GetConfigTable(store.body());
  uint32_t slot = 0;
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    int64_t value = -1;
    const auto* infos = root->int64Info();
    uint32_t info = infos && slot < infos->size() ? infos->Get(slot) : kMissingInfoWord;
    const auto* values = root->int64s();
    if (values && slot < values->size() && (info & 0x11) == 0) value = values->Get(slot);
    benchmark::DoNotOptimize(value);
    slot = (slot + 97) & (kSlots * 2 - 1);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocationCount() - before),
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
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.getInt64(kInt64Unit2 | slot, -1, options));
    slot = (slot + 97) & (kSlots * 2 - 1);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocationCount() - before),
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

// --- Reader mode by name -------------------------------------------------------------------------

/// The int64 parameters of the user unit in this program's name table.
const std::vector<std::string>& userInt64Names() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string>;
    for (const auto& row : mcParameterNameRows()) {
      if (specifierValueType(row.local) == kValueTypeInt64 && specifierUnitType(row.local) == 2) v->push_back(row.name);
    }
    if (v->empty()) std::abort();
    return v;
  }();
  return *names;
}

/// The facade started up in reader mode over a temporary container: the switch on, one user unit
/// whose store holds every user int64 parameter, stored with this program's schema hash.
const std::shared_ptr<KVRezadiVuzizuStartupConfigs>& readerConfigs() {
  static const auto* instance = [] {
    static const platform::testing::ScratchDirectory scratch("kv-rvz-reader-bench-");  // removed at exit
    if (scratch.path().empty()) std::abort();
    const std::string root = scratch.path();
    platform::Container::setRootPath(root);
    uint32_t maxSlot = 0;
    for (const auto& name : userInt64Names()) {
      maxSlot = std::max(maxSlot, specifierSlotId(mcParamNameToSpecifiers(name).local));
    }
    flatbuffers::FlatBufferBuilder builder;
    std::vector<int64_t> values(maxSlot + 1, 0);
    std::vector<uint32_t> infos(maxSlot + 1, 0x11);
    for (const auto& name : userInt64Names()) {
      uint32_t slot = specifierSlotId(mcParamNameToSpecifiers(name).local);
      values[slot] = slot * 3;
      infos[slot] = 0;
    }
    auto hash = builder.CreateString(std::string(mcParameterNamesSchemaHash()));
    auto int64s = builder.CreateVector(values);
    auto int64Info = builder.CreateVector(infos);
    fb::ConfigTableBuilder tb(builder);
    tb.add_schemaHash(hash);
    tb.add_int64s(int64s);
    tb.add_int64Info(int64Info);
    tb.add_magic(kValueStoreMagic);
    builder.Finish(tb.Finish());
    const std::string unitDir = root + "/rezadivuzizu/1234.data";
    if (!platform::fs::createDirectory(unitDir) ||
        !platform::fs::writeFile(unitDir + "/1.mctable",
                                 std::string_view(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                                                  builder.GetSize())) ||
        !platform::fs::writeFile(unitDir + "/1.meta", "{}") ||
        !platform::fs::writeFile(root + "/rezadivuzizu/past-sessions.json",
                                 R"([{"unit_type": 2, "unit_id": "1234", "device_id": "d", "schema_hash": "h"}])")) {
      std::abort();
    }
    auto defaults = platform::UserDefaults::suite("group.bench");
    auto on = platform::dict({{"v", platform::boolean(true)}});
    defaults->setObject(platform::dict({{"mc_new_ssmc_replacement.enabled", on}}), "KVRezadiVuzizuStartupConfigs");
    auto* configs =
        new std::shared_ptr<KVRezadiVuzizuStartupConfigs>(KVRezadiVuzizuStartupConfigs::startUp(defaults, root));
    if (!(*configs)->usesStartupConfigReader()) std::abort();
    for (const auto& name : userInt64Names()) {
      if ((*configs)->readInt64(name, nullptr, -1).source != kValueSourceServer) std::abort();
    }
    return configs;
  }();
  return *instance;
}

void BM_ReadByName(benchmark::State& state) {
  const auto& configs = readerConfigs();
  const auto& names = userInt64Names();
  size_t i = static_cast<size_t>(state.thread_index()) % names.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(configs->getInt64_DoNotUseYouWillLikelyGetDefaultValues(names[i], -1));
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadByName)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnorderedMapBaseline(benchmark::State& state) {
  static const auto* peer = [] {
    // Every parameter the name table knows, as the reader serves them all.
    auto* p = new std::pair<std::unordered_map<std::string, uint64_t>, std::vector<int64_t>>;
    for (const auto& row : mcParameterNameRows()) {
      if (p->first.emplace(row.name, p->second.size()).second) {
        p->second.push_back(static_cast<int64_t>(p->second.size()) * 3);
      }
    }
    return p;
  }();
  const auto& names = userInt64Names();
  size_t i = static_cast<size_t>(state.thread_index()) % names.size();
  for (auto _ : state) {
    auto found = peer->first.find(names[i]);
    benchmark::DoNotOptimize(found == peer->first.end() ? int64_t{-1} : peer->second[found->second]);
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UnorderedMapBaseline)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
