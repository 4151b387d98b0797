// Lower-casing and trimming of UTF-8 text, shared so that every caller cuts and folds the same way.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// The text with the ASCII letters lowered and every other byte as it is (UTF-8 stays valid).
[[nodiscard]] std::string asciiLowercase(std::string_view text);
/// Whether `c` is one of the ASCII digits 0 to 9.
[[nodiscard]] constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
/// `c` lowered when it is an ASCII capital letter; any other byte as it is.
[[nodiscard]] constexpr char asciiLowercase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
/// Whether `a` and `b` are the same once their ASCII letters are lowered (names, schemes, keys that
/// ignore case).
[[nodiscard]] constexpr bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLowercase(a[i]) != asciiLowercase(b[i])) return false;
  }
  return true;
}

/// The text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
[[nodiscard]] std::string_view trimASCIIWhitespace(std::string_view text);

/// The UTF-8 text without leading and trailing white space and newlines of the Unicode White_Space
/// set (the set platform::text::isWhitespaceOrNewline tests: the ASCII ones, U+0085, U+00A0,
/// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] std::string_view trimWhitespace(std::string_view utf8);

}  // namespace platform
