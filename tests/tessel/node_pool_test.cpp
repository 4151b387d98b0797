// Pools of nodes and fields: what a pool makes outlives the pool, on any thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tessel/node.h"
#include "tessel/node_pool.h"

namespace tessel {
namespace {

// Enough nodes and fields to fill several blocks; each node's fields name its index.
std::vector<NodePtr> makeNodes(int count) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < count; ++i) {
    Node::Builder builder(emptyNodeKind());
    builder.setId(static_cast<uint64_t>(i));
    builder.setField(makeStringFieldForName("a_name_long_enough_for_the_heap", std::string(40, 'x') + std::to_string(i)));
    builder.setField(makeInt64FieldForName("n", i));
    nodes.push_back(builder.build());
  }
  return nodes;
}

void expectIntact(const std::vector<NodePtr>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_EQ(nodes[i]->id(), i);
    const FieldPtr& text = nodes[i]->findField("a_name_long_enough_for_the_heap");
    ASSERT_TRUE(text);
    EXPECT_EQ(*fieldStringValue(*text), std::string(40, 'x') + std::to_string(i));
    EXPECT_EQ(fieldIntValue(*nodes[i]->findField("n")), static_cast<int32_t>(i));
  }
}

TEST(NodePool, ObjectsOutliveTheirPoolAndMayBeFreedOnAnotherThread) {
  std::vector<NodePtr> nodes;
  std::vector<NodePtr> kept;
  {
    NodePool pool;
    const NodePool::Scope scope(pool);
    EXPECT_EQ(NodePool::current(), &pool);
    nodes = makeNodes(5000);
    // Some freed while their block is still being carved.
    for (std::size_t i = 0; i < nodes.size(); i += 3) nodes[i].reset();
  }
  EXPECT_EQ(NodePool::current(), nullptr);
  for (std::size_t i = 1; i < nodes.size(); i += 3) kept.push_back(nodes[i]);
  // The rest goes on another thread; what is kept stays whole.
  std::thread([moved = std::move(nodes)]() mutable { moved.clear(); }).join();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->id(), 1 + 3 * i);
    EXPECT_EQ(fieldIntValue(*kept[i]->findField("n")), static_cast<int32_t>(1 + 3 * i));
  }
}

TEST(NodePool, ScopesNestAndObjectsMadeOutsideAnyScopeAreUnchanged) {
  NodePool outer;
  NodePool inner;
  std::vector<NodePtr> fromInner;
  std::vector<NodePtr> fromOuter;
  {
    const NodePool::Scope outerScope(outer);
    {
      const NodePool::Scope innerScope(inner);
      EXPECT_EQ(NodePool::current(), &inner);
      fromInner = makeNodes(300);
    }
    EXPECT_EQ(NodePool::current(), &outer);
    fromOuter = makeNodes(300);
  }
  const std::vector<NodePtr> plain = makeNodes(300);
  expectIntact(fromInner);
  expectIntact(fromOuter);
  expectIntact(plain);
}

}  // namespace
}  // namespace tessel
