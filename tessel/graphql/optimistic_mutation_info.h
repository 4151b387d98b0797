// What an optimistic GraphQL mutation hands the consistency service: the root node it writes and
// the operation that computes its nodes from the current store. Owned by one holder at a time.
#pragma once

#include "tessel/node_key.h"
#include "tessel/update.h"

namespace tessel::graphql {

struct OptimisticMutationInfo {
  NodeKey rootKey;
  internal::MutationFunction applyOperation;
};

}  // namespace tessel::graphql
