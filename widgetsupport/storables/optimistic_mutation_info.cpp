// Optimistic mutation info; contract in optimistic_mutation_info.h.
#include "platform/base/mutex.h"
#include "widgetsupport/storables/optimistic_mutation_info.h"

// Keeps one mutation, a root key paired with an operation, until it is taken. The builder form
// passes a default key and a lambda that owns the builders, so they run when the operation is
// applied, not here.
XQGraphQLOptimisticMutationInfo::XQGraphQLOptimisticMutationInfo(tessel::NodeKey rootKey,
                                                                 tessel::internal::MutationFunction applyOperation)
    : info_(std::make_unique<tessel::graphql::OptimisticMutationInfo>(
          tessel::graphql::OptimisticMutationInfo{rootKey, std::move(applyOperation)})) {}

XQGraphQLOptimisticMutationInfo::XQGraphQLOptimisticMutationInfo(std::vector<Builder> builders)
    : XQGraphQLOptimisticMutationInfo(tessel::NodeKey{}, [builders = std::move(builders)](const tessel::NodeStore& current) {
        tessel::NodeStore written = current;
        for (const Builder& builder : builders) {
          // An empty `std::function` would throw when called, so it is skipped; later builders see
          // what earlier ones wrote.
          if (builder) builder(written);
        }
        return std::make_pair(tessel::makeSharedNodeStoreMoved(std::move(written)), tessel::internal::Request{});
      }) {}

std::unique_ptr<tessel::graphql::OptimisticMutationInfo> XQGraphQLOptimisticMutationInfo::moveOptimisticMutationInfo() {
  platform::MutexLock lock(mutex_);
  // The move leaves `info_` null, and the lock lets just one of several concurrent callers get it.
  return std::move(info_);
}
