// Optimistic-mutation info; contracts in optimistic_mutation_info.h.
#include "widgetsupport/host/optimistic_mutation_info.h"

#include <utility>

namespace widgetsupport {

// Wraps a list of builders in one operation that copies a store, lets each builder write to the
// copy in turn, and returns it. Later builders see what earlier ones wrote.
XQGraphQLOptimisticMutationInfo::XQGraphQLOptimisticMutationInfo(std::vector<XQGraphQLOptimisticBuilder> builders) {
  info_ = XQOptimisticMutationInfo{[builders = std::move(builders)](const tessel::NodeStore& current) {
    auto store = std::make_shared<tessel::NodeStore>(current);
    for (const auto& builder : builders) {
      // Calling an empty std::function would throw, so empty builders are skipped.
      if (builder) builder(*store);
    }
    return tessel::NodeStorePtr(std::move(store));
  }};
}

XQGraphQLOptimisticMutationInfo::XQGraphQLOptimisticMutationInfo(XQGraphQLOptimisticBuilder builder)
    : XQGraphQLOptimisticMutationInfo(std::vector<XQGraphQLOptimisticBuilder>{std::move(builder)}) {}

std::optional<XQOptimisticMutationInfo> XQGraphQLOptimisticMutationInfo::moveOptimisticMutationInfo() {
  std::optional<XQOptimisticMutationInfo> info = std::move(info_);
  // Moving from an optional leaves it engaged, so without the reset a second call would return a
  // moved-from info instead of nullopt.
  info_.reset();
  return info;
}

}  // namespace widgetsupport
