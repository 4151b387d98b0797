// The tree scope of GraphQL trees: names with "$var" arguments are read under their canonical
// form, and the bookkeeping fields "__typename" and "strong_id__" are never recorded as reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/objects/object.h"
#include "tessel/graphql/query_variables.h"
#include "tessel/tree.h"

namespace tessel::graphql {

class TreeScopeWithGraphQL final : public TreeScope {
 public:
  TreeScopeWithGraphQL(UpdatePtr update, const std::shared_ptr<consistency::LayeredService>& owner,
                       QueryVariablesPtr variables);
  TreeScopeWithGraphQL(UpdatePtr update, QueryVariablesPtr variables);

  bool nameNeedsCanonicalizing(std::string_view name) const override;
  std::string canonicalName(std::string_view name) const override;
  bool isRecordedFieldName(std::string_view name) const override;

  const QueryVariablesPtr& queryVariables() const { return variables_; }

 private:
  QueryVariablesPtr variables_;
};

// A shared scope over `update` with the process-wide empty query variables.
std::shared_ptr<TreeScopeWithGraphQL> makeTreeScopeWithGraphQL(TreeScope::UpdatePtr update);

// The query variables of `tree`: its scope's when that is a GraphQL scope, else new empty ones.
QueryVariablesPtr queryVariablesOfTree(const Tree& tree);

// The error domain of archive blobs that cannot be read back into a tree.
inline constexpr const char* kTreeDeserializationErrorDomain = "Tessel_tree_deserialization_Failed";

// Reads an archive blob into the tree of its root over a GraphQL scope with `variables`. On a
// decoding failure returns null and, when `error` is given, an error of the domain above, code 1,
// whose user info holds the decoder's text under "message".
TreePtr readArchiveTree(std::string_view bytes, platform::Ref<platform::Error>* error,
                        QueryVariablesPtr variables = emptyQueryVariables());

}  // namespace tessel::graphql
