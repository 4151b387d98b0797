// Reading fields: each kind by the stored value's tag, the field cache, nested values and
// storable objects, and the names a value answers.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "apimodels/generated/api_types.h"
#include "apimodels/runtime/value_object_fixture.h"

namespace {

using apimodels_test::kRecordClass;
using apimodels_test::kRecordFields;
using apimodels_test::Nodes;
using platform::Id;

// Searches kRecordFields by JSON key. The returned reference points into that constexpr table, so
// it stays valid for the whole program. An unknown key throws, so a misspelt key stops the test
// instead of quietly reading another row.
const QMAPIValueObjectField& field(std::string_view key) {
  for (const auto& f : kRecordFields) {
    if (f.json() == key) return f;
  }
  throw std::out_of_range(std::string(key));
}

// Builds a record whose root node holds the given fields, without a fetcher. tree() copies the
// store, so nodes the fields refer to have to be added to the same Nodes before this call.
std::shared_ptr<QMAPIValueObject> recordOver(Nodes& nodes, std::vector<tessel::FieldPtr> fields, bool cache = false,
                                             platform::Ref<platform::Dictionary> map = nullptr) {
  tessel::NodePtr root = nodes.add("\x1F", std::move(fields));
  return kRecordClass.make(nodes.tree(root), map, nullptr, cache);
}

// Turns a read result into text that keeps its type visible. Numbers carry their objCType, so an
// int 7 is i:7 and a long 7 is q:7; strings are quoted, so '' differs from nil. Lists recurse, and
// a nested value falls through to its class name.
std::string shown(const Id& value) {
  if (!value) return "nil";
  if (auto n = platform::cast<platform::Number>(value)) return std::string(1, n->objCType()) + ":" + n->stringValue();
  if (auto a = platform::cast<platform::Array>(value)) {
    std::string out = "[";
    // out is a lone bracket before the first element, so commas start with the second: 1 and 2
    // give [i:1,i:2].
    for (const Id& e : *a) out += (out.size() > 1 ? "," : "") + shown(e);
    return out + "]";
  }
  if (auto s = platform::cast<platform::String>(value)) return "'" + s->utf8() + "'";
  return value->className();
}

// A row packs its names into one literal with NULs between them: the JSON key, the getter and, for
// some rows, a class name.
TEST(FieldRead, HandWrittenRowsSplitTheirLiteralIntoNames) {
  struct Case {
    QMAPIValueObjectField row;
    std::string_view json;
    const char* getter;
    const char* className;  // null: none
  };
  const Case cases[] = {
      {{"a\0b", QMAPIValueObjectFieldKindBool, true}, "a", "b", nullptr},
      {{"k\0g\0C", QMAPIValueObjectFieldKindValueObject, true}, "k", "g", "C"},
      {field("h_nested"), "h_nested", "hNested", "QMAPIAvatarStatus"},
      {field("n_odd_kind"), "n_odd_kind", "nOddKind", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.row.json(), c.json);
    // The view is built from the bare pointer and stops at the first NUL, so the separator inside
    // the literal has to end the key for callers that take a C string.
    EXPECT_EQ(std::string_view(c.row.jsonKey()), c.json) << "the key ends with its NUL";
    EXPECT_STREQ(c.row.getterName(), c.getter);
    // A literal with two parts has to give a null pointer, not an empty string, so the two
    // outcomes are checked differently.
    if (c.className == nullptr) {
      EXPECT_EQ(c.row.className(), nullptr) << c.json;
    } else {
      EXPECT_STREQ(c.row.className(), c.className);
    }
  }
}

// The row's kind fixes the type of the result, and the stored tag decides whether the value can be
// used. A mismatched tag gives the kind's empty value (0, '' or []), while a stored null gives
// nil. An int read widens when it has to: 2147483647 stays i, but 2147483648 is one past the
// 32-bit maximum and comes back as q.
TEST(FieldRead, EachKindByTheStoredTag) {
  struct Case {
    const char* key;
    tessel::FieldPtr stored;
    const char* expected;
  };
  const Case cases[] = {
      {"a_bool", tessel::makeBoolField("a_bool", true), "c:1"},
      {"a_bool", tessel::makeIntField("a_bool", 1), "c:0"},  // not a bool: NO
      {"b_bool_list", tessel::makeBoolVectorField("b_bool_list", {true, false}), "[c:1,c:0]"},
      {"b_bool_list", tessel::makeIntVectorField("b_bool_list", {1}), "[]"},
      {"c_double", tessel::makeDoubleField("c_double", 1.5), "d:1.5"},
      {"c_double", tessel::makeInt64Field("c_double", 3), "d:3"},
      {"c_double", tessel::makeStringField("c_double", "x"), "d:0"},
      {"e_int", tessel::makeInt64Field("e_int", 2147483648LL), "q:2147483648"},
      {"e_int", tessel::makeInt64Field("e_int", 2147483647LL), "i:2147483647"},
      {"e_int", tessel::makeIntField("e_int", -5), "i:-5"},
      {"f_int_list", tessel::makeInt64VectorField("f_int_list", {1, 4294967296LL}), "[q:1,q:4294967296]"},
      {"f_int_list", tessel::makeInt64VectorField("f_int_list", {1, 2}), "[i:1,i:2]"},
      {"f_int_list", tessel::makeIntVectorField("f_int_list", {7}), "[i:7]"},
      {"g_long", tessel::makeIntField("g_long", 7), "q:7"},
      {"g_long", tessel::makeBoolField("g_long", true), "q:0"},
      {"l_string", tessel::makeStringField("l_string", "héllo"), "'héllo'"},
      {"l_string", tessel::makeIntField("l_string", 4), "''"},
      {"l_string", tessel::makeStringField("l_string", std::string("a\xFF", 2)), "''"},  // not UTF-8
      {"m_string_list", tessel::makeStringVectorField("m_string_list", {"a", std::string("\xFF", 1), "b"}),
       "['a','b']"},
      {"d_enum_list", tessel::makeEmptyVectorField("d_enum_list"), "[]"},
      {"l_string", tessel::makeNullField("l_string"), "nil"},
      {"n_odd_kind", tessel::makeStringField("n_odd_kind", "x"), "nil"},
  };
  for (const Case& c : cases) {
    // recordOver uses the same root key text each time, so every row gets a store of its own.
    Nodes nodes;
    auto value = recordOver(nodes, {c.stored});
    EXPECT_EQ(shown(QMAPIValueObjectReadField(value.get(), field(c.key))), c.expected) << c.key;
  }
  // An absent field reads as nil, unlike a string field holding an int, which reads as ''.
  Nodes nodes;
  auto empty = recordOver(nodes, {});
  EXPECT_EQ(QMAPIValueObjectReadField(empty.get(), field("l_string")), nullptr) << "missing field";
}

TEST(FieldRead, CacheKeepsNonNilResultsAndRereadsNil) {
  Nodes nodes;
  auto cached = recordOver(nodes, {tessel::makeStringField("l_string", "x")}, true);
  Id first = cached->objectForField(field("l_string"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cached->objectForField(field("l_string")), first) << "converted once, the same object afterwards";
  EXPECT_EQ(cached->objectForField(field("c_double")), nullptr);

  Nodes other;
  auto uncached = recordOver(other, {tessel::makeStringField("l_string", "x")}, false);
  // Both results are alive during the comparison, so different addresses mean two conversions and
  // not one address used twice.
  EXPECT_NE(uncached->objectForField(field("l_string")), uncached->objectForField(field("l_string")));
  EXPECT_EQ(QMAPIValueObjectCachedFieldValue(nullptr, field("l_string")), nullptr) << "nil receiver";
}

TEST(FieldRead, ConcurrentReadersOfOneCachedValueGetOneObject) {
  Nodes nodes;
  auto value = recordOver(nodes, {tessel::makeStringField("l_string", "shared")}, true);
  // Sized before the threads start: each reader writes its own element and nothing reallocates, so
  // the vector needs no lock.
  std::vector<Id> seen(8);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the readers run.
    readers.emplace_back([&, i] { seen[i] = value->objectForField(field("l_string")); });
  }
  for (auto& t : readers) t.join();
  for (const Id& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(FieldRead, NestedValuesResolveTheirClassByName) {
  Nodes nodes;
  tessel::NodePtr avatar = nodes.add("\x1Fh_nested", {tessel::makeBoolField("has_avatar", true)});
  // The literal is split before the 1 because a hex escape takes every hex digit after it; joined,
  // \x1F1 would be a single escape.
  tessel::NodePtr second = nodes.add("\x1Fi_nested_list\x1F" "1", {tessel::makeBoolField("has_avatar", false)});
  auto value = recordOver(nodes, {
                                     tessel::makeNodeKeyField("h_nested", avatar->key()),
                                     tessel::makeNodeKeyVectorField("i_nested_list", {avatar->key(), second->key()}),
                                     tessel::makeNodeKeyField("j_outside", avatar->key()),
                                 });
  auto nested = platform::cast<QMAPIAvatarStatus>(value->objectForField(field("h_nested")));
  ASSERT_NE(nested, nullptr);
  EXPECT_TRUE(nested->hasAvatar()->boolValue());
  EXPECT_EQ(shown(value->objectForField(field("i_nested_list"))), "[QMAPIAvatarStatus,QMAPIAvatarStatus]");
  // j_outside holds the same node key that h_nested just read successfully, so the nil comes from
  // the row's class name and not from the node.
  EXPECT_EQ(value->objectForField(field("j_outside")), nullptr) << "a class outside the table reads as nothing";
}

TEST(FieldRead, StorableFieldsComeFromTheMapEvenWithoutATreeField) {
  Nodes nodes;
  tessel::NodePtr root = nodes.add("\x1F", {});
  auto user = std::make_shared<apimodels_test::PkObject>("42");
  // The map has two levels: the root id as signed decimal text, then the field's JSON key. A
  // different spelling of the id would miss the entry.
  auto map = platform::dict({{std::to_string(static_cast<long long>(root->id())), platform::dict({{"k_storable", user}})}});
  auto value = kRecordClass.make(nodes.tree(root), map, nullptr, false);
  EXPECT_EQ(value->objectForField(field("k_storable")), user);
  EXPECT_FALSE(value->isFieldSet("k_storable"));
}

TEST(FieldRead, NamesAndKeyValueAccess) {
  Nodes nodes;
  auto value = recordOver(nodes, {tessel::makeNullField("a_bool"), tessel::makeStringField("l_string", "s")});
  EXPECT_EQ(value->GraphQLName(), "XDTTestRecord");
  EXPECT_TRUE(value->isFieldSet("a_bool")) << "a null is set";
  EXPECT_FALSE(value->isFieldSet("c_double"));
  // valueForKey goes by getter name, lString, while isFieldSet above takes the JSON key.
  EXPECT_EQ(shown(value->valueForKey("lString")), "'s'");
  EXPECT_EQ(value->valueForKey("noSuchGetter"), nullptr);
  EXPECT_EQ(value->strongIdValue(), nullptr) << "no strong-id designation";

  auto base = QMAPIValueObjectBaseClass().make(value->tesselTree(), nullptr, nullptr, false);
  try {
    (void)base->GraphQLName();
    // Without this a call that returned normally would pass the test, since the checks sit in the
    // handler.
    FAIL() << "the base class has no type name";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), platform::kInternalInconsistencyException);
    EXPECT_EQ(e.reason(),
              "You must override GraphQLName in the subclass QMAPIValueObject. This should be done automatically");
  }
}

}  // namespace
