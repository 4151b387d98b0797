// UTF-8 checks and conversions (see utf8.h). Apart from the object model, so that readers of
// bytes (the image metadata reader and its fuzz target among them) can use them alone.
#include "platform/objects/utf8.h"

#include "platform/objects/ascii_run.h"

namespace platform {

using detail::asciiRunAt;

// Decodes, checks, repairs and builds UTF-8 one sequence at a time. This decoder is the single
// judge of well-formed multi-byte input: validation and repair both step by the length it returns
// and treat 0 as a bad byte. Since it also returns 0 for ASCII, callers must deal with bytes below
// 0x80 first, and `i` must be inside `text`. The encoder below serves both the repair and the
// UTF-16 conversion.
size_t utf8SequenceAt(std::string_view text, size_t i, char32_t* codePoint) {
  auto lead = static_cast<unsigned char>(text[i]);
  // C0 and C1 could only start overlong forms; past F4 every value is beyond U+10FFFF.
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (n == 0 || lead > 0xF4 || n > text.size() - i) return 0;
  // Keeps the lead byte's payload bits: five, four or three for lengths 2, 3 and 4.
  char32_t c = lead & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, which is overlong, and ED A0
  // 80 to the surrogate U+D800.
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return 0;
  if (codePoint != nullptr) *codePoint = c;
  return n;
}

bool isValidUTF8(std::string_view text) {
  for (size_t i = asciiRunAt(text, 0); i < text.size(); i += asciiRunAt(text, i)) {
    const size_t n = utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8Repaired(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
    } else if (size_t n = utf8SequenceAt(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so a truncated E2 82 yields two replacement characters and a
      // valid sequence right after a bad byte is still found.
      appendUtf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

// Surrogates and values past U+10FFFF are not checked here, so callers must exclude them. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

std::string utf8FromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
  }
  return out;
}

}  // namespace platform
