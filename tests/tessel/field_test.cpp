// Fields: kinds and tags, the empty-list rule, pooling, equality, integer reads and visiting.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tessel/field.h"
#include "tessel/string_pool.h"

namespace tessel {
namespace {

// Records which visitor operation ran, with the name it got.
class RecordingVisitor final : public Field::Visitor {
 public:
  // Grows with each call, so a field that triggered two visitor operations would fail the
  // comparison as well.
  std::string calls;
  void visitNull(std::string_view name) override { add("null", name); }
  void visitBool(std::string_view name, bool) override { add("bool", name); }
  void visitInt(std::string_view name, int32_t) override { add("int", name); }
  void visitInt64(std::string_view name, int64_t) override { add("int64", name); }
  void visitDouble(std::string_view name, double) override { add("double", name); }
  // The only operation that records its value, so the table also checks that a string's content
  // arrives.
  void visitString(std::string_view name, std::string_view v) override { add("string=" + std::string(v), name); }
  void visitNodeKey(std::string_view name, const NodeKey&) override { add("edge", name); }
  void visitBoolVector(std::string_view name, const std::vector<bool>&) override { add("bools", name); }
  void visitIntVector(std::string_view name, const std::vector<int32_t>&) override { add("ints", name); }
  void visitInt64Vector(std::string_view name, const std::vector<int64_t>&) override { add("int64s", name); }
  void visitDoubleVector(std::string_view name, const std::vector<double>&) override { add("doubles", name); }
  void visitStringVector(std::string_view name, const std::vector<std::string>&) override { add("strings", name); }
  void visitNodeKeyVector(std::string_view name, const std::vector<NodeKey>&) override { add("edges", name); }
  void visitEmptyVector(std::string_view name) override { add("empty", name); }

 private:
  void add(const std::string& what, std::string_view name) { calls += what + "(" + std::string(name) + ")"; }
};

// Restores the process-wide pool settings a test changed.
class PoolSettingsTest : public testing::Test {
 protected:
  // Runs even after a failed assertion. Without it a pool left enabled would turn long owned names
  // into views in later tests. The test body's locals are gone by then, so none of its fields
  // still refers to a name in the pool.
  void TearDown() override {
    StringPool::Settings& settings = StringPool::instance();
    settings.pool.store(nullptr);
    settings.enabled = false;
    settings.poolShortNames = false;
  }
};

// A scalar has a lower-case tag and its list the same letter in upper case, as with 'i' and 'I'.
// The pair 'e' and 'E' stands apart: null and the empty list.
TEST(Field, EachFactoryGivesItsTagAndVisitorOperation) {
  struct Case {
    FieldPtr field;
    char tag;
    const char* call;
  };
  const Case cases[] = {
      {makeNullField("a"), 'e', "null(a)"},
      {makeEmptyVectorField("a"), 'E', "empty(a)"},
      {makeBoolFieldForName("a", true), 'b', "bool(a)"},
      {makeIntFieldForName("a", 1), 'i', "int(a)"},
      {makeInt64Field("a", 1), 'l', "int64(a)"},
      {makeDoubleFieldForName("a", 1.5), 'd', "double(a)"},
      {makeStringField("a", "v"), 's', "string=v(a)"},
      {makeNodeKeyFieldForName("a", NodeKey{0, 9}), 'r', "edge(a)"},
      {makeBoolVectorField("a", {true}), 'B', "bools(a)"},
      {makeIntVectorFieldForName("a", {1}), 'I', "ints(a)"},
      {makeInt64VectorField("a", {1}), 'L', "int64s(a)"},
      {makeDoubleVectorFieldForName("a", {1.0}), 'D', "doubles(a)"},
      {makeStringVectorField("a", {"x"}), 'S', "strings(a)"},
      {makeNodeKeyVectorFieldForName("a", {NodeKey{0, 1}}), 'R', "edges(a)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tag, c.field->type());
    // Created anew for every case, because calls accumulate.
    RecordingVisitor visitor;
    visitField(*c.field, visitor);
    EXPECT_EQ(c.call, visitor.calls) << c.tag;
  }
}

// An empty list does not keep its element type: whichever factory made it, the tag is 'E' and not,
// say, 'L' or 'S'.
TEST(Field, EveryEmptyListIsTheEmptyListKindInBothNameForms) {
  const std::function<FieldPtr()> makers[] = {
      [] { return makeBoolVectorField("n", {}); },          [] { return makeBoolVectorFieldForName("n", {}); },
      [] { return makeIntVectorFieldForName("n", {}); },    [] { return makeInt64VectorField("n", {}); },
      [] { return makeInt64VectorFieldForName("n", {}); },  [] { return makeDoubleVectorField("n", {}); },
      [] { return makeDoubleVectorFieldForName("n", {}); }, [] { return makeStringVectorField("n", {}); },
      [] { return makeStringVectorFieldForName("n", {}); }, [] { return makeNodeKeyVectorField("n", {}); },
      [] { return makeNodeKeyVectorFieldForName("n", {}); },
  };
  for (const auto& make : makers) {
    const FieldPtr field = make();
    EXPECT_EQ('E', field->type());
    EXPECT_EQ("n", field->name());
  }
}

TEST(Field, ViewAndOwnedNames) {
  // A viewed name is not copied, so its characters must outlive the field; a string literal does.
  static constexpr std::string_view kLiteral = "strong_id__";
  const FieldPtr viewed = makeStringField(kLiteral, "1");
  EXPECT_TRUE(viewed->nameIsView());
  // Compares addresses, not text, to prove that the field points at the literal itself.
  EXPECT_EQ(kLiteral.data(), viewed->name().data());
  const FieldPtr owned = makeStringFieldForName("strong_id__", "1");
  EXPECT_FALSE(owned->nameIsView());
  EXPECT_EQ("strong_id__", owned->name());
}

// Moves the settings one step at a time, since pooling needs the flag, an installed pool and a
// long enough name. A pooled name shows as a view because the field points into the pool.
TEST_F(PoolSettingsTest, LongNamesArePooledOnlyWhenEnabledWithAPoolInstalled) {
  // The two lengths sit on either side of the limit: 23 characters count as long, 22 as short.
  const std::string name22(22, 'x');
  const std::string name23(23, 'x');
  StringPool::Settings& settings = StringPool::instance();

  // Off by default: every owned name stays owned.
  EXPECT_FALSE(stringPoolEnabled());
  EXPECT_FALSE(makeInt64FieldForName(name23, 1)->nameIsView());

  // Enabled without a pool: still owned.
  settings.enabled = true;
  EXPECT_FALSE(makeInt64FieldForName(name23, 1)->nameIsView());

  auto pool = std::make_shared<StringPoolImpl>();
  settings.pool.store(pool);
  const FieldPtr first = makeInt64FieldForName(name23, 1);
  // Uses a factory of another kind to show that all fields share one pool.
  const FieldPtr second = makeStringVectorFieldForName(name23, {"a"});
  EXPECT_TRUE(first->nameIsView());
  EXPECT_EQ(name23, first->name());
  EXPECT_EQ(first->name().data(), second->name().data()) << "one pooled copy serves both";
  // The pool is active here, so length alone keeps this name owned.
  EXPECT_FALSE(makeInt64FieldForName(name22, 1)->nameIsView());

  settings.poolShortNames = true;
  EXPECT_TRUE(stringPoolPoolsShortNames());
  EXPECT_TRUE(makeInt64FieldForName(name22, 1)->nameIsView());

  // The flags gate pooling, not internIfEnabled itself.
  settings.enabled = false;
  EXPECT_FALSE(makeInt64FieldForName(name23, 1)->nameIsView());
  // The pool is still installed, and interning directly still succeeds with the flag off; it is
  // the field factories that check the flag.
  EXPECT_TRUE(StringPool::internIfEnabled("abc").second);
}

TEST(Field, EqualityComparesKindsThenValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FieldPtr int1 = makeIntFieldForName("a", 1);
  EXPECT_FALSE(fieldsEqual(*int1, makeInt64Field("a", 1))) << "tags differ";
  EXPECT_FALSE(fieldsEqual(*int1, nullptr));
  EXPECT_TRUE(fieldsEqual(*int1, int1));
  EXPECT_TRUE(fieldsEqual(*makeStringField("a", "v"), makeStringFieldForName("b", "v"))) << "names not compared";
  // The explicit length of 3 keeps the embedded zero byte. A comparison that stopped at that byte
  // would wrongly find "v" on both sides.
  EXPECT_FALSE(fieldsEqual(*makeStringField("a", std::string("v\0w", 3)), makeStringField("a", "v")));
  EXPECT_FALSE(fieldsEqual(*makeDoubleField("a", nan), makeDoubleField("a", nan)));
  EXPECT_TRUE(fieldsEqual(*makeDoubleField("a", 0.0), makeDoubleField("a", -0.0)));
  EXPECT_FALSE(fieldsEqual(*makeDoubleVectorField("a", {1.0, nan}), makeDoubleVectorField("a", {1.0, nan})));
  EXPECT_TRUE(fieldsEqual(*makeDoubleVectorField("a", {-0.0}), makeDoubleVectorField("a", {0.0})));
  // A list must not equal a longer one that starts with the same values.
  EXPECT_FALSE(fieldsEqual(*makeInt64VectorField("a", {1, 2}), makeInt64VectorField("a", {1})));
  EXPECT_TRUE(fieldsEqual(*makeBoolVectorField("a", {true, false}), makeBoolVectorField("b", {true, false})));
  // The keys differ only in their first part, so both parts have to be compared.
  EXPECT_FALSE(fieldsEqual(*makeNodeKeyField("a", NodeKey{0, 1}), makeNodeKeyField("a", NodeKey{1, 1})));
  EXPECT_TRUE(fieldsEqual(*makeNullField("a"), makeNullFieldForName("b")));
  // Equal because a list without elements becomes the empty-list kind whatever its factory.
  EXPECT_TRUE(fieldsEqual(*makeEmptyVectorField("a"), makeInt64VectorField("b", {})));
}

// An int64 is returned only if it fits in 32 bits: 2147483647 comes back unchanged, while
// 2147483648 gives 0 instead of wrapping round. Other kinds give 0 too, even the string "5" and
// the double 1.0, so a caller cannot tell such a result from a stored zero.
TEST(Field, IntValueReadsIntsAndInt64sThatFit) {
  struct Case {
    FieldPtr field;
    int32_t expected;
  };
  // The smallest int32 is written as -2147483647 - 1 because 2147483648 by itself does not fit in
  // an int.
  const Case cases[] = {
      {makeIntField("a", -7), -7},
      {makeInt64Field("a", 2147483647), 2147483647},
      {makeInt64Field("a", 2147483648LL), 0},
      {makeInt64Field("a", -2147483648LL), -2147483647 - 1},
      {makeInt64Field("a", -2147483649LL), 0},
      {makeDoubleField("a", 1.0), 0},
      {makeStringField("a", "5"), 0},
      {makeIntVectorField("a", {5}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, fieldIntValue(*c.field)) << c.field->type();
}

}  // namespace
}  // namespace tessel
