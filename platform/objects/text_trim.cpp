// See text_trim.h.
#include "platform/objects/text_trim.h"

namespace platform {

namespace {

bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// The length of the White_Space character at the start of `s`, or 0.
size_t whitespaceAt(std::string_view s) {
  auto b = [&s](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;     // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000…U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLowercase(c);
  return out;
}

std::string_view trimASCIIWhitespace(std::string_view text) {
  while (!text.empty() && isASCIISpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isASCIISpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trimWhitespace(std::string_view s) {
  while (size_t n = whitespaceAt(s)) s.remove_prefix(n);
  // From the end: try each possible width of the last character.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t width : {1, 2, 3}) {
      if (s.size() >= width && whitespaceAt(s.substr(s.size() - width)) == width) {
        s.remove_suffix(width);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace platform
