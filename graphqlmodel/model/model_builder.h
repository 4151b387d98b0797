// Model builders: how a changed or a new GraphQL model is made. Models are read-only; a builder
// answers the setter messages its model info describes ("set" + the accessor name with its first
// character upper-cased + ":") and turns each into a typed call on a tree builder, which collects
// the values and finally builds a new tree for a model info:
//
//   auto builder = XQGraphQLModelBuilder::withTreeBuilder(XQGraphQLTreeUpdater::rawBuilderWithType("User"), info);
//   builder->invoke("setUsername:", {platform::str("maren")});
//   auto model = builder->getResult();
//
// Like the models' accessors, setters are resolved at run time: respondsTo / signature / invoke.
// Builders and updaters are used by one thread at a time; the models they make are independent
// of them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graphqlmodel/model/graphql_model.h"
#include "graphqlmodel/model/model_info.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "platform/objects/object.h"
#include "tessel/graphql/query_variables.h"
#include "tessel/node_store.h"

// Enum values that a string field of an enum class takes: the class is named by the field row's
// enumClassName and the value gives its GraphQL text.
class XQGraphQLEncodeable {
 public:
  virtual ~XQGraphQLEncodeable() = default;
  virtual platform::Ref<platform::String> graphQLString() const = 0;
};

// What a model builder sends its typed calls to. Every setter returns nothing; the builder chains.
// Values are numbers (booleans, integers, doubles), strings, arrays of them, tree builders for
// edges, or nil for an explicit null.
class XQGraphQLTreeBuilder {
 public:
  virtual ~XQGraphQLTreeBuilder() = default;
  virtual void setBooleanValue(const platform::Id& value, std::string_view key) = 0;
  virtual void setIntegerValue(const platform::Id& value, std::string_view key) = 0;
  virtual void setLongValue(const platform::Id& value, std::string_view key) = 0;
  virtual void setDoubleValue(const platform::Id& value, std::string_view key) = 0;
  virtual void setStringValue(const platform::Id& value, std::string_view key) = 0;
  virtual void setBooleanArray(const platform::Id& value, std::string_view key) = 0;
  virtual void setIntegerArray(const platform::Id& value, std::string_view key) = 0;
  virtual void setLongArray(const platform::Id& value, std::string_view key) = 0;
  virtual void setDoubleArray(const platform::Id& value, std::string_view key) = 0;
  virtual void setStringArray(const platform::Id& value, std::string_view key) = 0;
  virtual void setEdgeValue(const platform::Id& value, std::string_view key, const XQGraphQLModelInfo* modelInfo) = 0;
  virtual void setEdgeArray(const platform::Id& value, std::string_view key, const XQGraphQLModelInfo* modelInfo) = 0;
  // A tree wrapper (answers XQGraphQLTree) for the collected values read through `modelInfo`.
  virtual platform::Id buildWithModelInfo(const XQGraphQLModelInfo* modelInfo) const = 0;
};

// The tree builder: collects values under canonical field names as scalar wrappers, tree updaters
// and the shared XQNull, gathers the nodes that nested edges bring, and builds a new tree.
class XQGraphQLTreeUpdater final : public platform::Object, public XQGraphQLTreeBuilder {
  struct PrivateTag {};

 public:
  // `baseTree` may be null (building from nothing, a root of type `rawType`).
  XQGraphQLTreeUpdater(PrivateTag, platform::Ref<XQTesselTreeBase> baseTree, std::string rawType);

  static platform::Ref<XQGraphQLTreeUpdater> rawBuilderWithType(std::string type);
  // An updater over the tree (a tree wrapper); the raw type is empty.
  static platform::Ref<XQGraphQLTreeUpdater> updaterFromTree(platform::Ref<XQTesselTreeBase> tree);

  // Numbers or strings; nil stores the shared null. A strong id ("strong_id__") set on an updater
  // over a tree changes nothing; without a base tree it also becomes the new root's identity.
  void setBooleanValue(const platform::Id& value, std::string_view key) override;
  void setIntegerValue(const platform::Id& value, std::string_view key) override;
  void setLongValue(const platform::Id& value, std::string_view key) override;
  void setDoubleValue(const platform::Id& value, std::string_view key) override;
  void setStringValue(const platform::Id& value, std::string_view key) override;
  // Arrays: elements that make no wrapper are dropped; a nil (or non-array) value stores the
  // shared null.
  void setBooleanArray(const platform::Id& value, std::string_view key) override;
  void setIntegerArray(const platform::Id& value, std::string_view key) override;
  void setLongArray(const platform::Id& value, std::string_view key) override;
  void setDoubleArray(const platform::Id& value, std::string_view key) override;
  void setStringArray(const platform::Id& value, std::string_view key) override;
  // Tree updaters of the nested model; anything else stores the shared null (an array drops its
  // other elements). The nodes an updater over a tree brings are the ones `modelInfo` selects.
  void setEdgeValue(const platform::Id& value, std::string_view key, const XQGraphQLModelInfo* modelInfo) override;
  void setEdgeArray(const platform::Id& value, std::string_view key, const XQGraphQLModelInfo* modelInfo) override;

  // The base tree's scope's canonical form of the name; without a base tree, the canonical form
  // under no variables.
  std::string canonicalNameForField(std::string_view name) const;
  // The tree-wrapper updater that writes the collected values.
  platform::Ref<XQTesselTreeUpdater> updater() const;
  const platform::Ref<XQTesselTreeBase>& baseTree() const { return baseTree_; }
  const std::string& rawType() const { return rawType_; }
  const std::optional<std::string>& strongIdValue() const { return strongIdValue_; }
  // The collected values (canonical name → value).
  const platform::Ref<platform::MutableDictionary>& args() const { return args_; }
  const std::vector<tessel::NodeStorePtr>& additionalSnapshots() const { return additionalSnapshots_; }
  // The base tree's query variables, or new empty ones.
  tessel::graphql::QueryVariablesPtr queryVariables() const;

  // With a base tree: a new tree over the base root with the collected values and gathered nodes
  // merged in and cut down to what `modelInfo` reaches, or the base tree itself when the values
  // are for another root. Without: a new tree over the new root.
  platform::Id buildWithModelInfo(const XQGraphQLModelInfo* modelInfo) const override;

  std::string className() const override { return "XQGraphQLTreeUpdater"; }

 private:
  void setScalar(const platform::Id& value, std::string_view key, platform::Id (*wrap)(const platform::Id&));
  void setArray(const platform::Id& value, std::string_view key, platform::Id (*wrap)(const platform::Id&));
  void gatherSnapshots(const XQGraphQLTreeUpdater& nested, const XQGraphQLModelInfo* modelInfo);

  platform::Ref<XQTesselTreeBase> baseTree_;
  std::string rawType_;
  std::optional<std::string> strongIdValue_;
  platform::Ref<platform::MutableDictionary> args_;
  std::vector<tessel::NodeStorePtr> additionalSnapshots_;
};

class XQGraphQLModelBuilder final : public platform::Object {
  struct PrivateTag {};

 public:
  XQGraphQLModelBuilder(PrivateTag, platform::Ref<XQGraphQLTreeUpdater> treeBuilder, const XQGraphQLModelInfo* modelInfo)
      : treeBuilder_(std::move(treeBuilder)), modelInfo_(modelInfo) {}

  // `modelInfo` is not owned and may be null (then nothing is a setter).
  static platform::Ref<XQGraphQLModelBuilder> withTreeBuilder(platform::Ref<XQGraphQLTreeUpdater> treeBuilder,
                                                              const XQGraphQLModelInfo* modelInfo);

  const platform::Ref<XQGraphQLTreeUpdater>& treeBuilder() const { return treeBuilder_; }
  const XQGraphQLModelInfo* modelInfo() const { return modelInfo_; }

  // The field row whose setter the selector names (the first in table order), or null.
  const XQGraphQLModelFieldInfo* setterRow(std::string_view selector) const;
  bool respondsTo(std::string_view selector) const { return setterRow(selector) != nullptr; }
  // "@@:" for a setter; nullopt otherwise.
  std::optional<std::string> signature(std::string_view selector) const;
  // Sends the setter with its one argument (a missing argument is nil) and answers the builder
  // itself. Throws platform::Exception (NSInvalidArgumentException, "... unrecognized selector
  // ...") for a selector that is no setter.
  platform::Id invoke(std::string_view selector, std::span<const platform::Id> arguments = {});

  // A new model over the tree built for the builder's model info (nil when none can be made).
  platform::Ref<XQGraphQLModel> getResult() const;

  std::string className() const override { return "XQGraphQLModelBuilder"; }

 private:
  platform::Ref<XQGraphQLTreeUpdater> treeBuilder_;
  const XQGraphQLModelInfo* modelInfo_;
};
