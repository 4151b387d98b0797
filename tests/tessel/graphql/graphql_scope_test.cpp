// Canonical field names, GraphQL scopes (recorded names, '$' names) and reading archive blobs
// into trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tessel/layered_service_double.h"
#include "tessel/graphql/tree_scope.h"
#include "tessel/serialize/node_serializer.h"

namespace tessel::graphql {
namespace {

// Each value is stored in two forms, as a dynamic value and as text, and the canonical names show
// the text exactly as given. A string variable therefore has to bring its own quotes: "id" is
// "\"42\"", which gives user(id:"42").
QueryVariables variablesWith(std::vector<std::pair<std::string, std::string>> entries) {
  auto params = std::make_shared<Parameters>();
  for (auto& [name, text] : entries) (*params)[name] = ParameterValue{brindle::dynamic(text), text};
  return QueryVariables(std::move(params), std::make_shared<const Parameters>());
}

TEST(CanonicalName, Cases) {
  const QueryVariables vars = variablesWith({{"n", "10"}, {"id", "\"42\""}, {"after", "\"c,1\""}});
  // Variables are replaced at any depth of lists and objects, and one without a value becomes
  // `def`. Text inside a quoted string stays as it is: a '$', a comma or a bracket there means
  // nothing, and an escaped quote does not end the string, so in the "say" case only the $n after
  // the closing quote turns into 10. What follows the closing parenthesis is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"name", "name"},
      {"friends(first:$n)", "friends(first:10)"},
      {"friends(first:$missing)", "friends(first:def)"},
      {"friends(first:$n,after:$after)", "friends(first:10,after:\"c,1\")"},
      {"user(id:$id)", "user(id:\"42\")"},
      {"search(q:\"a,b)[c]$n\")", "search(q:\"a,b)[c]$n\")"},
      {"search(q:\"say \\\"$n\\\", ok\",n:$n)", "search(q:\"say \\\"$n\\\", ok\",n:10)"},
      {"m(ids:[$n,2,$x])", "m(ids:[10,2,def])"},
      {"m(ids:[[1,$n],[$n]])", "m(ids:[[1,10],[10]])"},
      {"m(o:{a:$n,b:{c:$x}})", "m(o:{a:10,b:{c:def}})"},
      {"m(a:1)trailing", "m(a:1)"},
      {"m(a:5)", "m(a:5)"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(expected, canonicalNameForField(name, vars)) << name;
  // With no variables at all, the result is the same as for a single missing one.
  EXPECT_EQ("f(a:def)", canonicalNameForField("f(a:$n)", *emptyQueryVariables()));
}

TEST(QueryVariables, EmptyInstanceIsSharedAndCopiesShareMaps) {
  EXPECT_EQ(emptyQueryVariables(), emptyQueryVariables());
  EXPECT_TRUE(emptyQueryVariables()->variables->empty());
  const QueryVariables vars = variablesWith({{"n", "1"}});
  // Pointer equality again: copying the variables shares the map and does not duplicate its
  // entries.
  EXPECT_EQ(vars.variables, makeSharedQueryVariables(vars)->variables);
}

// The node has the empty kind, and the tests address it as NodeKey{0, id}.
NodePtr nodeWithId(uint64_t id, std::vector<FieldPtr> fields) {
  Node::Builder builder(emptyNodeKind());
  builder.setId(id);
  for (FieldPtr& field : fields) builder.setField(std::move(field));
  return builder.build();
}

using NullService = testing::NullLayeredService;

TEST(TreeScopeWithGraphQL, BookkeepingNamesAreNotRecordedAndDollarNamesAreCanonical) {
  const NodeKey root{0, 1};
  NodeStore store;
  // The field is stored under its canonical name, so a lookup by "friends(first:$n)" can succeed
  // only if the scope first replaces the variable.
  store.put(nodeWithId(1, {makeStringField("__typename", "XDTUserDict"), makeIntField("friends(first:10)", 3)}));
  auto observed = makeStringActiveFields();
  // The update already carries one active field, so a false pending() below also shows that fields
  // observed earlier do not count as new reads.
  observed->addField(root, std::string("x"));
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(std::move(store)), observed, {}});
  auto service = std::make_shared<NullService>();
  auto scope = std::make_shared<TreeScopeWithGraphQL>(
      update, service, std::make_shared<const QueryVariables>(variablesWith({{"n", "10"}})));
  TreePtr tree = Tree::create(root, scope);
  ASSERT_NE(nullptr, tree);

  // The value of "__typename" is returned as usual; only the recording is skipped.
  EXPECT_NE(nullptr, lookupFieldWithPositionHint(*tree, "__typename", false, nullptr));
  // The node has no such field, and the failed lookup is not recorded either.
  lookupFieldWithPositionHint(*tree, "strong_id__", false, nullptr);
  EXPECT_FALSE(scope->pending());

  EXPECT_NE(nullptr, lookupFieldWithPositionHint(*tree, "friends(first:$n)", false, nullptr));
  auto recorded = scope->activeFieldsCopy();
  // The record must use the canonical name, the one the store uses; a name with '$' would match no
  // stored field.
  EXPECT_TRUE(recorded->hasField(root, "friends(first:10)"));
  EXPECT_FALSE(recorded->hasField(root, "friends(first:$n)"));

  // A pre-resolved name is used as given.
  struct Null final : Tree::FieldVisitor {
    // Only this visit is counted, so one null means that the field was looked for and not found,
    // rather than found with some value.
    void visitNull(std::string_view) override { nulls++; }
    void visitBool(std::string_view, bool) override {}
    void visitInt(std::string_view, int32_t) override {}
    void visitInt64(std::string_view, int64_t) override {}
    void visitDouble(std::string_view, double) override {}
    void visitString(std::string_view, std::string_view) override {}
    void visitTree(std::string_view, const std::shared_ptr<Tree>&) override {}
    void visitBoolVector(std::string_view, const std::vector<bool>&) override {}
    void visitIntVector(std::string_view, const std::vector<int32_t>&) override {}
    void visitInt64Vector(std::string_view, const std::vector<int64_t>&) override {}
    void visitDoubleVector(std::string_view, const std::vector<double>&) override {}
    void visitStringVector(std::string_view, const std::vector<std::string>&) override {}
    void visitTreeVector(std::string_view, const std::vector<std::shared_ptr<Tree>>&) override {}
    void visitEmptyVector(std::string_view) override {}
    int nulls = 0;
  } visitor;
  // The same name gave a value through the ordinary lookup. Here '$n' is not replaced, the node
  // has no field with that literal name, and the read is recorded under it unchanged.
  visitPreResolvedField(*tree, "friends(first:$n)", visitor);
  EXPECT_EQ(1, visitor.nulls);
  EXPECT_TRUE(scope->activeFieldsCopy()->hasField(root, "friends(first:$n)"));

  EXPECT_EQ(scope->queryVariables(), queryVariablesOfTree(*tree));
  // A scope without GraphQL variables yields the empty set, not null, so the result can be used
  // without a check.
  TreePtr plain = Tree::create(root, std::make_shared<TreeScope>(update->store));
  EXPECT_TRUE(queryVariablesOfTree(*plain)->variables->empty());
}

TEST(ReadArchiveTree, BlobBecomesATreeAndFailuresBecomeTheDecodingError) {
  NodeStore store;
  store.put(nodeWithId(1, {makeStringField("name", "ada")}));
  const std::string blob = serialize::writeArchiveBlob(store, NodeKey{0, 1});
  platform::Ref<platform::Error> error;
  TreePtr tree = readArchiveTree(blob, &error);
  ASSERT_NE(nullptr, tree);
  EXPECT_EQ(nullptr, error);
  // The tree needs this kind of scope for '$' names to be resolved when it is read.
  EXPECT_NE(nullptr, dynamic_cast<TreeScopeWithGraphQL*>(tree->scope().get()));

  std::string wrongVersion = blob;
  // Changing the first byte is enough to get the version mismatch error; the rest of the blob is
  // left intact.
  wrongVersion[0] = 9;
  EXPECT_EQ(nullptr, readArchiveTree(wrongVersion, &error));
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("Tessel_tree_deserialization_Failed", error->domain());
  EXPECT_EQ(1, error->code());
  // The domain and code are those of a decoding failure in general; the actual reason is found
  // only in the user info, under "message".
  auto message = platform::cast<platform::String>(error->userInfo()->objectForKey(platform::str("message")));
  ASSERT_NE(nullptr, message);
  EXPECT_EQ(serialize::kVersionMismatchMessage, message->utf8());
  // A blob cut to six bytes also gives a null tree, and a caller that does not want the reason may
  // pass null for the error.
  EXPECT_EQ(nullptr, readArchiveTree(blob.substr(0, 6), nullptr));
}

}  // namespace
}  // namespace tessel::graphql
