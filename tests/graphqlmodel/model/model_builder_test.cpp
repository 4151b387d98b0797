// Model builders, the GraphQL tree updater, the model-selection walks and the GraphQL errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graphqlmodel/model/graphql_errors.h"
#include "graphqlmodel/model/model_builder.h"
#include "graphqlmodel/model/model_info_loader.h"
#include "graphqlmodel/model/scalar_fields.h"
#include "tessel/graphql/tree_scope.h"
#include "tests/platform/archiving/plist_python.h"
#include "tests/tessel/graphql/reader_fragment_doubles.h"

namespace {

using namespace tessel;
using platform::arr;
using platform::Id;
using platform::num;
using platform::str;
using tessel::graphqltest::nodeWithId;

// Builds query variables from two maps, of which the first is searched before the second. Each
// entry gets an empty text, so what the tests see through this helper rests on the dynamic value
// alone. Assignment through operator[] means that a name listed twice in one list keeps its last
// value.
graphql::QueryVariables variablesOf(std::vector<std::pair<std::string, brindle::dynamic>> first,
                                    std::vector<std::pair<std::string, brindle::dynamic>> second = {}) {
  auto a = std::make_shared<graphql::Parameters>();
  for (auto& [name, value] : first) (*a)[name] = {value, ""};
  auto b = std::make_shared<graphql::Parameters>();
  for (auto& [name, value] : second) (*b)[name] = {value, ""};
  return graphql::QueryVariables(a, b);
}

// ---- Walks ----------------------------------------------------------------------------------

TEST(ModelSelectionWalks, BooleanVariableReadsTheFirstMapThenTheSecond) {
  // "text" stands in both maps, as the string "true" in the first and as the boolean true in the
  // second. A lookup that went on past an unsuitable entry would answer true for it; the expected
  // nullopt shows that the search ends at the first map that holds the name.
  const auto variables = variablesOf({{"on", true}, {"text", "true"}, {"off", false}}, {{"text", true}, {"later", false}});
  EXPECT_EQ(std::optional<bool>(true), graphql::booleanVariable("on", variables));
  EXPECT_EQ(std::optional<bool>(false), graphql::booleanVariable("off", variables));
  EXPECT_EQ(std::nullopt, graphql::booleanVariable("text", variables));  // found first, not a boolean
  EXPECT_EQ(std::optional<bool>(false), graphql::booleanVariable("later", variables));
  EXPECT_EQ(std::nullopt, graphql::booleanVariable("none", variables));
}

// Tries selectionIsIncluded on rows with conditions and no block list, then on rows with a block
// list and no conditions, so that a failure points to one of the two reasons for leaving a field
// out.
TEST(ModelSelectionWalks, SelectionIsIncludedByTheFirstConditionAndTheBlockList) {
  const auto condition = [](const char* variable, uint64_t type) {
    XQGraphQLModelFieldAttribute attribute{};
    attribute.kind = kXQAttributeCondition;
    // A condition keeps its variable's name as text in word1 and its type as a number in word2.
    // The empty braces above zero the other members, so no undefined value reaches the call.
    attribute.word1.text = variable;
    attribute.word2.number = type;
    return attribute;
  };
  struct Case {
    std::vector<XQGraphQLModelFieldAttribute> attributes;
    bool included;
    const char* what;
  };
  // The rule behind the table: include-if drops a field when its variable is the boolean false,
  // and skip-if when it is the boolean true. A variable that is missing or holds text leaves the
  // field in, while "always" and "never" do not depend on the variable's value.
  const std::vector<Case> cases = {
      {{}, true, "no condition"},
      {{condition("v", kXQConditionAlways)}, true, "always"},
      {{condition("missing", kXQConditionIncludeIf)}, true, "include-if, variable missing"},
      {{condition("text", kXQConditionIncludeIf)}, true, "include-if, not a boolean"},
      {{condition("later", kXQConditionIncludeIf)}, false, "include-if, false in the second map"},
      {{condition("on", kXQConditionIncludeIf)}, true, "include-if, true"},
      {{condition("on", kXQConditionSkipIf)}, false, "skip-if, true"},
      {{condition("missing", kXQConditionSkipIf)}, true, "skip-if, missing"},
      {{condition("on", kXQConditionNever)}, false, "never"},
      {{condition("on", kXQConditionNever | 4)}, false, "type in the low two bits"},
      {{condition("on", kXQConditionAlways), condition("on", kXQConditionNever)}, true, "only the first counts"},
  };
  // "later" is put in the second map alone, so the case that expects false for it fails if the
  // condition looks no further than the first map.
  const auto variables = variablesOf({{"on", true}, {"text", "yes"}}, {{"later", false}});
  for (const Case& c : cases) {
    XQGraphQLModelFieldInfo row{};
    row.key = "field";
    // The row borrows the case's vector through a raw pointer, so the vector must outlive the
    // call. For the case without conditions the count is 0, and the pointer, which may then be
    // null, must not be read.
    row.attributeCount = c.attributes.size();
    row.attributes = c.attributes.data();
    EXPECT_EQ(c.included, graphql::selectionIsIncluded(row, variables, nullptr)) << c.what;
  }
  // The rows below have no attributes, so the block list alone can exclude them. The list is
  // looked up by type name first and then asked about the row's key: "blocked" is held back for
  // "User", "other" is not. The temporary that lookup returns lives to the end of the full
  // expression, long enough for the raw pointer taken from it.
  const graphql::ConsistencyBlockList blockList({{"User", "blocked", "deeper"}});
  XQGraphQLModelFieldInfo row{};
  row.key = "blocked";
  EXPECT_FALSE(graphql::selectionIsIncluded(row, variables, blockList.lookup("User").get()));
  row.key = "other";
  EXPECT_TRUE(graphql::selectionIsIncluded(row, variables, blockList.lookup("User").get()));
}

// Root 1 {friend -> 2, pals -> [2, 3], extra}; 2 {name}; 3 {name}; 4 is never reached.
NodeStore walkStore() {
  NodeStore store;
  // The edge "gone" points to id 99, for which no node is put. It does no harm as long as a model
  // does not select it, and the test of missing targets relies on it.
  store.put(nodeWithId(1, {makeNodeKeyField("friend", {0, 2}), makeNodeKeyVectorField("pals", {{0, 2}, {0, 3}}),
                           makeStringField("extra", "x"), makeNodeKeyField("gone", {0, 99})}));
  store.put(nodeWithId(2, {makeStringField("name", "bo")}));
  store.put(nodeWithId(3, {makeStringField("name", "cy")}));
  store.put(nodeWithId(4, {makeStringField("name", "dee")}));
  return store;
}

// Reduces a store to its sorted ids, so that the comparisons do not depend on the order in which
// the store iterates. The first half of the key is dropped, which loses nothing here because the
// tests' keys all have 0 there.
std::vector<uint64_t> idsOf(const NodeStore& store) {
  std::vector<uint64_t> ids;
  for (const auto& [key, node] : store) ids.push_back(key.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ModelSelectionWalks, PutReachableNodesCollectsEachNodeOnceThroughEdgesAndSpreads) {
  // "Person" is spelled out under "friend" and then referred to by name from "pals", so the loader
  // has to resolve the name. Node 1 has neither "hidden" nor the spread's "absent" field; this
  // does not matter until a walk requires fields.
  const auto infos = XQGraphQLModelInfoSet::fromJSON(R"({"name":"Root","fields":[
      {"key":"friend","kind":5,"model":{"name":"Person","fields":[{"key":"name","kind":1}]}},
      {"key":"pals","kind":5,"list":true,"model":"Person"},
      {"key":"hidden","kind":1,"condition":{"variable":"v","type":3}}],
    "conversions":[{"name":"Spread","model":{"name":"Spread","fields":[{"key":"extra","kind":1},{"key":"absent","kind":1}]}}]})");
  const NodeStore source = walkStore();
  const auto variables = std::make_shared<const graphql::QueryVariables>();

  NodeStore out;
  // The last two arguments are requireFields and the flag for walking the node as a spread. Node 4
  // stays out because no edge leads to it, and the dangling edge "gone" does not fail the walk
  // because the model does not name it.
  EXPECT_TRUE(putReachableNodes(out, infos->root(), source.get({0, 1}), source, variables, false, false));
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), idsOf(out));  // 2 reached twice, 1 also through the spread

  // As a spread, the node itself is not put.
  NodeStore spread;
  EXPECT_TRUE(putReachableNodes(spread, infos->root(), source.get({0, 1}), source, variables, false, true));
  EXPECT_EQ((std::vector<uint64_t>{2, 3}), idsOf(spread));

  // requireFields: the spread's "absent" field stops the walk; nodes put before stay.
  NodeStore required;
  // Node 1 is missing although 2 and 3 are present: a node is put after its own edges and spreads
  // have been walked, so a failure in its spread comes before its turn. Callers that get false
  // must expect a partly filled store.
  EXPECT_FALSE(putReachableNodes(required, infos->root(), source.get({0, 1}), source, variables, true, false));
  EXPECT_EQ((std::vector<uint64_t>{2, 3}), idsOf(required));

  // The model, the node and the variables are null in turn. The three calls share one store, so
  // the single check at the end shows that none of them put anything before giving up.
  NodeStore none;
  EXPECT_FALSE(putReachableNodes(none, nullptr, source.get({0, 1}), source, variables, false, false));
  EXPECT_FALSE(putReachableNodes(none, infos->root(), nullptr, source, variables, false, false));
  EXPECT_FALSE(putReachableNodes(none, infos->root(), source.get({0, 1}), source, nullptr, false, false));
  EXPECT_TRUE(none.empty());
}

TEST(ModelSelectionWalks, AMissingTargetFailsTheWholeWalk) {
  // "friend" comes before "gone" on purpose: node 2 is put first, and then the walk meets the edge
  // to 99. The order of the fields therefore decides what is left in the store when the walk
  // fails.
  const auto infos = XQGraphQLModelInfoSet::fromJSON(R"({"name":"Root","fields":[
      {"key":"friend","kind":5,"model":{"name":"Person","fields":[{"key":"name","kind":1}]}},
      {"key":"gone","kind":5,"model":"Person"}]})");
  const NodeStore source = walkStore();
  NodeStore out;
  // requireFields is false here, so a missing edge target fails the walk even where missing fields
  // would be accepted.
  EXPECT_FALSE(putReachableNodes(out, infos->root(), source.get({0, 1}), source,
                                 std::make_shared<const graphql::QueryVariables>(), false, false));
  EXPECT_EQ((std::vector<uint64_t>{2}), idsOf(out));
}

TEST(ModelSelectionWalks, SelfReferringModelsOverCyclesEnd) {
  // The model names itself and the two nodes point at each other, so neither the model nor the
  // data sets an end to the recursion. The walk has to notice that it has been at a node before.
  // Both nodes have "next", so requiring fields does not stop it early.
  const auto infos = XQGraphQLModelInfoSet::fromJSON(R"({"name":"Node","fields":[{"key":"next","kind":5,"model":"Node"}]})");
  NodeStore source;
  source.put(nodeWithId(1, {makeNodeKeyField("next", {0, 2})}));
  source.put(nodeWithId(2, {makeNodeKeyField("next", {0, 1})}));
  NodeStore out;
  EXPECT_TRUE(putReachableNodes(out, infos->root(), source.get({0, 1}), source,
                                std::make_shared<const graphql::QueryVariables>(), true, false));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), idsOf(out));
}

// ---- Builder and tree updater ---------------------------------------------------------------

const char* const kUserJSON = R"({"name":"User","fields":[
  {"key":"strong_id__","selector":"strongId","kind":1},{"key":"__typename","selector":"typename","kind":1},
  {"key":"username","kind":1},{"key":"age","kind":2},{"key":"big","kind":3},{"key":"born","kind":6},
  {"key":"tags","kind":1,"list":true},{"key":"scores","kind":4,"list":true},{"key":"flags","kind":0,"list":true},
  {"key":"friend","kind":5,"model":"User"},{"key":"pals","kind":5,"list":true,"model":"User"},
  {"key":"posts","kind":7,"model":"User"}]})";

// Parses kUserJSON on the first call and keeps the set in a static. The raw pointer returned leads
// into that set, and builders and models go on using it, so the set must not be a local that dies
// with the call.
const XQGraphQLModelInfo* userInfo() {
  static const auto infos = XQGraphQLModelInfoSet::fromJSON(kUserJSON);
  return infos->root();
}

// Makes a builder for a new "User" tree. The identity goes through the forwarded setter: the row
// with key "strong_id__" has the selector "strongId", which gives "setStrongId:". With null no
// identity is set, which is enough for tests that look at names alone.
platform::Ref<XQGraphQLModelBuilder> newUser(const char* strongId) {
  auto builder = XQGraphQLModelBuilder::withTreeBuilder(XQGraphQLTreeUpdater::rawBuilderWithType("User"), userInfo());
  if (strongId != nullptr) builder->invoke("setStrongId:", std::vector<Id>{str(strongId)});
  return builder;
}

TEST(XQGraphQLModelBuilder, SetterNamesAreSetWithTheFirstCharacterUpperCased) {
  const auto builder = newUser(nullptr);
  EXPECT_TRUE(builder->respondsTo("setUsername:"));
  // In Objective-C type encoding "@@:@" reads: returns an object, takes the receiver, the selector
  // and one object argument. That is the shape of a setter that returns its builder.
  EXPECT_EQ(std::optional<std::string>("@@:@"), builder->signature("setUsername:"));
  // Each name breaks one part of the rule: lower-case first letter, no colon, a plain getter, the
  // "Value" ending that getters may have, an empty property name, and a property that the model
  // does not list.
  for (const char* selector : {"setusername:", "setUsername", "username", "setUsernameValue:", "set:", "setPostz:"}) {
    EXPECT_FALSE(builder->respondsTo(selector)) << selector;
    EXPECT_EQ(std::nullopt, builder->signature(selector)) << selector;
  }
  try {
    (void)builder->invoke("setusername:", std::vector<Id>{str("x")});
    // Reached when the call above does not throw. Without this line a builder that quietly
    // accepted the name would pass the test.
    ADD_FAILURE() << "a lower-case setter was answered";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(platform::kInvalidArgumentException, e.name());
    EXPECT_NE(std::string::npos, e.reason().find("unrecognized selector")) << e.reason();
  }
  // Without a model info nothing is a setter.
  EXPECT_FALSE(XQGraphQLModelBuilder::withTreeBuilder(XQGraphQLTreeUpdater::rawBuilderWithType("User"), nullptr)
                   ->respondsTo("setUsername:"));
}

TEST(XQGraphQLModelBuilder, BuildsANewTreeFromSetters) {
  const auto builder = newUser("u1");
  EXPECT_EQ(builder, builder->invoke("setUsername:", std::vector<Id>{str("ann")}));  // setters chain
  // The second call replaces "ann"; the built node is checked for "maren" further down.
  builder->invoke("setUsername:", std::vector<Id>{str("maren")});
  builder->invoke("setAge:", std::vector<Id>{str("42")});                           // a string in integer form
  builder->invoke("setBorn:", std::vector<Id>{platform::Date::withTimeIntervalSince1970(90.75)});
  builder->invoke("setTags:", std::vector<Id>{arr({})});
  builder->invoke("setScores:", std::vector<Id>{nullptr});
  builder->invoke("setFlags:", std::vector<Id>{arr({true, arr({}), false})});  // a non-number element dropped
  builder->invoke("setPosts:", std::vector<Id>{str("ignored")});               // connections are never set

  // A nil array is kept as an argument under its key, with the shared null as its value, and is
  // not left out. This is what lets the build write a null field for it.
  const auto& args = *builder->treeBuilder()->args();
  EXPECT_EQ(XQNullValue(), args.objectForKey(str("scores")));

  const auto model = builder->getResult();
  ASSERT_TRUE(model);
  const auto tree = platform::cast<XQTesselTree>(model->tree());
  ASSERT_TRUE(tree);
  const NodePtr& root = tree->tree()->root();
  // The node's id is computed from the type name, the separator and the strong id, here "User" and
  // "u1", so the argument given to newUser decides which node is built.
  EXPECT_EQ(keyTextId(std::string("User") + kKeyTextSeparator + "u1"), root->id());
  EXPECT_EQ("maren", *fieldStringValue(*root->findField("username")));
  // The string "42" was turned into an integer because the model gives "age" an integer kind: the
  // field's type is 'i', and the getter below returns the number 42.
  EXPECT_EQ('i', root->findField("age")->type());
  // An empty array and a nil one stay distinct in the node: "tags" was set to an array without
  // elements and has type 'E', "scores" was set to nil and has the null type 'e'.
  EXPECT_EQ('E', root->findField("tags")->type());
  EXPECT_EQ('e', root->findField("scores")->type());
  EXPECT_EQ(nullptr, root->findField("posts"));
  EXPECT_TRUE(platform::isEqual(str("maren"), model->invoke("username")));
  EXPECT_TRUE(platform::isEqual(num(42LL), model->invoke("ageValue")));
  const auto born = platform::cast<platform::Date>(model->invoke("born"));
  ASSERT_TRUE(born);
  EXPECT_EQ(90.0, born->timeIntervalSince1970());  // whole seconds
  EXPECT_TRUE(platform::isEqual(arr({true, false}), model->invoke("flags")));
}

TEST(XQGraphQLTreeUpdater, NilArraysStoreTheSharedNullForEveryKind) {
  const auto updater = XQGraphQLTreeUpdater::rawBuilderWithType("T");
  updater->setBooleanArray(nullptr, "b");
  updater->setIntegerArray(nullptr, "i");
  updater->setLongArray(nullptr, "l");
  updater->setDoubleArray(nullptr, "d");
  updater->setStringArray(nullptr, "s");
  updater->setEdgeArray(nullptr, "e", userInfo());
  // A value that is not an updater is treated like nil: the key is stored with the shared null,
  // and no exception is thrown.
  updater->setEdgeValue(str("no updater"), "v", userInfo());
  for (const char* key : {"b", "i", "l", "d", "s", "e", "v"}) {
    EXPECT_EQ(XQNullValue(), updater->args()->objectForKey(str(key))) << key;
  }
}

TEST(XQGraphQLTreeUpdater, EdgesCarryTheirNodesIntoTheBuild) {
  // The friend builder is used twice below, as the single edge and as the last element of the
  // list, so the build has to accept the same node from two fields.
  const auto friendBuilder = newUser("u2");
  friendBuilder->invoke("setUsername:", std::vector<Id>{str("bo")});
  const auto palBuilder = newUser("u3");
  palBuilder->invoke("setUsername:", std::vector<Id>{str("cy")});
  const auto builder = newUser("u1");
  builder->invoke("setFriend:", std::vector<Id>{friendBuilder});  // a nested builder stands for its tree builder
  builder->invoke("setPals:", std::vector<Id>{arr({palBuilder->treeBuilder(), str("dropped"), friendBuilder})});
  const auto model = builder->getResult();
  ASSERT_TRUE(model);
  // The parent's own arguments hold just the edge. That the name can be read through it shows that
  // the child's node was brought into the new tree's store.
  const auto friendModel = platform::cast<XQGraphQLModel>(model->invoke("friend"));
  ASSERT_TRUE(friendModel);
  EXPECT_TRUE(platform::isEqual(str("bo"), friendModel->invoke("username")));
  const auto pals = platform::cast<platform::Array>(model->invoke("pals"));
  ASSERT_TRUE(pals);
  // Three elements went in, the string was dropped, and two remain in their order: u3 ("cy")
  // first, then u2 ("bo").
  ASSERT_EQ(2u, pals->count());
  EXPECT_TRUE(platform::isEqual(str("cy"), platform::cast<XQGraphQLModel>(pals->objectAtIndex(0))->invoke("username")));
}

TEST(XQGraphQLTreeUpdater, UpdatingATreeKeepsItsIdentityAndSelectsReachableNodes) {
  // Root 1 (User u1) {username, friend -> 2}, 2 {username}, 5 unreachable.
  NodeStore store;
  store.put(nodeWithId(1, {makeStringField("__typename", "User"), makeStringField("strong_id__", "u1"),
                           makeStringField("username", "ann"), makeNodeKeyField("friend", {0, 2})}));
  store.put(nodeWithId(2, {makeStringField("username", "bo")}));
  store.put(nodeWithId(5, {makeStringField("username", "lost")}));
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(std::move(store)), nullptr, {}});
  const auto base = XQTesselTree::withTreePtr(
      Tree::create({0, 1}, std::make_shared<graphql::TreeScopeWithGraphQL>(update, graphql::emptyQueryVariables())));

  const auto updater = XQGraphQLTreeUpdater::updaterFromTree(base);
  EXPECT_EQ("", updater->rawType());
  // An updater made from a tree ignores a new strong id, so an update cannot turn the node into
  // another one. The argument count stays at 0 and strongIdValue stays empty.
  updater->setStringValue(str("other"), "strong_id__");
  EXPECT_EQ(0u, updater->args()->count());  // changes nothing at all
  EXPECT_FALSE(updater->strongIdValue());

  const auto builder = XQGraphQLModelBuilder::withTreeBuilder(updater, userInfo());
  builder->invoke("setUsername:", std::vector<Id>{str("maren")});
  const auto model = builder->getResult();
  ASSERT_TRUE(model);
  const auto tree = platform::cast<XQTesselTree>(model->tree());
  ASSERT_TRUE(tree);
  EXPECT_NE(base, tree);
  // The result is a new wrapper over the same node: its id is still 1, and the strong id still
  // reads "u1" although "other" was passed above.
  EXPECT_EQ(1u, tree->tree()->root()->id());
  EXPECT_EQ("u1", *fieldStringValue(*tree->tree()->root()->findField("strong_id__")));
  EXPECT_TRUE(platform::isEqual(str("maren"), model->invoke("username")));
  // Node 5 was in the base store but no selected edge leads to it, so the build leaves it behind.
  // The new store holds what the model info reaches and is not a copy of the old one.
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), idsOf(tree->tree()->scope()->store()));
  // The base tree is untouched.
  EXPECT_EQ("ann", *fieldStringValue(*base->tree()->root()->findField("username")));

  // A nested updater over that tree brings only the nodes the model info selects.
  const auto outer = XQGraphQLTreeUpdater::rawBuilderWithType("User");
  outer->setEdgeValue(XQGraphQLTreeUpdater::updaterFromTree(base), "friend", userInfo());
  outer->setEdgeValue(XQGraphQLTreeUpdater::updaterFromTree(base), "friend", userInfo());
  ASSERT_EQ(2u, outer->additionalSnapshots().size());  // the same field twice: the list only grows
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), idsOf(*outer->additionalSnapshots()[0]));
}

// ---- Errors -----------------------------------------------------------------------------------

// Writes whatever the test puts in under a class name, to make archives the classes never write.
class RawCoded final : public platform::Object, public platform::Coding {
 public:
  // The body must hold a callable, since encodeWithCoder calls it unchecked and an empty
  // std::function throws std::bad_function_call.
  RawCoded(std::string name, std::function<void(platform::Coder&)> body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string className() const override { return name_; }
  // The archive records this name, so the unarchiver creates the real error class from whatever
  // the body wrote. That is how the tests feed it values its own encoder would not produce.
  std::string classForCoder() const override { return name_; }
  void encodeWithCoder(platform::Coder& coder) const override { body_(coder); }

 private:
  std::string name_;
  std::function<void(platform::Coder&)> body_;
};

// Archives an object and reads it back as className, then casts to T. A failure in archiving or a
// result of another class comes back as null, and the error object is not reported, so callers
// must assert on the result before using it.
template <class T>
platform::Ref<T> roundTrip(const Id& object, const char* className) {
  // Runs on each call, before the archive is opened, because the unarchiver is given the class by
  // its name.
  XQGraphQLRegisterErrorClasses();
  platform::Ref<platform::Error> error;
  const auto data = platform::KeyedArchiver::archivedDataWithRootObject(object, &error);
  if (!data) return nullptr;
  return platform::cast<T>(platform::KeyedUnarchiver::unarchivedObjectOfClass(className, *data, &error));
}

TEST(GraphQLErrors, ResponseErrorsKeepTextsOnlyForANonZeroCode) {
  // With code 0 the description and the summary are dropped, while the additional information is
  // kept whatever the code.
  const XQGraphQLResponseError zero(0, str("d"), str("s"), str("rest"));
  EXPECT_FALSE(zero.description_());
  EXPECT_FALSE(zero.summary());
  EXPECT_TRUE(platform::isEqual(str("rest"), zero.additionalInfoFromRESTDoNotUseExceptForMigration()));

  // A negative code shows that the sign survives the archive, and the nil last argument shows that
  // a missing value comes back as nil.
  const auto back = roundTrip<XQGraphQLResponseError>(
      std::make_shared<XQGraphQLResponseError>(-7, str("d"), str("s"), nullptr), "XQGraphQLResponseError");
  ASSERT_TRUE(back);
  EXPECT_EQ(-7, back->code());
  EXPECT_TRUE(platform::isEqual(str("d"), back->description_()));
  EXPECT_TRUE(platform::isEqual(str("s"), back->summary()));
  EXPECT_FALSE(back->additionalInfoFromRESTDoNotUseExceptForMigration());
}

TEST(GraphQLErrors, NetworkStackCodesRoundTripAndKeepTheirLow16Bits) {
  const auto back = roundTrip<XQGraphQLFibrelError>(std::make_shared<XQGraphQLFibrelError>(503), "XQGraphQLFibrelError");
  ASSERT_TRUE(back);
  EXPECT_EQ(503, back->code());

  // 0x1F7F7 needs 17 bits. Reading it back drops the top one and leaves 0xF7F7. RawCoded writes
  // the number directly, so the cut has to happen while decoding.
  const auto wide = roundTrip<XQGraphQLFibrelError>(
      std::make_shared<RawCoded>("XQGraphQLFibrelError", [](platform::Coder& coder) { coder.encodeInt64(0x1F7F7, "code"); }),
      "XQGraphQLFibrelError");
  ASSERT_TRUE(wide);
  // The cast compares the bits without regard to sign: held in a signed 16-bit integer, 0xF7F7
  // would read as -2057.
  EXPECT_EQ(0xF7F7, static_cast<uint16_t>(wide->code()));
}

TEST(GraphQLErrors, ModelErrorsDropValuesOfTheWrongClass) {
  const auto paths = arr({"User.name", "User.friend.User.age"});
  const auto back = roundTrip<XQGraphQLModelError>(std::make_shared<XQGraphQLModelError>(str("m"), paths),
                                                   "XQGraphQLModelError");
  ASSERT_TRUE(back);
  EXPECT_TRUE(platform::isEqual(str("m"), back->message()));
  EXPECT_TRUE(platform::isEqual(paths, back->bubbledNullPaths()));

  // The archive holds a string where an array belongs. Just that value is dropped and reads nil;
  // the message beside it is kept, and the object itself is still created.
  const auto wrong = roundTrip<XQGraphQLModelError>(std::make_shared<RawCoded>("XQGraphQLModelError",
                                                                               [](platform::Coder& coder) {
                                                                                 coder.encodeObject(str("kept"), "message");
                                                                                 coder.encodeObject(str("x"), "bubbledNullPaths");
                                                                               }),
                                                    "XQGraphQLModelError");
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(platform::isEqual(str("kept"), wrong->message()));
  EXPECT_FALSE(wrong->bubbledNullPaths());
}

TEST(GraphQLErrors, ArchivesOpenWithPythonsPlistReader) {
  const auto data = platform::KeyedArchiver::archivedDataWithRootObject(
      arr({std::make_shared<XQGraphQLFibrelError>(503), std::make_shared<XQGraphQLModelError>(str("m"), arr({"A.b"})),
           std::make_shared<XQGraphQLResponseError>(9, str("d"), str("s"), str("r"))}));
  ASSERT_TRUE(data);
  // In a keyed archive "$objects" is a flat table, and an object's "$class" is an index into it,
  // read through .data. The isinstance test comes first because the table also holds plain
  // strings, where "code" in x would be a substring search. Sorting makes the printed list
  // independent of the table's order.
  const std::string script =
      "import plistlib,sys\n"
      "p = plistlib.load(open(sys.argv[1], \"rb\"))\n"
      "o = p[\"$objects\"]\n"
      "names = sorted(o[x[\"$class\"].data][\"$classname\"] for x in o if isinstance(x, dict) and \"code\" in x or "
      "isinstance(x, dict) and \"message\" in x)\n"
      "print(names)\n";
  EXPECT_EQ("['XQGraphQLFibrelError', 'XQGraphQLModelError', 'XQGraphQLResponseError']\n",
            platformtest::runPython(script, data.get()));
}

}  // namespace
