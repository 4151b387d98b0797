// Read coercions (coercions.h).
#include "graphqlmodel/model/coercions.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

// A plain integer becomes a 64-bit number, a decimal (or an integer beyond 64 bits) a double.
platform::Ref<platform::Number> parseNumber(const std::string& text) {
  // The text is checked by hand before from_chars sees it, because from_chars would also take
  // forms such as "1e5", "inf" and "nan". Here those stop the scan before the end of the text and
  // give nil.
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  const std::size_t digitsStart = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  const std::size_t integerDigits = at - digitsStart;
  bool decimal = false;
  std::size_t fractionDigits = 0;
  if (at < text.size() && text[at] == '.') {
    decimal = true;
    ++at;
    const std::size_t fractionStart = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    fractionDigits = at - fractionStart;
  }
  // A sign or a point alone has no digits and gives nil, while "5." and ".5" pass with one digit
  // each. The empty string also stops here, so text[0] below exists.
  if (at != text.size() || integerDigits + fractionDigits == 0) return nullptr;
  // from_chars takes no leading '+'.
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  if (!decimal) {
    int64_t integer = 0;
    const auto [last, error] = std::from_chars(begin, end, integer);
    // An integer that does not fit reports an error and falls through to the double:
    // "9223372036854775808" is one past the largest int64_t and becomes about 9.22e18.
    if (error == std::errc() && last == end) return platform::Number::withLongLong(integer);
  }
  double real = 0;
  const auto [last, error] = std::from_chars(begin, end, real);
  // A number outside the range of a double, such as one with 400 digits, gives nil rather than
  // infinity.
  if (error != std::errc() || last != end || !std::isfinite(real)) return nullptr;
  return platform::Number::withDouble(real);
}

}  // namespace

platform::Ref<platform::Array> XQCoerceArray(const platform::Id& value) {
  const auto array = platform::cast<platform::Array>(value);
  if (!array) return std::make_shared<platform::Array>();
  std::vector<platform::Id> kept;
  kept.reserve(array->count());
  for (const platform::Id& element : *array) {
    if (!platform::isKind<platform::Null>(element)) kept.push_back(element);
  }
  return std::make_shared<platform::Array>(std::move(kept));
}

platform::Ref<platform::Number> XQCoerceNumber(const platform::Id& value) {
  if (auto number = platform::cast<platform::Number>(value)) return number;
  if (auto text = platform::cast<platform::String>(value)) return parseNumber(text->utf8());
  return nullptr;
}

platform::Ref<platform::String> XQCoerceString(const platform::Id& value) {
  return platform::cast<platform::String>(value);
}

platform::Ref<platform::Array> XQCoerceNumberArray(const platform::Id& value) {
  const auto array = platform::cast<platform::Array>(value);
  if (!array) return std::make_shared<platform::Array>();
  bool allNumbers = true;
  for (const platform::Id& element : *array) {
    if (!platform::isKind<platform::Number>(element)) {
      allNumbers = false;
      break;
    }
  }
  // The caller gets the very array it passed in, so a later change to that array shows through the
  // result too.
  if (allNumbers) return array;
  std::vector<platform::Id> numbers;
  numbers.reserve(array->count());
  for (const platform::Id& element : *array) {
    if (platform::isKind<platform::Number>(element)) {
      numbers.push_back(element);
    } else if (auto text = platform::cast<platform::String>(element)) {
      // An array holding "1", 2 and "x" becomes 1 and 2: the first is parsed, the second kept, the
      // third dropped.
      if (auto parsed = parseNumber(text->utf8())) numbers.push_back(std::move(parsed));
    }
  }
  return std::make_shared<platform::Array>(std::move(numbers));
}

platform::Id XQNullToNil(const platform::Id& value) { return platform::isKind<platform::Null>(value) ? nullptr : value; }
