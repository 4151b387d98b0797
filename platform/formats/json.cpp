// JSON reading through RapidJSON's iterative SAX parser (no recursion on hostile input) and a
// small writer of our own, which controls the platform's output details (escaped "/", booleans,
// shortest reals, the pretty-printed layout).
#include "platform/formats/json.h"

#include <rapidjson/allocators.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <typeinfo>

namespace platform {

namespace {

// --- Reading --------------------------------------------------------------------------------

template <typename Integer>
bool convertsWhole(std::string_view text, Integer& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// For a JSON number outside the range of a double: true when it is too small (it rounds to
// zero), false when it is too large. Compares the decimal exponent of its first non-zero digit
// with zero.
bool belowOne(std::string_view text) {
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    constexpr long long kFar = 1LL << 60;  // beyond any digit count; keeps the sum below from overflowing
    if (!convertsWhole(digits, exponent) || exponent > kFar) exponent = kFar;
    if (negative) exponent = -exponent;
  }
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  const long long lead = first < point ? static_cast<long long>(point - first - 1)
                                       : -static_cast<long long>(first - point);
  return lead + exponent < 0;
}

/// Whether all `n` bytes at `s` are ASCII (so UTF-8): the check most texts of a document need,
/// without a call per text.
inline bool isASCII(const char* s, size_t n) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

/// What the reading handlers share: why a parse stopped, when RapidJSON's own code does not say.
class ReadState {
 public:
  bool tooDeep() const { return tooDeep_; }
  bool badUnicode() const { return badUnicode_; }
  bool numberTooBig() const { return numberTooBig_; }

 protected:
  /// A JSON number's value: signed when it fits a signed 64-bit integer, else unsigned when it
  /// fits that, else a double.
  struct Converted {
    Number::Kind kind = Number::Kind::Double;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
  };

  // Numbers arrive as their text (RapidJSON has checked the syntax) and are converted here:
  // RapidJSON's own conversion of long digit strings is not correctly rounded, so a real written
  // as its shortest text could read back as a neighbouring value (and its full-precision mode
  // asserts on some inputs). std::from_chars is correctly rounded.
  bool convertNumber(std::string_view text, Converted& out) {
    // One pass over the digits: a set search would look up the set once per character.
    const bool integral = std::none_of(text.begin(), text.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    if (integral) {
      if (convertsWhole(text, out.i)) {
        out.kind = Number::Kind::Signed;
        return true;
      }
      if (text.front() != '-' && convertsWhole(text, out.u)) {
        out.kind = Number::Kind::Unsigned;
        return true;
      }
    }
    out.kind = Number::Kind::Double;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.d);
    if (ec == std::errc::result_out_of_range) {
      if (!belowOne(text)) {
        numberTooBig_ = true;  // beyond the largest double: refused, as longer ones are
        return false;
      }
      out.d = text.front() == '-' ? -0.0 : 0.0;  // smaller than the least subnormal
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return false;  // cannot happen after RapidJSON's syntax check
    }
    return true;
  }

  /// Refuses nesting deeper than kMaxDepth; `depth` is the number of collections open before.
  bool mayOpen(size_t depth) {
    if (depth >= JSONSerialization::kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }

  // An escaped lone surrogate ("\udc00") decodes to bytes that are not UTF-8; the text could
  // never be written again, so the document is refused as the platform's reader refuses it.
  bool validText(const char* s, rapidjson::SizeType n) {
    if (isASCII(s, n) || isValidUTF8(std::string_view(s, n))) return true;
    badUnicode_ = true;
    return false;
  }

 private:
  bool tooDeep_ = false;
  bool badUnicode_ = false;
  bool numberTooBig_ = false;
};

class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder>, public ReadState {
 public:
  explicit Builder(unsigned options) : options_(options) {}

  bool Null() { return add(platform::null()); }
  bool Bool(bool b) { return add(boolean(b)); }
  // Numbers arrive as their text (RapidJSON has checked the syntax) and are converted here:
  // RapidJSON's own conversion of long digit strings is not correctly rounded, so a real written
  // as its shortest text could read back as a neighbouring value (and its full-precision mode
  // asserts on some inputs). std::from_chars is correctly rounded.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Converted number;
    if (!convertNumber(std::string_view(s, n), number)) return false;
    switch (number.kind) {
      case Number::Kind::Signed: return add(Number::withLongLong(number.i));
      case Number::Kind::Unsigned: return add(Number::withUnsignedLongLong(number.u));
      default: return add(Number::withDouble(number.d));
    }
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!validText(s, n)) return false;
    std::string text(s, n);
    if (options_ & JSONSerialization::kMutableLeaves) return add(std::make_shared<MutableString>(std::move(text)));
    return add(str(std::move(text)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!validText(s, n)) return false;
    stack_.back().key = str(std::string(s, n));
    return true;
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Id made;
    if (options_ & JSONSerialization::kMutableContainers) {
      made = MutableDictionary::make(frame.entries);
    } else {
      made = Dictionary::make(frame.entries);
    }
    return add(std::move(made));
  }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Id made;
    if (options_ & JSONSerialization::kMutableContainers) {
      made = std::make_shared<MutableArray>(std::move(frame.items));
    } else {
      made = std::make_shared<Array>(std::move(frame.items));
    }
    return add(std::move(made));
  }

  Id root() const { return root_; }

 private:
  struct Frame {
    bool isObject = false;
    std::vector<Id> items;
    Dictionary::Entries entries;
    Id key;
  };

  bool open(bool isObject) {
    if (!mayOpen(stack_.size())) return false;
    stack_.emplace_back();
    stack_.back().isObject = isObject;
    return true;
  }

  bool add(Id value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.isObject) {
      top.entries.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.items.push_back(std::move(value));
    }
    return true;
  }

  unsigned options_;
  std::vector<Frame> stack_;
  Id root_;
};

void setError(Ref<Error>* error, const std::string& what) {
  if (error)
    *error = Error::make(JSONSerialization::kErrorDomain, JSONSerialization::kReadCorruptError,
                         dict({{"NSDebugDescription", what}}));
}

// --- Writing --------------------------------------------------------------------------------

[[noreturn]] void invalid(const std::string& why) {
  throw Exception(kInvalidArgumentException, why);
}

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

/// The bytes of the word `x` that a JSON string literal cannot hold as they are: a quote, a
/// backslash, a control character, a byte of a multi-byte sequence (checked separately) or, when
/// escaped, "/". Each such byte has its high bit set in the result, exactly (no carry crosses
/// bytes), so every escape of a word is found at once. Most texts need no escape at all.
uint64_t escapeMask(uint64_t x, bool escapeSlashes) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const auto isZero = [&](uint64_t v) { return ~(((v & kLow7) + kLow7) | v) & kHighBits; };
  const uint64_t control = ~((x & kLow7) + kEveryByte * (0x80 - 0x20)) & ~x & kHighBits;
  uint64_t found = (x & kHighBits) | control | isZero(x ^ (kEveryByte * '"')) | isZero(x ^ (kEveryByte * '\\'));
  if (escapeSlashes) found |= isZero(x ^ (kEveryByte * '/'));
  return found;
}

uint64_t wordAt(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

/// Writes the escape of the ASCII byte `c` (one that is not plain) at `p`; returns its end.
char* writeEscape(char* p, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  // The character after "\\" for each ASCII byte that is not plain; "u" for a control character
  // without a short escape ("/" is reached only when slashes are escaped).
  static constexpr auto kEscapes = [] {
    std::array<char, 128> escapes{};
    for (int b = 0; b < 0x20; ++b) escapes[b] = 'u';
    escapes['"'] = '"';
    escapes['\\'] = '\\';
    escapes['/'] = '/';
    escapes['\b'] = 'b';
    escapes['\f'] = 'f';
    escapes['\n'] = 'n';
    escapes['\r'] = 'r';
    escapes['\t'] = 't';
    return escapes;
  }();
  const char escape = kEscapes[c];
  p[0] = '\\';
  p[1] = escape;
  if (escape != 'u') return p + 2;
  p[2] = '0';  // six bytes: the code in four hex digits
  p[3] = '0';
  p[4] = hex[c >> 4];
  p[5] = hex[c & 15];
  return p + 6;
}

/// Appends `text` as a JSON string literal, rejecting bytes that are not UTF-8 (the string is
/// left as it was). `before` and `after`, unless NUL, are written around it in the same growth
/// of the string (a member's "," and ":").
void writeString(std::string& out, std::string_view text, bool escapeSlashes, char before = 0, char after = 0) {
  // Printable ASCII that needs no escape; other bytes are escaped or checked as UTF-8.
  static constexpr auto kPlain = [] {
    std::array<std::array<bool, 256>, 2> plain{};  // [escapeSlashes][byte]
    for (int b = 0x20; b < 0x80; ++b) plain[0][b] = plain[1][b] = b != '"' && b != '\\';
    plain[1]['/'] = false;
    return plain;
  }();
  const std::array<bool, 256>& plain = kPlain[escapeSlashes ? 1 : 0];
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  const size_t start = out.size();
  // Most texts (keys, names, identifiers) need no escape at all: one scan, one append.
  size_t i = 0;
  while (i + 8 <= size && escapeMask(wordAt(bytes + i), escapeSlashes) == 0) i += 8;
  while (i < size && plain[bytes[i]]) ++i;
  if (i == size) {  // grown once, written in place
    out.resize(start + (before != 0) + size + 2 + (after != 0));
    char* p = out.data() + start;
    if (before != 0) *p++ = before;
    p[0] = '"';
    if (size != 0) std::memcpy(p + 1, text.data(), size);  // an empty view may have no data
    p[size + 1] = '"';
    if (after != 0) p[size + 2] = after;
    return;
  }
  // The rest is written straight into the string a word of eight bytes at a time: all escapes
  // of an ASCII word are found at once and written between copies of the plain bytes (stored as
  // whole words, so a path's escaped slashes or Base64's cost no byte-by-byte scan). A word with
  // a multi-byte character goes byte by byte up to it. The string grows ahead of the writing: a
  // word writes at most 8 * 6 bytes plus a word's store, the closing quote 1.
  static_assert(std::endian::native == std::endian::little, "bytes are taken from words low byte first");
  constexpr ptrdiff_t kStep = 8 * 6 + 8;
  const auto roomFor = [&](size_t used, size_t left) {
    out.resize(used + left + left / 2 + 2 * kStep);
    return out.data() + used;
  };
  char* p = roomFor(start, size);
  char* limit = out.data() + out.size();
  if (before != 0) *p++ = before;
  *p++ = '"';
  std::memcpy(p, text.data(), i);
  p += i;
  while (i < size) {
    if (limit - p < kStep) {
      p = roomFor(static_cast<size_t>(p - out.data()), size - i);
      limit = out.data() + out.size();
    }
    if (i + 8 <= size) {
      const uint64_t word = wordAt(bytes + i);
      uint64_t mask = escapeMask(word, escapeSlashes);
      if ((mask & word & kHighBits) == 0) {  // plain bytes and ASCII escapes only
        unsigned from = 0;  // the first byte of the word not written yet
        for (; mask != 0; mask &= mask - 1) {
          const unsigned at = static_cast<unsigned>(std::countr_zero(mask)) / 8;
          const uint64_t plainPart = word >> (8 * from);
          std::memcpy(p, &plainPart, 8);
          p += at - from;
          const unsigned char c = bytes[i + at];
          p = writeEscape(p, c);
          from = at + 1;
        }
        if (from < 8) {
          const uint64_t plainPart = word >> (8 * from);
          std::memcpy(p, &plainPart, 8);
          p += 8 - from;
        }
        i += 8;
        continue;
      }
      const size_t plainBytes = static_cast<size_t>(std::countr_zero(mask)) / 8;
      std::memcpy(p, bytes + i, 8);
      p += plainBytes;
      i += plainBytes;
    }
    const unsigned char c = bytes[i];
    if (plain[c]) {
      *p++ = static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      p = writeEscape(p, c);
      ++i;
    } else {
      const size_t n = utf8SequenceAt(text, i);
      if (n == 0) {
        out.resize(start);
        invalid("Invalid UTF-8 string in JSON write");
      }
      std::memcpy(p, bytes + i, n);
      p += n;
      i += n;
    }
  }
  *p++ = '"';
  if (after != 0) *p++ = after;
  out.resize(static_cast<size_t>(p - out.data()));
}

/// A real as its shortest text (of the float when `asFloat`).
/// Writes the text `std::to_chars` gives for `d` (its shortest text that reads back as `d`) at
/// `buf`, without the general search, when `d` is a short decimal: 0 < |d| < 10^6 with at most
/// nine digits after the point, written in fixed notation ("0.4217", "12.5", "300"). Returns the
/// end, or null for any other value.
///
/// Why the text is the same: n = round(|d| * 10^9) is below 2^53, so n / 10^9 in floating point
/// is correctly rounded from exact operands, and equal to |d| exactly when the decimal n / 10^9
/// reads back as d. The values reading back as d span at most |d| * 2^-52, under a fifth of
/// 10^-9 here, so n is the only one at that scale; the shortest text's digits are therefore n's
/// without its trailing zeros. Fixed notation is what `to_chars` picks unless the exponent form
/// is strictly shorter, which is checked.
char* writeShortDecimal(char* buf, double d) {
  const double magnitude = std::fabs(d);
  if (!(magnitude > 0 && magnitude < 1e6)) return nullptr;
  // Rounded to an integer (below 10^15, so adding a half is exact enough); an integer off by one
  // cannot pass the check, since only one reads back as d.
  auto n = static_cast<uint64_t>(magnitude * 1e9 + 0.5);
  if (static_cast<double>(n) / 1e9 != magnitude) return nullptr;
  int fraction = 9;  // digits after the point
  while (fraction > 0 && n % 10 == 0) {
    n /= 10;
    --fraction;
  }
  char digits[20];
  char* const digitsEnd = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const int count = static_cast<int>(digitsEnd - digits);
  int significant = count;  // without the trailing zeros of an integer
  while (significant > 1 && digits[significant - 1] == '0') --significant;
  const int exponent = count - 1 - fraction;
  const int exponentDigits = std::abs(exponent) >= 100 ? 3 : 2;
  const int scientificLength = significant + (significant > 1 ? 1 : 0) + 2 + exponentDigits;
  const int fixedLength = fraction == 0 ? count : (count > fraction ? count + 1 : 2 + fraction);
  if (fixedLength > scientificLength) return nullptr;
  char* p = buf;
  if (d < 0) *p++ = '-';
  if (fraction == 0) {
    std::memcpy(p, digits, static_cast<size_t>(count));
    return p + count;
  }
  if (count > fraction) {
    const int whole = count - fraction;
    std::memcpy(p, digits, static_cast<size_t>(whole));
    p += whole;
    *p++ = '.';
    std::memcpy(p, digits + whole, static_cast<size_t>(fraction));
    return p + fraction;
  }
  *p++ = '0';
  *p++ = '.';
  for (int zeros = fraction - count; zeros > 0; --zeros) *p++ = '0';
  std::memcpy(p, digits, static_cast<size_t>(count));
  return p + count;
}

void writeDouble(std::string& out, double d, bool asFloat) {
  if (std::isnan(d)) invalid("Invalid number value (NaN) in JSON write");
  if (std::isinf(d)) invalid("Invalid number value (infinite) in JSON write");
  char buf[64];
  if (!asFloat) {
    if (char* end = writeShortDecimal(buf, d)) {
      out.append(buf, end);
      return;
    }
  }
  auto r = asFloat ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d)) : std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void writeNumber(std::string& out, const Number& n) {
  switch (n.kind()) {
    case Number::Kind::Bool: out += n.boolValue() ? "true" : "false"; return;
    case Number::Kind::Signed: out += std::to_string(n.longLongValue()); return;
    case Number::Kind::Unsigned: out += std::to_string(n.unsignedLongLongValue()); return;
    case Number::Kind::Double: writeDouble(out, n.doubleValue(), n.objCType() == 'f'); return;
  }
}

class Writer {
 public:
  explicit Writer(unsigned options) : options_(options) {}

  void write(std::string& out, const Id& object, size_t depth) {
    if (!object) invalid("Invalid type in JSON write (nil)");
    if (depth > JSONSerialization::kMaxDepth) invalid("Too many nested arrays or dictionaries in JSON write");
    bool pretty = options_ & JSONSerialization::kWritingPrettyPrinted;
    // The usual leaves first, told by their exact class, before the casts that fail slowly.
    const Object& value = *object;
    const std::type_info& type = typeid(value);
    if (type == typeid(String)) {
      writeString(out, static_cast<const String&>(value).utf8(), escapeSlashes());
    } else if (type == typeid(Number)) {
      writeNumber(out, static_cast<const Number&>(value));
    } else if (isKind<Null>(object)) {
      out += "null";
    } else if (auto s = cast<String>(object)) {
      writeString(out, s->utf8(), escapeSlashes());
    } else if (auto n = cast<Number>(object)) {
      writeNumber(out, *n);
    } else if (auto a = cast<Array>(object)) {
      out.push_back('[');
      bool first = true;
      for (const Id& item : *a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        write(out, item, depth + 1);
      }
      if (pretty && !a->empty()) newline(out, depth);
      out.push_back(']');
    } else if (auto d = cast<Dictionary>(object)) {
      Dictionary::Entries entries = d->entries();
      for (const auto& e : entries)
        if (keyText(e.first) == nullptr) invalid("Invalid (non-string) key in JSON dictionary: " + describe(e.first));
      if (options_ & JSONSerialization::kWritingSortedKeys) {
        std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
          return keyText(x.first)->compare(*keyText(y.first)) < 0;
        });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : entries) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(out, depth + 1);
        if (pretty) {
          writeString(out, keyText(k)->utf8(), escapeSlashes());
          out += " : ";
        } else {
          writeString(out, keyText(k)->utf8(), escapeSlashes(), 0, ':');
        }
        write(out, v, depth + 1);
      }
      if (pretty && !entries.empty()) newline(out, depth);
      out.push_back('}');
    } else {
      invalid("Invalid type in JSON write (" + object->className() + ")");
    }
  }

 private:
  bool escapeSlashes() const { return !(options_ & JSONSerialization::kWritingWithoutEscapingSlashes); }
  // A key as text, or null when it is no text.
  static const platform::String* keyText(const Id& key) { return key ? asText(*key) : nullptr; }
  static void newline(std::string& out, size_t depth) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  }
  unsigned options_;
};

}  // namespace

namespace {

/// Runs RapidJSON over `bytes` (a leading byte-order mark skipped) with `handler`; false with
/// `error` set as the platform's reader words it when the text is not JSON.
template <class Handler>
bool readWith(std::string_view bytes, Handler& handler, Ref<Error>* error) {
  if (error) *error = nullptr;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.empty()) {
    setError(error, "Unable to parse empty data.");
    return false;
  }
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(bytes.data(), bytes.size());
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  // The reader takes a zero byte for the end of the text: one after the document (and whatever
  // follows it) would pass unread. Only white space may follow a document.
  if (result && stream.Tell() != bytes.size()) {
    result.Set(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
  }
  if (result) return true;
  if (handler.tooDeep()) {
    setError(error, "Too many nested arrays or dictionaries around offset " + std::to_string(result.Offset()) + ".");
  } else if (handler.numberTooBig()) {
    setError(error, std::string(rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig)) + " around offset " +
                        std::to_string(result.Offset()) + ".");
  } else if (handler.badUnicode()) {
    setError(error, "Unpaired surrogate in a string escape around offset " + std::to_string(result.Offset()) + ".");
  } else {
    setError(error, std::string(rapidjson::GetParseError_En(result.Code())) + " around offset " +
                        std::to_string(result.Offset()) + ".");
  }
  return false;
}

/// Builds a JSONTree: nodes in document order, each collection's `end` set when it closes. With
/// `inPlace`, `texts` is the text being parsed in place and strings are decoded where they stand;
/// else each string is appended to `texts`.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder>, public ReadState {
 public:
  TreeBuilder(std::vector<JSONTree::Node>& nodes, std::string& texts, uint32_t& objects, bool inPlace)
      : nodes_(nodes), texts_(texts), objects_(objects), inPlace_(inPlace) {}

  bool Null() {
    add(JSONTree::Type::Null);
    return true;
  }
  bool Bool(bool b) {
    add(JSONTree::Type::Bool);
    nodes_.back().boolean = b;
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Converted number;
    if (!convertNumber(std::string_view(s, n), number)) return false;
    switch (number.kind) {
      case Number::Kind::Signed: add(JSONTree::Type::Signed).i = number.i; break;
      case Number::Kind::Unsigned: add(JSONTree::Type::Unsigned).u = number.u; break;
      default: add(JSONTree::Type::Double).d = number.d; break;
    }
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!validText(s, n)) return false;
    JSONTree::Node& node = add(JSONTree::Type::String);
    if (inPlace_) {
      node.text = {static_cast<uint32_t>(s - texts_.data()), n};
    } else {
      node.text = {static_cast<uint32_t>(texts_.size()), n};
      texts_.append(s, n);
    }
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return String(s, n, copy); }
  bool StartObject() {
    ++objects_;
    return open(JSONTree::Type::Object);
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JSONTree::Type::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  JSONTree::Node& add(JSONTree::Type type) {
    JSONTree::Node& node = nodes_.emplace_back();
    node.type = type;
    node.end = static_cast<uint32_t>(nodes_.size());
    return node;
  }
  bool open(JSONTree::Type type) {
    if (!mayOpen(depth_)) return false;
    const auto at = static_cast<uint32_t>(nodes_.size());
    if (depth_ < kInline) {
      inline_[depth_] = at;
    } else {
      deeper_.push_back(at);
    }
    ++depth_;
    add(type);
    return true;
  }
  bool close() {
    --depth_;
    uint32_t at = 0;
    if (depth_ < kInline) {
      at = inline_[depth_];
    } else {
      at = deeper_.back();
      deeper_.pop_back();
    }
    nodes_[at].end = static_cast<uint32_t>(nodes_.size());
    return true;
  }

  std::vector<JSONTree::Node>& nodes_;
  std::string& texts_;
  uint32_t& objects_;
  bool inPlace_;
  // The open collections' node indexes: the first levels without allocating, deeper ones after.
  static constexpr size_t kInline = 32;
  std::array<uint32_t, kInline> inline_;
  std::vector<uint32_t> deeper_;
  size_t depth_ = 0;
};

}  // namespace

Id JSONSerialization::JSONObjectWithData(std::string_view bytes, unsigned options, Ref<Error>* error) {
  Builder builder(options);
  if (!readWith(bytes, builder, error)) return nullptr;
  Id root = builder.root();
  if (!(options & kFragmentsAllowed) && !isKind<Array>(root) && !isKind<Dictionary>(root)) {
    setError(error, "JSON text did not start with array or object and option to allow fragments not set.");
    return nullptr;
  }
  return root;
}

Ref<const JSONTree> JSONTree::parse(std::string_view bytes, Ref<Error>* error) {
  // Offsets and indexes are 32-bit: a text that large is no document this reader serves.
  if (bytes.size() > UINT32_MAX / 2) {
    setError(error, "The data is too large to read as JSON.");
    return nullptr;
  }
  auto tree = std::make_shared<JSONTree>();
  // A node per 8 bytes covers documents of keyed records (about 12 bytes a node), so a large one is
  // read into one block instead of growing through a dozen, each copied and faulted in afresh;
  // small texts keep the smaller first block, and no text reserves more than 16 Mi nodes up front.
  constexpr size_t kLargestReservation = size_t{1} << 24;
  tree->nodes_.reserve(std::max(std::min<size_t>(bytes.size() / 4 + 4, 4096),
                                std::min(bytes.size() / 8, kLargestReservation)));
  // The fast road parses a copy of the text in place, checking every text as UTF-8 once (in the
  // builder). It needs the text free of NUL bytes (the copy's terminator ends the parse) and only
  // says whether the text is JSON; RapidJSON's own UTF-8 check and the slower road run to word
  // the error of a text that failed, exactly as the object reader words it.
  std::string_view body = bytes;
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (!body.empty() && std::memchr(body.data(), 0, body.size()) == nullptr) {
    tree->texts_.assign(body);
    if (tree->readInPlace()) return tree;
    tree->nodes_.clear();
    tree->texts_.clear();
    tree->objects_ = 0;
  }
  TreeBuilder builder(tree->nodes_, tree->texts_, tree->objects_, false);
  if (!readWith(bytes, builder, error)) return nullptr;
  return tree;  // a text with a NUL byte that is JSON nonetheless (inside no string, so never)
}

Ref<const JSONTree> JSONTree::parseInPlace(std::string text) {
  auto tree = std::make_shared<JSONTree>();
  // Documents of many short texts (stored events) need far fewer nodes than one per four bytes,
  // and a smaller block is quicker to get.
  tree->nodes_.reserve(std::min<size_t>(text.size() / 16 + 8, 4096));
  if (!tree->assignInPlace(std::move(text))) return nullptr;
  return tree;
}

bool JSONTree::assignInPlace(std::string text) {
  nodes_.clear();
  objects_ = 0;
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (text.empty() || text.size() > UINT32_MAX / 2 || std::memchr(text.data(), 0, text.size()) != nullptr) {
    texts_.clear();
    Ref<const JSONTree> copied = parse(std::string_view(text));
    if (!copied) return false;
    nodes_ = copied->nodes_;
    texts_ = copied->texts_;
    objects_ = copied->objects_;
    return true;
  }
  texts_ = std::move(text);
  // The fast road alone: a text it refuses is no JSON (the other road would only word why).
  if (readInPlace()) return true;
  nodes_.clear();
  texts_.clear();
  objects_ = 0;
  return false;
}

std::string JSONTree::releaseText() {
  nodes_.clear();
  objects_ = 0;
  std::string text;
  text.swap(texts_);
  return text;
}

bool JSONTree::readInPlace() {
  TreeBuilder builder(nodes_, texts_, objects_, true);
  // The reader's state stack starts on this thread's stack and moves to the heap only when a
  // document nests deeply.
  char stackBuffer[1024];
  rapidjson::MemoryPoolAllocator<> stackAllocator(stackBuffer, sizeof stackBuffer);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(
      &stackAllocator, 256);
  rapidjson::InsituStringStream stream(texts_.data());
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  return !reader.Parse<kFlags>(stream, builder).IsError();
}

Id JSONTree::objectAt(uint32_t index) const { return objectAt(index, nullptr); }

Id JSONTree::objectAt(uint32_t index, const std::vector<Id>* strings) const {
  const Node& node = nodes_[index];
  switch (node.type) {
    case Type::Null: return null();
    case Type::Bool: return boolean(node.boolean);
    case Type::Signed: return Number::withLongLong(node.i);
    case Type::Unsigned: return Number::withUnsignedLongLong(node.u);
    case Type::Double: return Number::withDouble(node.d);
    case Type::String: return strings ? (*strings)[index] : str(std::string(text(index)));
    case Type::Array: {
      std::vector<Id> items;
      for (uint32_t at = index + 1; at < node.end; at = nodes_[at].end) items.push_back(objectAt(at, strings));
      return std::make_shared<Array>(std::move(items));
    }
    case Type::Object: {
      Dictionary::Entries entries;
      forEachMember(index, [&](uint32_t key, uint32_t value) {
        entries.emplace_back(objectAt(key, strings), objectAt(value, strings));
      });
      return Dictionary::make(entries);
    }
  }
  return nullptr;
}

Id JSONTree::releaseAsObject() {
  if (nodes_.empty()) return nullptr;
  // The longest string value; a member's name (the node before its value) is not one.
  std::vector<bool> names(nodes_.size(), false);
  for (uint32_t index = 0; index < nodes_.size(); ++index) {
    if (nodes_[index].type == Type::Object) forEachMember(index, [&](uint32_t key, uint32_t) { names[key] = true; });
  }
  std::optional<uint32_t> longest;
  for (uint32_t index = 0; index < nodes_.size(); ++index) {
    if (nodes_[index].type == Type::String && !names[index] &&
        (!longest || nodes_[index].text.length > nodes_[*longest].text.length)) {
      longest = index;
    }
  }
  // Every other string is copied while the text is whole; then the longest takes the text over,
  // cut to its own bytes where they stand (no new memory).
  std::vector<Id> strings(nodes_.size());
  for (uint32_t index = 0; index < nodes_.size(); ++index) {
    if (nodes_[index].type == Type::String && index != longest) strings[index] = str(std::string(text(index)));
  }
  std::string kept;
  kept.swap(texts_);
  if (longest) {
    kept.erase(0, nodes_[*longest].text.offset);
    kept.resize(nodes_[*longest].text.length);
    strings[*longest] = str(std::move(kept));
  }
  Id made = objectAt(0, &strings);
  nodes_.clear();
  objects_ = 0;
  return made;
}

uint32_t JSONTree::memberIndex(uint32_t object, std::string_view key) const {
  uint32_t found = 0;
  const Node* nodes = nodes_.data();
  const char* texts = texts_.data();
  for (uint32_t at = object + 1, end = nodes[object].end; at < end; at = nodes[at + 1].end) {
    const Node& name = nodes[at];
    if (name.text.length == key.size() && std::memcmp(texts + name.text.offset, key.data(), key.size()) == 0) {
      found = at + 1;  // a repeated key keeps its last value
    }
  }
  return found;
}

Id JSONSerialization::JSONObjectWithData(const Data& data, unsigned options, Ref<Error>* error) {
  const auto& b = data.bytes();
  return JSONObjectWithData(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                            options, error);
}

std::string JSONSerialization::stringWithJSONObject(const Id& object, unsigned options) {
  if (!(options & kWritingFragmentsAllowed) && !isKind<Array>(object) && !isKind<Dictionary>(object))
    invalid("Invalid top-level type in JSON write");
  std::string out;
  Writer(options).write(out, object, 0);
  return out;
}

Ref<Data> JSONSerialization::dataWithJSONObject(const Id& object, unsigned options) {
  std::string text = stringWithJSONObject(object, options);
  return std::make_shared<Data>(text.data(), text.size());
}

bool JSONSerialization::isValidJSONObject(const Id& object) {
  try {
    (void)stringWithJSONObject(object, 0);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

void JSONSerialization::appendStringLiteral(std::string& out, std::string_view utf8, unsigned options) {
  writeString(out, utf8, !(options & kWritingWithoutEscapingSlashes));
}

void JSONSerialization::appendMemberName(std::string& out, std::string_view key, bool first) {
  writeString(out, key, true, first ? 0 : ',', ':');
}

void JSONSerialization::appendNumber(std::string& out, const Number& number) { writeNumber(out, number); }

void JSONSerialization::appendDouble(std::string& out, double value) { writeDouble(out, value, false); }

}  // namespace platform
