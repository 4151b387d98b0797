// Snapshots of value objects: a value whose schema says it holds storable objects merges their
// snapshots into a copy of its own store. Storable objects take theirs as members
// (`QMAPIStorableObject::snapshotWithVisited`); value objects live below this layer, so their side
// is these functions and an adapter that answers the tree-compatibility interface for one value.
#pragma once

#include <memory>

#include "graphqlmodel/storable/tree_compatibility.h"
#include "tessel/node_store.h"

class QMAPIValueObject;

/// Merges the snapshots of the storables inside `value` into `store`: through `modelInfo`'s object
/// fields that are schema entries (and its fragments), or every schema entry without one. Nothing
/// for a class whose schema holds no storables.
void QMAPIValueObjectMergeStorableSnapshotsToStore(const QMAPIValueObject& value, tessel::NodeStore& store,
                                                   const XQGraphQLModelInfo* modelInfo, tessel::NodeKeySet& visited,
                                                   bool traverseCppTree);

/// One value object as a `QMAPIGraphQLTreeCompatibility`.
class QMAPIValueObjectTessel final : public QMAPIGraphQLTreeCompatibility {
 public:
  explicit QMAPIValueObjectTessel(std::shared_ptr<QMAPIValueObject> value) : value_(std::move(value)) {}

  [[nodiscard]] std::string graphQLType() const override;
  /// A schema entry through the value's getter; any other name only as a non-null scalar (or
  /// scalar list) of the tree's root.
  [[nodiscard]] platform::Id graphQLField_UNTYPED(std::string_view name) override;
  using QMAPIGraphQLTreeCompatibility::getXQTesselTreeWithModelInfo;
  /// The value's own tree (the same object) unless its schema holds storables; then a tree over a
  /// copy of its store with their snapshots merged in.
  [[nodiscard]] std::shared_ptr<XQTesselTree> getXQTesselTreeWithModelInfo(const XQGraphQLModelInfo* modelInfo,
                                                                          tessel::NodeKeySet& visited,
                                                                          bool traverseCppTree) override;

 private:
  std::shared_ptr<QMAPIValueObject> value_;
};
