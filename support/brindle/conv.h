// Text and number conversions: text to integers, doubles and bools with exact result codes,
// checked int64 <-> double conversions, and integers and doubles to text.
//
// The parse functions take the text by reference and, on success, advance it past what they read;
// on failure they return a ConversionCode and leave the text as it was. to<T>() composes a parse
// with the check that only white space follows, and throws ConversionError with the offending
// text. Nothing here allocates except the error messages and the appending writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/brindle/exception.h"

namespace brindle {

struct Unexpected {
  ConversionCode code;
};

// A parse result: a value, a code, or (default-constructed) neither. value() on a code throws
// BadExpectedAccess<ConversionCode>, on neither the general BadExpectedAccess<>.
template <class T>
class Expected {
 public:
  Expected() = default;
  Expected(T value) : value_(std::move(value)), state_(State::kValue) {}  // NOLINT: implicit
  Expected(Unexpected error) : state_(State::kError), code_(error.code) {}  // NOLINT: implicit

  bool hasValue() const noexcept { return state_ == State::kValue; }
  bool hasError() const noexcept { return state_ == State::kError; }
  explicit operator bool() const noexcept { return hasValue(); }

  const T& value() const {
    if (state_ == State::kValue) return value_;
    if (state_ == State::kError) throwBadExpectedAccess(code_);
    throwBadExpectedAccess();
  }
  const T& operator*() const { return value(); }
  // The code of a failed result; kSuccess otherwise.
  ConversionCode error() const noexcept {
    return state_ == State::kError ? code_ : ConversionCode::kSuccess;
  }

 private:
  enum class State : unsigned char { kEmpty, kValue, kError };
  // Value first: an Expected of a scalar is then 16 bytes and comes back in registers.
  T value_{};
  State state_ = State::kEmpty;
  ConversionCode code_ = ConversionCode::kSuccess;
};

// The error for `code` with `offendingText`: the code's message, then ": " and the text (in double
// quotes for the text-parsing codes 0..10). Code 1 with an empty text gives the message alone.
// A code above 13 is a broken invariant and aborts.
ConversionError makeConversionError(ConversionCode code, std::string_view offendingText);
// The code's message alone ("Success", "Empty input string", ...).
std::string_view conversionCodeMessage(ConversionCode code);

// White space for all parses here is the bytes 0x09..0x0D and space.
[[nodiscard]] Expected<int64_t> parseSignedInt64(std::string_view& text);
[[nodiscard]] Expected<int32_t> parseSignedInt32(std::string_view& text);
// `digits` is a run the caller already found to be digits (port numbers); a non-digit byte is
// code 5, an empty run code 2, a value above 65535 code 7.
[[nodiscard]] Expected<uint16_t> parseUnsigned16(std::string_view digits);
// Decimal numbers (correctly rounded), "inf"/"infinity" and "nan" with an optional "(tag)",
// case-insensitive, each with an optional sign.
[[nodiscard]] Expected<double> parseDouble(std::string_view& text);
// 0/1 runs, y/yes, n/no, t/true, f/false, on, off (any case).
[[nodiscard]] Expected<bool> parseBool(std::string_view& text);
// kSuccess when `rest` is all white space, else kNonWhitespaceAfterEnd.
ConversionCode skipWhitespaceToEnd(std::string_view rest);

// The value of `result`, parsed from `input` with `rest` left unparsed: throws the conversion error
// for a failed parse (offending text: the whole input) or for non-white space left over
// (offending text: the rest).
template <class T>
T tryConvertOrThrow(const Expected<T>& result, std::string_view input, std::string_view rest) {
  if (!result.hasValue()) throwConversionError(makeConversionError(result.error(), input));
  if (const ConversionCode code = skipWhitespaceToEnd(rest); code != ConversionCode::kSuccess) {
    throwConversionError(makeConversionError(code, rest));
  }
  return result.value();
}

// Whole-text conversions: surrounding white space allowed, anything else throws ConversionError.
template <class T>
T to(std::string_view input);
template <>
int64_t to<int64_t>(std::string_view input);
template <>
int32_t to<int32_t>(std::string_view input);
template <>
double to<double>(std::string_view input);
template <>
bool to<bool>(std::string_view input);

// int64 -> double when the double converts back to the same int64, else code 13.
[[nodiscard]] Expected<double> convertIntegerToDoubleChecked(int64_t value);
// double -> int64 when the double is an integer in [-2^63, 2^63), else code 13.
[[nodiscard]] Expected<int64_t> convertDoubleToInt64Checked(double value);
// The same, throwing code 13 with the offending texts "(double) <integer>" and
// "(long long) <shortest double>".
double checkedToDouble(int64_t value);
int64_t checkedToInt64(double value);

// Number of decimal digits of `value` (1..20; 0 has one digit).
std::size_t decimalDigitCount(uint64_t value);
// Writes the digits of `value` at `buffer` (which has room for decimalDigitCount(value) bytes);
// returns the number of bytes written.
std::size_t writeUnsignedDecimal(char* buffer, uint64_t value);
void appendSignedInteger(std::string& out, int64_t value);
void appendUnsignedInteger(std::string& out, uint64_t value);

enum class DoubleMode {
  kShortest = 0,        // the shortest text that reads back as the same double
  kShortestSingle = 1,  // the same for the value rounded to single precision
  kFixed = 2,           // `digits` digits after the point
  kPrecision = 3,       // `digits` significant digits (1..120)
};
// Appends `value` as text: "Infinity", "NaN", exponent character "E", decimal notation for
// exponents -6..20; negative numbers, negative zero included, start with "-".
void toAppendDoubleMode(std::string& out, double value, DoubleMode mode, int digits = 0,
                        int flags = 0);
// The shortest text of `value` (mode kShortest).
std::string shortestDoubleText(double value);
// `value` printed with "%.16g".
std::string doubleToString16g(double value);

}  // namespace brindle
