// The optimistic-mutation info of a GraphQL mutation: an operation that, given the store as it is,
// gives the store as the mutation expects it to become, so the consistency engine can show the
// outcome before the server answers. The info is owned by one object and handed out once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tessel/node_store.h"

namespace widgetsupport {

/// One optimistic builder: writes the nodes the mutation expects into the store it is given.
using XQGraphQLOptimisticBuilder = std::function<void(tessel::NodeStore& store)>;

/// What the engine applies: the store after the mutation, from the store before it.
struct XQOptimisticMutationInfo {
  std::function<tessel::NodeStorePtr(const tessel::NodeStore& current)> applyOperation;
};

class XQGraphQLOptimisticMutationInfo {
 public:
  /// `initWithOptimisticBuilders:`: an operation that copies the store it is given into a new one
  /// and runs the builders on the copy, in order (the given store is never changed).
  explicit XQGraphQLOptimisticMutationInfo(std::vector<XQGraphQLOptimisticBuilder> builders);
  /// `initWithOptimisticBuilder:`: the same with one builder.
  explicit XQGraphQLOptimisticMutationInfo(XQGraphQLOptimisticBuilder builder);

  /// Hands the owned info to the caller and leaves this object empty: the info, then nullopt.
  [[nodiscard]] std::optional<XQOptimisticMutationInfo> moveOptimisticMutationInfo();

 private:
  std::optional<XQOptimisticMutationInfo> info_;
};

}  // namespace widgetsupport
