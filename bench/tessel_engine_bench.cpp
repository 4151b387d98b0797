// The consistency engine's publish path:
//   BM_EnginePublishChanged/N/S  a publish of 100 changed nodes into a store of N nodes with S
//                                subscribers (each observes one field of 10 nodes spread over the
//                                store; ten subscribers observe each published node), notified at
//                                once; N in 1k, 10k, 100k, S in 1, 100, 1000
//   BM_EnginePublishNoChange/N   a publish of 100 nodes equal field by field to the stored ones
//                                (new node objects) into N nodes with 100 subscribers
//   BM_EnginePublishSameNodes/N  the same with the stored node objects themselves (a store
//                                published again): no field is compared
//   BM_UnorderedMapFind/N        the peer: std::unordered_map::find of the same 100 keys in a map
//                                of N nodes
// Goals: a no-change publish allocates nothing ("allocs" counts operator new calls per
// iteration) and costs at most 3x the peer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/allocation_counter.h"
#include "tessel/consistency/engine.h"

namespace {

using tessel::internal::Engine;
using tessel::internal::EngineSubscriber;

constexpr int kPublished = 100;
constexpr int kFieldsPerNode = 8;

const char* const kNames[kFieldsPerNode] = {"name", "caption", "like_count", "comment_count",
                                            "taken_at", "media_type", "width", "height"};

tessel::NodePtr makeNode(uint64_t id, int64_t generation) {
  tessel::Node::Builder builder(tessel::emptyNodeKind());
  builder.setId(id);
  builder.reserve(kFieldsPerNode);
  for (int f = 0; f < kFieldsPerNode; ++f) {
    builder.setField(f == 2 ? tessel::makeInt64Field(kNames[f], generation)
                            : tessel::makeStringField(kNames[f], "value " + std::to_string(id * 8 + f)));
  }
  return builder.build();
}

// The published keys: every (N / 100)-th node.
uint64_t publishedId(int i, int storeSize) { return 1 + static_cast<uint64_t>(i) * (storeSize / kPublished); }

struct Setup {
  Engine engine;
  std::vector<std::shared_ptr<EngineSubscriber>> subscribers;
  long long delivered = 0;

  Setup(int storeSize, int subscriberCount) {
    tessel::NodeStore initial;
    initial.reserve(storeSize);
    for (int i = 0; i < storeSize; ++i) initial.put(makeNode(1 + i, 0));
    engine.publish(initial, {});
    for (int s = 0; s < subscriberCount; ++s) {
      auto fields = tessel::makeStringActiveFields();
      // Ten subscribers share each published node; the other nine nodes are elsewhere.
      fields->addField(tessel::NodeKey{0, publishedId(s / 10 % kPublished, storeSize)}, std::string("like_count"));
      for (int k = 1; k < 10; ++k) {
        const uint64_t id = 1 + (static_cast<uint64_t>(s) * 7919 + k * 104729) % storeSize;
        fields->addField(tessel::NodeKey{0, id}, std::string("caption"));
      }
      auto impl = engine.createSubscriberImpl();
      impl->setCallback([this](const tessel::NodeStorePtr&, const tessel::ActiveFieldsPtr&,
                               tessel::internal::UpdateSummary&&) { ++delivered; });
      auto subscriber = std::make_shared<EngineSubscriber>(impl, nullptr, false);
      engine.subscribeOrUpdate(subscriber, std::move(fields), false);
      subscribers.push_back(std::move(subscriber));
    }
  }
};

void BM_EnginePublishChanged(benchmark::State& state) {
  const int storeSize = static_cast<int>(state.range(0));
  Setup setup(storeSize, static_cast<int>(state.range(1)));
  // Two prepared generations, published in turn, so every publish changes every node.
  tessel::NodeStore generations[2];
  for (int g = 0; g < 2; ++g) {
    for (int i = 0; i < kPublished; ++i) generations[g].put(makeNode(publishedId(i, storeSize), g + 1));
  }
  const tessel::internal::Request request;
  setup.delivered = 0;
  int64_t turn = 0;
  for (auto _ : state) setup.engine.publish(generations[turn++ & 1], request);
  state.counters["notified"] = benchmark::Counter(static_cast<double>(setup.delivered) / state.iterations());
  state.SetItemsProcessed(state.iterations() * kPublished);
}
BENCHMARK(BM_EnginePublishChanged)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {1, 100, 1'000}})
    ->Unit(benchmark::kMicrosecond);

// Publishes `same` again and again; nothing may change and nothing may be allocated.
void publishWithoutChange(benchmark::State& state, Setup& setup, const tessel::NodeStore& same) {
  const tessel::internal::Request request;
  const tessel::NodeStorePtr before = setup.engine.currentStore();
  setup.delivered = 0;
  const uint64_t allocationsBefore = bench::allocationCount();
  for (auto _ : state) setup.engine.publish(same, request);
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::allocationCount() - allocationsBefore) / state.iterations());
  if (setup.engine.currentStore() != before || setup.delivered != 0) {
    state.SkipWithError("a no-change publish changed something");
  }
  state.SetItemsProcessed(state.iterations() * kPublished);
}

void BM_EnginePublishNoChange(benchmark::State& state) {
  const int storeSize = static_cast<int>(state.range(0));
  Setup setup(storeSize, 100);
  tessel::NodeStore same;
  for (int i = 0; i < kPublished; ++i) same.put(makeNode(publishedId(i, storeSize), 0));
  publishWithoutChange(state, setup, same);
}
BENCHMARK(BM_EnginePublishNoChange)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_EnginePublishSameNodes(benchmark::State& state) {
  const int storeSize = static_cast<int>(state.range(0));
  Setup setup(storeSize, 100);
  tessel::NodeStore same;
  const tessel::NodeStorePtr stored = setup.engine.currentStore();
  for (int i = 0; i < kPublished; ++i) same.put(stored->find(tessel::NodeKey{0, publishedId(i, storeSize)}));
  publishWithoutChange(state, setup, same);
}
BENCHMARK(BM_EnginePublishSameNodes)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_UnorderedMapFind(benchmark::State& state) {
  const int storeSize = static_cast<int>(state.range(0));
  std::unordered_map<tessel::NodeKey, tessel::NodePtr, tessel::NodeKeyHash> map;
  map.max_load_factor(1.0F);
  for (int i = 0; i < storeSize; ++i) map.emplace(tessel::NodeKey{0, static_cast<uint64_t>(1 + i)}, makeNode(1 + i, 0));
  std::vector<tessel::NodeKey> keys;
  for (int i = 0; i < kPublished; ++i) keys.push_back(tessel::NodeKey{0, publishedId(i, storeSize)});
  for (auto _ : state) {
    for (const tessel::NodeKey& key : keys) benchmark::DoNotOptimize(map.find(key)->second.get());
  }
  state.SetItemsProcessed(state.iterations() * kPublished);
}
BENCHMARK(BM_UnorderedMapFind)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
