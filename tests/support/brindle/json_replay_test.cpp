// Replays hostile and truncated JSON inputs through the reader: each must end in exactly the
// expected error (or value), never in a crash. New crashers found by the fuzz target belong here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/brindle/exception.h"
#include "support/brindle/json.h"

namespace brindle {
namespace {

// The outcome of parsing `input`: "ok " and the compact JSON, or the error text.
std::string outcome(std::string_view input) {
  try {
    // Printing is inside the try as well, so an accepted input must also survive being written.
    // Other exception types escape and fail the test.
    return "ok " + toJson(parseJson(input));
  } catch (const json::parse_error& e) {
    return e.what();
  } catch (const ConversionError& e) {
    // The prefix tells number conversion failures apart from syntax errors, which carry a line
    // number instead.
    return std::string("conversion: ") + e.what();
  }
}

struct ReplayCase {
  // A std::string keeps its length, so inputs may contain null bytes.
  std::string input;
  std::string expected;
};

TEST(JsonReplay, TruncatedAndMalformedInputs) {
  // Lines count from 0. The "near" part quotes the unread input and is absent once nothing is
  // left.
  const std::string e = "json parse error on line ";
  // Some rows pin less obvious behaviour. A leading zero is accepted, so `[01, 0x10]` fails only
  // at the "x". "1.5e+" is taken as a number and then fails in conversion. Unknown escapes print
  // the signed character code: 0xC3 gives -61, and the end of input gives -1. A null byte is an
  // error inside a string, but after a complete value it ends the document, so the stray quote
  // behind it is ignored.
  const std::vector<ReplayCase> cases = {
      {R"({"a":)", e + "0: expected json value"},
      {R"({"a")", e + "0: expected ':'"},
      {R"({"a" 1})", e + "0 near `1}': expected ':'"},
      {R"({"a":1 "b":2})", e + "0 near `\"b\":2}': expected '}'"},
      {"[1,2", e + "0: expected ']'"},
      {"[1 2]", e + "0 near `2]': expected ']'"},
      {"{,}", e + "0 near `,}': expected json value"},
      {R"({"a":1,,})", e + "0 near `,}': expected json value"},
      {"tru", e + "0 near `tru': expected json value"},
      {"nul", e + "0 near `nul': expected json value"},
      {"-", e + "0: expected digits after `-'"},
      {"-Inf", e + "0 near `Inf': expected digits after `-'"},
      {".5", e + "0 near `.5': expected json value"},
      {"+1", e + "0 near `+1': expected json value"},
      {"[01, 0x10]", e + "0 near `x10]': expected ']'"},
      {"1.5e+", "conversion: Non-whitespace character found after end of conversion: \"e+\""},
      {"99999999999999999999", "conversion: Overflow during conversion: \"99999999999999999999\""},
      {"\"abc", e + "0: unterminated string"},
      {"\"\\", e + "0: unknown escape -1 in string"},
      {"\"\\x\"", e + "0 near `x\"': unknown escape 120 in string"},
      {"\"\\\xC3\"", e + "0 near `\xC3\"': unknown escape -61 in string"},
      {std::string("\"a\0b\"", 5), e + "0 near `\\0b\"': null byte in string"},
      {std::string("[\"a\"]\0\"", 7), "ok [\"a\"]"},
      {"\"\\u\"", e + "0 near `\"': expected 4 hex digits"},
      {"\"\\u12", e + "0 near `12': expected 4 hex digits"},
      {"\"\\u00g0\"", e + "0 near `00g0\"': invalid hex digit"},
      {"[", e + "0: expected json value"},
      {"{", e + "0: expected json value"},
      {"]", e + "0 near `]': expected json value"},
      {"", e + "0: expected json value"},
      {"  \n\n ", e + "2: expected json value"},
      {"\"line\nbreak\" x", e + "1 near `x': parsing didn't consume all input"},
  };
  for (const ReplayCase& c : cases) EXPECT_EQ(c.expected, outcome(c.input)) << c.input;
}

TEST(JsonReplay, BadSurrogates) {
  const std::string e = "json parse error on line 0";
  const std::vector<ReplayCase> cases = {
      {R"("\ud83d)", e + ": expected another unicode escape for second half of surrogate pair"},
      {R"("\ud83d\)",
       e + " near `\\': expected another unicode escape for second half of surrogate pair"},
      {R"("\ud83d\u)", e + ": expected 4 hex digits"},
      {R"("\ud83d\udc0)", e + " near `dc0': expected 4 hex digits"},
      {R"("\ud83d\u0041")", e + " near `\"': second character in surrogate pair is invalid"},
      {R"("\ud83d\ud83d")", e + " near `\"': second character in surrogate pair is invalid"},
      {R"("\uDC00\uD800")",
       e + " near `\\uD800\"': invalid unicode code point (in range [0xdc00,0xdfff])"},
      {R"("\udbff\udfff")", "ok \"\xF4\x8F\xBF\xBF\""},
      {R"("\u07ff\u0800")", "ok \"\xDF\xBF\xE0\xA0\x80\""},
  };
  for (const ReplayCase& c : cases) EXPECT_EQ(c.expected, outcome(c.input)) << c.input;
}

TEST(JsonReplay, DeepNestingStopsAtTheLimitWithoutExhaustingTheStack) {
  // The closing brackets are left out on purpose: the limit has to stop the reader long before it
  // could notice they are missing. The error quotes only the next 16 characters.
  const std::string arrays(100000, '[');
  EXPECT_EQ("json parse error on line 0 near `[[[[[[[[[[[[[[[[': recursion limit exceeded",
            outcome(arrays));
  std::string objects;
  // Here the limit is hit while reading a key, so the excerpt starts at `"a"` and not at a brace.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ("json parse error on line 0 near `\"a\":{\"a\":{\"a\":{\"': recursion limit exceeded",
            outcome(objects));
  // Keys count as values one level down: 100 objects deep still parse.
  std::string keyed;
  for (int i = 0; i < 100; ++i) keyed += "{\"a\":";
  keyed += "1" + std::string(100, '}');
  // Only the "ok " prefix is checked, as the printed document is long and its content is not the
  // point.
  EXPECT_EQ(0u, outcome(keyed).find("ok "));
}

}  // namespace
}  // namespace brindle
