// The JSON reader and compact writer (json.h).
#include "support/brindle/json.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <vector>

#include "platform/objects/utf8.h"
#include "support/brindle/conv.h"
#include "support/brindle/exception.h"

namespace brindle {
namespace json {
namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Word-at-a-time tests over 8 bytes: nonzero when some byte is zero, equals `b`, or is below `n`
// (n at most 128). Only zero versus nonzero is exact; the bits set say nothing about which byte.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline uint64_t anyZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline uint64_t anyByteEqual(uint64_t w, uint8_t b) { return anyZeroByte(w ^ (kOnes * b)); }
inline uint64_t anyByteBelow(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }
inline uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Sixteen bytes at a time (SSE2, which every x86-64 has): a bit per byte, set where the byte
// equals `b` / is below 0x20.
inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i bytesEqual(__m128i v, char b) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(b)); }
inline __m128i bytesBelowSpace(__m128i v) {
  return _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
}
inline unsigned bitMask(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
// The bits set in a 16-bit mask, without the library call the compiler makes for a population
// count where the instruction is not assumed.
inline std::size_t bitCount16(unsigned x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}

// Keeps the cursor's depth raised for one parseValue call, errors included.
class DepthGuard {
 public:
  explicit DepthGuard(ParseCursor& cursor) : cursor_(cursor) { ++cursor_.depth; }
  ~DepthGuard() { --cursor_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  ParseCursor& cursor_;
};

// After "\u": one code unit, or a surrogate pair, appended as UTF-8.
void decodeUnicodeEscape(ParseCursor& cursor, std::string& out) {
  uint32_t codePoint = decodeHex4(cursor);
  if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
    if (!cursor.consume("\\u")) {
      cursor.error("expected another unicode escape for second half of surrogate pair");
    }
    const uint32_t second = decodeHex4(cursor);
    if (second < 0xDC00 || second > 0xDFFF) {
      cursor.error("second character in surrogate pair is invalid");
    }
    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (second - 0xDC00);
  } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
    cursor.error("invalid unicode code point (in range [0xdc00,0xdfff])");
  }
  platform::appendUtf8(out, codePoint);
}

// What a byte means inside a string: 0 plain, 1 a line feed, kStops a quote, backslash or zero.
constexpr uint8_t kStops = 2;
constexpr auto kStringByteKind = [] {
  std::array<uint8_t, 256> table{};
  table[static_cast<uint8_t>('\n')] = 1;
  table[static_cast<uint8_t>('"')] = kStops;
  table[static_cast<uint8_t>('\\')] = kStops;
  table[0] = kStops;
  return table;
}();

// The length of the longest run at the cursor without a quote, a backslash or a zero byte; the
// cursor moves past it, counting its line feeds.
std::size_t skipPlainRun(ParseCursor& cursor) {
  const std::string_view rest = cursor.remaining();
  std::size_t n = 0;
  std::size_t lineFeeds = 0;
  // Sixteen bytes at a time up to the first stop, counting the line feeds before it.
  while (n + 16 <= rest.size()) {
    const __m128i v = load16(rest.data() + n);
    const unsigned stops =
        bitMask(_mm_or_si128(_mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\')), bytesEqual(v, 0)));
    const unsigned feeds = bitMask(bytesEqual(v, '\n'));
    if (stops == 0) {
      if (feeds != 0) lineFeeds += bitCount16(feeds);  // rare: texts seldom hold raw line feeds
      n += 16;
      continue;
    }
    const unsigned first = static_cast<unsigned>(__builtin_ctz(stops));
    if (feeds != 0) lineFeeds += bitCount16(feeds & ((1u << first) - 1));
    cursor.advance(n + first);
    cursor.countLines(lineFeeds);
    return n + first;
  }
  while (n < rest.size()) {
    const uint8_t kind = kStringByteKind[static_cast<uint8_t>(rest[n])];
    if (kind == kStops) break;
    lineFeeds += kind;  // 1 for a line feed, 0 for other bytes
    ++n;
  }
  cursor.advance(n);
  cursor.countLines(lineFeeds);
  return n;
}

// At the opening double quote. A string without escapes (nearly all) goes from the input into the
// value in one copy; one with escapes is decoded in the cursor's scratch text first.
dynamic parseString(ParseCursor& cursor) {
  cursor.advance();
  const char* start = cursor.position();
  std::size_t n = skipPlainRun(cursor);
  if (cursor.current() == '"') {
    cursor.advance();
    return dynamic(std::string_view(start, n));
  }
  std::string& out = cursor.stringScratch;
  out.assign(start, n);
  for (;;) {
    const int c = cursor.current();
    if (c == '"') {
      cursor.advance();
      return dynamic(std::string_view(out));
    }
    if (c == -1) cursor.error("unterminated string");
    if (c == 0) cursor.error("null byte in string");
    // A backslash.
    cursor.advance();
    const int escape = cursor.current();
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        out.push_back(static_cast<char>(escape));
        cursor.advance();
        break;
      case 'b':
        out.push_back('\b');
        cursor.advance();
        break;
      case 'f':
        out.push_back('\f');
        cursor.advance();
        break;
      case 'n':
        out.push_back('\n');
        cursor.advance();
        break;
      case 'r':
        out.push_back('\r');
        cursor.advance();
        break;
      case 't':
        out.push_back('\t');
        cursor.advance();
        break;
      case 'u':
        cursor.advance();
        decodeUnicodeEscape(cursor, out);
        break;
      default: {
        std::string message = "unknown escape ";
        appendSignedInteger(message, escape);
        message.append(" in string");
        cursor.error(message);
      }
    }
    start = cursor.position();
    n = skipPlainRun(cursor);
    out.append(start, n);
  }
}

// At a minus sign or a digit.
dynamic parseNumber(ParseCursor& cursor) {
  const ParseOptions& options = cursor.options();
  const bool negative = cursor.current() == '-';
  if (negative && cursor.consume("-Infinity")) {
    if (options.numbersAsText) return dynamic("-Infinity");
    return -std::numeric_limits<double>::infinity();
  }
  const char* start = cursor.position();
  if (negative) cursor.advance();
  const std::string_view rest = cursor.remaining();
  std::size_t digits = 0;
  uint64_t magnitude = 0;  // exact while there are at most 18 digits
  while (digits < rest.size() && isDigit(rest[digits])) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(rest[digits] - '0');
    ++digits;
  }
  if (negative && digits == 0) cursor.error("expected digits after `-'");
  cursor.advance(digits);
  const std::string_view integral(start, static_cast<std::size_t>(cursor.position() - start));

  const int next = cursor.current();
  const bool fraction = next == '.';
  const bool exponent = next == 'e' || next == 'E';
  if (!fraction && !exponent) {
    if (options.numbersAsText) return dynamic(integral);
    if (digits <= 18) {  // within int64 whatever the digits: the value read while scanning
      const auto i = static_cast<int64_t>(magnitude);
      dynamic value(negative ? -i : i);
      cursor.skipWhitespace();
      return value;
    }
    const std::string_view bound = negative ? "-9223372036854775808" : "9223372036854775807";
    if (options.bigIntegersAsDouble &&
        (integral.size() > bound.size() || (integral.size() == bound.size() && integral > bound))) {
      dynamic value(to<double>(integral));
      cursor.skipWhitespace();
      return value;
    }
    dynamic value(to<int64_t>(integral));
    cursor.skipWhitespace();
    return value;
  }
  if (fraction) {
    cursor.advance();
    while (isDigit(cursor.current())) cursor.advance();
  }
  if (cursor.current() == 'e' || cursor.current() == 'E') {
    cursor.advance();
    if (cursor.current() == '+' || cursor.current() == '-') cursor.advance();
    while (isDigit(cursor.current())) cursor.advance();
  }
  const std::string_view text(start, static_cast<std::size_t>(cursor.position() - start));
  if (options.numbersAsText) return dynamic(text);
  return to<double>(text);
}

// The part of the cursor's pending stack that one array or object fills: the values above
// `base`, dropped when the container is done or its reading fails.
struct PendingFrame {
  explicit PendingFrame(ParseCursor& cursor)
      : pending(cursor.pendingElements), base(cursor.pendingElements.size()) {}
  ~PendingFrame() { pending.resize(base); }
  PendingFrame(const PendingFrame&) = delete;
  PendingFrame& operator=(const PendingFrame&) = delete;

  std::vector<dynamic>& pending;
  const std::size_t base;
};

dynamic parseArray(ParseCursor& cursor, LineNumberMap* lines) {
  cursor.advance();
  cursor.skipWhitespace();
  if (cursor.current() == ']') {
    cursor.advance();
    return dynamic::array();
  }
  // Elements collect on the cursor's stack (above those of the enclosing arrays) and move into a
  // vector of the exact size at the end.
  PendingFrame frame(cursor);
  std::vector<dynamic>& pending = frame.pending;
  const std::size_t base = frame.base;
  std::vector<uint32_t> itemLines;
  for (;;) {
    if (cursor.options().acceptTrailingComma && cursor.current() == ']') break;
    if (lines != nullptr) {
      cursor.skipWhitespace();
      itemLines.push_back(cursor.line());
    }
    dynamic item = parseValue(cursor, lines);
    pending.push_back(std::move(item));
    cursor.skipWhitespace();
    if (cursor.current() != ',') break;
    cursor.advance();
    cursor.skipWhitespace();
  }
  cursor.expect(']');
  dynamic::Array items(std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(base)),
                       std::make_move_iterator(pending.end()));
  dynamic result(std::move(items));
  if (lines != nullptr) {
    const dynamic::Array& built = result.arrayItems();
    for (std::size_t i = 0; i < built.size(); ++i) {
      (*lines)[&built[i]] = ValueLines{itemLines[i], itemLines[i]};
    }
  }
  return result;
}

// Inserts one member; a repeated key replaces the earlier value or, under the options that ask for
// it, fails "duplicate key inserted" at the cursor.
dynamic* insertMember(ParseCursor& cursor, dynamic::Object& entries, dynamic&& key,
                      dynamic&& value) {
  auto [it, inserted] = entries.try_emplace(std::move(key), std::move(value));
  if (!inserted) {
    const ParseOptions& options = cursor.options();
    if (options.integerKeysAsText || options.rejectDuplicateKeys) {
      cursor.error("duplicate key inserted");
    }
    it->second = std::move(value);  // try_emplace left `value` alone
  }
  return &it->second;
}

dynamic parseObject(ParseCursor& cursor, LineNumberMap* lines) {
  const ParseOptions& options = cursor.options();
  cursor.advance();
  dynamic result = dynamic::object();
  dynamic::Object& entries = result.objectItems();
  cursor.skipWhitespace();
  if (cursor.current() == '}') {
    cursor.advance();
    return result;
  }
  // A repeated key must fail where it is read, so under the options that refuse one each member
  // goes into the map as soon as it is read. Otherwise keys and values collect on the cursor's
  // stack (key, value, key, value ...) and go into a map sized once for all of them: growing it
  // member by member would allocate and rehash several bucket arrays per object.
  const bool insertAtOnce = options.integerKeysAsText || options.rejectDuplicateKeys;
  PendingFrame frame(cursor);
  std::vector<dynamic>& pending = frame.pending;
  const std::size_t base = frame.base;
  std::vector<ValueLines> memberLines;
  for (;;) {
    if (options.acceptTrailingComma && cursor.current() == '}') break;
    cursor.skipWhitespace();
    const uint32_t keyLine = cursor.line();
    // Nearly every key is a string: read it directly, with the checks parseValue makes first.
    if (cursor.current() == '"' && cursor.depth > options.maxNestingDepth) {
      cursor.error("recursion limit exceeded");
    }
    dynamic key = cursor.current() == '"' ? parseString(cursor) : parseValue(cursor);
    if (key.isInt() && options.integerKeysAsText) {
      key = key.asStringValue();
    } else if (!key.isString() && !options.acceptAnyKeyKind) {
      cursor.error(options.integerKeysAsText ? "expected string or integer for object key"
                                             : "expected string for object key");
    }
    cursor.skipWhitespace();
    cursor.expect(':');
    cursor.skipWhitespace();
    const uint32_t valueLine = cursor.line();
    dynamic value = parseValue(cursor, lines);
    if (insertAtOnce) {
      insertMember(cursor, entries, std::move(key), std::move(value));
    } else {
      pending.push_back(std::move(key));
      pending.push_back(std::move(value));
    }
    if (lines != nullptr) memberLines.push_back(ValueLines{keyLine, valueLine});
    cursor.skipWhitespace();
    if (cursor.current() != ',') break;
    cursor.advance();
    cursor.skipWhitespace();
  }
  cursor.expect('}');
  if (insertAtOnce) {
    // Adding members may have moved the earlier ones, so their addresses are taken once all are
    // in. Keys are unique here, so the members are in reading order.
    if (lines != nullptr) {
      std::size_t member = 0;
      for (auto& entry : entries) (*lines)[&entry.second] = memberLines[member++];
    }
  } else {
    // In reading order, so a later member with the same key replaces the earlier one.
    const std::size_t count = (pending.size() - base) / 2;
    if (lines == nullptr) {
      entries.insertPairs(pending.data() + base, count);
    } else {
      std::vector<uint32_t> landed(count);
      entries.insertPairs(pending.data() + base, count, landed.data());
      // The map was sized for every member at once, so no value moves after it is stored.
      for (std::size_t member = 0; member < count; ++member) {
        (*lines)[&entries.begin()[landed[member]].second] = memberLines[member];
      }
    }
  }
  return result;
}

}  // namespace

void ParseCursor::skipWhitespaceRun() {
  while (p_ < end_) {
    const char c = *p_;
    if (c == '\n') {
      ++line_;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++p_;
  }
}

bool ParseCursor::consume(std::string_view literal) {
  if (static_cast<std::size_t>(end_ - p_) < literal.size() ||
      std::memcmp(p_, literal.data(), literal.size()) != 0) {
    return false;
  }
  p_ += literal.size();
  return true;
}

void ParseCursor::expectFailed(char c) const {
  std::string message = "expected '";
  message.push_back(c);
  message.push_back('\'');
  error(message);
}

void ParseCursor::error(std::string_view message) const {
  throwJsonParseError(makeParseErrorMessage(*this, message));
}

std::string makeParseErrorMessage(const ParseCursor& cursor, std::string_view message) {
  std::string text = "json parse error on line ";
  appendUnsignedInteger(text, cursor.line());
  const std::string_view rest = cursor.remaining();
  if (!rest.empty()) {
    text.append(" near `");
    // A zero byte would cut the message short wherever it is read as a C string (what()), so it
    // is shown as \0; all other bytes are quoted as they are.
    for (const char c : rest.substr(0, 16)) {
      if (c == '\0') {
        text.append("\\0");
      } else {
        text.push_back(c);
      }
    }
    text.push_back('\'');
  }
  text.append(": ");
  text.append(message);
  return text;
}

uint16_t decodeHex4(ParseCursor& cursor) {
  const std::string_view rest = cursor.remaining();
  if (rest.size() < 4) cursor.error("expected 4 hex digits");
  uint16_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = rest[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      cursor.error("invalid hex digit");
    }
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  cursor.advance(4);
  return value;
}

dynamic parseValue(ParseCursor& cursor, LineNumberMap* lines) {
  if (cursor.depth > cursor.options().maxNestingDepth) cursor.error("recursion limit exceeded");
  DepthGuard guard(cursor);
  cursor.skipWhitespace();
  const int c = cursor.current();
  switch (c) {
    case '"':
      return parseString(cursor);
    case '{':
      return parseObject(cursor, lines);
    case '[':
      return parseArray(cursor, lines);
    default:
      break;
  }
  if (c == '-' || isDigit(c)) return parseNumber(cursor);
  if (cursor.consume("true")) return true;
  if (cursor.consume("false")) return false;
  if (cursor.consume("null")) return nullptr;
  if (cursor.consume("Infinity")) {
    if (cursor.options().numbersAsText) return dynamic("Infinity");
    return std::numeric_limits<double>::infinity();
  }
  if (cursor.consume("NaN")) {
    if (cursor.options().numbersAsText) return dynamic("NaN");
    return std::numeric_limits<double>::quiet_NaN();
  }
  cursor.error("expected json value");
}

}  // namespace json

dynamic parseJson(std::string_view text) { return parseJson(text, json::ParseOptions()); }

namespace {

// The arena a document is parsed into: built into while it lives, and freed at its end unless the
// parsed value took it over. Declared before the values parsed into it, so that it goes after
// them when parsing fails.
class DocumentBuild {
 public:
  explicit DocumentBuild(std::size_t inputBytes) : arena_(detail::beginDocument(inputBytes)) {}
  DocumentBuild(const DocumentBuild&) = delete;
  DocumentBuild& operator=(const DocumentBuild&) = delete;
  ~DocumentBuild() {
    detail::endDocument();
    if (arena_ != nullptr) detail::releaseArena(arena_);
  }
  // Stops building; the caller takes the arena.
  detail::DocumentArena* finish() noexcept {
    detail::endDocument();
    return std::exchange(arena_, nullptr);
  }

 private:
  detail::DocumentArena* arena_;
};

}  // namespace

dynamic parseJson(std::string_view text, const json::ParseOptions& options) {
  DocumentBuild build(text.size());
  dynamic result;
  {
    json::ParseCursor cursor(text, options);
    result = json::parseValue(cursor);
    cursor.skipWhitespace();
    if (!cursor.atEnd() && cursor.current() != 0) cursor.error("parsing didn't consume all input");
  }
  result.adoptArena(build.finish());
  return result;
}

namespace {

namespace double_conversion_flags {
// EMIT_TRAILING_DECIMAL_POINT | EMIT_TRAILING_ZERO_AFTER_POINT of double-conversion.
constexpr int kEmitTrailingPointAndZero = 2 | 4;
}  // namespace double_conversion_flags

using json::anyByteBelow;
using json::anyByteEqual;
using json::bitMask;
using json::bytesBelowSpace;
using json::bytesEqual;
using json::load16;
using json::loadWord;

// The writer's output: pieces are written through a pointer into a small chunk (no capacity check
// of their own), and each full chunk goes to the sink in one piece (appended to the text, for
// toJson). The text's spare room is never written, so a large text touches no memory beyond its
// length.
class Output {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit Output(const Sink& sink) : sink_(sink), chunk_(new char[kChunkSize]) {
    cur_ = chunk_.get();
    limit_ = cur_ + kChunkSize;
  }

  // Room for `n` more bytes from `at` (the current end or a position handed out by room()).
  char* room(char* at, std::size_t n) {
    cur_ = at;
    if (static_cast<std::size_t>(limit_ - cur_) < n) flush(n);
    return cur_;
  }
  char* room(std::size_t n) { return room(cur_, n); }
  void endAt(char* at) { cur_ = at; }

  void put(char c) {
    *room(1) = c;
    ++cur_;
  }
  void append(const char* bytes, std::size_t n) {
    std::memcpy(room(n), bytes, n);
    cur_ += n;
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void finish() { flush(0); }

 private:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  // Hands the chunk's bytes to the sink, with room for `n` bytes after (a larger chunk for a
  // piece longer than the usual one: a long string's text).
  void flush(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cur_ - chunk_.get());
    if (used != 0) sink_(std::string_view(chunk_.get(), used));
    std::size_t size = static_cast<std::size_t>(limit_ - chunk_.get());
    if (n > size) {
      size = n;
      chunk_.reset(new char[size]);
    }
    cur_ = chunk_.get();
    limit_ = cur_ + size;
  }

  const Sink& sink_;
  std::unique_ptr<char[]> chunk_;
  char* cur_;
  char* limit_;
};

void writeString(Output& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text unescaped; an escape asks for the room it and the rest can take.
  char* d = out.room(text.size() + 2);
  *d++ = '"';
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Sixteen bytes at a time up to the first that needs escaping, then eight.
    while (i + 16 <= text.size()) {
      const __m128i v = load16(text.data() + i);
      const unsigned escapes = bitMask(
          _mm_or_si128(_mm_or_si128(bytesBelowSpace(v), bytesEqual(v, '"')), bytesEqual(v, '\\')));
      if (escapes != 0) {
        i += static_cast<unsigned>(__builtin_ctz(escapes));
        break;
      }
      i += 16;
    }
    while (i + 8 <= text.size()) {
      const uint64_t w = loadWord(text.data() + i);
      if ((anyByteBelow(w, 0x20) | anyByteEqual(w, '"') | anyByteEqual(w, '\\')) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    std::memcpy(d, text.data() + runStart, i - runStart);
    d = out.room(d + (i - runStart), 6 + (text.size() - i - 1) + 1);
    runStart = i + 1;
    *d++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *d++ = static_cast<char>(c);
        break;
      case '\b':
        *d++ = 'b';
        break;
      case '\f':
        *d++ = 'f';
        break;
      case '\n':
        *d++ = 'n';
        break;
      case '\r':
        *d++ = 'r';
        break;
      case '\t':
        *d++ = 't';
        break;
      default:
        std::memcpy(d, "u00", 3);
        d[3] = kHex[c >> 4];
        d[4] = kHex[c & 15];
        d += 5;
    }
  }
  std::memcpy(d, text.data() + runStart, text.size() - runStart);
  d += text.size() - runStart;
  *d++ = '"';
  out.endAt(d);
}

// An object member to write: its key text, the key's first eight bytes as a big-endian number
// (zero-padded; equal prefixes fall back to comparing the texts), and its value.
struct PendingMember {
  std::string_view key;
  uint64_t prefix = 0;
  const dynamic* value = nullptr;

  PendingMember() = default;
  PendingMember(std::string_view text, const dynamic* item) : key(text), value(item) {
    uint64_t bytes = 0;
    std::memcpy(&bytes, text.data(), text.size() < 8 ? text.size() : 8);
    prefix = __builtin_bswap64(bytes);
  }
  friend bool operator<(const PendingMember& a, const PendingMember& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.key < b.key;
  }
};

// The writer's state: the text, and the members of the objects being written (each object's
// sorted above those of the objects around it), kept from object to object so that writing an
// object allocates nothing once the scratch space has grown.
struct Writer {
  Output out;
  std::vector<PendingMember> members;
  // Texts of keys that are not strings (rare); a list, so views of them stay valid as it grows,
  // and nothing is allocated while it stays empty.
  std::list<std::string> keyTexts;
  std::string number;  // a double's text

  // The order the members of recent objects were sorted into, by their keys in member order: the
  // records of a document share a few shapes, and an object of a shape met before is put in order
  // without sorting. The views are of keys of the value being written, which outlives the writer.
  struct Shape {
    std::vector<std::string_view> keys;  // in member order
    std::vector<uint32_t> order;         // member numbers in key order
  };
  static constexpr std::size_t kShapes = 16;
  std::array<Shape, kShapes> shapes;
  std::vector<PendingMember> sorted;

  void write(const dynamic& value);
  void sortMembers(std::size_t base, const dynamic::Object& object);
};

void Writer::sortMembers(std::size_t base, const dynamic::Object& object) {
  const auto first = members.begin() + static_cast<std::ptrdiff_t>(base);
  const std::size_t count = members.size() - base;
  if (count < 4) {
    std::sort(first, members.end());
    return;
  }
  Shape& shape =
      shapes[(count * 31 + first->prefix + (first + static_cast<std::ptrdiff_t>(count - 1))->prefix) % kShapes];
  bool same = shape.keys.size() == count;
  for (std::size_t i = 0; same && i < count; ++i) same = shape.keys[i] == members[base + i].key;
  if (same) {
    sorted.clear();
    for (const uint32_t n : shape.order) sorted.push_back(members[base + n]);
    std::copy(sorted.begin(), sorted.end(), first);
    return;
  }
  shape.keys.clear();
  for (std::size_t i = 0; i < count; ++i) shape.keys.push_back(members[base + i].key);
  std::sort(first, members.end());
  // Each member's number from where its value is in the object's block.
  const auto* block = reinterpret_cast<const char*>(&object.begin()->second);
  shape.order.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const auto* at = reinterpret_cast<const char*>(members[base + i].value);
    shape.order.push_back(static_cast<uint32_t>(static_cast<std::size_t>(at - block) /
                                                sizeof(dynamic::Object::value_type)));
  }
}

void Writer::write(const dynamic& value) {
  switch (value.kind()) {
    case dynamic::kNull:
      out.append("null");
      return;
    case dynamic::kBool:
      out.append(value.getBool() ? std::string_view("true") : std::string_view("false"));
      return;
    case dynamic::kInt64: {
      const int64_t i = value.getInt();
      char* d = out.room(21);
      if (i < 0) *d++ = '-';
      d += writeUnsignedDecimal(d, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i));
      out.endAt(d);
      return;
    }
    case dynamic::kDouble:
      // Integral doubles keep a ".0" so they read back as doubles; double-conversion's texts for
      // non-finite values are the literals the reader accepts.
      number.clear();
      toAppendDoubleMode(number, value.getDouble(), DoubleMode::kShortest, 0,
                         double_conversion_flags::kEmitTrailingPointAndZero);
      out.append(number);
      return;
    case dynamic::kString:
      writeString(out, value.getString());
      return;
    case dynamic::kArray: {
      out.put('[');
      bool first = true;
      for (const dynamic& item : value.arrayItems()) {
        if (!first) out.put(',');
        first = false;
        write(item);
      }
      out.put(']');
      return;
    }
    case dynamic::kObject: {
      // Sorted by key text, so equal objects print equally whatever the map's order. String keys
      // are sorted as views of themselves; other kinds of key are written out first.
      const std::size_t base = members.size();
      const std::size_t textBase = keyTexts.size();
      for (const auto& [key, item] : value.objectItems()) {
        // The values' own blocks load while the keys are sorted and the earlier members written.
        item.prefetchPayload();
        if (key.isString()) {
          members.emplace_back(key.getString(), &item);
        } else {
          members.emplace_back(keyTexts.emplace_back(toJson(key)), &item);
        }
      }
      if (keyTexts.size() == textBase) {
        sortMembers(base, value.objectItems());
      } else {
        std::sort(members.begin() + static_cast<std::ptrdiff_t>(base), members.end());
      }
      out.put('{');
      // By index: the members of nested objects go above this object's and may move the vector.
      const std::size_t count = members.size() - base;
      for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out.put(',');
        const PendingMember member = members[base + i];
        writeString(out, member.key);
        out.put(':');
        write(*member.value);
      }
      out.put('}');
      members.resize(base);
      while (keyTexts.size() > textBase) keyTexts.pop_back();
      return;
    }
  }
  (void)value.kindName();  // fatal check on a corrupt kind
}

}  // namespace

void writeJson(const dynamic& value, const std::function<void(std::string_view piece)>& sink) {
  Writer writer{Output(sink), {}, {}, {}, {}, {}};
  writer.write(value);
  writer.out.finish();
}

std::string toJson(const dynamic& value) {
  std::string text;
  // A document written again is about as long as the text it was read from: room for that at once
  // spares copying the text as it grows (room never written costs no memory).
  text.reserve(value.parsedTextBytes());
  writeJson(value, [&text](std::string_view piece) { text.append(piece); });
  return text;
}

}  // namespace brindle
