/*
 * Formats single parameter reads as JSON text and compares the result character for character, so
 * key order and spacing are part of what is fixed. The value type inside the specifier decides
 * which value field is written, and the value passed in must match that type. A second text
 * carries flags that depend on an app code.
 */
#include "rezadivuzizu/params/consistency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rezadivuzizu/core/specifier.h"

namespace rezadivuzizu {
namespace {

// Builds a local specifier with unit type 2 and slot 5; only the value type differs between the
// cases.
uint64_t typed(uint32_t valueType) { return uint64_t{valueType} << 48 | uint64_t{2} << 54 | 5; }

TEST(ConsistencyDataFormatter, DataText) {
  struct Case {
    const char* name;
    uint32_t valueType;
    KVRezadiVuzizuReadValue value;
    const char* li;
    bool upgrade;
    const char* fields;  // the one element of "fields"
  };
  // An int64 keeps just its low 32 bits, read as signed: 4294967297 is 2^32 + 1 and gives 1, while
  // 2^31 gives -2147483648. A double is cut toward zero, so -2.9 gives -2; NaN becomes 0 and 1e300
  // stops at the largest int64. When the value does not match the type, both the value field and
  // "src" are left out. An empty "li" is omitted as well.
  const Case cases[] = {
      {"bool true", kValueTypeBool, true, "lid", false, R"({"pname":"p","bln":1,"src":3,"upgrade":0,"li":"lid"})"},
      {"bool false", kValueTypeBool, false, "", true, R"({"pname":"p","bln":0,"src":3,"upgrade":1})"},
      {"int64 beyond 32 bits", kValueTypeInt64, int64_t{4294967297}, "", false,
       R"({"pname":"p","i64":1,"src":3,"upgrade":0})"},
      {"int64 -1", kValueTypeInt64, int64_t{-1}, "", false, R"({"pname":"p","i64":-1,"src":3,"upgrade":0})"},
      {"int64 2^31", kValueTypeInt64, int64_t{2147483648}, "", false,
       R"({"pname":"p","i64":-2147483648,"src":3,"upgrade":0})"},
      {"double 2.9", kValueTypeDouble, 2.9, "", false, R"({"pname":"p","dbl":2,"src":3,"upgrade":0})"},
      {"double -2.9", kValueTypeDouble, -2.9, "", false, R"({"pname":"p","dbl":-2,"src":3,"upgrade":0})"},
      {"double NaN", kValueTypeDouble, std::nan(""), "", false, R"({"pname":"p","dbl":0,"src":3,"upgrade":0})"},
      {"double too large", kValueTypeDouble, 1e300, "", false,
       R"({"pname":"p","dbl":9223372036854775807,"src":3,"upgrade":0})"},
      {"string unchanged", kValueTypeString, std::string("a \"q\" é"), "", false,
       R"({"pname":"p","str":"a \"q\" é","src":3,"upgrade":0})"},
      {"value of another type", kValueTypeBool, int64_t{7}, "lid", false,
       R"({"pname":"p","upgrade":0,"li":"lid"})"},
      {"no value type", kValueTypeNone, true, "", false, R"({"pname":"p","upgrade":0})"},
  };
  KVRezadiVuzizuConsistencyDataFormatter formatter;
  for (const auto& c : cases) {
    EXPECT_EQ(formatter.dataText("cfg", "p", c.value, 3, c.upgrade, c.li, typed(c.valueType)),
              std::string(R"({"configs":{"cfg":{"fields":[)") + c.fields + "]}}}")
        << c.name;
  }
}

TEST(ConsistencyDataFormatter, FlagsText) {
  KVRezadiVuzizuConsistencyDataFormatter formatter;
  // Of the codes tried, 7 maps to a named universe; zero and negative ones fall back to "unknown".
  // The "mcSSMC" flag is written as the text "1", not as a number.
  EXPECT_EQ(formatter.flagsText(7), R"({"mcSSMC":"1","universeType":"qm_ios"})");
  EXPECT_EQ(formatter.flagsText(0), R"({"mcSSMC":"1","universeType":"unknown"})");
  EXPECT_EQ(formatter.flagsText(-5), R"({"mcSSMC":"1","universeType":"unknown"})");
}

}  // namespace
}  // namespace rezadivuzizu
