// Text and number conversions (conv.h). Double formatting goes through double-conversion; double
// parsing scans the syntax itself and leaves the rounding to std::from_chars. Nothing here reads
// the process locale: a host that sets a comma-decimal LC_NUMERIC gets the same numbers.
#include "support/brindle/conv.h"

#include <double-conversion/double-conversion.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/objects/text_trim.h"
#include "support/brindle/check.h"

namespace brindle {
namespace {

// A row of the message table. `quoted` says whether makeConversionError wraps the offending text
// in double quotes, which the arithmetic rows leave off.
struct ErrorString {
  const char* message;
  bool quoted;
};

// Indexed by the numeric value of ConversionCode, so the order of the rows must match the
// enumerators. Adding a code means adding its row at the same position and raising the array size.
constexpr std::array<ErrorString, 14> kErrorStrings = {{
    {"Success", true},
    {"Empty input string", true},
    {"No digits found in input string", true},
    {"Integer overflow when parsing bool (must be 0 or 1)", true},
    {"Invalid value for bool", true},
    {"Non-digit character found", true},
    {"Invalid leading character", true},
    {"Overflow during conversion", true},
    {"Negative overflow during conversion", true},
    {"Unable to convert string to floating point value", true},
    {"Non-whitespace character found after end of conversion", true},
    {"Overflow during arithmetic conversion", false},
    {"Negative overflow during arithmetic conversion", false},
    {"Loss of precision during arithmetic conversion", false},
}};

// Both message functions look codes up here. A code past the last row aborts with the number in
// the report instead of reading beyond the array. The reference is to static storage, so it stays
// valid for the whole run.
const ErrorString& errorString(ConversionCode code) {
  const std::size_t index = static_cast<std::size_t>(code);
  BRINDLE_SAFE_CHECK(index < kErrorStrings.size(), "code=", index);
  return kErrorStrings[index];
}

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// Comparing bytes directly keeps the locale out of it, unlike std::isspace.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The bytes accepted inside the parentheses of "nan(tag)": ASCII letters, digits and underscore.
inline bool isWordByte(char c) {
  return platform::isAsciiDigit(c) || (platform::asciiLowercase(c) >= 'a' && platform::asciiLowercase(c) <= 'z') || c == '_';
}

std::string_view skipLeadingSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  return text.substr(i);
}

// The value of a decimal number that from_chars found out of range: such a number is non-zero and
// rounds to infinity or to zero, and which one follows from the decimal exponent of its first
// significant digit (at least 0 means a magnitude of at least 1). Exponents are saturated, so any
// length of digits or exponent is safe.
double outOfRangeMagnitude(std::string_view number) {
  constexpr int64_t kSaturated = int64_t{1} << 40;
  const auto saturate = [](int64_t v) { return v > kSaturated ? kSaturated : v; };
  std::size_t i = 0;
  int64_t leading = 0;  // exponent of the first non-zero digit, once found
  bool found = false;
  for (; i < number.size() && platform::isAsciiDigit(number[i]); ++i) {
    if (!found && number[i] != '0') found = true;
    // Counts integer digits from the first non-zero one on. The count is one more than that
    // digit's exponent, which the subtraction after the loop corrects: "123" counts 3 and gives
    // exponent 2.
    if (found) leading = saturate(leading + 1);
  }
  leading -= found ? 1 : 0;
  if (i < number.size() && number[i] == '.') {
    // When the integer part was all zeros, `leading` counts fraction places and is negated at the
    // first non-zero digit: ".001" gives -3. When a digit was already found, the loop just moves
    // `i` on to the exponent.
    for (++i; i < number.size() && platform::isAsciiDigit(number[i]); ++i) {
      if (!found) {
        leading = saturate(leading + 1);
        if (number[i] != '0') {
          found = true;
          leading = -leading;
        }
      }
    }
  }
  int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size() && platform::isAsciiDigit(number[i]); ++i) {
      // Saturating after each digit keeps the product far inside int64: at most 2^40 * 10 + 9
      // before the next cut.
      exponent = saturate(exponent * 10 + (number[i] - '0'));
    }
    if (negative) exponent = -exponent;
  }
  if (!found) return 0.0;
  // "123e400" gives 2 + 400, so infinity; "0.001e-400" gives -3 - 400, so zero. The sign is
  // applied by parseDouble.
  return leading + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// True when `text` starts with `word` (lower case) in any case.
bool startsWithNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (platform::asciiLowercase(text[i]) != word[i]) return false;
  }
  return true;
}

// Reads the digits of an unsigned number of at most `maxText` (the type's unsigned maximum,
// 20 or 10 digits) into *out. Returns false on overflow.
bool accumulateDigits(std::string_view digits, std::string_view maxText, uint64_t* out) {
  // A run shorter than the maximum cannot exceed it, so the bound check is skipped. Otherwise
  // leading zeros go first, since they add length but no value; a run of zeros alone becomes empty
  // and yields 0.
  if (digits.size() >= maxText.size()) {
    std::size_t zeros = 0;
    while (zeros < digits.size() && digits[zeros] == '0') ++zeros;
    digits.remove_prefix(zeros);
    if (digits.size() > maxText.size()) return false;
    // With equal lengths and no leading zeros, comparing the texts byte by byte orders them as
    // numbers. Testing before accumulating is needed because uint64_t would wrap silently.
    if (digits.size() == maxText.size() && digits > maxText) return false;
  }
  uint64_t value = 0;
  std::size_t i = 0;
  // Four digits per step keep the multiply chain short.
  for (; i + 4 <= digits.size(); i += 4) {
    value = value * 10000 + static_cast<uint64_t>(digits[i] - '0') * 1000 +
            static_cast<uint64_t>(digits[i + 1] - '0') * 100 +
            static_cast<uint64_t>(digits[i + 2] - '0') * 10 +
            static_cast<uint64_t>(digits[i + 3] - '0');
  }
  for (; i < digits.size(); ++i) value = value * 10 + static_cast<uint64_t>(digits[i] - '0');
  *out = value;
  return true;
}

template <class Int>
Expected<Int> parseSigned(std::string_view& text, std::string_view maxUnsignedText) {
  std::string_view s = skipLeadingSpace(text);
  if (s.empty()) return Unexpected{ConversionCode::kEmptyInputString};
  bool negative = false;
  // The codes tell the failures apart: "x5" is an invalid leading character, "-" alone has no
  // digits, and "+-5" has a non-digit after its sign.
  if (!platform::isAsciiDigit(s[0])) {
    if (s[0] == '-') {
      negative = true;
    } else if (s[0] != '+') {
      return Unexpected{ConversionCode::kInvalidLeadingChar};
    }
    s.remove_prefix(1);
    if (s.empty()) return Unexpected{ConversionCode::kNoDigits};
    if (!platform::isAsciiDigit(s[0])) return Unexpected{ConversionCode::kNonDigitChar};
  }
  // Runs shorter than the unsigned maximum's length cannot overflow the accumulator and are read
  // in one pass; longer ones take the careful path (leading zeros, byte-wise bound check).
  const std::size_t safeDigits = maxUnsignedText.size() - 1;
  const std::size_t limit = s.size() < safeDigits ? s.size() : safeDigits;
  uint64_t magnitude = 0;
  std::size_t n = 0;
  while (n < limit && platform::isAsciiDigit(s[n])) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(s[n] - '0');
    ++n;
  }
  // One more digit after a full fast pass means the run may be too long. The rest of the run is
  // located and accumulateDigits starts again from its first digit, replacing the magnitude read
  // so far. For int32, "00000000012" gets here and still yields 12.
  if (n == safeDigits && n < s.size() && platform::isAsciiDigit(s[n])) {
    while (n < s.size() && platform::isAsciiDigit(s[n])) ++n;
    if (!accumulateDigits(s.substr(0, n), maxUnsignedText, &magnitude)) {
      return Unexpected{negative ? ConversionCode::kNegativeOverflow
                                 : ConversionCode::kPositiveOverflow};
    }
  }
  using Limits = std::numeric_limits<Int>;
  Int value;
  if (negative) {
    // The negative range reaches one further than the positive: 2147483648 is accepted for int32
    // after a minus sign and rejected without one.
    const uint64_t minMagnitude = static_cast<uint64_t>(Limits::max()) + 1;
    if (magnitude > minMagnitude) return Unexpected{ConversionCode::kNegativeOverflow};
    // Negating in uint64_t avoids signed overflow at the minimum. For int32, 0 - 2^31 narrows to
    // the bit pattern of -2147483648.
    value = static_cast<Int>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(Limits::max())) {
      return Unexpected{ConversionCode::kPositiveOverflow};
    }
    value = static_cast<Int>(magnitude);
  }
  text = s.substr(n);
  return value;
}

}  // namespace

// The view refers to a string literal in the table, so callers may keep it.
std::string_view conversionCodeMessage(ConversionCode code) { return errorString(code).message; }

ConversionError makeConversionError(ConversionCode code, std::string_view offendingText) {
  const ErrorString& entry = errorString(code);
  std::string message = entry.message;
  // Text that is empty gives the bare message, while text of white space alone carries the same
  // code but is shown in quotes, so the reader can see what was there.
  if (code == ConversionCode::kEmptyInputString && offendingText.empty()) {
    return ConversionError(message, code);
  }
  message.append(": ");
  if (entry.quoted) message.push_back('"');
  message.append(offendingText);
  if (entry.quoted) message.push_back('"');
  return ConversionError(message, code);
}

Expected<int64_t> parseSignedInt64(std::string_view& text) {
  return parseSigned<int64_t>(text, "18446744073709551615");
}

Expected<int32_t> parseSignedInt32(std::string_view& text) {
  return parseSigned<int32_t>(text, "4294967295");
}

Expected<uint16_t> parseUnsigned16(std::string_view digits) {
  if (digits.empty()) return Unexpected{ConversionCode::kNoDigits};
  if (digits.size() > 4) {
    std::size_t zeros = 0;
    while (zeros < digits.size() && digits[zeros] == '0') ++zeros;
    // Zero padding is dropped before the length test, so "000080" is read as 80 and "00000"
    // becomes an empty run with value 0.
    digits.remove_prefix(zeros);
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) {
      // Length alone led here, so the bytes are checked before overflow is reported: "12x4567" is
      // a non-digit error, "1234567" an overflow.
      for (char c : digits) {
        if (!platform::isAsciiDigit(c)) return Unexpected{ConversionCode::kNonDigitChar};
      }
      return Unexpected{ConversionCode::kPositiveOverflow};
    }
  }
  uint32_t value = 0;
  for (char c : digits) {
    if (!platform::isAsciiDigit(c)) return Unexpected{ConversionCode::kNonDigitChar};
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return Unexpected{ConversionCode::kPositiveOverflow};
  return static_cast<uint16_t>(value);
}

// Takes the sign itself, because std::from_chars does not accept a leading plus, then reads either
// a number or the words inf and nan. Like the other parsers it moves `text` forward on success and
// leaves it alone on failure.
Expected<double> parseDouble(std::string_view& text) {
  std::string_view s = skipLeadingSpace(text);
  if (s.empty()) return Unexpected{ConversionCode::kEmptyInputString};
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i < s.size() && (platform::isAsciiDigit(s[i]) || s[i] == '.')) {
    // from_chars reads exactly this grammar (digits, optional fraction, an exponent only when a
    // digit follows the e and its sign) and rounds correctly, so it also finds the end.
    double value = 0;
    const char* first = s.data() + i;
    const char* last = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // On a range error from_chars leaves `value` unset but still returns the end of the number,
      // so the matched characters can be examined again. Overflow and underflow therefore succeed,
      // with infinity or zero as the result.
      value = outOfRangeMagnitude(std::string_view(first, static_cast<std::size_t>(ptr - first)));
    } else if (ec != std::errc()) {
      return Unexpected{ConversionCode::kStringToFloatError};
    }
    text = s.substr(static_cast<std::size_t>(ptr - s.data()));
    // Negating after the parse also keeps the sign of zero: "-0" and "-1e-400" both give -0.0.
    return negative ? -value : value;
  }
  std::string_view rest = s.substr(i);
  if (rest.size() < 3) return Unexpected{ConversionCode::kStringToFloatError};
  if (startsWithNoCase(rest, "inf")) {
    // The longer word is tried first. "infinit" matches just "inf" and leaves "init" unread, which
    // a whole-text conversion then rejects.
    const std::size_t length = startsWithNoCase(rest, "infinity") ? 8 : 3;
    text = rest.substr(length);
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (startsWithNoCase(rest, "nan")) {
    std::size_t length = 3;
    if (length < rest.size() && rest[length] == '(') {
      std::size_t j = length + 1;
      while (j < rest.size() && isWordByte(rest[j])) ++j;
      // The tag is consumed when its closing parenthesis is present. In "nan(abc" the length stays
      // 3 and "(abc" is left for the caller.
      if (j < rest.size() && rest[j] == ')') length = j + 1;
    }
    text = rest.substr(length);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? std::copysign(nan, -1.0) : std::copysign(nan, 1.0);
  }
  return Unexpected{ConversionCode::kStringToFloatError};
}

// The first byte selects the words to try, and `length` records how much was matched. Whatever
// follows a match is left in `text`: "yeah" parses as true with "eah" remaining, and to<bool> then
// fails on that remainder.
Expected<bool> parseBool(std::string_view& text) {
  std::string_view s = skipLeadingSpace(text);
  if (s.empty()) return Unexpected{ConversionCode::kEmptyInputString};
  bool value = false;
  std::size_t length = 0;
  switch (s[0]) {
    case '0':
    case '1': {
      bool seenOne = false;
      while (length < s.size() && platform::isAsciiDigit(s[length])) {
        const char c = s[length];
        // Only 0 or 1 digits, and nothing after a 1: 0, 00, 01 and 1 are fine; 10 and 02 are not.
        if ((c != '0' && c != '1') || seenOne) return Unexpected{ConversionCode::kBoolOverflow};
        seenOne = c == '1';
        ++length;
      }
      value = seenOne;
      break;
    }
    case 'y':
    case 'Y':
      value = true;
      length = startsWithNoCase(s, "yes") ? 3 : 1;
      break;
    case 'n':
    case 'N':
      value = false;
      length = startsWithNoCase(s, "no") ? 2 : 1;
      break;
    case 't':
    case 'T':
      value = true;
      length = startsWithNoCase(s, "true") ? 4 : 1;
      break;
    case 'f':
    case 'F':
      value = false;
      length = startsWithNoCase(s, "false") ? 5 : 1;
      break;
    case 'o':
    case 'O':
      if (startsWithNoCase(s, "on")) {
        value = true;
        length = 2;
      } else if (startsWithNoCase(s, "off")) {
        value = false;
        length = 3;
      } else {
        return Unexpected{ConversionCode::kBoolInvalidValue};
      }
      break;
    default:
      return Unexpected{ConversionCode::kBoolInvalidValue};
  }
  text = s.substr(length);
  return value;
}

ConversionCode skipWhitespaceToEnd(std::string_view rest) {
  for (char c : rest) {
    if (!isSpace(c)) return ConversionCode::kNonWhitespaceAfterEnd;
  }
  return ConversionCode::kSuccess;
}

template <class T, Expected<T> (*Parse)(std::string_view&)>
static T convertWhole(std::string_view input) {
  std::string_view rest = input;
  const Expected<T> result = Parse(rest);
  return tryConvertOrThrow(result, input, rest);
}

template <>
int64_t to<int64_t>(std::string_view input) {
  return convertWhole<int64_t, parseSignedInt64>(input);
}
template <>
int32_t to<int32_t>(std::string_view input) {
  return convertWhole<int32_t, parseSignedInt32>(input);
}
template <>
double to<double>(std::string_view input) {
  return convertWhole<double, parseDouble>(input);
}
template <>
bool to<bool>(std::string_view input) {
  return convertWhole<bool, parseBool>(input);
}

// Above 2^53 not every integer has a double. 9007199254740993 rounds to 9007199254740992, the
// round trip differs, and the conversion is refused.
Expected<double> convertIntegerToDoubleChecked(int64_t value) {
  const double result = static_cast<double>(value);
  // 2^63 (the rounding of values near the maximum) is out of int64's range: compare in the
  // double domain first so the conversion back is defined.
  if (result >= 9223372036854775808.0 || static_cast<int64_t>(result) != value) {
    return Unexpected{ConversionCode::kArithLossOfPrecision};
  }
  return result;
}

Expected<int64_t> convertDoubleToInt64Checked(double value) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // cast below is undefined for values outside this range.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    return Unexpected{ConversionCode::kArithLossOfPrecision};  // out of range or NaN
  }
  const int64_t result = static_cast<int64_t>(value);
  // Truncation exposes a fraction: 1.5 becomes 1, which is not equal to 1.5. Negative zero
  // compares equal to 0 and passes as 0.
  if (static_cast<double>(result) != value) {
    return Unexpected{ConversionCode::kArithLossOfPrecision};
  }
  return result;
}

double checkedToDouble(int64_t value) {
  const Expected<double> result = convertIntegerToDoubleChecked(value);
  if (!result) {
    std::string text = "(double) ";
    appendSignedInteger(text, value);
    throwConversionError(makeConversionError(result.error(), text));
  }
  return result.value();
}

int64_t checkedToInt64(double value) {
  const Expected<int64_t> result = convertDoubleToInt64Checked(value);
  if (!result) {
    std::string text = "(long long) ";
    toAppendDoubleMode(text, value, DoubleMode::kShortest);
    throwConversionError(makeConversionError(result.error(), text));
  }
  return result.value();
}

std::size_t decimalDigitCount(uint64_t value) {
  static constexpr uint64_t kPowersOf10[] = {
      1ULL,
      10ULL,
      100ULL,
      1000ULL,
      10000ULL,
      100000ULL,
      1000000ULL,
      10000000ULL,
      100000000ULL,
      1000000000ULL,
      10000000000ULL,
      100000000000ULL,
      1000000000000ULL,
      10000000000000ULL,
      100000000000000ULL,
      1000000000000000ULL,
      10000000000000000ULL,
      100000000000000000ULL,
      1000000000000000000ULL,
      10000000000000000000ULL,
  };
  std::size_t digits = 1;
  while (digits < 20 && value >= kPowersOf10[digits]) ++digits;
  return digits;
}

// Fills the buffer from the end, two digits per division, which is why the length is computed
// first. For 12345 it writes "45", then "23", then "1". No terminating zero is written.
std::size_t writeUnsignedDecimal(char* buffer, uint64_t value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const std::size_t length = decimalDigitCount(value);
  char* p = buffer + length;
  while (value >= 100) {
    const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  if (value >= 10) {
    const std::size_t pair = static_cast<std::size_t>(value) * 2;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return length;
}

void appendUnsignedInteger(std::string& out, uint64_t value) {
  // 20 bytes hold the largest uint64_t, 18446744073709551615.
  char buffer[20];
  out.append(buffer, writeUnsignedDecimal(buffer, value));
}

void appendSignedInteger(std::string& out, int64_t value) {
  if (value < 0) {
    out.push_back('-');
    // The subtraction is done unsigned because the minimum int64 has no positive counterpart; it
    // yields 2^63 there.
    appendUnsignedInteger(out, 0 - static_cast<uint64_t>(value));
  } else {
    appendUnsignedInteger(out, static_cast<uint64_t>(value));
  }
}

void toAppendDoubleMode(std::string& out, double value, DoubleMode mode, int digits, int flags) {
  char buffer[256];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  // The converter only holds its settings; building it per call costs nothing measurable.
  const double_conversion::DoubleToStringConverter conv(flags, "Infinity", "NaN", 'E', -6, 21, 6,
                                                        1);
  switch (mode) {
    case DoubleMode::kShortest:
      conv.ToShortest(value, &builder);
      break;
    case DoubleMode::kShortestSingle:
      // Narrowing comes first, so 0.1 prints as "0.1" and not with the extra digits its float
      // value has when seen as a double.
      conv.ToShortestSingle(static_cast<float>(value), &builder);
      break;
    case DoubleMode::kFixed:
      conv.ToFixed(value, digits, &builder);
      break;
    case DoubleMode::kPrecision:
      conv.ToPrecision(value, digits, &builder);
      break;
  }
  // The length must be read before Finalize, which ends the builder's use and invalidates its
  // position.
  const int length = builder.position();
  builder.Finalize();
  out.append(buffer, static_cast<std::size_t>(length));
}

std::string shortestDoubleText(double value) {
  std::string out;
  toAppendDoubleMode(out, value, DoubleMode::kShortest);
  return out;
}

// Sixteen digits do not identify every double: 0.1 + 0.2 prints as "0.3". Use shortestDoubleText
// where the text must read back as the same value.
std::string doubleToString16g(double value) {
  // The text of printf's "%.16g" in the C locale, whatever locale the process has set.
  char buffer[32];  // sign, 16 digits, point, "e-308": 24 bytes at most
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                       std::chars_format::general, 16);
  BRINDLE_SAFE_CHECK(ec == std::errc(), "16g text longer than its buffer");
  // to_chars writes no terminating zero, so the string is built from the two pointers.
  return std::string(buffer, end);
}

}  // namespace brindle
