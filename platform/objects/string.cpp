// String: UTF-8 storage with UTF-16 lengths and ordering, and the platform's rules for reading
// a number or truth value from the start of a text.
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "platform/objects/ascii_run.h"
#include "platform/objects/object.h"

namespace platform {

using detail::asciiRunAt;

namespace {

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
  // Two ASCII strings order the same by bytes as by UTF-16 units; only other text needs the units
  // made (dictionary keys sorted for output are nearly always ASCII). As many units as bytes is
  // not enough: an invalid byte also counts one unit.
  if (length_ == text_.size() && other.length_ == other.text_.size() && asciiRunAt(text_, 0) == text_.size() &&
      asciiRunAt(other.text_, 0) == other.text_.size()) {
    const int c = text_.compare(other.text_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  std::u16string a = utf16();
  std::u16string b = other.utf16();
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool String::isEqual(const Object& other) const {
  // Most comparisons are between two plain strings (dictionary keys): skip the cast's walk then.
  const String* s = asText(other);
  return s != nullptr && s->text_ == text_;
}

size_t String::hash() const { return std::hash<std::string>{}(text_); }

Id String::mutableCopy() const { return std::make_shared<MutableString>(text_); }

Id MutableString::copy() const { return std::make_shared<String>(utf8()); }

}  // namespace platform
