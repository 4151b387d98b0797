// Query variables of GraphQL trees: the values that field names with "$name" arguments stand
// for, and the canonical field names made from them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/brindle/dynamic.h"

namespace tessel::graphql {

struct ParameterValue {
  brindle::dynamic value;
  std::string canonicalText;  // what a canonical field name puts in place of the reference
};

// Variable name (without the leading '$') to value; maximum load factor 1.0.
class Parameters : public std::unordered_map<std::string, ParameterValue> {
 public:
  Parameters() { max_load_factor(1.0f); }
};

struct QueryVariables {
  QueryVariables() : variables(std::make_shared<const Parameters>()), second(std::make_shared<const Parameters>()) {}
  QueryVariables(std::shared_ptr<const Parameters> variables, std::shared_ptr<const Parameters> second)
      : variables(std::move(variables)), second(std::move(second)) {}

  std::shared_ptr<const Parameters> variables;  // substituted by canonical field names
  std::shared_ptr<const Parameters> second;
};

using QueryVariablesPtr = std::shared_ptr<const QueryVariables>;

// The one process-wide empty instance, standing for "no variables".
const QueryVariablesPtr& emptyQueryVariables();
// A new shared copy of `from` (both maps shared).
QueryVariablesPtr makeSharedQueryVariables(const QueryVariables& from);

// The field name with each "$var" argument value replaced by the variable's canonical text
// ("def" for an unknown variable); quoted values are copied as they stand.
std::string canonicalNameForField(std::string_view name, const QueryVariables& variables);

}  // namespace tessel::graphql
