// Field reads through a tree against the plainest peer, a hash map keyed by name:
//   BM_TreeHintedFieldRead  lookupFieldWithPositionHint of each of the 40 field names of a node,
//                           each with its own position hint (as the tree wrappers keep them)
//   BM_UnorderedMapFind     std::unordered_map<std::string, FieldPtr>::find of the same names
// Goal: the hinted tree read within 2x the map's find.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "tessel/tree.h"

namespace {

constexpr int kFields = 40;

struct Fixture {
  std::vector<std::string> names;
  tessel::TreePtr tree;
  std::unordered_map<std::string, tessel::FieldPtr> map;

  Fixture() {
    tessel::Node::Builder builder(tessel::emptyNodeKind(), "XDTUserDict\x1f" "1");
    for (int i = 0; i < kFields; ++i) {
      names.push_back("field_name_" + std::to_string(i));
      tessel::FieldPtr field = tessel::makeIntFieldForName(names.back(), i);
      map.emplace(names.back(), field);
      builder.setField(field);
    }
    tessel::NodePtr node = builder.build();
    tessel::NodeStore store;
    store.put(node);
    tree = tessel::Tree::create(node->key(),
                                std::make_shared<tessel::TreeScope>(tessel::makeSharedNodeStoreMoved(std::move(store))));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_TreeHintedFieldRead(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<int32_t> hints(kFields, -1);
  for (auto _ : state) {
    for (int i = 0; i < kFields; ++i) {
      benchmark::DoNotOptimize(tessel::lookupFieldWithPositionHint(*f.tree, f.names[i], false, &hints[i]).get());
    }
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_TreeHintedFieldRead);

void BM_UnorderedMapFind(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    for (int i = 0; i < kFields; ++i) benchmark::DoNotOptimize(f.map.find(f.names[i])->second.get());
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_UnorderedMapFind);

}  // namespace
