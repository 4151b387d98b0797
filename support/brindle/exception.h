// The exception types of brindle and the small routines that throw them.
//
// brindle reports recoverable errors (wrong value kinds, bad format strings, failed conversions,
// JSON syntax) with these types; broken invariants are fatal checks (support/brindle/check.h).
// Callers never build these objects themselves: each has a [[noreturn]] throw routine below, which
// keeps the throwing code out of line and the hot paths small.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brindle {

// Result codes of the text and number conversions (support/brindle/conv.h). The numbers are
// stable: they index the message table and are carried by ConversionError.
enum class ConversionCode : unsigned char {
  kSuccess = 0,
  kEmptyInputString = 1,
  kNoDigits = 2,
  kBoolOverflow = 3,
  kBoolInvalidValue = 4,
  kNonDigitChar = 5,
  kInvalidLeadingChar = 6,
  kPositiveOverflow = 7,
  kNegativeOverflow = 8,
  kStringToFloatError = 9,
  kNonWhitespaceAfterEnd = 10,
  kArithPositiveOverflow = 11,
  kArithNegativeOverflow = 12,
  kArithLossOfPrecision = 13,
};

// A value of the wrong dynamic kind; the text is
// "TypeError: expected dynamic type '<expected>', but had type '<actual>'".
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A malformed format string or a format spec that does not fit its argument
// (support/brindle/format.h).
class BadFormatArg : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Reading the value of a fallible result that holds none. The general form is
// BadExpectedAccess<>; the form for conversion results also carries the code.
template <class Error = void>
class BadExpectedAccess;

template <>
class BadExpectedAccess<void> : public std::exception {
 public:
  const char* what() const noexcept override { return "bad expected access"; }
};

template <>
class BadExpectedAccess<ConversionCode> : public BadExpectedAccess<void> {
 public:
  explicit BadExpectedAccess(ConversionCode code) noexcept : code_(code) {}
  ConversionCode error() const noexcept { return code_; }

 private:
  ConversionCode code_;
};

class ConversionErrorBase : public std::range_error {
 public:
  using std::range_error::range_error;
};

// A failed text or arithmetic conversion; the message is built by makeConversionError().
class ConversionError : public ConversionErrorBase {
 public:
  ConversionError(const std::string& message, ConversionCode code)
      : ConversionErrorBase(message), code_(code) {}
  ConversionCode errorCode() const noexcept { return code_; }

 private:
  ConversionCode code_;
};

namespace json {
// A JSON syntax error; the text names the line and the input near the error
// (support/brindle/json.h).
class parse_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace json

// `actualKindName` is the name text of the kind the value had ("string", "int64", ...).
[[noreturn]] void throwTypeError(std::string_view expected, std::string_view actualKindName);
// The message as is (errors of a format string as a whole).
[[noreturn]] void throwBadFormatArg(std::string_view message);
// "invalid format argument {<fullArgument>}: <message>" (errors tied to one placeholder).
[[noreturn]] void throwBadFormatArgMessage(std::string_view fullArgument, std::string_view message);
[[noreturn]] void throwConversionError(const ConversionError& error);
[[noreturn]] void throwBadExpectedAccess();
[[noreturn]] void throwBadExpectedAccess(ConversionCode code);
[[noreturn]] void throwJsonParseError(const std::string& message);

// The standard exceptions the library throws, out of line for the same reason.
[[noreturn]] void throwOutOfRange(const std::string& message);
[[noreturn]] void throwInvalidArgument(const std::string& message);
[[noreturn]] void throwLogicError(const std::string& message);
// std::system_error with the generic category (`errorNumber` is an errno value) ...
[[noreturn]] void throwSystemErrorGeneric(int errorNumber, const std::string& message);
// ... or the system category.
[[noreturn]] void throwSystemError(int errorNumber, const std::string& message);
[[noreturn]] void throwBadAlloc();
[[noreturn]] void throwBadFunctionCall();

}  // namespace brindle
