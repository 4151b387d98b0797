// Node stores, their factories and the merging view.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "tessel/node_store.h"

namespace tessel {
namespace {

NodePtr node(uint16_t kind, uint64_t id, std::vector<FieldPtr> fields = {}) {
  // Kinds other than 0 only come from tests: the node points at a cell of its own.
  static const uint16_t kOne = 1;
  Node::Builder builder(kind == 0 ? emptyNodeKind() : &kOne);
  builder.setId(id);
  for (FieldPtr& field : fields) builder.setField(std::move(field));
  return builder.build();
}

TEST(NodeStore, PutReplacesUnderOneKeyAndKindsAreSeparate) {
  NodeStore store;
  EXPECT_TRUE(store.empty());
  const NodePtr first = node(0, 7);
  const NodePtr second = node(0, 7, {makeInt64Field("a", 1)});
  store.put(first);
  store.put(second);
  EXPECT_EQ(1u, store.size());
  EXPECT_EQ(second, store.get(NodeKey{0, 7}));

  const NodePtr kindOne = node(1, 7);
  store.put(kindOne);
  EXPECT_EQ(2u, store.size());
  EXPECT_EQ(kindOne, store.get(NodeKey{1, 7}));
  EXPECT_EQ(second, store.get(NodeKey{0, 7}));

  EXPECT_FALSE(store.get(NodeKey{0, 8}));
  EXPECT_FALSE(store.contains(NodeKey{0, 8}));
  const NodePtr& absent = store.find(NodeKey{0, 8});
  EXPECT_FALSE(absent);
  EXPECT_EQ(&absent, &store.find(NodeKey{0, 9})) << "one shared empty pointer";
}

TEST(NodeStore, CopiesShareNodesAndMovesLeaveAnEmptyUsableStore) {
  NodeStore store;
  store.put(node(0, 1));
  store.put(node(0, 2));
  const NodeStore copy(store);
  EXPECT_EQ(store.find(NodeKey{0, 1}), copy.find(NodeKey{0, 1}));

  NodeStore moved(std::move(store));
  EXPECT_EQ(2u, moved.size());
  EXPECT_TRUE(store.empty());  // NOLINT: a moved-from store is usable
  store.put(node(0, 3));
  EXPECT_EQ(1u, store.size());

  NodeStore assigned;
  assigned = std::move(moved);
  EXPECT_EQ(2u, assigned.size());
  EXPECT_TRUE(moved.empty());  // NOLINT

  const NodeStorePtr frozen = makeSharedNodeStoreMoved(std::move(assigned));
  EXPECT_EQ(2u, frozen->size());
  EXPECT_TRUE(assigned.empty());  // NOLINT
  EXPECT_EQ(2u, makeSharedNodeStoreCopy(*frozen)->size());
  const std::shared_ptr<NodeStore> mutableCopy = makeSharedNodeStoreFrom(*frozen);
  mutableCopy->put(node(0, 9));
  EXPECT_EQ(2u, frozen->size());
  EXPECT_TRUE(makeEmptyNodeStore()->empty());
}

// A store let go of frees only what it alone held; the fetch hints change nothing, on an empty
// store, for an absent key and for a stored one.
TEST(NodeStore, EndingACopyKeepsSharedNodesAndHintsChangeNothing) {
  NodeStore empty;
  for (int step = 0; step <= 3; ++step) empty.prefetchNode(NodeKey{0, 1}, step);
  EXPECT_TRUE(empty.empty());

  auto store = std::make_unique<NodeStore>();
  for (uint64_t id = 1; id <= 50; ++id) store->put(node(0, id, {makeStringField("s", std::string(40, 'x'))}));
  NodeStore kept(*store);
  for (int step = 0; step <= 3; ++step) {
    store->prefetchNode(NodeKey{0, 7}, step);
    store->prefetchNode(NodeKey{0, 99}, step);
  }
  EXPECT_EQ(50u, store->size());
  const std::weak_ptr<const Node> onlyInStore = [&] {
    const NodePtr extra = node(0, 60);
    store->put(extra);
    return std::weak_ptr<const Node>(extra);
  }();
  store.reset();
  EXPECT_TRUE(onlyInStore.expired());
  ASSERT_EQ(50u, kept.size());
  for (uint64_t id = 1; id <= 50; ++id) {
    const NodePtr& found = kept.find(NodeKey{0, id});
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string(40, 'x'), *fieldStringValue(*found->findField("s")));
  }
}

// Puts, replacements and erases in a random order against a std::map: every look-up (find and
// indexOf), the size and one pass of iteration agree after each step (erases shift later members of a probe run back,
// which a wrong rule would leave unreachable).
TEST(NodeStore, AgreesWithAMapThroughPutsAndErases) {
  NodeStore store;
  std::map<std::pair<uint16_t, uint64_t>, NodePtr> model;
  std::mt19937_64 random(7);
  for (int step = 0; step < 20000; ++step) {
    const uint16_t kind = static_cast<uint16_t>(random() % 2);
    const uint64_t id = random() % 300;  // few ids: long probe runs and many erases that hit
    if (random() % 3 == 0) {
      const NodePtr removed = store.erase(NodeKey{kind, id});
      const auto at = model.find({kind, id});
      EXPECT_EQ(removed, at == model.end() ? nullptr : at->second);
      if (at != model.end()) model.erase(at);
    } else {
      const NodePtr made = node(kind, id);
      store.put(made);
      model[{kind, id}] = made;
    }
    if (step % 1000 != 999) continue;
    ASSERT_EQ(store.size(), model.size());
    for (uint64_t each = 0; each < 300; ++each) {
      for (uint16_t k = 0; k < 2; ++k) {
        const auto at = model.find({k, each});
        ASSERT_EQ(store.find(NodeKey{k, each}), at == model.end() ? nullptr : at->second) << k << "/" << each;
        // indexOf names the entry's place in iteration order, or size() when absent.
        const std::size_t index = store.indexOf(NodeKey{k, each});
        if (at == model.end()) {
          ASSERT_EQ(store.size(), index);
        } else {
          ASSERT_LT(index, store.size());
          ASSERT_EQ(at->second, (store.begin() + static_cast<std::ptrdiff_t>(index))->second);
        }
      }
    }
    std::size_t visited = 0;
    for (const auto& [key, stored] : store) {
      ASSERT_EQ(model.at({key.kind, key.id}), stored);
      ++visited;
    }
    EXPECT_EQ(visited, model.size());
  }
}

TEST(MergingReadonlyNodeStore, SecondStoreWinsWithEitherFlag) {
  NodeStore first;
  NodeStore second;
  first.put(node(0, 1, {makeInt64Field("a", 1), makeInt64Field("b", 2)}));
  second.put(node(0, 1, {makeInt64Field("b", 3), makeInt64Field("c", 4)}));
  const NodePtr onlyFirst = node(0, 2);
  first.put(onlyFirst);
  const NodePtr onlySecond = node(0, 3);
  second.put(onlySecond);

  for (const bool flag : {true, false}) {
    const MergingReadonlyNodeStore view(first, second, flag);
    const NodePtr merged = view.get(NodeKey{0, 1});
    ASSERT_TRUE(merged);
    ASSERT_EQ(3u, merged->fields().size());
    EXPECT_EQ(1, fieldIntValue(*merged->findField("a")));
    EXPECT_EQ(3, fieldIntValue(*merged->findField("b")));
    EXPECT_EQ(4, fieldIntValue(*merged->findField("c")));
    EXPECT_EQ(onlyFirst, view.get(NodeKey{0, 2})) << "the first store's node object itself";
    EXPECT_EQ(onlySecond, view.get(NodeKey{0, 3}));
    EXPECT_FALSE(view.get(NodeKey{0, 4}));
    EXPECT_TRUE(view.contains(NodeKey{0, 3}));
    EXPECT_FALSE(view.contains(NodeKey{0, 4}));
    EXPECT_FALSE(view.empty());
  }

  // The flag picks which node comes back when the other adds nothing.
  NodeStore full;
  NodeStore sub;
  const NodePtr fullNode = node(0, 5, {makeInt64Field("a", 1), makeInt64Field("b", 2)});
  const NodePtr subNode = node(0, 5, {makeInt64Field("b", 2)});
  full.put(fullNode);
  sub.put(subNode);
  EXPECT_EQ(fullNode, MergingReadonlyNodeStore(full, sub, true).get(NodeKey{0, 5}));
  EXPECT_EQ(fullNode, MergingReadonlyNodeStore(sub, full, false).get(NodeKey{0, 5}));
  const NodeStore none;
  EXPECT_TRUE(MergingReadonlyNodeStore(none, NodeStore(), true).empty());
}

}  // namespace
}  // namespace tessel
