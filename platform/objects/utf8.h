// UTF-8 checks and conversions shared by the text classes and the JSON readers and writers. Kept
// apart from object.h so code that only handles bytes need not pull in the object model.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

/// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence that starts at `text[i]`:
/// shortest form, no surrogates, at most U+10FFFF. 0 when the bytes there are not one (an ASCII
/// byte included); `codePoint`, when given, receives the decoded value.
[[nodiscard]] size_t utf8SequenceAt(std::string_view text, size_t i, char32_t* codePoint = nullptr);
/// Whether all of `text` is well-formed UTF-8.
[[nodiscard]] bool isValidUTF8(std::string_view text);
/// The length of the longest prefix of `text` of at most `limit` bytes that does not end inside a
/// multi-byte UTF-8 character: a cut that would split one moves back to the character's first byte.
[[nodiscard]] inline size_t utf8CutLength(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}
/// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string utf8Repaired(std::string_view text);
/// Appends `codePoint` (a Unicode scalar value) to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);
/// UTF-16 code units as UTF-8: a surrogate pair becomes its code point, and a lone surrogate,
/// which UTF-8 cannot hold, becomes U+FFFD, so every unit still counts one unit of the result.
[[nodiscard]] std::string utf8FromUtf16(std::u16string_view units);

}  // namespace platform
