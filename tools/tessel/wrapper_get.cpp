// `tessel get` and `tessel blocklist` (wrapper_get.h).
#include "tools/tessel/wrapper_get.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "graphqlmodel/model/tree_wrappers.h"
#include "support/brindle/json.h"
#include "tools/tessel/json_form.h"
#include "tessel/graphql/block_list.h"

namespace tesseltool {

namespace {

// Serves for object keys as well as values, so quotes and control characters in a field or type
// name are escaped in both places.
std::string jsonText(std::string_view value) { return brindle::toJson(brindle::dynamic(std::string(value))); }

// Tests the kinds in turn and recurses only into arrays, so a list holding 1, a null and "a" gives
// [1,null,"a"]. A null reference and a platform Null object both print as null.
std::string objectJson(const platform::Id& value) {
  if (!value || platform::isKind<platform::Null>(value)) return "null";
  if (const auto number = platform::cast<platform::Number>(value)) {
    // Asked before isInteger so that a boolean prints as true or false whatever isInteger would
    // answer for it.
    if (number->isBool()) return number->boolValue() ? "true" : "false";
    if (number->isInteger()) return number->stringValue();
    return finiteDoubleJson(number->doubleValue());
  }
  if (const auto string = platform::cast<platform::String>(value)) return jsonText(string->utf8());
  if (const auto array = platform::cast<platform::Array>(value)) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->count(); ++i) {
      if (i != 0) out += ',';
      out += objectJson(array->objectAtIndex(i));
    }
    return out + "]";
  }
  // A linked tree is cut down to its node id, such as {"id":7}, and its fields are not followed,
  // so trees that point at each other cannot cause endless recursion.
  if (const auto tree = platform::cast<XQTesselTreeBase>(value)) {
    return "{\"id\":" + std::to_string(tree->nodeKey().id) + "}";
  }
  // Any other kind falls back to its description as a JSON string, which keeps the surrounding
  // output parseable.
  return jsonText(value->description());
}

// Recurses once per path component, so below the type the path A.b.c comes out as {"b":{"c":{}}}.
// Children keep the order in which children() yields them; only the type names are sorted, in
// blockListJson.
std::string shapeJson(const tessel::graphql::ConsistencyBlockList::FilterShape& shape) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, child] : shape.children()) {
    if (!first) out += ',';
    first = false;
    out += jsonText(name) + ":" + shapeJson(*child);
  }
  return out + "}";
}

}  // namespace

// The match is exact and case-sensitive. A new getter has to be added here, to kWrapperGetters and
// to the chain in wrapperGetterJson, or the three will disagree about what exists.
bool isWrapperGetter(std::string_view name) {
  for (const char* getter : {"field", "arrayField", "numberField", "numberArrayField", "stringField", "isSet",
                             "hasFieldValue", "booleanVariable", "resolveField"}) {
    if (name == getter) return true;
  }
  return false;
}

// The wrapper is checked before the getter name, so without a tree the error is about the tree
// even when the getter is unknown too.
std::string wrapperGetterJson(const tessel::TreePtr& tree, std::string_view getter, std::string_view key) {
  const platform::Ref<XQTesselTree> wrapper = XQTesselTree::withTreePtr(tree);
  if (!wrapper) throw std::invalid_argument("no tree to read");
  const auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
  if (getter == "field") return objectJson(wrapper->field_UNTYPED(key));
  if (getter == "arrayField") return objectJson(wrapper->arrayField_UNTYPED(key));
  if (getter == "numberField") return objectJson(wrapper->numberField(key));
  if (getter == "numberArrayField") return objectJson(wrapper->numberArrayField(key));
  if (getter == "stringField") return objectJson(wrapper->stringField(key));
  if (getter == "isSet") return boolean(wrapper->isSet(key));
  if (getter == "hasFieldValue") return boolean(wrapper->hasFieldValue(key));
  if (getter == "booleanVariable") return boolean(wrapper->booleanVariable(key));
  if (getter == "resolveField") return objectJson(wrapper->resolveField(key));
  throw std::invalid_argument("unknown getter \"" + std::string(getter) + "\" (one of " + kWrapperGetters + ")");
}

std::string blockListJson(std::string_view textForm) {
  const tessel::graphql::ConsistencyBlockList list(tessel::graphql::getPathsListFromString(textForm));
  std::vector<std::string> types;
  for (const auto& [type, shape] : list.types()) types.push_back(type);
  // Sorting the names makes the output independent of the order in which types() yields them. Each
  // sorted name came from that same list, which is why the lookup below is dereferenced directly.
  std::sort(types.begin(), types.end());
  std::string out = "{";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i != 0) out += ',';
    out += jsonText(types[i]) + ":" + shapeJson(*list.lookup(types[i]));
  }
  return out + "}";
}

}  // namespace tesseltool
