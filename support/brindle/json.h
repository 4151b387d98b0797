// The JSON reader (UTF-8 text to brindle::dynamic) and a compact JSON writer.
//
// The reader is recursive descent over a byte range with a nesting limit. It accepts a superset of
// standard JSON in a few fixed places: Infinity, -Infinity and NaN literals, leading zeros, "1." and
// "1.e5", control characters inside strings, and (by option) trailing commas and non-string keys.
// Every syntax error is a json::parse_error whose text names the line (counted from 0) and up to 16
// bytes of input near the error: "json parse error on line 2 near `x]': expected json value".
// Number texts that the conversions reject throw ConversionError instead (conv.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/brindle/dynamic.h"

namespace brindle {
namespace json {

struct ParseOptions {
  bool acceptAnyKeyKind = false;     // object keys of any kind
  bool integerKeysAsText = false;    // int64 keys become their decimal text; duplicates fail
  bool rejectDuplicateKeys = false;  // a repeated key in one object fails
  bool acceptTrailingComma = false;  // "[1,]" and "{"a":1,}"
  bool bigIntegersAsDouble = false;  // integer literals beyond int64 read as doubles
  bool numbersAsText = false;        // numbers (and Infinity, -Infinity, NaN) as their text
  uint32_t maxNestingDepth = 100;    // 101 nested arrays or objects parse, 102 fail

  // Writer settings; the writer below does not read them.
  unsigned indentWidth = 2;
  std::function<bool(const dynamic&, const dynamic&)> sortKeysBy;
};

// The line numbers (from 0) of a parsed value and of the key it is stored under (for array
// elements and the root, the key line is the value's line).
struct ValueLines {
  uint32_t keyLine;
  uint32_t valueLine;
};
// Keyed by the address of the value inside the parsed result; valid while that result lives
// unchanged.
using LineNumberMap = std::unordered_map<const dynamic*, ValueLines>;

// The reader's position: the remaining bytes, the line, the nesting depth and the options.
class ParseCursor {
 public:
  ParseCursor(std::string_view input, const ParseOptions& options)
      : p_(input.data()), end_(input.data() + input.size()), options_(options) {}

  // The current byte as a signed value, or -1 at the end of input.
  int current() const { return p_ < end_ ? static_cast<signed char>(*p_) : -1; }
  bool atEnd() const { return p_ >= end_; }
  std::string_view remaining() const {
    return std::string_view(p_, static_cast<std::size_t>(end_ - p_));
  }
  const char* position() const { return p_; }
  uint32_t line() const { return line_; }
  void advance(std::size_t n = 1) { p_ += n; }
  void countLines(std::size_t n) { line_ += static_cast<uint32_t>(n); }

  // Skips space, tab, carriage return and line feed, counting line feeds. Inline for the usual
  // case of none there.
  void skipWhitespace() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    skipWhitespaceRun();
  }
  // Consumes `literal` when the input starts with it (byte-exact).
  bool consume(std::string_view literal);
  // Consumes `c` or fails with "expected '<c>'".
  void expect(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return;
    }
    expectFailed(c);
  }
  // Throws parse_error at the current position.
  [[noreturn]] void error(std::string_view message) const;

  const ParseOptions& options() const { return options_; }
  uint32_t depth = 0;

  // Scratch space of the reader: the elements of the arrays and the keys and values of the
  // objects being read, so each array or object map is built once at its final size. Always
  // empty between values.
  std::vector<dynamic> pendingElements;
  // The text of the string being read when it has escapes to decode.
  std::string stringScratch;

 private:
  void skipWhitespaceRun();
  [[noreturn]] void expectFailed(char c) const;

  const char* p_;
  const char* end_;
  uint32_t line_ = 0;
  const ParseOptions& options_;
};

// "json parse error on line <line>[ near `<up to 16 bytes>']: <message>".
std::string makeParseErrorMessage(const ParseCursor& cursor, std::string_view message);

// Parses one value at the cursor and leaves the cursor after it. `lines`, when given, receives the
// line numbers of the values parsed.
dynamic parseValue(ParseCursor& cursor, LineNumberMap* lines = nullptr);

// Reads exactly four hexadecimal digits (either case) at the cursor.
uint16_t decodeHex4(ParseCursor& cursor);

}  // namespace json

// Parses the whole text as one value. White space may follow it; so may one zero byte (as left by
// a terminated buffer), after which the rest is ignored. Anything else fails with "parsing didn't
// consume all input".
dynamic parseJson(std::string_view text);
dynamic parseJson(std::string_view text, const json::ParseOptions& options);

// Compact JSON text of `value`: no white space, object members sorted by key text, strings with
// ", \ and control bytes escaped (other bytes as they are), doubles in their shortest form (with
// ".0" when integral, so they read back as doubles), and
// non-finite doubles as Infinity, -Infinity and NaN (which parseJson reads back). Keys that are not
// strings are written as strings of their text.
std::string toJson(const dynamic& value);
// The same text handed to `sink` piece by piece (up to 64 KiB each, in order), for a caller that
// sends it on (to a file, a pipe) and need not hold it whole.
void writeJson(const dynamic& value, const std::function<void(std::string_view piece)>& sink);

}  // namespace brindle
