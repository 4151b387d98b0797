// String: UTF-8 storage with UTF-16 lengths and ordering, and the platform's rules for reading
// a number or truth value from the start of a text.
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "platform/core/object.h"

namespace platform {

namespace {

// The number of ASCII bytes from `i` on, 32 and then 8 bytes at a time: most texts are ASCII
// throughout.
size_t asciiRunAt(std::string_view text, size_t i) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const size_t start = i;
  for (uint64_t w[4]; i + 32 <= text.size(); i += 32) {
    std::memcpy(w, text.data() + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHigh) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i - start;
}

// Decodes one code point at `i`; invalid or truncated sequences yield the lone byte's value
// as one code unit so that every byte is accounted for.
char32_t decodeAt(const std::string& s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  char32_t c = b0;
  if (b0 < 0x80) {
    ++i;
  } else if (size_t n = utf8SequenceAt(s, i, &c)) {
    i += n;
  } else {
    ++i;
  }
  return c;
}

template <class Fn>
void forEachUnit(const std::string& s, Fn fn) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = decodeAt(s, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      fn(static_cast<char16_t>(0xD800 + (c >> 10)));
      fn(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      fn(static_cast<char16_t>(c));
    }
  }
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t skipSpace(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Reads [+-]digits from the start (after white space), saturating at the given bounds.
long long readInteger(const std::string& s, long long lo, long long hi) {
  size_t i = skipSpace(s);
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  unsigned long long magnitude = 0;
  unsigned long long limit = negative ? static_cast<unsigned long long>(-(lo + 1)) + 1
                                      : static_cast<unsigned long long>(hi);
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(s[i] - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) return negative ? lo : hi;
  if (negative) return magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
  return static_cast<long long>(magnitude);
}

}  // namespace

size_t utf8SequenceAt(std::string_view text, size_t i, char32_t* codePoint) {
  auto lead = static_cast<unsigned char>(text[i]);
  // C0 and C1 could only start overlong forms; past F4 every value is beyond U+10FFFF.
  size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (n == 0 || lead > 0xF4 || n > text.size() - i) return 0;
  char32_t c = lead & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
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
      appendUtf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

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
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
    }
  }
  return out;
}

String::String(std::string utf8) { assign(std::move(utf8)); }

void String::assign(std::string utf8) {
  text_ = std::move(utf8);
  // As forEachUnit counts, with runs of ASCII bytes (one unit each) taken a block at a time.
  size_t n = 0;
  for (size_t i = 0; i < text_.size();) {
    const size_t ascii = asciiRunAt(text_, i);  // one unit each
    i += ascii;
    n += ascii;
    if (i < text_.size()) n += decodeAt(text_, i) >= 0x10000 ? 2 : 1;
  }
  length_ = n;
}

std::u16string String::utf16() const {
  std::u16string out;
  out.reserve(length_);
  forEachUnit(text_, [&](char16_t u) { out.push_back(u); });
  return out;
}

int String::intValue() const { return static_cast<int>(readInteger(text_, INT_MIN, INT_MAX)); }

long long String::longLongValue() const { return readInteger(text_, LLONG_MIN, LLONG_MAX); }

double String::doubleValue() const {
  size_t i = skipSpace(text_);
  bool negative = false;
  if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) negative = text_[i++] == '-';
  // Only decimal digits, a point and an exponent count; "inf", "nan" and hex are not numbers.
  size_t start = i;
  if (i < text_.size() && !(std::isdigit(static_cast<unsigned char>(text_[i])) || text_[i] == '.'))
    return 0;
  double value = 0;
  auto r = std::from_chars(text_.data() + start, text_.data() + text_.size(), value,
                           std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unchanged on range errors: saturate like strtod does.
    bool tiny = false;
    for (const char* p = text_.data() + start; p < r.ptr; ++p) {
      if (*p == 'e' || *p == 'E') {
        tiny = p + 1 < r.ptr && p[1] == '-';
        break;
      }
    }
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return 0;
  }
  return negative ? -value : value;
}

bool String::boolValue() const {
  size_t i = skipSpace(text_);
  if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
  while (i < text_.size() && text_[i] == '0') ++i;
  if (i >= text_.size()) return false;
  char c = text_[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

int String::compare(const String& other) const {
  std::u16string a = utf16();
  std::u16string b = other.utf16();
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool String::isEqual(const Object& other) const {
  // Most comparisons are between two plain strings (dictionary keys): skip the cast's walk then.
  const auto* s = typeid(other) == typeid(String) ? static_cast<const String*>(&other)
                                                  : dynamic_cast<const String*>(&other);
  return s != nullptr && s->text_ == text_;
}

size_t String::hash() const { return std::hash<std::string>{}(text_); }

Id String::mutableCopy() const { return std::make_shared<MutableString>(text_); }

Id MutableString::copy() const { return std::make_shared<String>(utf8()); }

}  // namespace platform
