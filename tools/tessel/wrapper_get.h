// `tessel get` and `tessel blocklist`: one tree-wrapper getter on a tree, and the block-list trie
// of a text form, as JSON.
#pragma once

#include <string>
#include <string_view>

#include "tessel/tree.h"

namespace tesseltool {

// The getter names `get` takes, for the usage text and errors.
inline constexpr const char* kWrapperGetters =
    "field, arrayField, numberField, numberArrayField, stringField, isSet, hasFieldValue, booleanVariable, "
    "resolveField";

bool isWrapperGetter(std::string_view name);

// The result of `getter` for `key` on a plain wrapper of `tree`, as JSON: nil as null, edges as
// {"id":ID}. Throws std::invalid_argument for an unknown getter.
std::string wrapperGetterJson(const tessel::TreePtr& tree, std::string_view getter, std::string_view key);

// The trie built from the text form (paths split at ",", components at "."), as nested JSON
// objects: type names at the top, sorted, and {} for a shape without children.
std::string blockListJson(std::string_view text);

}  // namespace tesseltool
