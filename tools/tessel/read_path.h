// `tessel read`: one path of field names read from a tree through its scope, as one JSON value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/graphql/query_variables.h"
#include "tessel/tree.h"

namespace tesseltool {

// A path: field names joined by '.', each optionally followed by "[i]" to pick a list element.
// Dots, brackets and quotes inside a name's argument list belong to the name.
struct PathStep {
  std::string name;
  long long index = -1;  // -1: no element picked
};
// Throws std::invalid_argument on a malformed path.
std::vector<PathStep> parsePath(std::string_view path);

// The value at `path` below `tree` as JSON: scalars as JSON ('i' and 'l' as integers), lists as
// arrays, edges as {"id":ID}; null for a missing field, a dangling edge or an edge list with any
// missing target, and for an index outside the list.
std::string readPathJson(const tessel::Tree& tree, const std::vector<PathStep>& path);

// "NAME=TEXT" arguments as query variables (TEXT is the canonical text as well as the value).
// Throws std::invalid_argument on an argument without '=' or with an empty name.
tessel::graphql::QueryVariablesPtr parseVariables(const std::vector<std::string>& assignments);

}  // namespace tesseltool
