// What storable objects and value objects answer when a model needs them as GraphQL trees
// (`QMAPIGraphQLTreeCompatibilityProtocol`): the type name, one field as a platform value, and a
// snapshot tree in which the storable objects they reach are merged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/objects/object.h"
#include "tessel/node_store.h"

class XQTesselTree;
struct XQGraphQLModelInfo;

class QMAPIGraphQLTreeCompatibility {
 public:
  virtual ~QMAPIGraphQLTreeCompatibility() = default;
  /// `graphQLType`: the GraphQL type name.
  [[nodiscard]] virtual std::string graphQLType() const = 0;
  /// `graphQLField_UNTYPED:`: the field as a platform value, or null.
  [[nodiscard]] virtual platform::Id graphQLField_UNTYPED(std::string_view name) = 0;
  /// The snapshot tree; `visited` holds the storables already merged in this traversal (a storable
  /// met again contributes nothing, which stops cycles). Null when there is no snapshot.
  [[nodiscard]] virtual std::shared_ptr<XQTesselTree> getXQTesselTreeWithModelInfo(const XQGraphQLModelInfo* modelInfo,
                                                                                  tessel::NodeKeySet& visited,
                                                                                  bool traverseCppTree) = 0;
  /// The same with a fresh visited set.
  [[nodiscard]] std::shared_ptr<XQTesselTree> getXQTesselTreeWithModelInfo(const XQGraphQLModelInfo* modelInfo,
                                                                          bool traverseCppTree) {
    tessel::NodeKeySet visited;
    return getXQTesselTreeWithModelInfo(modelInfo, visited, traverseCppTree);
  }
};
