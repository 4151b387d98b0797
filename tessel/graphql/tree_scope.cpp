// GraphQL tree scopes and reading archive blobs into trees (tree_scope.h).
#include "tessel/graphql/tree_scope.h"

#include <new>
#include <stdexcept>

#include "tessel/serialize/node_serializer.h"

namespace tessel::graphql {

// Supplies the scope that ties a tree to its GraphQL query variables, and decodes archive bytes
// into a tree over such a scope. The constructor replaces null variables with the empty set, so
// canonicalName can dereference them unchecked. readArchiveTree wraps the decoded store in an
// update, the update in a scope and the scope in a tree, turning decoding failures into an error
// object.
TreeScopeWithGraphQL::TreeScopeWithGraphQL(UpdatePtr update, const std::shared_ptr<consistency::LayeredService>& owner,
                                           QueryVariablesPtr variables)
    : TreeScope(std::move(update), owner), variables_(variables ? std::move(variables) : emptyQueryVariables()) {}

TreeScopeWithGraphQL::TreeScopeWithGraphQL(UpdatePtr update, QueryVariablesPtr variables)
    : TreeScopeWithGraphQL(std::move(update), nullptr, std::move(variables)) {}

bool TreeScopeWithGraphQL::nameNeedsCanonicalizing(std::string_view name) const {
  // A "$" anywhere in the name is enough; names without one can be used as they stand.
  return name.find('$') != std::string_view::npos;
}

std::string TreeScopeWithGraphQL::canonicalName(std::string_view name) const {
  return canonicalNameForField(name, *variables_);
}

bool TreeScopeWithGraphQL::isRecordedFieldName(std::string_view name) const {
  return name != "__typename" && name != "strong_id__";
}

std::shared_ptr<TreeScopeWithGraphQL> makeTreeScopeWithGraphQL(TreeScope::UpdatePtr update) {
  return std::make_shared<TreeScopeWithGraphQL>(std::move(update), emptyQueryVariables());
}

QueryVariablesPtr queryVariablesOfTree(const Tree& tree) {
  // The cast yields null for an absent scope as well as for one of another type, so both get new
  // empty variables.
  if (const auto* scope = dynamic_cast<const TreeScopeWithGraphQL*>(tree.scope().get())) return scope->queryVariables();
  return std::make_shared<const QueryVariables>();
}

TreePtr readArchiveTree(std::string_view bytes, platform::Ref<platform::Error>* error, QueryVariablesPtr variables) {
  // The error is written only on failure, so callers should test the returned tree, not the error.
  const auto fail = [error](const char* message) -> TreePtr {
    if (error != nullptr) {
      auto userInfo = platform::MutableDictionary::make();
      userInfo->setObject(platform::str(message), "message");
      *error = platform::Error::make(kTreeDeserializationErrorDomain, 1, userInfo);
    }
    return nullptr;
  };
  try {
    serialize::ArchiveBlob blob = serialize::readArchiveBlob(bytes);
    // Only the store is moved out of the blob; its root is still needed below to create the tree.
    auto update = std::make_shared<const consistency::Update>(consistency::Update{std::move(blob.store), nullptr, {}});
    auto scope = std::make_shared<TreeScopeWithGraphQL>(std::move(update), std::move(variables));
    return Tree::create(blob.root, std::move(scope));
  } catch (const std::runtime_error& failure) {
    return fail(failure.what());
  } catch (const std::bad_alloc&) {
    // Counts are checked against the input first; what is left is a store larger than memory.
    return fail("Not enough memory for the deserialized NodeStore.");
  }
}

}  // namespace tessel::graphql
