// Text and number conversions: result codes, error texts and number formatting.
#include "support/brindle/conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brindle {
namespace {

// Runs `f` and returns the text of the ConversionError it throws ("" when it throws none).
template <class F>
std::string conversionErrorText(F f, ConversionCode* code = nullptr) {
  // Only ConversionError is caught; another exception type escapes and fails the calling test. The
  // code is written only on a catch, so a caller's initial value survives when nothing is thrown.
  try {
    f();
  } catch (const ConversionError& e) {
    if (code != nullptr) *code = e.errorCode();
    return e.what();
  }
  return "";
}

TEST(Conv, IntegerErrorsNameTheOffendingText) {
  EXPECT_EQ(42, to<int64_t>("  42  "));
  struct Case {
    const char* input;
    ConversionCode code;
    const char* message;
  };
  // Trailing text is quoted alone ("x" for "42x"), while the other errors quote the whole input,
  // and an empty input gets no quotes. 9223372036854775808 is 2^63, one above the int64 maximum;
  // 18446744073709551616 is 2^64, which would wrap to 0 in unchecked 64-bit arithmetic. In "--5"
  // the first minus is the sign and the second is the non-digit, whereas "x5" fails on its very
  // first character.
  const Case cases[] = {
      {"42x", ConversionCode::kNonWhitespaceAfterEnd,
       "Non-whitespace character found after end of conversion: \"x\""},
      {"", ConversionCode::kEmptyInputString, "Empty input string"},
      {"   ", ConversionCode::kEmptyInputString, "Empty input string: \"   \""},
      {"9223372036854775808", ConversionCode::kPositiveOverflow,
       "Overflow during conversion: \"9223372036854775808\""},
      {"-9223372036854775809", ConversionCode::kNegativeOverflow,
       "Negative overflow during conversion: \"-9223372036854775809\""},
      {"18446744073709551616", ConversionCode::kPositiveOverflow,
       "Overflow during conversion: \"18446744073709551616\""},
      {"--5", ConversionCode::kNonDigitChar, "Non-digit character found: \"--5\""},
      {"x5", ConversionCode::kInvalidLeadingChar, "Invalid leading character: \"x5\""},
      {"-", ConversionCode::kNoDigits, "No digits found in input string: \"-\""},
  };
  for (const Case& c : cases) {
    // Starting from kSuccess, which no case expects, makes a missing exception show up in the code
    // comparison as well.
    ConversionCode code = ConversionCode::kSuccess;
    EXPECT_EQ(c.message, conversionErrorText([&] { to<int64_t>(c.input); }, &code)) << c.input;
    EXPECT_EQ(c.code, code) << c.input;
  }
}

TEST(Conv, IntegerLimitsAndLeadingZeros) {
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), to<int64_t>("-9223372036854775808"));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), to<int64_t>("9223372036854775807"));
  // These inputs have more digits than the int64 maximum, so leading zeros must not count towards
  // overflow.
  EXPECT_EQ(1, to<int64_t>("000000000000000000000001"));
  EXPECT_EQ(0, to<int64_t>("000000000000000000000000"));
  EXPECT_EQ(5, to<int64_t>("+5"));
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), to<int32_t>("-2147483648"));
  ConversionCode code{};
  // 2147483648 is 2^31: it fits int64 but is one above the int32 maximum, so the range has to be
  // checked for the target type.
  conversionErrorText([] { to<int32_t>("2147483648"); }, &code);
  EXPECT_EQ(ConversionCode::kPositiveOverflow, code);
  // -4294967296 is -2^32, whose low 32 bits are zero; a plain narrowing would yield 0 instead of
  // an error. The code still holds kPositiveOverflow from the previous call, so a leftover value
  // cannot pass.
  conversionErrorText([] { to<int32_t>("-4294967296"); }, &code);
  EXPECT_EQ(ConversionCode::kNegativeOverflow, code);
}

TEST(Conv, ParseAdvancesOnlyOnSuccess) {
  std::string_view text = " 12 rest";
  // The parser takes the view by reference and moves its start past what it read. The leading
  // space is skipped, but the space after 12 stays for the caller.
  EXPECT_EQ(12, parseSignedInt64(text).value());
  EXPECT_EQ(" rest", text);
  std::string_view bad = "x";
  EXPECT_EQ(ConversionCode::kInvalidLeadingChar, parseSignedInt64(bad).error());
  EXPECT_EQ("x", bad);
}

TEST(Conv, Unsigned16) {
  EXPECT_EQ(65535, parseUnsigned16("65535").value());
  // Seven characters are longer than any 16-bit value, yet the leading zeros are accepted. The
  // value decides: 65536 is 2^16, one too many. Unlike the int64 parser, this one reports an empty
  // text as kNoDigits.
  EXPECT_EQ(80, parseUnsigned16("0000080").value());
  EXPECT_EQ(ConversionCode::kPositiveOverflow, parseUnsigned16("65536").error());
  EXPECT_EQ(ConversionCode::kNoDigits, parseUnsigned16("").error());
  EXPECT_EQ(ConversionCode::kNonDigitChar, parseUnsigned16("8a").error());
}

TEST(Conv, Bools) {
  struct Case {
    const char* input;
    bool value;
  };
  // Numeric forms may have leading zeros before a final 0 or 1, so "00" is false and "001" is
  // true. Words match in either case, and surrounding spaces are skipped.
  for (const Case& c : {Case{"on", true}, {"Off", false}, {"TRUE", true}, {"t", true},
                        {"0", false}, {"00", false}, {"01", true}, {"001", true}, {"1", true},
                        {"yes", true}, {"N", false}, {"false", false}, {" no ", false}}) {
    EXPECT_EQ(c.value, to<bool>(c.input)) << c.input;
  }
  struct Failure {
    const char* input;
    ConversionCode code;
  };
  // "o" could begin either "on" or "off" and is rejected as a value. "tru" instead ends after the
  // valid "t", so the error is about the remaining "ru". Digits that amount to more than 1, such
  // as "02" or "10", count as overflow.
  for (const Failure& c : {Failure{"o", ConversionCode::kBoolInvalidValue},
                           {"10", ConversionCode::kBoolOverflow},
                           {"11", ConversionCode::kBoolOverflow},
                           {"02", ConversionCode::kBoolOverflow},
                           {"yes and more", ConversionCode::kNonWhitespaceAfterEnd},
                           {"tru", ConversionCode::kNonWhitespaceAfterEnd},
                           {"x", ConversionCode::kBoolInvalidValue}}) {
    ConversionCode code{};
    EXPECT_NE("", conversionErrorText([&] { to<bool>(c.input); }, &code)) << c.input;
    EXPECT_EQ(c.code, code) << c.input;
  }
}

TEST(Conv, Doubles) {
  EXPECT_EQ(0.5, to<double>(".5"));
  EXPECT_EQ(-2.5e-3, to<double>(" -2.5E-3 "));
  EXPECT_EQ(0.1, to<double>("0.1"));
  EXPECT_EQ(std::numeric_limits<double>::infinity(), to<double>("Infinity"));
  EXPECT_EQ(std::numeric_limits<double>::infinity(), to<double>("inf"));
  EXPECT_EQ(-std::numeric_limits<double>::infinity(), to<double>("-INF"));
  EXPECT_EQ(std::numeric_limits<double>::infinity(), to<double>("1e400"));
  EXPECT_EQ(0.0, to<double>("1e-400"));
  // Out of range: infinity or zero by where the first significant digit stands, with its sign.
  const double inf = std::numeric_limits<double>::infinity();
  // The exponent alone does not decide: 0.1e310 is 1e309, above the largest double, and 123e-330
  // is 1.23e-328, below the smallest. 2e-324 is less than half the smallest subnormal (about
  // 4.94e-324), so it rounds to zero. The twenty-digit exponents do not fit in 64 signed bits
  // themselves.
  const std::pair<const char*, double> outOfRange[] = {
      {"0.1e310", inf},  {"100000000000000000000000000000e280", inf}, {"-1e400", -inf},
      {"1e99999999999999999999", inf}, {"123e-330", 0.0}, {"0.0000000000000000000001e-303", 0.0},
      {"-1e-400", -0.0}, {"1e-99999999999999999999", 0.0}, {"2e-324", 0.0}};
  for (const auto& [input, expected] : outOfRange) {
    const double value = to<double>(input);
    EXPECT_EQ(expected, value) << input;
    // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(expected), std::signbit(value)) << input;
  }
  // More than 19 significant digits still round correctly.
  EXPECT_EQ(0.30000000000000004, to<double>("0.300000000000000044408920985006"));
  const double nan = to<double>("-nan(abc)");
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_TRUE(std::signbit(nan));

  // An exponent mark without digits is not part of the number, so it is left in the view. Likewise
  // "infin" is read as "inf" with "in" left over, since only the full "infinity" would take more.
  // The to<double> call below turns the same leftover into an error.
  std::string_view text = "1e";
  EXPECT_EQ(1.0, parseDouble(text).value());
  EXPECT_EQ("e", text);
  text = "infin";
  EXPECT_EQ(std::numeric_limits<double>::infinity(), parseDouble(text).value());
  EXPECT_EQ("in", text);
  EXPECT_EQ("Non-whitespace character found after end of conversion: \"e\"",
            conversionErrorText([] { to<double>("1e"); }));
  EXPECT_EQ("Unable to convert string to floating point value: \"abc\"",
            conversionErrorText([] { to<double>("abc"); }));
  EXPECT_EQ("Unable to convert string to floating point value: \"-in\"",
            conversionErrorText([] { to<double>("-in"); }));
}

TEST(Conv, CheckedArithmetic) {
  EXPECT_EQ("Loss of precision during arithmetic conversion: (long long) 2.5",
            conversionErrorText([] { checkedToInt64(2.5); }));
  // The double is 2^63, one above the int64 maximum, and must be refused before a cast, which
  // would be undefined. -2^63 is exactly the int64 minimum and passes.
  EXPECT_NE("", conversionErrorText([] { checkedToInt64(9223372036854775808.0); }));
  EXPECT_NE("", conversionErrorText([] { checkedToInt64(std::nan("")); }));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), checkedToInt64(-9223372036854775808.0));
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; it would round
  // to 9007199254740992. The int64 maximum rounds up to 2^63, so even converting it back would be
  // out of range.
  EXPECT_EQ("Loss of precision during arithmetic conversion: (double) 9007199254740993",
            conversionErrorText([] { checkedToDouble(9007199254740993); }));
  EXPECT_NE("", conversionErrorText([] { checkedToDouble(std::numeric_limits<int64_t>::max()); }));
  EXPECT_EQ(9007199254740992.0, checkedToDouble(9007199254740992));
}

TEST(Conv, FailedResultAccessThrowsWithTheCode) {
  std::string_view text = "";
  const Expected<int64_t> result = parseSignedInt64(text);
  try {
    (void)result.value();
    FAIL();
  } catch (const BadExpectedAccess<ConversionCode>& e) {
    EXPECT_EQ(ConversionCode::kEmptyInputString, e.error());
  }
  // A default-constructed Expected holds neither a value nor a code, so the exception is the
  // variant without a code.
  EXPECT_THROW((void)Expected<int64_t>().value(), BadExpectedAccess<>);
}

TEST(Conv, IntegersToText) {
  // Zero needs one digit, although dividing by ten until nothing is left would count none.
  EXPECT_EQ(1u, decimalDigitCount(0));
  EXPECT_EQ(2u, decimalDigitCount(10));
  EXPECT_EQ(20u, decimalDigitCount(std::numeric_limits<uint64_t>::max()));
  std::string out;
  // The magnitude of the minimum, 9223372036854775808, does not fit int64, so it cannot be
  // obtained by negating the signed value.
  appendSignedInteger(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  appendSignedInteger(out, 0);
  out += ' ';
  appendUnsignedInteger(out, 1234567);
  EXPECT_EQ("-9223372036854775808 0 1234567", out);
}

TEST(Conv, DoublesToText) {
  struct Case {
    double value;
    DoubleMode mode;
    int digits;
    const char* text;
  };
  // The shortest form stays positional at 0.000001 and 1.2345678901234568e20 but turns to an
  // exponent at 1E-7 and 1E21. In kFixed the digits count places after the point (2.0 with 3 gives
  // 2.000); in kPrecision they count significant digits, so 123.0 with 4 keeps one zero and
  // 123456.0 with 3 becomes 1.23E5.
  const Case cases[] = {
      {0.1, DoubleMode::kShortest, 0, "0.1"},
      {1e21, DoubleMode::kShortest, 0, "1E21"},
      {-0.0, DoubleMode::kShortest, 0, "-0"},
      {1e-7, DoubleMode::kShortest, 0, "1E-7"},
      {0.000001, DoubleMode::kShortest, 0, "0.000001"},
      {1.2345678901234568e20, DoubleMode::kShortest, 0, "123456789012345680000"},
      {std::numeric_limits<double>::infinity(), DoubleMode::kShortest, 0, "Infinity"},
      {-std::numeric_limits<double>::infinity(), DoubleMode::kShortest, 0, "-Infinity"},
      {std::nan(""), DoubleMode::kShortest, 0, "NaN"},
      {0.1, DoubleMode::kShortestSingle, 0, "0.1"},
      {3.14159, DoubleMode::kFixed, 2, "3.14"},
      {2.0, DoubleMode::kFixed, 3, "2.000"},
      {123456.0, DoubleMode::kPrecision, 3, "1.23E5"},
      {123.0, DoubleMode::kPrecision, 4, "123.0"},
      {0.000012345, DoubleMode::kPrecision, 2, "0.000012"},
  };
  for (const Case& c : cases) {
    std::string out;
    toAppendDoubleMode(out, c.value, c.mode, c.digits);
    EXPECT_EQ(c.text, out);
  }
  // Sixteen significant digits hide the binary error of 0.1, which seventeen would show. The
  // exponent is written in lower case with a sign, unlike the 1E21 of the shortest mode.
  EXPECT_EQ("0.1", doubleToString16g(0.1));
  EXPECT_EQ("0.3333333333333333", doubleToString16g(1.0 / 3));
  EXPECT_EQ("1e+21", doubleToString16g(1e21));
}

}  // namespace
}  // namespace brindle

namespace brindle {
namespace {

TEST(ConvDeathTest, UnknownCodeIsAnAssertionReport) {
  // 14 must lie past the end of the error table. If enough codes are added to make it valid, this
  // test needs a larger number.
  EXPECT_DEATH(makeConversionError(static_cast<ConversionCode>(14), "x"),
               "Assertion failure: index < kErrorStrings.size\\(\\)\nMessage: code=14\n");
}

}  // namespace
}  // namespace brindle
