// Throw routines of brindle's exception types (declared in exception.h).
#include "support/brindle/exception.h"

#include "support/brindle/format.h"

#include <functional>
#include <new>
#include <system_error>

namespace brindle {

// Builds one exception object per routine and throws it, so a caller needs a single call. Most
// routines pass a finished message or code on; the type and placeholder errors compose their text
// first. The type error goes through sformat, whose own failures come back to the BadFormatArg
// routines here, so its format string has to stay valid.
void throwTypeError(std::string_view expected, std::string_view actualKindName) {
  throw TypeError(
      sformat("TypeError: expected dynamic type '{}', but had type '{}'", expected, actualKindName));
}

void throwBadFormatArg(std::string_view message) { throw BadFormatArg(std::string(message)); }

void throwBadFormatArgMessage(std::string_view fullArgument, std::string_view message) {
  std::string text = "invalid format argument {";
  text.append(fullArgument);
  text.append("}: ");
  text.append(message);
  throw BadFormatArg(text);
}

// Throws a copy with the static type ConversionError, so anything a derived class added would be
// sliced off.
void throwConversionError(const ConversionError& error) { throw error; }

void throwBadExpectedAccess() { throw BadExpectedAccess<>(); }

// Handlers for BadExpectedAccess<> catch this one too, since the code-carrying form derives from
// it.
void throwBadExpectedAccess(ConversionCode code) { throw BadExpectedAccess<ConversionCode>(code); }

void throwJsonParseError(const std::string& message) { throw json::parse_error(message); }

void throwOutOfRange(const std::string& message) { throw std::out_of_range(message); }

void throwInvalidArgument(const std::string& message) { throw std::invalid_argument(message); }

void throwLogicError(const std::string& message) { throw std::logic_error(message); }

void throwSystemErrorGeneric(int errorNumber, const std::string& message) {
  throw std::system_error(errorNumber, std::generic_category(), message);
}

void throwSystemError(int errorNumber, const std::string& message) {
  throw std::system_error(errorNumber, std::system_category(), message);
}

void throwBadAlloc() { throw std::bad_alloc(); }

void throwBadFunctionCall() { throw std::bad_function_call(); }

}  // namespace brindle
