// Tree wrappers: how the model layer holds a tree. Models, storable objects and the consistency
// facade never touch nodes; they hold an XQTesselTree (a plain tree) or an
// XQTesselTreeWithReaderFragment (a tree read through a reader fragment) and read fields through
// the XQGraphQLTree interface, which hands out platform objects: strings, numbers, arrays of them,
// child wrappers for edges, nil for missing and null fields. The wrappers also make updaters,
// merge an updater's nodes into a new tree and compare two trees under two model infos.
//
// Wrappers are immutable once made and may be read from any thread; only maybeUpdateActiveFields
// and the provider's tree branch touch shared state, under the tree scope's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "graphqlmodel/model/model_info.h"
#include "platform/objects/object.h"
#include "tessel/graphql/query_variables.h"
#include "tessel/graphql/reader_fragment.h"
#include "tessel/node.h"
#include "tessel/node_store.h"
#include "tessel/string_pool.h"
#include "tessel/tree.h"

// Merges node by node: a node of a key already in `into` gets the incoming fields laid over it,
// others are inserted.
void XQMergeNodeStoreInto(tessel::NodeStore& into, const tessel::NodeStore& from);

// Anything that can be the target of an edge in an updater: both wrappers and the updater.
class XQTesselTreeUpdaterEdgeNodeProvider {
 public:
  virtual ~XQTesselTreeUpdaterEdgeNodeProvider() = default;
  virtual tessel::NodeKey nodeKey() const = 0;
  // A copy of the nodes the edge brings along.
  virtual tessel::NodeStore nodeStore() const = 0;
};

// The read interface models use. The `hash` forms take the field's key hash; only trees read
// through a reader fragment use it.
class XQGraphQLTree {
 public:
  virtual ~XQGraphQLTree() = default;

  virtual platform::Id field_UNTYPED(std::string_view name) const = 0;
  virtual platform::Id field_UNTYPED(std::string_view name, uint64_t hash) const = 0;
  virtual platform::Ref<platform::Array> arrayField_UNTYPED(std::string_view name) const = 0;
  virtual platform::Ref<platform::Array> arrayField_UNTYPED(std::string_view name, uint64_t hash) const = 0;
  virtual platform::Ref<platform::Number> numberField(std::string_view name) const = 0;
  virtual platform::Ref<platform::Number> numberField(std::string_view name, uint64_t hash) const = 0;
  virtual platform::Ref<platform::Array> numberArrayField(std::string_view name) const = 0;
  virtual platform::Ref<platform::Array> numberArrayField(std::string_view name, uint64_t hash) const = 0;
  virtual platform::Ref<platform::String> stringField(std::string_view name) const = 0;
  virtual platform::Ref<platform::String> stringField(std::string_view name, uint64_t hash) const = 0;
  virtual bool isSet(std::string_view name) const = 0;
  virtual bool isSet(std::string_view name, uint64_t hash) const = 0;
  virtual bool hasFieldValue(std::string_view name) const = 0;
  virtual bool hasFieldValue(std::string_view name, uint64_t hash) const = 0;
  virtual bool supportsQueryVariables() const = 0;
  virtual bool booleanVariable(std::string_view name) const = 0;
  virtual bool hasBooleanVariable(std::string_view name) const = 0;
  virtual bool transientBooleanVariable(std::string_view name) const = 0;
  virtual platform::Ref<platform::String> resolveField(std::string_view name) const = 0;
  virtual bool isDeepEqualTo(const platform::Id& other, const XQGraphQLModelInfo* modelInfo,
                             const XQGraphQLModelInfo* otherModelInfo) const = 0;
  virtual void maybeUpdateActiveFields() const = 0;
  virtual platform::Id tesselTreeWithModelInfo(const XQGraphQLModelInfo* modelInfo) const = 0;
};

// Reader-fragment questions; `hash` is a field key hash or a conversion hash of the model info.
class XQGraphQLTreeWithReaderFragment : public virtual XQGraphQLTree {
 public:
  virtual platform::Id conversionTree(uint64_t conversionHash) const = 0;
  virtual bool isFieldFulfilled(uint64_t hash) const = 0;
  virtual bool isConversionFulfilled(uint64_t conversionHash) const = 0;
  virtual bool areAllSelectionsOptionalOrNonnulll() const = 0;
  virtual platform::Ref<platform::MutableArray> bubbledNullPaths() const = 0;
};

class XQTesselTreeUpdater;

// What both wrappers share: reads of the plain tree, the typed accessors over the read coercions,
// query variables, merging and deep equality.
class XQTesselTreeBase : public platform::Object,
                         public virtual XQGraphQLTree,
                         public XQTesselTreeUpdaterEdgeNodeProvider {
 public:
  // The plain tree (for the reader-fragment wrapper, the tree inside it).
  const tessel::TreePtr& tree() const { return tree_; }
  const tessel::TreePtr& cppTree() const { return tree_; }

  tessel::NodeKey nodeKey() const override { return tree_->root()->key(); }
  tessel::NodeStore nodeStore() const override { return tree_->scope()->store(); }
  void maybeUpdateActiveFields() const override { tree_->updateActiveFields(); }

  platform::Id field_UNTYPED(std::string_view name) const override;
  platform::Id field_UNTYPED(std::string_view name, uint64_t hash) const override;
  // The same with a caller-kept position hint (an index into the node's sorted fields).
  platform::Id field_UNTYPEDWithCString(std::string_view name, int32_t* positionHint) const;
  // The field itself, or null when absent.
  tessel::FieldPtr field(std::string_view name, int32_t* positionHint) const;
  // For a name already in canonical form; the hash code is not used.
  platform::Id preResolvedField_UNTYPED(std::string_view name, uint64_t keyHashCode) const;

  platform::Ref<platform::Array> arrayField_UNTYPED(std::string_view name) const final;
  platform::Ref<platform::Array> arrayField_UNTYPED(std::string_view name, uint64_t hash) const final;
  platform::Ref<platform::Number> numberField(std::string_view name) const final;
  platform::Ref<platform::Number> numberField(std::string_view name, uint64_t hash) const final;
  platform::Ref<platform::Array> numberArrayField(std::string_view name) const final;
  platform::Ref<platform::Array> numberArrayField(std::string_view name, uint64_t hash) const final;
  platform::Ref<platform::String> stringField(std::string_view name) const final;
  platform::Ref<platform::String> stringField(std::string_view name, uint64_t hash) const final;

  // The root has a field of that name, whatever its value (a null counts); an edge to an absent
  // node does not.
  bool isSet(std::string_view name) const override;
  bool isSet(std::string_view name, uint64_t hash) const override;
  // The field reads as neither nil nor the null object.
  bool hasFieldValue(std::string_view name) const override;
  bool hasFieldValue(std::string_view name, uint64_t hash) const override;

  bool supportsQueryVariables() const final { return true; }
  // Only a variable whose text is exactly "true"; NO without a GraphQL scope.
  bool booleanVariable(std::string_view name) const final;
  bool hasBooleanVariable(std::string_view name) const final;
  bool transientBooleanVariable(std::string_view name) const final;
  platform::Ref<platform::String> resolveField(std::string_view name) const final;

  // Both wrappers of the same class; each side's reads are the fields its model info walks over
  // its root under its own query variables.
  bool isDeepEqualTo(const platform::Id& other, const XQGraphQLModelInfo* modelInfo,
                     const XQGraphQLModelInfo* otherModelInfo) const final;

  // The receiver when the updater (nil: the zero key) is for another root; else a new wrapper over
  // the tree's store with the updater's nodes merged in, nil when the root is then missing.
  platform::Id treeByMergingUpdater(const XQTesselTreeUpdaterEdgeNodeProvider* updater) const;
  // An updater for the root node and `args`.
  platform::Ref<XQTesselTreeUpdater> createUpdaterWithArgs(const platform::Dictionary& args) const;

 protected:
  explicit XQTesselTreeBase(tessel::TreePtr tree) : tree_(std::move(tree)) {}
  // This wrapper's kind over a merged tree.
  virtual platform::Id wrapMergedTree(tessel::TreePtr tree) const = 0;

 private:
  tessel::TreePtr tree_;
};

class XQTesselTree final : public XQTesselTreeBase {
  struct PrivateTag {};

 public:
  XQTesselTree(PrivateTag, tessel::TreePtr tree) : XQTesselTreeBase(std::move(tree)) {}
  // Null for a null tree.
  static platform::Ref<XQTesselTree> withTreePtr(tessel::TreePtr tree);

  platform::Id tesselTreeWithModelInfo(const XQGraphQLModelInfo*) const override { return self(); }
  std::string className() const override { return "XQTesselTree"; }

 private:
  platform::Id wrapMergedTree(tessel::TreePtr tree) const override;
};

class XQTesselTreeWithReaderFragment final : public XQTesselTreeBase, public XQGraphQLTreeWithReaderFragment {
  struct PrivateTag {};

 public:
  XQTesselTreeWithReaderFragment(PrivateTag, tessel::graphql::ast::TreeWithReaderFragmentPtr tree);
  // Null for a null tree.
  static platform::Ref<XQTesselTreeWithReaderFragment> withTreeWithReaderFragment(
      tessel::graphql::ast::TreeWithReaderFragmentPtr tree);

  const tessel::graphql::ast::TreeWithReaderFragmentPtr& treeWithReaderFragment() const { return fragmentTree_; }

  // The hash's selection: nil when it is missing or not included, and for an optional fragment
  // spread that is not fulfilled; child trees carry the selection's sub-fragment.
  platform::Id field_UNTYPED(std::string_view name, uint64_t hash) const override;
  using XQTesselTreeBase::field_UNTYPED;
  bool isSet(std::string_view name, uint64_t hash) const override;
  using XQTesselTreeBase::isSet;
  bool hasFieldValue(std::string_view name, uint64_t hash) const override;
  using XQTesselTreeBase::hasFieldValue;

  platform::Id conversionTree(uint64_t conversionHash) const override;
  bool isFieldFulfilled(uint64_t hash) const override;
  bool isConversionFulfilled(uint64_t conversionHash) const override;
  bool areAllSelectionsOptionalOrNonnulll() const override;
  platform::Ref<platform::MutableArray> bubbledNullPaths() const override;

  platform::Id tesselTreeWithModelInfo(const XQGraphQLModelInfo*) const override { return nullptr; }
  std::string className() const override { return "XQTesselTreeWithReaderFragment"; }

 private:
  platform::Id wrapMergedTree(tessel::TreePtr tree) const override;

  tessel::graphql::ast::TreeWithReaderFragmentPtr fragmentTree_;
};

// Builds one node from an argument dictionary and gathers the nodes its edges bring along.
// Arguments: edge providers (wrappers, updaters) become edges; scalar wrappers scalar fields;
// arrays lists (an empty array the empty list, otherwise typed by the first element). Anything
// else throws NSInternalInconsistencyException.
class XQTesselTreeUpdater final : public platform::Object, public XQTesselTreeUpdaterEdgeNodeProvider {
  struct PrivateTag {};

 public:
  explicit XQTesselTreeUpdater(PrivateTag) {}

  static platform::Ref<XQTesselTreeUpdater> withBuilder(tessel::Node::Builder builder, const platform::Dictionary& args);
  // A node without a key (it gets a "MISSING_KEY_" id); the type is not stored.
  static platform::Ref<XQTesselTreeUpdater> withTreeType(std::string_view type, const platform::Dictionary& args);
  // An update of `root`: its key, its "strong_id__" (unless null) and its "__typename".
  static platform::Ref<XQTesselTreeUpdater> withTreeRoot(const tessel::NodePtr& root, const platform::Dictionary& args);

  tessel::NodeKey nodeKey() const override { return node_ ? node_->key() : tessel::NodeKey{}; }
  tessel::NodeStore nodeStore() const override { return store_; }
  const tessel::NodePtr& node() const { return node_; }
  std::string className() const override { return "XQTesselTreeUpdater"; }

 private:
  tessel::NodeStore store_;
  tessel::NodePtr node_;
};

// Serves a subscription's active fields: a tree's own, or provider functions bound to the query
// variables.
class XQGraphQLActiveFieldsProvider final : public platform::Object {
  struct PrivateTag {};

 public:
  using ProviderFunc = std::function<void(const std::shared_ptr<tessel::ActiveFields>&, const tessel::ReadonlyNodeStore&,
                                          tessel::graphql::QueryVariablesPtr)>;
  using ReachableNodesProviderFunc =
      std::function<tessel::NodeStore(const tessel::ReadonlyNodeStore&, tessel::graphql::QueryVariablesPtr)>;

  explicit XQGraphQLActiveFieldsProvider(PrivateTag) {}
  static platform::Ref<XQGraphQLActiveFieldsProvider> withTreeActiveFields(tessel::TreePtr tree);
  static platform::Ref<XQGraphQLActiveFieldsProvider> withProvider(ProviderFunc provider,
                                                                   ReachableNodesProviderFunc reachableNodesProvider,
                                                                   std::shared_ptr<tessel::StringPool> stringPool);

  // Null when the provider has neither a tree nor a provider function.
  std::shared_ptr<tessel::ActiveFieldsProvider> activeFieldsProviderWithQueryVariables(
      const tessel::graphql::QueryVariablesPtr& variables) const;
  std::string className() const override { return "XQGraphQLActiveFieldsProvider"; }

 private:
  ProviderFunc providerFunc_;
  ReachableNodesProviderFunc reachableNodesProviderFunc_;
  std::shared_ptr<tessel::StringPool> stringPool_;
  tessel::TreePtr tree_;
};
