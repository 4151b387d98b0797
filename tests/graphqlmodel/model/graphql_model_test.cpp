// GraphQL models: selector hashing and the selector cache, the dynamic accessors in both lookup
// modes, fulfilment, enum classes, features, validation and the model JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "graphqlmodel/model/coercions.h"
#include "graphqlmodel/model/graphql_model.h"
#include "graphqlmodel/model/model_info_loader.h"
#include "graphqlmodel/model/model_values.h"
#include "platform/formats/json.h"
#include "tessel/graphql/tree_scope.h"
#include "tests/tessel/graphql/reader_fragment_doubles.h"

namespace {

using namespace tessel;
using platform::arr;
using platform::Id;
using platform::num;
using platform::str;
using tessel::graphqltest::nodeWithId;

// A name splits into a form and two hashes: the full hash covers the whole name, and the base hash
// covers what is left once "Value" or "IsNonNull" is cut off. Plain names have base 0. The hash
// multiplies by 31 and adds each byte, so "ab" is 97 * 31 + 98 = 3105. Bytes count as signed, so
// 0xC3 adds -61, not 195.
TEST(SelectorHash, FormsAndHashes) {
  struct Case {
    std::string name;
    int64_t form;
    int32_t base;
    int32_t full;
  };
  // Both suffixed forms of "count" must yield this same base hash, which lets them lead back to
  // one field. The bare name "Value" has an empty stem, hence base 0.
  const int32_t stem = XQSelectorNameHash("count");
  const std::vector<Case> cases = {
      {"", kXQSelectorPlain, 0, 0},
      {"a", kXQSelectorPlain, 0, 97},
      {"ab", kXQSelectorPlain, 0, 3105},
      {"\xC3", kXQSelectorPlain, 0, -61},
      {"a\xC3", kXQSelectorPlain, 0, 97 * 31 - 61},
      {"countValue", kXQSelectorValue, stem, XQSelectorNameHash("countValue")},
      {"countIsNonNull", kXQSelectorIsNonNull, stem, XQSelectorNameHash("countIsNonNull")},
      {"Value", kXQSelectorValue, 0, XQSelectorNameHash("Value")},
  };
  for (const Case& c : cases) {
    const XQSelectorHashInfo info = XQSelectorHashInfoForName(c.name);
    EXPECT_EQ(c.form, info.form) << c.name;
    EXPECT_EQ(c.base, info.baseHash()) << c.name;
    EXPECT_EQ(c.full, info.fullHash()) << c.name;
  }
}

// Entries are found by model info and selector name together, so one name can stand for different
// fields in two models. Adding under an existing pair replaces the entry.
TEST(SelectorCache, EntriesArePerModelInfoAndReplaced) {
  XQGraphQLModelInfoFieldSelectorCache cache;
  const XQGraphQLModelInfo first{"A", 0, nullptr, 0, nullptr, 0, nullptr};
  const XQGraphQLModelInfo second{"B", 0, nullptr, 0, nullptr, 0, nullptr};
  auto entry = std::make_shared<const FieldInfoForSelector>(nullptr, kXQSelectorPlain, "@@:");
  std::string selector = "name";
  cache.addEntry(&first, selector, entry);
  selector = "gone";  // the cache keeps its own copy of the name
  EXPECT_EQ(entry, cache.fieldInfoForSelector(&first, "name"));
  EXPECT_EQ(nullptr, cache.fieldInfoForSelector(&second, "name"));
  EXPECT_EQ(nullptr, cache.fieldInfoForSelector(&first, "other"));

  // Once the local reference is reset, the cache holds the last strong one. The weak pointer can
  // then show that replacing an entry releases the old one.
  const std::weak_ptr<const FieldInfoForSelector> old = entry;
  entry.reset();
  const auto replacement = FieldInfoForSelector::withConversionInfo(nullptr, "@@:");
  cache.addEntry(&first, "name", replacement);
  EXPECT_EQ(replacement, cache.fieldInfoForSelector(&first, "name"));
  EXPECT_TRUE(old.expired());
  // An entry built from conversion info reports the Value form, although no form was passed in.
  EXPECT_EQ(kXQSelectorValue, replacement->selectorType());
}

// Switches the process-wide settings for one test.
class SettingsScope {
 public:
  // The old settings are copied in the initializer list, before the body overwrites them; the
  // other order would save the new values.
  explicit SettingsScope(XQGraphQLModelSettings settings) : saved_(XQGraphQLModelSettingsShared()) {
    XQGraphQLModelSettingsShared() = settings;
  }
  // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
  ~SettingsScope() { XQGraphQLModelSettingsShared() = saved_; }

 private:
  // Held by value, because the shared object itself is overwritten while the scope lives.
  XQGraphQLModelSettings saved_;
};

// The second number is the id passed to nodeWithId when the sample store is filled, so the two
// must stay in step.
const NodeKey kRoot{0, 1}, kFriend{0, 2}, kPal{0, 3}, kPageInfo{0, 4};

// Builds a root user whose edges lead to nodes 2, 3 and 4. The flag changes the query variable
// "show" and nothing in the store: "hidden" is 9 in both cases, so a test sees the condition at
// work and not a missing field.
TreePtr sampleTree(bool showHidden = false) {
  NodeStore store;
  store.put(nodeWithId(1, {makeStringField("__typename", "User"), makeStringField("strong_id__", "u1"),
                           makeStringField("name", "ada"), makeIntField("count", 5), makeInt64Field("big", 5),
                           makeDoubleField("score", 1.5), makeBoolField("flag", true), makeNullField("nothing"),
                           makeDoubleField("when", -1.9), makeInt64VectorField("whens", {1, 2}),
                           makeStringField("statusValue", "ok"), makeStringField("role", "ADMIN"),
                           makeStringVectorField("roles", {"ADMIN", "NOBODY", "GUEST"}),
                           makeIntVectorField("counts", {1, 2}), makeIntField("hidden", 9),
                           makeNodeKeyField("friend", kFriend), makeNodeKeyVectorField("pals", {kFriend, kPal}),
                           makeStringField("*connection_state_key", "s1"), makeBoolField("*pending_next_edge", true),
                           makeStringField("*next_page_uuid", "n1"), makeNodeKeyField("page_info", kPageInfo)}));
  // Reached through the root's page_info, these two values feed the connection flags checked
  // further down.
  store.put(nodeWithId(4, {makeBoolField("has_next_page", true), makeBoolField("has_previous_page", false)}));
  // Friend and first pal are this one User node. The second pal is a Page without a strong id, so
  // type conditions and absent fields both get exercised.
  store.put(nodeWithId(2, {makeStringField("__typename", "User"), makeStringField("strong_id__", "u2"),
                           makeStringField("name", "bo")}));
  store.put(nodeWithId(3, {makeStringField("__typename", "Page"), makeStringField("name", "cy")}));
  // Each variable is given twice, as a dynamic value and as its JSON text, and the two must agree.
  auto variables = std::make_shared<graphql::Parameters>();
  (*variables)["show"] = {brindle::dynamic(showHidden), showHidden ? "true" : "false"};
  // The store is moved into the update here, so all nodes must be put before this point.
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(std::move(store)), nullptr, {}});
  return Tree::create(kRoot, std::make_shared<graphql::TreeScopeWithGraphQL>(
                                 std::move(update), std::make_shared<const graphql::QueryVariables>(variables, nullptr)));
}

// Describes the model over the sample tree. "missing" has no field in the store, "nothing" is
// stored as null, and "typeName" shows a selector that differs from its key. "model":"User" refers
// back to the model being described, and the "Page" conversion reuses by name the "Person" model
// defined inline just before it.
const char* const kModelJSON = R"({"name":"User","fields":[
  {"key":"name","kind":1},{"key":"count","kind":2},{"key":"big","kind":3},{"key":"score","kind":4},
  {"key":"flag","kind":0},{"key":"nothing","kind":2},{"key":"missing","kind":2},{"key":"when","kind":6},
  {"key":"whens","kind":6,"list":true},{"key":"counts","kind":2,"list":true},
  {"key":"statusValue","kind":1},{"key":"role","kind":1,"enum":"Role"},{"key":"roles","kind":1,"list":true,"enum":"Role"},
  {"key":"__typename","selector":"typeName","kind":1},
  {"key":"hidden","kind":2,"condition":{"variable":"show","type":1}},
  {"key":"friend","kind":5,"model":"User","to":[{"name":"Page","conversion":"Page"},{"name":"Person","conversion":"Person"}]},
  {"key":"pals","kind":5,"list":true,"model":"User","to":[{"name":"Pals"}]}],
 "conversions":[{"name":"Person","typeCondition":"User","model":{"name":"Person","fields":[
    {"key":"strong_id__","selector":"strongId","kind":1}]}},
  {"name":"Page","typeCondition":"Page","model":"Person"}]})";

// The set is built once and kept for the whole run, because models are handed a plain pointer to
// its root.
const std::shared_ptr<const XQGraphQLModelInfoSet>& modelInfos() {
  static const auto infos = XQGraphQLModelInfoSet::fromJSON(kModelJSON);
  return infos;
}

platform::Ref<XQGraphQLModel> sampleModel(bool showHidden = false) {
  return XQGraphQLModel::withTree(XQTesselTree::withTreePtr(sampleTree(showHidden)), modelInfos()->root());
}

// Gives any answer as comparable text. Models are written with sorted keys so that the text is
// stable, and nil becomes "null".
std::string json(const Id& value) {
  if (const auto model = platform::cast<XQGraphQLModel>(value)) return *model->jsonSerialize(kXQModelJSONSortedKeys);
  if (const auto date = platform::cast<platform::Date>(value)) return "date " + std::to_string(date->timeIntervalSince1970());
  // Arrays are walked here because their elements may be models or dates, which the plain JSON
  // writer at the end is not given.
  if (const auto array = platform::cast<platform::Array>(value)) {
    std::string out = "[";
    // The text starts as "[", so a size above 1 means an element has been written and a comma is
    // due.
    for (const Id& element : *array) out += (out.size() > 1 ? "," : "") + json(element);
    return out + "]";
  }
  // Fragments are allowed because a bare string, number or null is not a complete top-level object
  // or array for this writer.
  return platform::JSONSerialization::stringWithJSONObject(value ? value : platform::Null::null(),
                                                           platform::JSONSerialization::kWritingFragmentsAllowed);
}

// Both lookup modes must answer alike: by name (the default) and by hash with the selector cache.
class ModelAccessors : public testing::TestWithParam<bool> {
 protected:
  // The first setting, which the validation test turns on, stays off; the other two follow the
  // parameter together.
  ModelAccessors() : settings_({false, GetParam(), GetParam()}) {
    // The decoder's nil for "NOBODY" is what makes "roles" come out with two elements instead of
    // three.
    XQGraphQLEnumRegistry::registerClass("Role", [](const platform::String& text) -> Id {
      return text.utf8() == "NOBODY" ? nullptr : str("role:" + text.utf8());
    });
  }
  // As a fixture member this lasts for the whole test body, so models made and read there see the
  // chosen mode; the old settings return when the fixture is destroyed.
  SettingsScope settings_;
};

// Each row names a selector, its signature and its answer. The signature's first character is the
// return type in Objective-C encoding: "@" for an object, "q" for a 64-bit integer, "d" for a
// double, "B" for a boolean. The following "@:" is the receiver and the selector.
TEST_P(ModelAccessors, RoutesAnswerEveryForm) {
  const auto model = sampleModel();
  struct Case {
    const char* selector;
    const char* signature;
    std::string value;
  };
  // Null and absent fields both answer 0 in the Value form. "statusValue" must match a field by
  // its full name before the suffix is taken as a form, or it would be looked up as "status".
  const std::vector<Case> cases = {
      {"name", "@@:", "\"ada\""},
      {"count", "@@:", "5"},
      {"countValue", "q@:", "5"},
      {"bigValue", "q@:", "5"},
      {"scoreValue", "d@:", "1.5"},
      {"flagValue", "B@:", "true"},
      {"countIsNonNull", "B@:", "true"},
      {"nothingIsNonNull", "B@:", "false"},
      {"nothingValue", "q@:", "0"},
      {"missingValue", "q@:", "0"},
      {"missing", "@@:", "null"},
      // Not fulfilled without the variable: NO, 0 and nil.
      {"hiddenValue", "q@:", "0"},
      {"hiddenIsNonNull", "B@:", "false"},
      {"hidden", "@@:", "null"},
      // Dates keep whole seconds, truncated toward zero.
      {"when", "@@:", "date -1.000000"},
      {"whens", "@@:", "[date 1.000000,date 2.000000]"},
      // A list answers its object in every form.
      {"countsValue", "@@:", "[1,2]"},
      // A field whose own name ends in "Value".
      {"statusValue", "@@:", "\"ok\""},
      {"typeName", "@@:", "\"User\""},
      // Enum classes: strings are decoded; an element that does not decode is dropped.
      {"role", "@@:", "\"role:ADMIN\""},
      {"roles", "@@:", "[\"role:ADMIN\",\"role:GUEST\"]"},
      {"friend", "@@:", R"({"__typename":"User","name":"bo","strong_id__":"u2"})"},
      {"pals", "@@:", R"([{"__typename":"User","name":"bo","strong_id__":"u2"},{"__typename":"Page","name":"cy"}])"},
      {"asPerson", "@@:", R"({"strong_id__":"u1"})"},
      {"asPage", "@@:", "null"},
      // "to" accessors: through the nested model's conversion, or the nested model itself.
      {"toPerson", "@@:", R"({"strong_id__":"u2"})"},
      // Each "to" accessor answers only through its own conversion: the friend is no Page.
      {"toPage", "@@:", "null"},
      {"toPals", "@@:", R"([{"__typename":"User","name":"bo","strong_id__":"u2"},{"__typename":"Page","name":"cy"}])"},
  };
  for (const Case& c : cases) {
    // A selector without a signature shows up as "nil" in the failure text rather than ending the
    // test on an empty optional.
    EXPECT_EQ(c.signature, model->signature(c.selector).value_or("nil")) << c.selector;
    EXPECT_EQ(c.value, json(model->invoke(c.selector))) << c.selector;
    // Cached values answer the same the second time.
    EXPECT_EQ(c.value, json(model->invoke(c.selector))) << c.selector;
  }
  // respondsTo accepts the suffixed forms of a field as well as its plain name.
  EXPECT_TRUE(model->respondsTo("countValue"));
  EXPECT_FALSE(model->respondsTo("asPerson"));  // only fields are reported
  // "as" and "to" are bare prefixes with no conversion name behind them, "bogus" matches nothing,
  // and "nameValue" asks for a scalar form of a string field.
  for (const char* selector : {"as", "to", "bogus", "nameValue"}) {
    EXPECT_THROW(model->invoke(selector), platform::Exception) << selector;
  }
  // Asking for a signature reports an unknown selector as an empty optional, where invoking it
  // throws.
  EXPECT_FALSE(model->signature("bogus"));
}

// The node is the same as in the default sample; with "show" true, hiddenValue goes from 0 to the
// stored 9.
TEST_P(ModelAccessors, ConditionFollowsTheVariable) {
  const auto model = sampleModel(/*showHidden=*/true);
  EXPECT_EQ("9", json(model->invoke("hiddenValue")));
  EXPECT_EQ("true", json(model->invoke("hiddenIsNonNull")));
}

// Bool() yields false and true, so each ModelAccessors test runs once per lookup mode.
INSTANTIATE_TEST_SUITE_P(ByNameAndByHash, ModelAccessors, testing::Bool());

// Covers how a model is made and what it says about itself: which sources are accepted, type
// checks, equality, copying, and the cache that callers can write to.
TEST(XQGraphQLModel, IdentityAndMaking) {
  const auto model = sampleModel();
  ASSERT_NE(nullptr, model);
  // A model made over a model reads that model's tree.
  const auto over = XQGraphQLModel::withTree(model, modelInfos()->root());
  EXPECT_EQ(model->tree(), over->tree());
  // A source that is no tree, or nil, gives nullptr instead of a model that fails later.
  EXPECT_EQ(nullptr, XQGraphQLModel::withTree(str("not a tree"), modelInfos()->root()));
  EXPECT_EQ(nullptr, XQGraphQLModel::withTree(nullptr, modelInfos()->root()));

  EXPECT_TRUE(model->isInstanceOfConcreteGraphQLType("User"));
  // "User" is the node's concrete type, so the question about interfaces and unions must say no
  // for the same name.
  EXPECT_FALSE(model->isInstanceOfInterfaceOrUnionGraphQLType("User"));
  EXPECT_TRUE(model->isTypenameFulfilled("User"));
  EXPECT_FALSE(model->isTypenameFulfilled("Page"));
  EXPECT_TRUE(platform::isEqual(str("u1"), model->graphQLStrongID()));
  // These are two separate model objects over one tree, so equality has to look past object
  // identity.
  EXPECT_TRUE(model->isDeepEqualToFragmentModel(over));
  EXPECT_FALSE(model->isDeepEqualToFragmentModel(str("x")));
  // copy() hands back the same object, not a duplicate.
  EXPECT_EQ(model, model->copy());
  // Position 0 means the description starts with this text. An address follows, so only the prefix
  // can be compared.
  EXPECT_EQ(0u, model->description().find("<XQGraphQLModel(User): 0x"));

  // Without a model info nothing answers.
  const auto bare = XQGraphQLModel::withTree(model->tree(), nullptr);
  // The three calls fail differently: respondsTo gives false, invoke throws, and jsonSerialize
  // gives an empty optional.
  EXPECT_FALSE(bare->respondsTo("name"));
  EXPECT_THROW(bare->invoke("name"), platform::Exception);
  EXPECT_FALSE(bare->jsonSerialize());

  // Storing nil removes a cached value.
  model->setCachedField(str("v"), "k");
  EXPECT_TRUE(platform::isEqual(str("v"), model->getCachedFieldForKey("k")));
  model->setCachedField(nullptr, "k");
  EXPECT_EQ(nullptr, model->getCachedFieldForKey("k"));
}

// Uses a hand-written model info to reach a feature method and a connection field. The row and
// feature tables are static because the info links to them by plain pointers.
TEST(XQGraphQLModel, FeaturesAndConnections) {
  // The signature has one more "@" than a field accessor, for the object argument that arrives in
  // the span.
  static const XQGraphQLModelFeatureInfo features[] = {
      {"greeting:", "@@:@", [](const XQGraphQLModel& model, std::span<const Id> arguments) -> Id {
         // The feature reads another field through invoke while its own invoke is still running,
         // so the call is re-entrant on the same model.
         const auto name = platform::cast<platform::String>(model.invoke("name"));
         return str(platform::cast<platform::String>(arguments[0])->utf8() + " " + name->utf8());
       }}};
  // The hash slots are left at 0, so these rows depend on lookup by name, the default mode.
  static const XQGraphQLModelFieldInfo field = {"name", 0, 0, "name", nullptr, nullptr, 0, nullptr, kXQFieldString};
  static const XQGraphQLModelFieldInfo connection = {"pals", 0, 0, "pals", modelInfos()->root(), nullptr, 0, nullptr,
                                                     kXQFieldConnection};
  static const XQGraphQLModelFieldInfo fields[] = {field, connection};
  // Each count must match the array behind it: 2 fields, no conversions, 1 feature.
  static const XQGraphQLModelInfo info = {"Featured", 2, fields, 0, nullptr, 1, features};
  const auto model = XQGraphQLModel::withTree(XQTesselTree::withTreePtr(sampleTree()), &info);
  model->setEnableOSUnfairLock(true);
  EXPECT_EQ("@@:@", model->signature("greeting:").value_or("nil"));
  // The span points at this local, which has to outlive the call.
  const Id argument = str("hello");
  EXPECT_TRUE(platform::isEqual(str("hello ada"), model->invoke("greeting:", {&argument, 1})));
  // The registry's connection factory gets the edges as models and the connection's state fields.
  const auto connectionValue = platform::cast<platform::Dictionary>(model->invoke("pals"));
  ASSERT_NE(nullptr, connectionValue);
  // The two models are the sample's two pals.
  EXPECT_TRUE(platform::isEqual(num(2), connectionValue->objectForKey("models")));
  // Of the connection flags in the sample, has_next_page and *pending_next_edge are true and
  // has_previous_page is false, giving two true values among the five.
  EXPECT_TRUE(platform::isEqual(arr({true, false, true, false, false}), connectionValue->objectForKey("flags")));
  EXPECT_TRUE(platform::isEqual(str("s1"), connectionValue->objectForKey("state")));
  // The sample holds a *next_page_uuid but no counterpart for the other direction, so the second
  // slot is a null object.
  EXPECT_TRUE(platform::isEqual(arr({"n1", platform::Null::null()}), connectionValue->objectForKey("pages")));
  EXPECT_TRUE(platform::isEqual(num(2), connectionValue->objectForKey("index")));  // run as plug-in function 2
  EXPECT_EQ(connectionValue, model->invoke("pals"));                               // cached
}

// One model read from several threads fills its cache once per field and answers alike, under
// either cache guard.
TEST(XQGraphQLModel, ConcurrentReadsAgree) {
  // A fresh model per round starts with an empty cache, so both guards face the contested first
  // fill.
  for (const bool unfair : {false, true}) {
    const auto model = sampleModel();
    model->setEnableOSUnfairLock(unfair);
    std::vector<std::thread> threads;
    // Sized before the threads start, with one slot per thread, so no two threads write the same
    // string and the vector does not reallocate.
    std::vector<std::string> seen(4);
    for (size_t t = 0; t < seen.size(); ++t) {
      // The index is captured by value because the loop changes it while threads run. The rest is
      // captured by reference and stays alive until the joins.
      threads.emplace_back([&, t] {
        // The first pass may compete to fill the cache; later passes read what was stored.
        for (int i = 0; i < 50; ++i) {
          seen[t] = json(model->invoke("friend")) + json(model->invoke("pals")) + json(model->invoke("toPerson")) +
                    json(model->invoke("countValue"));
        }
      });
    }
    // All threads must finish before their strings are read, or the comparison itself would be a
    // data race.
    for (auto& thread : threads) thread.join();
    for (const std::string& text : seen) EXPECT_EQ(seen[0], text);
    EXPECT_EQ(model->invoke("friend"), model->invoke("friend"));  // one cached object
  }
}

// With the walk switched on, making a model fails if a non-null field is missing. "friend" itself
// is present, but its model "F" requires "missing", so the failure climbs from the nested model to
// the parent.
TEST(XQGraphQLModel, ValidationRejectsMissingNonNullFields) {
  const auto infos = XQGraphQLModelInfoSet::fromJSON(R"({"name":"M","fields":[
      {"key":"name","kind":1,"nonNull":true},{"key":"absent","kind":1,"nonNull":true,"nullable":true},
      {"key":"friend","kind":5,"nonNull":true,"model":{"name":"F","fields":[{"key":"missing","kind":1,"nonNull":true}]}}]})");
  const Id tree = XQTesselTree::withTreePtr(sampleTree());
  {
    // The braces end this scope before the last check, which needs the default settings back.
    SettingsScope on({true, false, false});
    // The nested model's own missing field fails it, and the non-null edge fails the parent.
    EXPECT_EQ(nullptr, XQGraphQLModel::withTree(tree, infos->root()));
    // Reached through a non-null row, a nested model skips the walk.
    const XQGraphQLModelFieldInfo* rows = infos->root()->fields;
    // Rows are ordered by selector hash, not as written in the JSON, so the friend row is searched
    // for by key. Wrapping the name in std::string compares characters rather than pointers.
    const XQGraphQLModelFieldInfo& friendRow =
        *std::find_if(rows, rows + infos->root()->fieldCount, [](const auto& row) { return row.key == std::string("friend"); });
    // Same tree and same model info in both calls: passing the row skips the walk and gives a
    // model, leaving it out runs the walk and gives nullptr.
    EXPECT_NE(nullptr, XQGraphQLModel::withTree(tree, friendRow.modelInfo, &friendRow));
    EXPECT_EQ(nullptr, XQGraphQLModel::withTree(tree, friendRow.modelInfo));
  }
  EXPECT_NE(nullptr, XQGraphQLModel::withTree(tree, infos->root()));  // the walk is off by default
}

// Serializes one model under different options. Most checks parse the text again and look keys up,
// so key order matters only where sorting is asked for.
TEST(ModelJSON, OptionsNullsAndConversions) {
  const auto model = sampleModel();
  const auto parsed = [&](unsigned options) {
    // The result is an optional and is dereferenced unchecked, which relies on the model having a
    // model info.
    return platform::JSONSerialization::JSONObjectWithData(*model->jsonSerialize(options));
  };
  const auto plain = platform::cast<platform::Dictionary>(parsed(0));
  ASSERT_NE(nullptr, plain);
  EXPECT_TRUE(platform::isEqual(num(5), plain->objectForKey("big")));
  EXPECT_TRUE(platform::isKind<platform::Null>(plain->objectForKey("nothing")));  // set to null
  EXPECT_EQ(nullptr, plain->objectForKey("missing"));                             // not set
  // Outside a reader fragment every field set in the tree is written, conditions aside.
  EXPECT_TRUE(platform::isEqual(num(9), plain->objectForKey("hidden")));
  EXPECT_TRUE(platform::isEqual(str("u1"), plain->objectForKey("strong_id__")));   // from the conversion
  EXPECT_TRUE(platform::isEqual(str("User"), plain->objectForKey("__typename")));

  const auto longs = platform::cast<platform::Dictionary>(parsed(kXQModelJSONLongsAsStrings));
  // The declared kind decides, not the size of the number: "big" is a long and becomes "5", while
  // "count" holds the same 5 as an int and stays a number.
  EXPECT_TRUE(platform::isEqual(str("5"), longs->objectForKey("big")));
  EXPECT_TRUE(platform::isEqual(num(5), longs->objectForKey("count")));
  // The option reaches into lists too, turning each long of the vector into a string.
  EXPECT_TRUE(platform::isEqual(arr({"1", "2"}), longs->objectForKey("whens")));

  const std::string sorted = *model->jsonSerialize(kXQModelJSONSortedKeys);
  // The underscore sorts before lowercase letters in ASCII, so "__typename" leads. Comparing the
  // prefix keeps this check independent of the later fields.
  EXPECT_EQ(0u, sorted.find("{\"__typename\":\"User\",\"big\":5,\"count\":5,"));

  // The wrapper moves the fields one level down, under "fields", and puts the type name beside
  // them under "type".
  const auto wrapped = platform::cast<platform::Dictionary>(parsed(kXQModelJSONTrellisWrapper));
  EXPECT_TRUE(platform::isEqual(str("User"), wrapped->objectForKey("type")));
  const auto fields = platform::cast<platform::Dictionary>(wrapped->objectForKey("fields"));
  ASSERT_NE(nullptr, fields);
  EXPECT_TRUE(platform::isEqual(str("ada"), fields->objectForKey("name")));

  // Without a type name the wrapper names "UnknownType".
  const auto untyped = XQGraphQLModel::withTree(XQTesselTree::withTreePtr(sampleTree())->field_UNTYPED("pals"),
                                                modelInfos()->root());
  EXPECT_EQ(nullptr, untyped);  // an array is no tree
  // A separate store is needed because the sample root has a __typename; this node has a name and
  // nothing else.
  NodeStore store;
  store.put(nodeWithId(1, {makeStringField("name", "x")}));
  auto update = std::make_shared<const consistency::Update>(
      consistency::Update{makeSharedNodeStoreMoved(std::move(store)), nullptr, {}});
  const auto anonymous = XQGraphQLModel::withTree(
      XQTesselTree::withTreePtr(Tree::create(kRoot, std::make_shared<graphql::TreeScopeWithGraphQL>(update, nullptr))),
      modelInfos()->root());
  // Options combine as bits. Sorting makes the text exact, so the whole string can be compared.
  EXPECT_EQ(R"({"fields":{"name":"x"},"type":"UnknownType"})",
            *anonymous->jsonSerialize(kXQModelJSONTrellisWrapper | kXQModelJSONSortedKeys));
}

// Through a reader fragment the fragment decides fulfilment (keys are found by hash: the
// selection's index plus one) and conversions read the conversion's own tree.
TEST(XQGraphQLModel, ReaderFragmentTreesDecideFulfilment) {
  using namespace tessel::graphqltest;
  // The 1 is the key's hash as the fragment counts it: index 0 plus one. The row is used both
  // inside nameInfo and as the first row of the root model.
  static const XQGraphQLModelFieldInfo nameRow = {"name", 1, 0, "name", nullptr, nullptr, 0, nullptr, kXQFieldString};
  static const XQGraphQLModelInfo nameInfo = {"Name", 1, &nameRow, 0, nullptr, 0, nullptr};
  // The numbers 1, 2 and 3 follow the order of the selections in the fragment below. Reordering
  // one list without the other would make rows find the wrong selection.
  static const XQGraphQLModelFieldInfo rows[] = {
      nameRow,
      {"nothing", 2, 0, "nothing", nullptr, nullptr, 0, nullptr, kXQFieldString},
      {"friend", 3, 0, "friend", &nameInfo, nullptr, 0, nullptr, kXQFieldModel},
  };
  // The 1 and 2 likewise follow the order in which the fragment lists its conversions.
  static const XQGraphQLModelConversionInfo conversions[] = {
      {"Named", 0, 1, nullptr, &nameInfo, 0, nullptr},
      {"Never", 0, 2, nullptr, &nameInfo, 0, nullptr},
  };
  static const XQGraphQLModelInfo info = {"Root", 3, rows, 2, conversions, 0, nullptr};

  // One fragment serves the friend edge and both conversions, which is why each of them serializes
  // to a name and nothing more.
  const auto nameFragment = fragmentOf({fieldSelection("name")});
  auto hidden = fieldSelection("nothing");
  // Has to be set before the selection goes into the fragment, whose answer for "nothing" the test
  // then reads.
  hidden->included = false;
  // The last argument of the "Never" conversion marks it as not met, which is what makes asNever
  // answer nil although its name is present in the tree.
  const auto fragment = fragmentOf({fieldSelection("name"), hidden, spreadSelection("friend", nameFragment)},
                                   {conversionTo("Named", nameFragment), conversionTo("Never", nameFragment, false)});
  auto update = std::make_shared<const consistency::Update>(consistency::Update{fragmentSampleStore(), nullptr, {}});
  const TreePtr tree =
      Tree::create(kFragmentRoot, std::make_shared<graphql::TreeScopeWithGraphQL>(std::move(update), nullptr));
  // The model is made over a tree paired with the fragment, not over the bare tree, and that
  // pairing brings the fragment's rules into play.
  const auto model = XQGraphQLModel::withTree(
      XQTesselTreeWithReaderFragment::withTreeWithReaderFragment(graphql::ast::TreeWithReaderFragment::create(tree, fragment)),
      &info);
  ASSERT_NE(nullptr, model);
  EXPECT_EQ("\"ada\"", json(model->invoke("name")));
  EXPECT_EQ("null", json(model->invoke("nothing")));
  EXPECT_EQ("false", json(model->invoke("nothingIsNonNull")));
  EXPECT_EQ(R"({"name":"bo"})", json(model->invoke("friend")));
  EXPECT_EQ(R"({"name":"ada"})", json(model->invoke("asNamed")));
  EXPECT_EQ("null", json(model->invoke("asNever")));
  // An excluded selection is left out of the JSON even though the node holds the field.
  EXPECT_EQ(R"({"friend":{"name":"bo"},"name":"ada"})", *model->jsonSerialize(kXQModelJSONSortedKeys));
}

// Runs the same lookup with the cache switch off and then on. The order matters: the first half
// proves that nothing was stored, so an entry found later must come from the second half.
TEST(XQGraphQLModel, SelectorCacheOnlyWithItsSwitch) {
  // The shared cache is never emptied, so each run uses model infos of its own, kept alive so that
  // no later run gets their addresses.
  static std::vector<std::shared_ptr<const XQGraphQLModelInfoSet>> infos;
  // The vector is static and grows with each run, holding every set for the life of the process.
  infos.push_back(XQGraphQLModelInfoSet::fromJSON(R"({"name":"M","fields":[{"key":"score","kind":4}]})"));
  const XQGraphQLModelInfo* info = infos.back()->root();
  auto& cache = XQGraphQLModelInfoFieldSelectorCache::sharedInstance();
  const Id tree = XQTesselTree::withTreePtr(sampleTree());
  {
    // With the switch off the signature is still found, but no entry is stored and the selector's
    // hash word stays 0.
    const auto model = XQGraphQLModel::withTree(tree, info);
    ASSERT_TRUE(model->signature("scoreIsNonNull"));
    EXPECT_EQ(nullptr, cache.fieldInfoForSelector(info, "scoreIsNonNull"));
    EXPECT_EQ(0u, model->selectorHashInfoForSelector("scoreIsNonNull").word);
  }
  // This scope lasts to the end of the test, so the reads below run with the cache on.
  SettingsScope on({false, true, false});
  const auto model = XQGraphQLModel::withTree(tree, info);
  // Asking for the signature is what fills the cache; the entry is read back right after it.
  ASSERT_EQ("B@:", model->signature("scoreIsNonNull").value_or("nil"));
  const auto entry = cache.fieldInfoForSelector(info, "scoreIsNonNull");
  ASSERT_NE(nullptr, entry);
  // The entry splits the selector: the form is kept as its type and the field row is the plain
  // "score".
  EXPECT_EQ(kXQSelectorIsNonNull, entry->selectorType());
  EXPECT_STREQ("score", entry->fieldInfo()->key);
  EXPECT_EQ("true", json(model->invoke("scoreIsNonNull")));
}

// Checks what lookup by hash relies on: each row carries the hashes of its names and rows are in
// ascending hash order.
TEST(ModelInfoLoader, RowsAreHashedAndSortedAndBadDescriptionsAreNamed) {
  const XQGraphQLModelInfo* info = modelInfos()->root();
  ASSERT_GT(info->fieldCount, 1u);
  for (uint64_t i = 0; i < info->fieldCount; ++i) {
    // The selector name and the key are hashed separately, since they can differ: "__typename" is
    // read through "typeName".
    EXPECT_EQ(XQSelectorNameHash(info->fields[i].selectorName), info->fields[i].selectorHash);
    EXPECT_EQ(static_cast<uint32_t>(XQSelectorNameHash(info->fields[i].key)), info->fields[i].keyHash);
    if (i > 0) {
      // Equal neighbours are allowed, because two names can share a 32-bit hash.
      EXPECT_LE(info->fields[i - 1].selectorHash, info->fields[i].selectorHash);
    }
  }
  ASSERT_EQ(2u, info->conversionCount);
  EXPECT_LE(info->conversions[0].selectorHash, info->conversions[1].selectorHash);
  for (uint64_t i = 0; i < info->conversionCount; ++i) {
    // A conversion is hashed under its accessor name, so "Person" is stored as the hash of
    // "asPerson".
    EXPECT_EQ(XQSelectorNameHash("as" + std::string(info->conversions[i].name)), info->conversions[i].selectorHash);
  }
  // In order: not an object, no name, an unusable kind, a model field without a model, a model
  // name that is not defined, and broken JSON.
  for (const char* bad : {"[]", R"({"fields":[]})", R"({"name":"M","fields":[{"key":"k","kind":8}]})",
                          R"({"name":"M","fields":[{"key":"k","kind":5}]})",
                          R"({"name":"M","fields":[{"key":"k","kind":5,"model":"Nowhere"}]})", "{"}) {
    // Malformed JSON and a wrong description raise the same exception type, so a caller needs one
    // handler.
    EXPECT_THROW(XQGraphQLModelInfoSet::fromJSON(bad), std::invalid_argument) << bad;
  }
}

// Checks the unset marker, which is one shared object, and string pools, which differ per pool
// object. Then it runs each field type through the conversion to an object.
TEST(ModelValues, SharedMarkersAndFieldObjects) {
  EXPECT_EQ(QMAPITesselTreeUnsetNull::null(), QMAPITesselTreeUnsetNull::null());
  EXPECT_NE(XQStringPool().stringPool(), XQStringPool().stringPool());
  EXPECT_EQ(nullptr, XQCoerceNumber(platform::Date::withTimeIntervalSince1970(1)));
  struct Case {
    FieldPtr field;
    Id expected;
  };
  // An empty vector gives an empty array, whereas a null field, no field at all and a node key
  // give nil. The value 1LL << 40 does not fit in 32 bits, so it would expose any narrowing on the
  // way.
  const std::vector<Case> cases = {
      {nullptr, nullptr},
      {makeNullField("f"), nullptr},
      {makeBoolField("f", true), platform::boolean(true)},
      {makeIntField("f", 3), num(3)},
      {makeInt64Field("f", 1LL << 40), num(1LL << 40)},
      {makeDoubleField("f", 0.5), num(0.5)},
      {makeStringField("f", "s"), str("s")},
      {makeIntVectorField("f", {1, 2}), arr({1, 2})},
      {makeStringVectorField("f", {"a"}), arr({"a"})},
      {makeEmptyVectorField("f"), arr({})},
      {makeNodeKeyField("f", kFriend), nullptr},
  };
  for (const Case& c : cases) {
    const Id value = XQTesselFieldObject(c.field);
    EXPECT_TRUE(platform::isEqual(c.expected, value)) << platform::describe(value);
  }
  // Checks the kind as well as the value: false has to stay a boolean and not turn into the
  // integer 0.
  EXPECT_TRUE(platform::cast<platform::Number>(XQTesselFieldObject(makeBoolField("f", false)))->isBool());
}

}  // namespace
