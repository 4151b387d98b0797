// `XQGraphQLOptimisticMutationInfo`: holds one optimistic mutation's info until a caller takes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/objects/object.h"
#include "tessel/graphql/optimistic_mutation_info.h"

class XQGraphQLOptimisticMutationInfo final : public platform::Object {
 public:
  /// One optimistic builder: writes its nodes into the store it is given.
  using Builder = std::function<void(tessel::NodeStore& store)>;

  /// `initWithRootKey:applyOperation:`.
  XQGraphQLOptimisticMutationInfo(tessel::NodeKey rootKey, tessel::internal::MutationFunction applyOperation);
  /// `initWithOptimisticBuilders:`: an operation that copies the current store into a new one,
  /// applies the builders to it in order and gives it back.
  explicit XQGraphQLOptimisticMutationInfo(std::vector<Builder> builders);

  /// Hands the info to the caller and leaves this object empty: null on every later call.
  [[nodiscard]] std::unique_ptr<tessel::graphql::OptimisticMutationInfo> moveOptimisticMutationInfo();
  [[nodiscard]] std::string className() const override { return "XQGraphQLOptimisticMutationInfo"; }

 private:
  platform::Mutex mutex_;
  std::unique_ptr<tessel::graphql::OptimisticMutationInfo> info_ KV_GUARDED_BY(mutex_);
};
