// Read coercions and scalar wrappers.
#include <gtest/gtest.h>

#include <cmath>

#include "graphqlmodel/model/coercions.h"
#include "graphqlmodel/model/scalar_fields.h"

namespace {

using platform::arr;

// A number comes back as the same object, while text is parsed in full or rejected with nullptr.
// The accepted form is an optional sign, digits and at most one point, so "1.2.3", "1e5", a
// leading space or a trailing letter fails, and a lone "-" or "." fails for want of a digit.
TEST(XQCoerceNumber, NumbersPassAndPlainDecimalTextParses) {
  const auto number = platform::num(5);
  EXPECT_EQ(number, XQCoerceNumber(number));
  const struct {
    const char* text;
    bool parses;
    double value;
  } cases[] = {
      {"12", true, 12},   {"-3", true, -3},    {"+4", true, 4},       {"12.5", true, 12.5},
      {".5", true, 0.5},  {"abc", false, 0},   {"", false, 0},        {" 12", false, 0},
      {"12x", false, 0},  {"-", false, 0},     {".", false, 0},       {"1e5", false, 0},
      {"1.2.3", false, 0}, {"99999999999999999999", true, 1e20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = XQCoerceNumber(platform::str(c.text));
    // The fatal assertion ends the test on a mismatch; the guard below then skips the value check
    // for text that rightly gave nullptr.
    ASSERT_EQ(c.parses, parsed != nullptr);
    if (parsed) {
      EXPECT_DOUBLE_EQ(c.value, parsed->doubleValue());
    }
  }
  // Comparing doubles cannot tell 12 from 12.0, so the integer kind of a text without a point is
  // checked here.
  EXPECT_TRUE(XQCoerceNumber(platform::str("12"))->isInteger());
  EXPECT_EQ(nullptr, XQCoerceNumber(platform::date(0)));
  EXPECT_EQ(nullptr, XQCoerceNumber(nullptr));
}

// Elements that cannot be coerced are dropped rather than replaced, so the result may be shorter
// than the input and positions shift: {7, "12", "x", null} becomes {7, 12}.
TEST(XQCoerceArrays, NullsAndNonNumbersAreFilteredInOrder) {
  EXPECT_TRUE(platform::isEqual(arr({7, 12}), XQCoerceNumberArray(arr({7, "12", "x", platform::null()}))));
  EXPECT_TRUE(platform::isEqual(arr({1, 2}), XQCoerceNumberArray(arr({1, "2", "x", platform::dict({{"k", 1}})}))));
  const auto numbers = arr({1, 2.5});
  EXPECT_EQ(numbers, XQCoerceNumberArray(numbers));  // all numbers: the array itself
  // A nil or non-array input gives an empty array, not nullptr, so callers can use count()
  // directly.
  EXPECT_EQ(0u, XQCoerceNumberArray(nullptr)->count());
  EXPECT_EQ(0u, XQCoerceNumberArray(platform::str("1"))->count());

  // The general form drops nulls but keeps mixed element types.
  EXPECT_TRUE(platform::isEqual(arr({"a", 1}), XQCoerceArray(arr({platform::null(), "a", 1, platform::null()}))));
  EXPECT_EQ(0u, XQCoerceArray(platform::num(3))->count());
  EXPECT_EQ(0u, XQCoerceArray(nullptr)->count());

  // Strings are not made from numbers: the wrong type gives nullptr.
  EXPECT_EQ(nullptr, XQCoerceString(platform::num(1)));
  EXPECT_EQ(nullptr, XQNullToNil(platform::null()));
  const auto text = platform::str("x");
  EXPECT_EQ(text, XQNullToNil(text));
}

TEST(ScalarWrappers, DatesTruncateTowardZeroAndBooleansAreShared) {
  EXPECT_EQ(1, XQDate(platform::Date::withTimeIntervalSince1970(1.9)).fieldValue());
  EXPECT_EQ(-1, XQDate(platform::Date::withTimeIntervalSince1970(-1.9)).fieldValue());
  // NaN and values beyond int64 need their own handling, since converting them straight to an
  // integer is undefined in C++. NaN gives 0 and 1e300 is held at INT64_MAX.
  EXPECT_EQ(0, XQDate(platform::Date::withTimeIntervalSince1970(std::nan(""))).fieldValue());
  EXPECT_EQ(INT64_MAX, XQDate(platform::Date::withTimeIntervalSince1970(1e300)).fieldValue());
  // Nonzero 7 and boolean true give the same result, as do 0 and boolean false.
  EXPECT_EQ(XQBoolFromNumber(*platform::num(7)), XQBoolFromNumber(*platform::boolean(true)));
  EXPECT_EQ(XQBoolFromNumber(*platform::num(0)), XQBoolFromNumber(*platform::boolean(false)));
  EXPECT_NE(XQBoolFromNumber(*platform::num(0)), XQBoolFromNumber(*platform::num(1)));
}

}  // namespace
