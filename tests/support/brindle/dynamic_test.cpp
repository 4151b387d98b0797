// brindle::dynamic: kinds, assignment between kinds, access errors, ordering, equality, hash and
// conversions.
#include "support/brindle/dynamic.h"
#include "support/brindle/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/brindle/exception.h"

namespace brindle {
namespace {

template <class F>
std::string errorText(F f) {
  // The fallback text equals none of the expected messages, so a call that fails to throw shows up
  // as a mismatch. Exceptions not derived from std::exception pass through.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Dynamic, KindsAndNames) {
  // The values stand in the order of their kind numbers, null as 0 up to string as 6, since the
  // loop compares the index with kind(). Renumbering the kinds breaks this and also changes how
  // values of different kinds are ordered.
  const dynamic values[] = {nullptr, dynamic::array(), true, 1.5, 7, dynamic::object(), "s"};
  const char* names[] = {"null", "array", "boolean", "double", "int64", "object", "string"};
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(k, values[k].kind());
    EXPECT_EQ(names[k], values[k].kindName());
  }
  const std::string withZero("a\0b", 3);
  EXPECT_EQ(3u, dynamic(withZero).size());
  EXPECT_EQ(1u, dynamic("a\0b").size());  // a C string ends at its zero
}

TEST(Dynamic, IntAndDoubleAreOneKey) {
  EXPECT_EQ(dynamic(1), dynamic(1.0));
  // Values that compare equal must hash equally, or an object would lose members when looked up
  // with the other number type. This covers -0.0 too, whose bits differ from those of 0.
  EXPECT_EQ(dynamic(1).hash(), dynamic(1.0).hash());
  EXPECT_EQ(dynamic(-0.0).hash(), dynamic(0).hash());
  dynamic obj = dynamic::object();
  obj[1] = "one";
  EXPECT_EQ("one", obj.at(1.0).getString());
  obj[int64_t{1}] = "uno";  // same key, replaced
  EXPECT_EQ(1u, obj.size());
  EXPECT_EQ("uno", obj.at(dynamic(1.0)).getString());
}

TEST(Dynamic, TextLookupsFindStringKeys) {
  dynamic obj = dynamic::object();
  obj["abc"] = 1;
  obj[dynamic("abc").asStringValue()] = 2;
  EXPECT_EQ(1u, obj.size());
  ASSERT_NE(nullptr, obj.find("abc"));
  EXPECT_EQ(2, obj.find("abc")->getInt());
  // A missing key gives null from find, whereas at throws.
  EXPECT_EQ(nullptr, obj.find("abd"));
  EXPECT_EQ(2, obj.at("abc").getInt());
}

// Objects switch from an in-order search to a hash index as they grow; every size must find,
// replace and copy members alike, int64 and integral double keys included.
TEST(Dynamic, ObjectsSmallAndLargeFindEveryMember) {
  // Each count yields twice as many members, texts and integers, so 16 makes 32 and 17 makes 34.
  for (const int count : {0, 1, 16, 17, 100, 1000}) {
    SCOPED_TRACE(count);
    dynamic obj = dynamic::object();
    for (int i = 0; i < count; ++i) obj["k" + std::to_string(i)] = i;
    for (int i = 0; i < count; ++i) obj[i] = -i;  // int64 keys beside the texts
    // Every third text key gets i + 1, so "k3" now holds 4. Replacing must not add a member, which
    // the size check below confirms.
    for (int i = 0; i < count; i += 3) obj["k" + std::to_string(i)] = i + 1;  // replaced in place
    ASSERT_EQ(2u * count, obj.size());
    const dynamic copy = obj;
    for (int i = 0; i < count; ++i) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_NE(nullptr, copy.find(key));
      EXPECT_EQ(i % 3 == 0 ? i + 1 : i, copy.find(key)->getInt());
      // The keys were stored as int64 and are looked up as doubles, so both must lead to the same
      // member in either search.
      EXPECT_EQ(-i, copy.at(static_cast<double>(i)).getInt());
    }
    // "k" is a prefix of the stored texts and must not match them. A key with a fraction cannot
    // equal an integer one.
    EXPECT_EQ(nullptr, copy.find("k"));
    EXPECT_THROW(copy.at(count + 0.5), std::out_of_range);
    EXPECT_EQ(obj, copy);
    EXPECT_EQ(obj.hash(), copy.hash());
  }
}

TEST(Dynamic, NaNEqualsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(dynamic(nan), dynamic(nan));
  const dynamic arr = dynamic::array(nan);
  // An array holding NaN differs even from itself, so equality must not take a shortcut when both
  // sides are the same object.
  EXPECT_FALSE(arr == arr);
}

TEST(Dynamic, Ordering) {
  EXPECT_TRUE(dynamic::array(1, 2) < dynamic::array(1, 2, 0));
  EXPECT_FALSE(dynamic::array(1, 3) < dynamic::array(1, 2, 9));
  EXPECT_TRUE(dynamic(nullptr) < dynamic(false));
  EXPECT_TRUE(dynamic(1) < dynamic(1.5));
  EXPECT_TRUE(dynamic(2.5) < dynamic(3));
  EXPECT_TRUE(dynamic("abc") < dynamic("abd"));
  EXPECT_TRUE(dynamic(7) < dynamic("0"));  // int64 before string by kind number
  EXPECT_FALSE(dynamic(nullptr) < dynamic(nullptr));
  // Objects have no order, so comparing one with anything throws, even with another object. The
  // actual type in the text is that of the other operand, whichever side the object is on.
  EXPECT_EQ("TypeError: expected dynamic type 'object', but had type 'int64'",
            errorText([] { (void)(dynamic::object() < dynamic(1)); }));
  EXPECT_EQ("TypeError: expected dynamic type 'object', but had type 'string'",
            errorText([] { (void)(dynamic("x") < dynamic::object()); }));
  EXPECT_EQ("TypeError: expected dynamic type 'object', but had type 'object'",
            errorText([] { (void)(dynamic::object() < dynamic::object()); }));
}

TEST(Dynamic, AccessErrors) {
  dynamic arr = dynamic::array(1, 2);
  const dynamic obj = dynamic::object();
  // Negative indexes are refused rather than counted from the end, and 2 is the first index past
  // the two elements.
  EXPECT_EQ("out of range in dynamic array", errorText([&] { arr.at(-1); }));
  EXPECT_EQ("out of range in dynamic array", errorText([&] { arr.at(2); }));
  EXPECT_EQ("TypeError: expected dynamic type 'int64', but had type 'string'",
            errorText([&] { arr.at("0"); }));
  EXPECT_EQ("couldn't find key abc in dynamic object", errorText([&] { obj.at("abc"); }));
  EXPECT_EQ("couldn't find key 2.5 in dynamic object", errorText([&] { obj.at(2.5); }));
  // An array cannot serve as a key, so it fails as a type error instead of as a missing key.
  EXPECT_EQ("TypeError: expected dynamic type 'int/double/bool/string', but had type 'array'",
            errorText([&] { obj.at(dynamic::array()); }));
  EXPECT_EQ("TypeError: expected dynamic type 'object/array', but had type 'int64'",
            errorText([] { dynamic(1).at(0); }));
  EXPECT_EQ("TypeError: expected dynamic type 'object/array', but had type 'string'",
            errorText([] { dynamic s = "s"; s[0]; }));
  // With a text key, operator[] on an array asks for an object, while at("0") above asks for an
  // int64 index.
  EXPECT_EQ("TypeError: expected dynamic type 'object', but had type 'array'",
            errorText([&] { arr["k"]; }));
  EXPECT_EQ("TypeError: expected dynamic type 'array/object/string', but had type 'boolean'",
            errorText([] { dynamic(true).size(); }));
  EXPECT_EQ(2u, dynamic("ab").size());
  EXPECT_EQ(dynamic::array(1, 2), arr);  // unchanged by the failures
  EXPECT_EQ(0u, obj.size());
}

TEST(Dynamic, Conversions) {
  EXPECT_EQ("Loss of precision during arithmetic conversion: (long long) 2.5",
            errorText([] { dynamic(2.5).convertToInt64(); }));
  EXPECT_EQ(
      "Loss of precision during arithmetic conversion: (double) 9007199254740993",
      errorText([] { dynamic(int64_t{9007199254740993}).convertToDouble(); }));
  // Booleans convert to digits, not to words.
  EXPECT_EQ("1", dynamic(true).asStringValue());
  EXPECT_EQ("0.1", dynamic(0.1).asStringValue());
  EXPECT_EQ("-12", dynamic(-12).asStringValue());
  EXPECT_TRUE(dynamic("on").asBool());
  // NaN is not equal to zero and so counts as true.
  EXPECT_TRUE(dynamic(std::nan("")).asBool());
  EXPECT_FALSE(dynamic(0).asBool());
  EXPECT_EQ(42, dynamic(" 42 ").convertToInt64());
  EXPECT_EQ(2.5, dynamic("2.5 ").convertToDouble());
  EXPECT_EQ(3, dynamic(3.0).convertToInt64());
  EXPECT_EQ(1.0, dynamic(true).convertToDouble());
  EXPECT_THROW(dynamic("4x").convertToInt64(), ConversionError);
  EXPECT_EQ("TypeError: expected dynamic type 'int/double/bool/string', but had type 'null'",
            errorText([] { dynamic().asBool(); }));
}

TEST(Dynamic, ObjectHashIgnoresInsertionOrder) {
  dynamic a = dynamic::object();
  dynamic b = dynamic::object();
  // The two objects get the same members in opposite orders, so the hash must combine members in a
  // way that ignores order. Arrays, checked at the end, must depend on it.
  for (int i = 0; i < 50; ++i) a[std::to_string(i)] = i;
  for (int i = 49; i >= 0; --i) b[std::to_string(i)] = i;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  b["7"] = 8;
  EXPECT_NE(a, b);
  EXPECT_NE(dynamic::array(1, 2).hash(), dynamic::array(2, 1).hash());
}

TEST(Dynamic, MoveLeavesAnEmptyPayloadOfTheSameKind) {
  dynamic s = "text";
  dynamic t = std::move(s);
  // A move takes the payload but leaves the kind, so the source is an empty string here and not
  // null.
  EXPECT_TRUE(s.isString());  // NOLINT: the moved-from state is specified
  EXPECT_EQ("", s.getString());
  dynamic arr = dynamic::array(1);
  dynamic moved(std::move(arr));
  EXPECT_TRUE(arr.isArray());
  EXPECT_EQ(0u, arr.size());
  // A moved-from object reads, copies, compares, hashes and prints as an empty one, and takes
  // members again.
  dynamic obj = dynamic::object();
  obj["k"] = 1;
  dynamic taken(std::move(obj));
  EXPECT_EQ(1, taken.at("k").getInt());
  EXPECT_TRUE(obj.isObject());
  EXPECT_EQ(0u, obj.size());
  EXPECT_EQ(nullptr, obj.find("k"));
  EXPECT_THROW(obj.at("k"), std::out_of_range);
  // The copy is made while obj is empty; the last check shows that the member added to obj
  // afterwards does not reach it.
  const dynamic copy = obj;
  EXPECT_EQ(dynamic::object(), copy);
  EXPECT_EQ(dynamic::object().hash(), obj.hash());
  EXPECT_EQ("{}", brindle::toJson(obj));
  obj["again"] = true;
  EXPECT_TRUE(obj.at("again").getBool());
  EXPECT_EQ(0u, copy.size());
}

TEST(Dynamic, AssignmentBetweenKindsAndFromItsOwnChildren) {
  dynamic v = dynamic::array(1, "two", dynamic::array(3));
  // v[2] refers to an element that v owns, so assignment must secure the new value before it
  // destroys the old one. The array shrinks to [3], and the next assignment, from its only
  // element, leaves the plain integer 3.
  v = v[2];  // copy from inside the target
  EXPECT_EQ(dynamic::array(3), v);
  v = v[0];
  EXPECT_EQ(dynamic(3), v);
  dynamic obj = dynamic::object();
  obj["child"] = dynamic::object();
  obj["child"]["x"] = "deep";
  obj = std::move(obj["child"]);  // move from inside the target
  EXPECT_EQ("deep", obj.at("x").getString());
  dynamic copy = obj;
  copy["x"] = 1;
  EXPECT_EQ("deep", obj.at("x").getString());  // deep copy
  // Assigning a value to itself must keep it, even by move, although a move to another value
  // empties the source.
  dynamic& self = obj;
  obj = self;
  obj = std::move(self);
  EXPECT_EQ("deep", obj.at("x").getString());
  dynamic arr = dynamic::array(1, 2, 3);
  arr = dynamic::array(4);
  EXPECT_EQ(dynamic::array(4), arr);
}

TEST(Dynamic, ArrayEditing) {
  dynamic::Array a{1, "two", 3.5};
  // The insert goes before "two", and the null goes last; erasing the first element then removes
  // the 1, leaving four elements.
  a.insert(a.begin() + 1, "inserted, and longer than the in-place bytes");
  a.insert(a.end(), nullptr);
  a.erase(a.begin());
  EXPECT_EQ(dynamic(dynamic::Array{"inserted, and longer than the in-place bytes", "two", 3.5, nullptr}),
            dynamic(a));
  // The end of the range is excluded, so "two" and 3.5 go and the null stays. Growing to four then
  // fills the two new places with nulls.
  a.erase(a.begin() + 1, a.begin() + 3);
  a.resize(4);
  EXPECT_EQ(dynamic::array("inserted, and longer than the in-place bytes", nullptr, nullptr, nullptr),
            dynamic(a));
  a.resize(1);
  // The argument refers to an element that may be relocated when the array grows, so the new
  // element must be built before the old storage is released. One element and 100 additions make
  // 101.
  for (int i = 0; i < 100; ++i) a.emplace_back(a.front());  // an element of the array itself
  EXPECT_EQ(101u, a.size());
  EXPECT_EQ(a.front(), a.back());
  EXPECT_THROW(a.at(101), std::out_of_range);
  dynamic::Array copy = a;
  // Assigned from an array inside itself, and an object likewise.
  dynamic nested = dynamic::array(dynamic::array("inner text longer than the in-place bytes"));
  // The source array lives in an element of the target, so clearing the target first would destroy
  // what is being moved. The object below has the same dependence.
  nested.arrayItems() = std::move(nested.arrayItems()[0].arrayItems());
  EXPECT_EQ(dynamic::array("inner text longer than the in-place bytes"), nested);
  dynamic outer = dynamic::object();
  outer["child"] = dynamic::object();
  outer["child"]["leaf"] = "leaf text longer than the in-place bytes";
  outer.objectItems() = std::move(outer["child"].objectItems());
  EXPECT_EQ("leaf text longer than the in-place bytes", outer.at("leaf").getString());
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(101u, copy.size());
}

TEST(DynamicDeathTest, CorruptKindIsAFatalCheck) {
  // 7 is one past string, the highest kind at 6. A newly added kind would take this number and
  // require another one here.
  EXPECT_DEATH((void)dynamic::kindName(static_cast<dynamic::Kind>(7)), "Check failed: 0 ");
}

}  // namespace
}  // namespace brindle
