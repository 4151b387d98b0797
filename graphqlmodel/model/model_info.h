// Model infos: the constant, generated description of one GraphQL selection that models read
// fields through. The code generator emits these records; nothing builds them at run time. Field
// rows and conversion rows are sorted by ascending signed selector hash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/objects/object.h"
#include "tessel/active_fields.h"
#include "tessel/graphql/block_list.h"
#include "tessel/graphql/query_variables.h"
#include "tessel/node_store.h"

struct XQGraphQLModelInfo;

// One payload word of an attribute: a number or a C string, as the attribute's kind says.
union XQGraphQLAttributeWord {
  uint64_t number;
  const char* text;
};

// Attribute kinds.
enum : uint8_t {
  kXQAttributeNullability = 1,  // word 1: 1 = nullable
  kXQAttributeDefer = 2,        // word 1: fragment name; word 2: "if" variable name or null
  kXQAttributeCondition = 3,    // word 1: variable name; word 2: condition type (low 2 bits)
  kXQAttributeTo = 4,           // word 1: selector hash (i32); word 2: name; word 3: conversion name
  kXQAttributeRequirement = 5,  // word 1: requirement level 0, 1 or 2
};

// Condition types: always included, included when the variable is true, skipped when it is true,
// never included.
enum : uint8_t { kXQConditionAlways = 0, kXQConditionIncludeIf = 1, kXQConditionSkipIf = 2, kXQConditionNever = 3 };

struct XQGraphQLModelFieldAttribute {
  uint8_t kind;
  XQGraphQLAttributeWord word1;
  XQGraphQLAttributeWord word2;
  XQGraphQLAttributeWord word3;
};

// Field kinds (bits 0-2 of the flags), the list bit and the non-null bit.
enum : uint8_t {
  kXQFieldBool = 0,
  kXQFieldString = 1,
  kXQFieldInt = 2,
  kXQFieldLong = 3,
  kXQFieldDouble = 4,
  kXQFieldModel = 5,
  kXQFieldDate = 6,
  kXQFieldConnection = 7,
  kXQFieldKindMask = 0x07,
  kXQFieldList = 0x08,
  kXQFieldNonNull = 0x10,
};

struct XQGraphQLModelFieldInfo {
  const char* key;          // the field's key in the tree (arguments as the tree stores them)
  uint32_t keyHash;         // the field's hash for the trees' `withHash` reads
  int32_t selectorHash;     // hash of the accessor's selector name
  const char* selectorName; // the accessor's base name
  const XQGraphQLModelInfo* modelInfo;  // the nested selection (kinds 5 and 7), else null
  const char* enumClassName;            // or null
  uint64_t attributeCount;
  const XQGraphQLModelFieldAttribute* attributes;
  uint8_t flags;
};

struct XQGraphQLModelConversionInfo {
  const char* name;          // the accessor is "as" + name
  int32_t selectorHash;
  uint32_t conversionHash;   // the conversion's identity for conversionTree / isConversionFulfilled
  const char* typeCondition; // null for an unconditional fragment spread
  const XQGraphQLModelInfo* modelInfo;
  int32_t attributeCount;
  const XQGraphQLModelFieldAttribute* attributes;
};

class XQGraphQLModel;

// A feature's computation: the model and the invocation's arguments give the return value.
using XQGraphQLModelFeatureBlock = platform::Id (*)(const XQGraphQLModel& model, std::span<const platform::Id> arguments);

struct XQGraphQLModelFeatureInfo {
  const char* name;          // the full selector name
  const char* typeEncoding;  // the method's type encoding
  XQGraphQLModelFeatureBlock block;
};

struct XQGraphQLModelInfo {
  const char* name;
  uint64_t fieldCount;
  const XQGraphQLModelFieldInfo* fields;
  uint64_t conversionCount;
  const XQGraphQLModelConversionInfo* conversions;
  uint64_t featureCount;
  const XQGraphQLModelFeatureInfo* features;
};

namespace tessel::graphql {

// The boolean value of the variable `name`: looked up in the first map, then the second; absent
// when neither holds it or the value found is not a boolean.
std::optional<bool> booleanVariable(std::string_view name, const QueryVariables& variables);

// Whether the field row applies: not when `shape` (the block-list shape of the node's type) has a
// child under the row's key; otherwise as the row's first condition attribute says (an absent
// variable never excludes).
bool selectionIsIncluded(const XQGraphQLModelFieldInfo& row, const QueryVariables& variables,
                         const ConsistencyBlockList::FilterShape* shape);

// Records in `fields` the node of `key` and every field `modelInfo` reads of it (under canonical
// names, rows that do not apply left out), walking nested model infos over the nodes edges reach
// and fragment model infos over the same node. Stops where the model info or the node is absent,
// the store is empty or there are no variables. With a block list, each node's rows are tested
// against the shape of the node's "__typename".
void addActiveFieldsForModelInfo(ActiveFields& fields, const XQGraphQLModelInfo* modelInfo, const NodeKey& key,
                                 const ReadonlyNodeStore& store, const QueryVariablesPtr& variables,
                                 const ConsistencyBlockList* blockList = nullptr);

}  // namespace tessel::graphql

namespace tessel {

// Puts into `out` every node `modelInfo` reaches from `node`: rows that do not apply under
// `variables` are left out, edges and edge lists are walked with the row's nested model info and
// conversions over the same node (as spreads, which do not put the node themselves). The node is
// put after its rows and conversions. False when the model info, the node or the variables are
// missing, when an edge's target is not in `source`, or (with `requireFields`) when a row's field
// is absent; a false answer stops the walk at once and the nodes put so far stay in `out`. Each
// model info is walked over each node once per call, so self-referring models over cyclic data end.
bool putReachableNodes(NodeStore& out, const XQGraphQLModelInfo* modelInfo, const NodePtr& node,
                       const ReadonlyNodeStore& source, const graphql::QueryVariablesPtr& variables,
                       bool requireFields, bool isSpread);

}  // namespace tessel
