/*
 * Checks that an optimistic mutation can be taken out a single time and that applying it leaves
 * the given store unchanged.
 */
#include "widgetsupport/storables/optimistic_mutation_info.h"

#include <gtest/gtest.h>

#include "tests/tessel/graphql/reader_fragment_doubles.h"

namespace {

using namespace tessel;

TEST(OptimisticMutationInfo, IsHandedOverOnce) {
  XQGraphQLOptimisticMutationInfo info(NodeKey{0, 7}, [](const NodeStore&) {
    return std::make_pair(NodeStorePtr(), internal::Request{});
  });
  // Taking the info empties its holder, so the second call below returns null and the mutation
  // cannot be handed to two takers.
  auto taken = info.moveOptimisticMutationInfo();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->rootKey.id, 7u);
  EXPECT_TRUE(taken->applyOperation);
  EXPECT_EQ(info.moveOptimisticMutationInfo(), nullptr);
}

TEST(OptimisticMutationInfo, BuildersWriteIntoACopyOfTheCurrentStore) {
  NodeStore current;
  current.put(graphqltest::nodeWithId(1, {makeStringField("name", "old")}));
  // One builder adds node 2, the other replaces node 1, so both kinds of write are covered.
  XQGraphQLOptimisticMutationInfo info({
      [](NodeStore& store) { store.put(graphqltest::nodeWithId(2, {makeStringField("name", "new")})); },
      [](NodeStore& store) { store.put(graphqltest::nodeWithId(1, {makeStringField("name", "changed")})); },
  });
  auto taken = info.moveOptimisticMutationInfo();
  ASSERT_NE(taken, nullptr);
  auto [written, request] = taken->applyOperation(current);
  ASSERT_NE(written, nullptr);
  EXPECT_NE(written->get(NodeKey{*emptyNodeKind(), 2}), nullptr);
  // Compares node addresses: a different one means that the copy got its own node 1.
  EXPECT_NE(written->get(NodeKey{*emptyNodeKind(), 1}), current.get(NodeKey{*emptyNodeKind(), 1}));
  EXPECT_EQ(current.size(), 1u) << "the current store is not touched";
}

}  // namespace
