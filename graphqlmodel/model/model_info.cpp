// Inclusion of model-info rows and the active-field walk (model_info.h).
#include "graphqlmodel/model/model_info.h"

#include <functional>
#include <string>
#include <unordered_set>

#include "tessel/field.h"

namespace tessel::graphql {

namespace {

// Decides which rows of a model info apply under given query variables, and follows those rows
// through a node store. Both walks test a row with selectionIsIncluded, make its key canonical,
// look the field up in the node and go on into the nodes it points to with the row's own model
// info. Conversions are further model infos read over the same node. addActiveFieldsForModelInfo
// records field names by node key, while putReachableNodes copies the visited nodes into another
// store and tells whether the walk could finish.
std::optional<bool> booleanIn(const Parameters* parameters, const std::string& name, bool* found) {
  if (parameters == nullptr) return std::nullopt;
  const auto at = parameters->find(name);
  if (at == parameters->end()) return std::nullopt;
  *found = true;
  if (!at->second.value.isBool()) return std::nullopt;
  return at->second.value.getBool();
}

}  // namespace

// The first parameter set wins as soon as it has the name, even when the value there is no
// boolean: the answer is then nullopt and the second set is not asked.
std::optional<bool> booleanVariable(std::string_view name, const QueryVariables& variables) {
  const std::string key(name);
  bool found = false;
  std::optional<bool> value = booleanIn(variables.variables.get(), key, &found);
  if (found) return value;
  return booleanIn(variables.second.get(), key, &found);
}

bool selectionIsIncluded(const XQGraphQLModelFieldInfo& row, const QueryVariables& variables,
                         const ConsistencyBlockList::FilterShape* shape) {
  // The filter goes by the row's raw key, before arguments are resolved, and overrides any
  // condition, even one that says always.
  if (shape != nullptr && row.key != nullptr && shape->child(row.key)) return false;
  for (uint64_t i = 0; i < row.attributeCount; ++i) {
    const XQGraphQLModelFieldAttribute& attribute = row.attributes[i];
    // The first condition attribute decides, as each case below returns; later ones are not read.
    // Attributes of other kinds are passed over.
    if (attribute.kind != kXQAttributeCondition) continue;
    const std::string_view variable = attribute.word1.text != nullptr ? attribute.word1.text : "";
    switch (attribute.word2.number & 3) {
      case kXQConditionAlways:
        return true;
      case kXQConditionIncludeIf:
        // An unknown variable counts as included here and in the skip case: nullopt differs from
        // both false and true. Only a definite false, or a definite true for skip, removes the
        // row.
        return booleanVariable(variable, variables) != std::optional<bool>(false);
      case kXQConditionSkipIf:
        return booleanVariable(variable, variables) != std::optional<bool>(true);
      default:
        return false;
    }
  }
  return true;
}

void addActiveFieldsForModelInfo(ActiveFields& fields, const XQGraphQLModelInfo* modelInfo, const NodeKey& key,
                                 const ReadonlyNodeStore& store, const QueryVariablesPtr& variables,
                                 const ConsistencyBlockList* blockList) {
  if (modelInfo == nullptr || store.empty() || !variables) return;
  const NodePtr node = store.get(key);
  if (!node) return;
  fields.reserveFields(key, modelInfo->fieldCount);
  std::shared_ptr<ConsistencyBlockList::FilterShape> shape;
  if (blockList != nullptr) {
    const FieldPtr& typeName = node->findField("__typename");
    const std::string* text = typeName ? fieldStringValue(*typeName) : nullptr;
    // The filter shape depends on the node's own type name, so it is looked up again for each node
    // the walk enters.
    shape = blockList->lookup(text != nullptr ? *text : std::string());
  }
  for (uint64_t i = 0; i < modelInfo->fieldCount; ++i) {
    const XQGraphQLModelFieldInfo& row = modelInfo->fields[i];
    if (row.key == nullptr || !selectionIsIncluded(row, *variables, shape.get())) continue;
    std::string name = canonicalNameForField(row.key, *variables);
    const FieldPtr& field = node->findField(name);
    // The name is recorded even when the node has no such field, so a field that is still absent
    // counts as active. The lookup has to come first, because the name is moved away here.
    fields.addField(key, std::move(name));
    if (!field) continue;
    if (const NodeKey* child = fieldNodeKey(*field)) {
      addActiveFieldsForModelInfo(fields, row.modelInfo, *child, store, variables, blockList);
    } else if (const std::vector<NodeKey>* children = fieldNodeKeys(*field)) {
      for (const NodeKey& childKey : *children) {
        addActiveFieldsForModelInfo(fields, row.modelInfo, childKey, store, variables, blockList);
      }
    }
  }
  for (uint64_t i = 0; i < modelInfo->conversionCount; ++i) {
    // A conversion reads the same node, so its fields are added under the same key.
    addActiveFieldsForModelInfo(fields, modelInfo->conversions[i].modelInfo, key, store, variables, blockList);
  }
}

}  // namespace tessel::graphql

namespace tessel {

namespace {

// A walk of one model info over one node (as a spread or not); each is made once per call, so
// models that refer to themselves over cyclic data end.
struct WalkStep {
  NodeKey key;
  const XQGraphQLModelInfo* modelInfo;
  // Part of the identity on purpose: only a non-spread walk puts the node itself. If both forms
  // counted as one step, a spread made first would make the later direct walk return early and the
  // node would be missing.
  bool isSpread;
  friend bool operator==(const WalkStep&, const WalkStep&) = default;
};
struct WalkStepHash {
  std::size_t operator()(const WalkStep& step) const noexcept {
    // Model infos are hashed and compared by address, so two equal tables at different places
    // count as different steps.
    return static_cast<std::size_t>(step.key.id) ^ (std::hash<const void*>{}(step.modelInfo) << 1) ^ step.isSpread;
  }
};
using WalkSteps = std::unordered_set<WalkStep, WalkStepHash>;

bool putReachable(NodeStore& out, const XQGraphQLModelInfo* modelInfo, const NodePtr& node,
                  const ReadonlyNodeStore& source, const graphql::QueryVariablesPtr& variables, bool requireFields,
                  bool isSpread, WalkSteps& walked) {
  // A null node is how an edge to a key the source lacks shows up; the false passes up through all
  // callers and ends the walk.
  if (modelInfo == nullptr || !node || !variables) return false;
  // A step already made (or under way further up) answers true here: its own answer is, or will
  // be, the one that counts.
  if (!walked.insert(WalkStep{node->key(), modelInfo, isSpread}).second) return true;
  for (uint64_t i = 0; i < modelInfo->fieldCount; ++i) {
    const XQGraphQLModelFieldInfo& row = modelInfo->fields[i];
    if (!graphql::selectionIsIncluded(row, *variables, nullptr)) continue;
    const FieldPtr& field =
        node->findField(graphql::canonicalNameForField(row.key != nullptr ? row.key : "", *variables));
    if (!field) {
      // With requireFields a missing field fails the whole walk; without it the field is skipped,
      // and only broken edges or null inputs cause failure.
      if (requireFields) return false;
      continue;
    }
    if (const NodeKey* child = fieldNodeKey(*field)) {
      // Edge targets are walked as nodes in their own right, so isSpread is false even when the
      // current step is a spread.
      if (!putReachable(out, row.modelInfo, source.get(*child), source, variables, requireFields, false, walked)) {
        return false;
      }
    } else if (const std::vector<NodeKey>* children = fieldNodeKeys(*field)) {
      for (const NodeKey& childKey : *children) {
        if (!putReachable(out, row.modelInfo, source.get(childKey), source, variables, requireFields, false, walked)) {
          return false;
        }
      }
    }
  }
  for (uint64_t i = 0; i < modelInfo->conversionCount; ++i) {
    if (!putReachable(out, modelInfo->conversions[i].modelInfo, node, source, variables, requireFields, true, walked)) {
      return false;
    }
  }
  // Nodes are put after their children, so after a failure out may hold some children but not the
  // starting node; callers must then discard it. A spread leaves the put to the walk that holds
  // the same node directly.
  if (!isSpread) out.put(node);
  return true;
}

}  // namespace

bool putReachableNodes(NodeStore& out, const XQGraphQLModelInfo* modelInfo, const NodePtr& node,
                       const ReadonlyNodeStore& source, const graphql::QueryVariablesPtr& variables,
                       bool requireFields, bool isSpread) {
  // The set of steps lives for one call, so calls do not affect each other, while nodes already in
  // out are kept and added to.
  WalkSteps walked;
  return putReachable(out, modelInfo, node, source, variables, requireFields, isSpread, walked);
}

}  // namespace tessel
