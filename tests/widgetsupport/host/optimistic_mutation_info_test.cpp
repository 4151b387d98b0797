// Optimistic-mutation info: the builders run on a copy of the store, the one-builder form is the
// list of one, and the info is handed out once.
#include <gtest/gtest.h>

#include "tessel/node.h"
#include "widgetsupport/host/optimistic_mutation_info.h"

namespace {

using widgetsupport::XQGraphQLOptimisticBuilder;
using widgetsupport::XQGraphQLOptimisticMutationInfo;

tessel::NodePtr node(uint64_t id) {
  tessel::Node::Builder builder(tessel::emptyNodeKind());
  builder.setId(id);
  return builder.build();
}

XQGraphQLOptimisticBuilder adding(uint64_t id) {
  return [id](tessel::NodeStore& store) { store.put(node(id)); };
}

TEST(OptimisticMutationInfo, BuildersRunOnACopyAndTheInfoIsHandedOutOnce) {
  tessel::NodeStore current;
  current.put(node(1));
  XQGraphQLOptimisticMutationInfo one(adding(2));
  XQGraphQLOptimisticMutationInfo several(std::vector<XQGraphQLOptimisticBuilder>{adding(2), adding(3), nullptr});

  auto info = one.moveOptimisticMutationInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(one.moveOptimisticMutationInfo()) << "the second move finds the object empty";
  tessel::NodeStorePtr after = info->applyOperation(current);
  EXPECT_EQ(after->size(), 2u);
  EXPECT_TRUE(after->contains(node(2)->key()));
  EXPECT_EQ(current.size(), 1u) << "the store given is not changed";

  EXPECT_EQ(several.moveOptimisticMutationInfo()->applyOperation(current)->size(), 3u);
}

}  // namespace
