// A cached field read through a GraphQL model against the plainest peer:
//   BM_ModelCachedFieldRead  invoke("name") on a model whose cache already holds the field, with
//                            hashed accessors on and the plain cache lock (the model's fast form)
//   BM_ModelCachedFieldReadByName  the same with the default settings (lookup by name, the
//                            recursive cache monitor)
//   BM_UnorderedMapFind      std::unordered_map<std::string, platform::Id>::find of the same key,
//                            copying the value out as the model does
// Goal: the cached model read within 2x the map's find.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "graphqlmodel/model/graphql_model.h"
#include "graphqlmodel/model/model_info_loader.h"
#include "tessel/graphql/tree_scope.h"

namespace {

const char* const kModel = R"({"name":"User","fields":[{"key":"id","kind":1},{"key":"name","kind":1},
  {"key":"count","kind":2},{"key":"score","kind":4},{"key":"flag","kind":0},{"key":"title","kind":1},
  {"key":"about","kind":1},{"key":"city","kind":1}]})";

platform::Ref<XQGraphQLModel> makeModel(const XQGraphQLModelInfo* info, bool fast) {
  tessel::Node::Builder builder(tessel::emptyNodeKind(), "User\x1f" "1");
  builder.setField(tessel::makeStringField("name", "ada lovelace"));
  builder.setField(tessel::makeIntField("count", 3));
  tessel::NodeStore store;
  const tessel::NodePtr node = builder.build();
  store.put(node);
  auto update = std::make_shared<const tessel::consistency::Update>(
      tessel::consistency::Update{tessel::makeSharedNodeStoreMoved(std::move(store)), nullptr, {}});
  const auto tree = tessel::Tree::create(node->key(), tessel::graphql::makeTreeScopeWithGraphQL(update));
  XQGraphQLModelSettings& settings = XQGraphQLModelSettingsShared();
  const XQGraphQLModelSettings saved = settings;
  settings.enableHashedFieldAccessors = fast;
  auto model = XQGraphQLModel::withTree(XQTesselTree::withTreePtr(tree), info);
  settings = saved;
  model->setEnableOSUnfairLock(fast);
  model->invoke("name");  // fills the cache
  return model;
}

void read(benchmark::State& state, bool fast) {
  const auto infos = XQGraphQLModelInfoSet::fromJSON(kModel);
  const auto model = makeModel(infos->root(), fast);
  for (auto _ : state) {
    platform::Id value = model->invoke("name");
    benchmark::DoNotOptimize(value);
  }
}

void BM_ModelCachedFieldRead(benchmark::State& state) { read(state, true); }
void BM_ModelCachedFieldReadByName(benchmark::State& state) { read(state, false); }

void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<std::string, platform::Id> map;
  for (const char* key : {"id", "name", "count", "score", "flag", "title", "about", "city"}) map[key] = platform::str(key);
  const std::string key = "name";
  for (auto _ : state) {
    const auto found = map.find(key);
    platform::Id value = found == map.end() ? nullptr : found->second;
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_ModelCachedFieldRead);
BENCHMARK(BM_ModelCachedFieldReadByName);
BENCHMARK(BM_UnorderedMapFind);

}  // namespace
