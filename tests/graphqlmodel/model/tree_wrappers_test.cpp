// Tree wrappers: field reads and typed accessors, query variables, reader-fragment reads, updaters,
// merging, deep equality under model infos, the model-info walk and active-field providers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphqlmodel/model/scalar_fields.h"
#include "graphqlmodel/model/tree_wrappers.h"
#include "tessel/graphql/tree_scope.h"
#include "tests/tessel/graphql/reader_fragment_doubles.h"
#include "tests/tessel/layered_service_double.h"

namespace {

using namespace tessel;
using tessel::graphqltest::nodeWithId;
using platform::arr;

// The keys of the sample nodes 1 to 3. kAbsent has no node in sampleStore, so an edge to it
// dangles, and a walk that starts there finds nothing.
const NodeKey kWrapperRoot{0, 1}, kWrapperFriend{0, 2}, kWrapperPal{0, 3}, kAbsent{0, 99};

// One root whose fields cover the cases of reading: null, empty array, digits in a string, an
// integer, a name with an argument, a good edge, a dangling edge and lists. It is returned by
// value, so a test may change its store without touching another's.
NodeStore sampleStore() {
  NodeStore store;
  store.put(nodeWithId(1, {makeStringField("__typename", "XDTUserDict"), makeNullField("strong_id__"),
                           makeStringField("name", "ada"), makeNullField("nothing"), makeEmptyVectorField("empty"),
                           makeStringField("digits", "12"), makeStringField("letters", "abc"),
                           makeIntField("count", 3), makeStringField("profile_pic_url", "u"),
                           makeStringField("picture(size:big)", "large"), makeNodeKeyField("friend", kWrapperFriend),
                           makeNodeKeyField("gone", kAbsent), makeNodeKeyVectorField("pals", {kWrapperFriend, kWrapperPal}),
                           makeInt64VectorField("ids", {4, 5})}));
  store.put(nodeWithId(2, {makeStringField("__typename", "XDTUserDict"), makeStringField("name", "bo"),
                           makeStringField("profile_pic_url", "p")}));
  store.put(nodeWithId(3, {makeStringField("name", "cy")}));
  return store;
}

// The variables differ in the ways that matter to the lookups: "flag" and "off" are booleans,
// "upper" is a string that merely looks like one, "sz" is meant for field arguments, and "later"
// is found in the second map alone.
graphql::QueryVariablesPtr sampleVariables() {
  auto first = std::make_shared<graphql::Parameters>();
  (*first)["flag"] = {brindle::dynamic(true), "true"};
  (*first)["upper"] = {brindle::dynamic(std::string("True")), "True"};
  (*first)["off"] = {brindle::dynamic(false), "false"};
  (*first)["sz"] = {brindle::dynamic(std::string("big")), "big"};
  auto second = std::make_shared<graphql::Parameters>();
  (*second)["later"] = {brindle::dynamic(true), "true"};
  return std::make_shared<const graphql::QueryVariables>(std::move(first), std::move(second));
}

// Wraps the store in an update without observed fields and puts a tree over it. The store is taken
// by value and moved on, so callers that are done with theirs pass it with std::move. The default
// variables are made anew for each call.
TreePtr graphQLTree(NodeStore store, graphql::QueryVariablesPtr variables = sampleVariables(), NodeKey root = kWrapperRoot) {
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(std::move(store)), nullptr, {}});
  return Tree::create(root, std::make_shared<graphql::TreeScopeWithGraphQL>(std::move(update), std::move(variables)));
}

platform::Ref<XQTesselTree> sampleWrapper() { return XQTesselTree::withTreePtr(graphQLTree(sampleStore())); }

TEST(XQTesselTree, NullTreeGivesNoWrapper) {
  // Both factories hand null through as null, so a caller may check the wrapper and need not check
  // the tree first.
  EXPECT_EQ(nullptr, XQTesselTree::withTreePtr(nullptr));
  EXPECT_EQ(nullptr, XQTesselTreeWithReaderFragment::withTreeWithReaderFragment(nullptr));
}

TEST(XQTesselTree, FieldsReadAsPlatformObjects) {
  const auto tree = sampleWrapper();
  // A null field is set but has no value and reads nil; a missing one is not set.
  EXPECT_TRUE(tree->isSet("nothing"));
  EXPECT_FALSE(tree->hasFieldValue("nothing"));
  EXPECT_EQ(nullptr, tree->field_UNTYPED("nothing"));
  EXPECT_FALSE(tree->isSet("missing"));
  // An edge to an absent node is neither set nor valued.
  EXPECT_FALSE(tree->isSet("gone"));
  EXPECT_EQ(nullptr, tree->field_UNTYPED("gone"));

  // An empty array field reads as an array without elements and not as nil, which keeps it apart
  // from the null field above.
  const auto empty = platform::cast<platform::MutableArray>(tree->field_UNTYPED("empty"));
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, empty->count());
  // "count" holds an integer. The array accessor answers a field of another type with an empty
  // array, not with nil, so its result can be counted directly.
  EXPECT_EQ(0u, tree->arrayField_UNTYPED("count")->count());
  EXPECT_TRUE(platform::isEqual(arr({4, 5}), tree->field_UNTYPED("ids")));
  // The second argument picks a selection in a reader fragment. A plain tree has no fragment and
  // reads the field as if the number were not there.
  EXPECT_TRUE(platform::isEqual(platform::num(3), tree->field_UNTYPED("count", 1234)));

  // The number accessor converts text: "12" gives 12, and "abc" gives nil because it is not a
  // number. The string accessor below does not convert the other way, so the integer "count" reads
  // nil through it.
  EXPECT_TRUE(platform::isEqual(platform::num(12), tree->numberField("digits")));
  EXPECT_EQ(nullptr, tree->numberField("letters"));
  EXPECT_TRUE(platform::isEqual(platform::str("ada"), tree->stringField("name")));
  EXPECT_EQ(nullptr, tree->stringField("count"));
  EXPECT_TRUE(platform::isEqual(arr({4, 5}), tree->numberArrayField("ids")));

  // An edge reads as a wrapper around the target node in the same store, so reads can go on from
  // there.
  const auto friendTree = platform::cast<XQTesselTree>(tree->field_UNTYPED("friend"));
  ASSERT_NE(nullptr, friendTree);
  EXPECT_EQ(kWrapperFriend, friendTree->nodeKey());
  EXPECT_TRUE(platform::isEqual(platform::str("bo"), friendTree->field_UNTYPED("name")));
  const auto pals = platform::cast<platform::Array>(tree->field_UNTYPED("pals"));
  ASSERT_NE(nullptr, pals);
  ASSERT_EQ(2u, pals->count());
  EXPECT_EQ(kWrapperPal, platform::cast<XQTesselTree>(pals->objectAtIndex(1))->nodeKey());
  // Without a model info the wrapper returns itself, and no second wrapper is made.
  EXPECT_EQ(tree, tree->tesselTreeWithModelInfo(nullptr));
}

TEST(XQTesselTree, QueryVariablesAndResolvedNames) {
  const auto tree = sampleWrapper();
  EXPECT_TRUE(tree->booleanVariable("flag"));
  EXPECT_FALSE(tree->booleanVariable("upper"));  // "True": case matters
  EXPECT_FALSE(tree->booleanVariable("off"));
  EXPECT_FALSE(tree->booleanVariable("missing"));
  // "later" is true, but in the second map, which booleanVariable does not consult.
  // transientBooleanVariable on the next line does.
  EXPECT_FALSE(tree->booleanVariable("later"));
  EXPECT_TRUE(tree->transientBooleanVariable("later"));
  // Despite its name this asks whether the variable exists: "upper" holds text and still counts.
  EXPECT_TRUE(tree->hasBooleanVariable("upper"));
  EXPECT_FALSE(tree->hasBooleanVariable("missing"));
  // The variable's text replaces "$sz" inside the name, which gives "picture(size:big)", the name
  // under which sampleStore keeps the field. The read on the next line does the same resolving
  // before it looks the field up.
  EXPECT_EQ("picture(size:big)", tree->resolveField("picture(size:$sz)")->utf8());
  EXPECT_TRUE(platform::isEqual(platform::str("large"), tree->field_UNTYPED("picture(size:$sz)")));

  // A plain scope has no variables.
  const auto plain =
      XQTesselTree::withTreePtr(Tree::create(kWrapperRoot, std::make_shared<TreeScope>(makeSharedNodeStoreMoved(sampleStore()))));
  // A plain scope answers like one whose variables are all missing: booleans are false, and a name
  // with a "$" part comes back unchanged.
  EXPECT_FALSE(plain->booleanVariable("flag"));
  EXPECT_FALSE(plain->hasBooleanVariable("flag"));
  EXPECT_EQ("picture(size:$sz)", plain->resolveField("picture(size:$sz)")->utf8());
}

TEST(XQTesselTreeUpdater, ArgumentsBecomeFieldsAndGatherEdgeStores) {
  // The child is an updater of its own with its own node. It is used below both as a single edge
  // and inside a list, next to a wrapper.
  const auto child = XQTesselTreeUpdater::withTreeType("XDTUserDict", *platform::dict({{"name", XQStringFromString(platform::str("eve"))}}));
  // One argument for each kind of value the updater accepts. 1 << 40 does not fit in 32 bits and
  // so needs the long field. The dates become 64-bit whole seconds, alone and in an array.
  const auto updater = XQTesselTreeUpdater::withTreeType(
      "XDTUserDict",
      *platform::dict({{"empty", arr({})},
                       {"i", XQIntegerFromNumber(*platform::num(5))},
                       {"l", XQLongFromNumber(*platform::num(1LL << 40))},
                       {"d", XQDoubleFromNumber(*platform::num(1.5))},
                       {"b", XQBoolFromNumber(*platform::boolean(true))},
                       {"s", XQStringFromString(platform::str("x"))},
                       {"t", std::make_shared<XQDate>(platform::Date::withTimeIntervalSince1970(9.7))},
                       {"n", XQNullValue()},
                       {"ints", arr({XQIntegerFromNumber(*platform::num(1)), XQIntegerFromNumber(*platform::num(2))})},
                       {"dates", arr({std::make_shared<XQDate>(platform::Date::withTimeIntervalSince1970(3))})},
                       {"texts", arr({XQStringFromString(platform::str("a"))})},
                       {"edge", child},
                       {"edges", arr({child, sampleWrapper()})}}));
  const NodePtr& node = updater->node();
  ASSERT_NE(nullptr, node);
  EXPECT_NE(0u, updater->nodeKey().id);  // a keyless build draws a key
  // In the tags a small letter marks a single value and its capital an array of the same kind, as
  // with 'i' and 'I' or 'r' and 'R'. The letter e is the exception: 'e' is null and 'E' is an
  // array without elements.
  const struct {
    const char* name;
    char tag;
  } tags[] = {{"empty", 'E'}, {"i", 'i'}, {"l", 'l'}, {"d", 'd'}, {"b", 'b'}, {"s", 's'}, {"t", 'l'},
              {"n", 'e'},     {"ints", 'I'}, {"dates", 'L'}, {"texts", 'S'}, {"edge", 'r'}, {"edges", 'R'}};
  for (const auto& t : tags) {
    // Adds the field's name to a failure message, since the loop's checks look the same for each
    // row.
    SCOPED_TRACE(t.name);
    ASSERT_NE(nullptr, node->findField(t.name));
    EXPECT_EQ(t.tag, node->findField(t.name)->type());
  }
  // 9.7 seconds are stored as 9: the fraction is cut off, not rounded.
  EXPECT_EQ(9, fieldIntValue(*node->findField("t")));
  // The node itself, the child's node and the wrapper's whole store.
  const NodeStore store = updater->nodeStore();
  EXPECT_TRUE(store.contains(updater->nodeKey()));
  EXPECT_TRUE(store.contains(child->nodeKey()));
  EXPECT_TRUE(store.contains(kWrapperPal));
}

TEST(XQTesselTreeUpdater, EdgesToTheSameNodeMergeTheirFields) {
  // Two wrappers whose stores hold different fields of the friend: the updater keeps both.
  NodeStore other = sampleStore();
  other.put(nodeWithId(2, {makeStringField("nick", "b")}));
  // Both arguments point to node 1, and both stores hold a node under the friend's key. If one
  // store simply overwrote the other, either "name" or "nick" would be lost, depending on the
  // order.
  const auto updater = XQTesselTreeUpdater::withTreeType(
      "T", *platform::dict({{"a", sampleWrapper()}, {"b", XQTesselTree::withTreePtr(graphQLTree(std::move(other)))}}));
  const NodePtr merged = updater->nodeStore().get(kWrapperFriend);
  ASSERT_NE(nullptr, merged);
  EXPECT_NE(nullptr, merged->findField("name"));
  EXPECT_NE(nullptr, merged->findField("nick"));
}

TEST(XQTesselTreeUpdater, UnsupportedArgumentsThrowAndRootsSeedTheirIdentity) {
  // Plain strings and numbers are refused as arguments: they have to be wrapped first, as with
  // XQStringFromString or XQIntegerFromNumber. The exception's text carries the key "x", so the
  // caller can tell which argument was wrong.
  for (const platform::Id& value : {platform::Id(platform::str("plain")), platform::Id(platform::num(1))}) {
    try {
      (void)XQTesselTreeUpdater::withTreeType("T", *platform::dict({{"x", value}}));
      ADD_FAILURE() << "no exception for " << platform::describe(value);
    } catch (const platform::Exception& e) {
      EXPECT_EQ(platform::kInternalInconsistencyException, e.name());
      EXPECT_NE(std::string::npos, e.reason().find("Invalid argument passed to XQTesselTreeUpdater. x, "));
    }
  }
  // An array of anything else adds nothing.
  EXPECT_EQ(nullptr, XQTesselTreeUpdater::withTreeType("T", *platform::dict({{"x", arr({"a"})}}))->node()->findField("x"));

  // An updater made from a tree keeps that tree's key, so that merging can later match the two. It
  // starts from the identity fields that have a value.
  const auto updater = sampleWrapper()->createUpdaterWithArgs(*platform::dict({{"count", XQIntegerFromNumber(*platform::num(4))}}));
  EXPECT_EQ(kWrapperRoot, updater->nodeKey());
  EXPECT_NE(nullptr, updater->node()->findField("__typename"));
  EXPECT_EQ(nullptr, updater->node()->findField("strong_id__"));  // null: not seeded
  // The two fields are the seeded "__typename" and the argument "count". The root's other fields
  // are not copied; they come back when the updater is merged into the tree.
  EXPECT_EQ(2u, updater->node()->fields().size());
}

TEST(XQTesselTree, MergingAnUpdater) {
  const auto tree = sampleWrapper();
  EXPECT_EQ(tree, tree->treeByMergingUpdater(nullptr));
  // This updater has no identity and draws its own key, so it does not belong to the root. Merging
  // it, like merging null, returns the same wrapper and changes nothing.
  const auto other = XQTesselTreeUpdater::withTreeType("T", *platform::dict());
  EXPECT_EQ(tree, tree->treeByMergingUpdater(other.get()));

  // One argument replaces a field the root already has, the other adds an edge to a node that the
  // tree's store does not hold. The merge must take over that node as well, or "buddy" would
  // dangle.
  const auto updater = tree->createUpdaterWithArgs(*platform::dict(
      {{"name", XQStringFromString(platform::str("eve"))},
       {"buddy", XQTesselTreeUpdater::withTreeType("T", *platform::dict({{"x", XQIntegerFromNumber(*platform::num(1))}}))}}));
  const auto merged = platform::cast<XQTesselTree>(tree->treeByMergingUpdater(updater.get()));
  ASSERT_NE(nullptr, merged);
  // The merge gives a new wrapper. The reads that follow check the parts it is made of: new
  // values, old fields, the variables, the added node and, last, that the source tree still says
  // "ada".
  EXPECT_NE(tree, merged);
  EXPECT_TRUE(platform::isEqual(platform::str("eve"), merged->field_UNTYPED("name")));
  EXPECT_TRUE(platform::isEqual(platform::num(3), merged->field_UNTYPED("count")));  // untouched fields kept
  EXPECT_TRUE(merged->booleanVariable("flag"));                                      // variables carried over
  const auto buddy = platform::cast<XQTesselTree>(merged->field_UNTYPED("buddy"));
  ASSERT_NE(nullptr, buddy);
  EXPECT_TRUE(platform::isEqual(platform::num(1), buddy->field_UNTYPED("x")));
  EXPECT_TRUE(platform::isEqual(platform::str("ada"), tree->field_UNTYPED("name")));  // the original is unchanged

  // The same updater fits here because the reader tree stands on the same root node. The merged
  // result must still be a reader tree with the same fragment, otherwise later reads would go past
  // its selections.
  const auto fragment = graphqltest::fragmentOf({graphqltest::fieldSelection("name")});
  const auto readerTree = XQTesselTreeWithReaderFragment::withTreeWithReaderFragment(
      graphql::ast::TreeWithReaderFragment::create(tree->tree(), fragment));
  const auto mergedReader = platform::cast<XQTesselTreeWithReaderFragment>(readerTree->treeByMergingUpdater(updater.get()));
  ASSERT_NE(nullptr, mergedReader);
  EXPECT_EQ(fragment, mergedReader->treeWithReaderFragment()->readerFragment());
}

// Model infos: the root reads name, count (only when "off" is true), profile_pic_url and friend
// {name, profile_pic_url}; its spread reads digits.
constexpr XQGraphQLModelFieldAttribute kIncludeIfOff[] = {
    {kXQAttributeCondition, {.text = "off"}, {.number = kXQConditionIncludeIf}, {.number = 0}}};
// Describes one field of a model info. The kind follows from the nested info: with one the field
// is a model, without one a string. The attributes are a bare pointer, so count must be the exact
// length of the array behind it.
constexpr XQGraphQLModelFieldInfo row(const char* key, const XQGraphQLModelInfo* nested = nullptr,
                                      const XQGraphQLModelFieldAttribute* attributes = nullptr, uint64_t count = 0) {
  return XQGraphQLModelFieldInfo{key, 0, 0, key, nested, nullptr, count, attributes,
                                 static_cast<uint8_t>(nested != nullptr ? kXQFieldModel : kXQFieldString)};
}
// These tables have static storage, so the infos may point at them for the whole run. The numbers
// in the infos, such as the 2 in kFriendInfo, are array lengths written by hand and must change
// when a row is added or removed.
constexpr XQGraphQLModelFieldInfo kFriendFields[] = {row("name"), row("profile_pic_url")};
constexpr XQGraphQLModelInfo kFriendInfo{"Friend", 2, kFriendFields, 0, nullptr, 0, nullptr};
constexpr XQGraphQLModelFieldInfo kSpreadFields[] = {row("digits")};
constexpr XQGraphQLModelInfo kSpreadInfo{"Spread", 1, kSpreadFields, 0, nullptr, 0, nullptr};
constexpr XQGraphQLModelConversionInfo kRootConversions[] = {{"Spread", 0, 1, nullptr, &kSpreadInfo, 0, nullptr}};
// "count" carries the include-if condition on "off", with 1 as the length of its attributes.
// "pals" is left out on purpose: tests use node 3 as data that this model does not read.
constexpr XQGraphQLModelFieldInfo kRootFields[] = {row("name"), row("count", nullptr, kIncludeIfOff, 1),
                                                   row("profile_pic_url"), row("friend", &kFriendInfo)};
constexpr XQGraphQLModelInfo kRootInfo{"User", 4, kRootFields, 1, kRootConversions, 0, nullptr};

// Collects the recorded names for one node in sorted order, so the comparisons do not depend on
// the set's own order. A node for which nothing is recorded gives an empty list.
std::vector<std::string> namesOf(const ActiveFields& fields, const NodeKey& key) {
  std::vector<std::string> names;
  if (const auto iterable = fields.fields(key)) {
    for (std::string_view name : *iterable) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModelInfoWalk, RecordsIncludedFieldsOverEdgesAndSpreadsAndHonoursTheBlockList) {
  const NodeStore store = sampleStore();
  auto fields = newStringActiveFields();
  graphql::addActiveFieldsForModelInfo(*fields, &kRootInfo, kWrapperRoot, store, sampleVariables());
  // "count" is missing because "off" is false. "digits" comes from the spread and is recorded on
  // the root, since a spread reads the same node. The friend's names are recorded under the
  // friend's own key.
  EXPECT_EQ((std::vector<std::string>{"digits", "friend", "name", "profile_pic_url"}), namesOf(*fields, kWrapperRoot));
  EXPECT_EQ((std::vector<std::string>{"name", "profile_pic_url"}), namesOf(*fields, kWrapperFriend));

  auto blocked = newStringActiveFields();
  // The same walk with the default block list: "profile_pic_url" is gone from the root and from
  // the friend, and the other names stay, so the list also applies beyond the first node.
  graphql::addActiveFieldsForModelInfo(*blocked, &kRootInfo, kWrapperRoot, store, sampleVariables(),
                                       graphql::defaultConsistencyBlockList().get());
  EXPECT_EQ((std::vector<std::string>{"digits", "friend", "name"}), namesOf(*blocked, kWrapperRoot));
  EXPECT_EQ((std::vector<std::string>{"name"}), namesOf(*blocked, kWrapperFriend));

  // Null variables and a start at an absent node record nothing, not even an empty entry for the
  // node. Both calls use one set, so the count of 0 covers them both.
  auto none = newStringActiveFields();
  graphql::addActiveFieldsForModelInfo(*none, &kRootInfo, kWrapperRoot, store, nullptr);
  graphql::addActiveFieldsForModelInfo(*none, &kRootInfo, kAbsent, store, sampleVariables());
  EXPECT_EQ(0u, none->nodeCount());
}

TEST(ModelInfoWalk, ConditionAttributesDecideInclusion) {
  const auto variables = sampleVariables();
  const struct {
    const char* variable;
    uint8_t type;
    bool included;
  } cases[] = {
      {"flag", kXQConditionIncludeIf, true},   {"off", kXQConditionIncludeIf, false},
      {"missing", kXQConditionIncludeIf, true}, {"upper", kXQConditionIncludeIf, true},  // not a boolean
      {"later", kXQConditionSkipIf, false},     {"off", kXQConditionSkipIf, true},
      {"flag", kXQConditionNever, false},       {"off", kXQConditionAlways, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + std::to_string(c.type));
    // The first attribute is of another kind and must be passed over. The second is the condition
    // being tested. The third would exclude the field in every case if it were read, so the cases
    // that expect true show that the first condition settles the matter.
    const XQGraphQLModelFieldAttribute attributes[] = {
        {kXQAttributeNullability, {.number = 1}, {.number = 0}, {.number = 0}},
        {kXQAttributeCondition, {.text = c.variable}, {.number = c.type}, {.number = 0}},
        {kXQAttributeCondition, {.text = "flag"}, {.number = kXQConditionNever}, {.number = 0}}};  // not read
    EXPECT_EQ(c.included, graphql::selectionIsIncluded(row("x", nullptr, attributes, 3), *variables, nullptr));
  }
}

TEST(XQTesselTree, DeepEqualityComparesWhatTheModelInfosRead) {
  const auto tree = sampleWrapper();
  // Node 3 can be reached through "pals" alone, which kRootInfo does not name, so its new name
  // leaves the trees equal. The second store changes the friend's name from "bo" to "bob", which
  // the model does read through "friend", and the trees differ.
  NodeStore unreadChange = sampleStore();
  unreadChange.put(nodeWithId(3, {makeStringField("name", "cyd")}));
  NodeStore readChange = sampleStore();
  readChange.put(nodeWithId(2, {makeStringField("__typename", "XDTUserDict"), makeStringField("name", "bob")}));
  EXPECT_TRUE(tree->isDeepEqualTo(XQTesselTree::withTreePtr(graphQLTree(std::move(unreadChange))), &kRootInfo,
                                  &kRootInfo));
  EXPECT_FALSE(tree->isDeepEqualTo(XQTesselTree::withTreePtr(graphQLTree(std::move(readChange))), &kRootInfo,
                                   &kRootInfo));

  // Both wrappers stand on the same tree here, yet they are unequal in either direction, because
  // one of them reads through a fragment. An object that is no tree at all is unequal too.
  const auto readerTree = XQTesselTreeWithReaderFragment::withTreeWithReaderFragment(graphql::ast::TreeWithReaderFragment::create(
      tree->tree(), graphqltest::fragmentOf({})));
  EXPECT_FALSE(tree->isDeepEqualTo(readerTree, &kRootInfo, &kRootInfo));
  EXPECT_FALSE(readerTree->isDeepEqualTo(tree, &kRootInfo, &kRootInfo));
  EXPECT_FALSE(tree->isDeepEqualTo(platform::str("x"), &kRootInfo, &kRootInfo));
}

TEST(XQTesselTreeWithReaderFragment, ReadsThroughTheSelectionOfAHash) {
  using namespace tessel::graphqltest;
  auto excluded = fieldSelection("name");
  // The selection stays in the fragment and keeps its number, but reads through it must answer as
  // if the field were not there.
  excluded->included = false;
  // A selection's hash is its place in this list, starting at 1, and the conversions are counted
  // separately. A new entry in the middle would shift the numbers that the reads below pass.
  // "pals" is listed twice so that the hash, not the name, decides between asking for "age" and
  // asking for "name".
  const auto fragment = fragmentOf(
      {spreadSelection("friend", fragmentOf({fieldSelection("name")})),                       // 1
       spreadSelection("pals", fragmentOf({fieldSelection("age")}), /*plural=*/true, /*optional=*/true),  // 2
       fieldSelection("nothing"),                                                              // 3
       excluded,                                                                               // 4
       spreadSelection("pals", fragmentOf({fieldSelection("name")}), true, true)},             // 5
      {conversionTo("AsNamed", fragmentOf({fieldSelection("name")})),                          // 1
       conversionTo("AsPage", fragmentOf({}), /*applies=*/false)});                             // 2
  const auto tree = XQTesselTreeWithReaderFragment::withTreeWithReaderFragment(
      graphql::ast::TreeWithReaderFragment::create(graphQLTree(sampleStore()), fragment));

  const auto friendTree = platform::cast<XQTesselTreeWithReaderFragment>(tree->field_UNTYPED("friend", 1));
  ASSERT_NE(nullptr, friendTree);
  EXPECT_EQ(kWrapperFriend, friendTree->nodeKey());
  EXPECT_TRUE(friendTree->areAllSelectionsOptionalOrNonnulll());
  // Neither friend has an "age", so the nested fragment cannot be fulfilled, and because the
  // spread is optional the whole list reads nil. Selection 5 goes over the same edge, asks for
  // "name", which both nodes have, and gives two elements.
  EXPECT_EQ(nullptr, tree->field_UNTYPED("pals", 2));  // optional plural spread, unfulfilled
  const auto pals = platform::cast<platform::Array>(tree->field_UNTYPED("pals", 5));
  ASSERT_NE(nullptr, pals);
  EXPECT_EQ(2u, pals->count());
  EXPECT_NE(nullptr, platform::cast<XQTesselTreeWithReaderFragment>(pals->objectAtIndex(0)));
  EXPECT_EQ(nullptr, tree->field_UNTYPED("name", 4));  // excluded
  // A hash that matches no selection gives nil, although the node does have a "name". The read
  // does not fall back to the plain tree; that happens when no hash is passed.
  EXPECT_EQ(nullptr, tree->field_UNTYPED("name", 42));  // no selection
  EXPECT_TRUE(platform::isEqual(platform::str("ada"), tree->field_UNTYPED("name")));  // no hash: the plain tree

  EXPECT_TRUE(tree->isSet("nothing", 3));
  EXPECT_FALSE(tree->hasFieldValue("nothing", 3));
  EXPECT_FALSE(tree->isSet("name", 4));
  // Selection 3 counts as fulfilled although its value is null: the field is set, and that is
  // enough. The excluded selection 4 and the unknown 42 are not fulfilled.
  EXPECT_TRUE(tree->isFieldFulfilled(3));
  EXPECT_FALSE(tree->isFieldFulfilled(4));
  EXPECT_FALSE(tree->isFieldFulfilled(42));

  EXPECT_TRUE(tree->isConversionFulfilled(1));
  EXPECT_FALSE(tree->isConversionFulfilled(2));
  EXPECT_FALSE(tree->isConversionFulfilled(42));
  EXPECT_NE(nullptr, platform::cast<XQTesselTreeWithReaderFragment>(tree->conversionTree(1)));
  // A conversion whose condition does not apply gives no tree, in line with isConversionFulfilled
  // above, so callers may test either one.
  EXPECT_EQ(nullptr, tree->conversionTree(2));

  // "nothing" is null and its selection is not optional, which makes the answer false and puts the
  // field in the list of paths. The unfulfilled optional "pals" and the excluded "name" do not
  // appear there.
  EXPECT_FALSE(tree->areAllSelectionsOptionalOrNonnulll());
  EXPECT_TRUE(platform::isEqual(arr({"nothing"}), tree->bubbledNullPaths()));
  EXPECT_EQ(nullptr, tree->tesselTreeWithModelInfo(&kRootInfo));
}

TEST(XQGraphQLActiveFieldsProvider, ServesATreesReadsOrBoundFunctions) {
  // A subscribed tree: its update observes "count", and the scope records further reads.
  auto observed = makeStringActiveFields();
  observed->addField(kWrapperRoot, std::string("count"));
  // The second member of the update carries the observed fields, here "count" on the root. The
  // provider has to join them with what the tree records while it is read.
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(sampleStore()), std::move(observed), {}});
  const auto owner = std::make_shared<tessel::testing::NullLayeredService>();
  // The scope takes a service as owner here, unlike in graphQLTree, and keeps a record of reads.
  // The read of "name" just below is what puts that field into the record, so it must come before
  // the provider is asked.
  const TreePtr tree = Tree::create(kWrapperRoot, std::make_shared<graphql::TreeScopeWithGraphQL>(update, owner, sampleVariables()));
  (void)XQTesselTree::withTreePtr(tree)->field_UNTYPED("name");
  const auto fromTree = XQGraphQLActiveFieldsProvider::withTreeActiveFields(tree)->activeFieldsProviderWithQueryVariables(
      sampleVariables());
  ASSERT_NE(nullptr, fromTree);
  ASSERT_NE(nullptr, fromTree->activeFields);
  // "name" comes from the read through the wrapper and "count" from the update's observed fields,
  // so the result holds both sources.
  EXPECT_TRUE(fromTree->activeFields->hasField(kWrapperRoot, "name"));
  EXPECT_TRUE(fromTree->activeFields->hasField(kWrapperRoot, "count"));
  EXPECT_FALSE(fromTree->reuseActiveFields);
  EXPECT_TRUE(fromTree->recordTreeReads);

  // Declared before the provider because the function below captures it by reference and writes to
  // it when it is called.
  graphql::QueryVariablesPtr seen;
  const auto variables = sampleVariables();
  const auto functions = XQGraphQLActiveFieldsProvider::withProvider(
      [&seen](const std::shared_ptr<ActiveFields>& fields, const ReadonlyNodeStore&, graphql::QueryVariablesPtr v) {
        seen = v;
        fields->addField(kWrapperRoot, std::string("name"));
      },
      nullptr, nullptr);
  // Binding stores the variables for later and does not run the function yet. The call to
  // recordActiveFields below does, with the store passed there.
  const auto bound = functions->activeFieldsProviderWithQueryVariables(variables);
  ASSERT_NE(nullptr, bound);
  EXPECT_FALSE(bound->reachableNodes);
  EXPECT_FALSE(bound->recordTreeReads);
  bound->recordActiveFields(bound->activeFields, sampleStore());
  // The function receives the very pointer that was bound, not a copy of the variables, and the
  // field it adds ends up in the set it was given.
  EXPECT_EQ(variables, seen);
  EXPECT_TRUE(bound->activeFields->hasField(kWrapperRoot, "name"));

  // With no function at all there is nothing to bind, so the result is null and callers have to
  // check for it.
  EXPECT_EQ(nullptr, XQGraphQLActiveFieldsProvider::withProvider(nullptr, nullptr, nullptr)
                         ->activeFieldsProviderWithQueryVariables(variables));
}

}  // namespace
