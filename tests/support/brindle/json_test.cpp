// The JSON reader: options, errors with their line and context, limits, and the compact writer.
#include "support/brindle/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/brindle/exception.h"

namespace brindle {
namespace {

// The parse_error text for `text`, or "(no error)".
std::string parseErrorText(std::string_view text, const json::ParseOptions& options = {}) {
  try {
    parseJson(text, options);
  } catch (const json::parse_error& e) {
    return e.what();
  }
  return "(no error)";
}

json::ParseOptions trailingCommas() {
  json::ParseOptions o;
  o.acceptTrailingComma = true;
  return o;
}

TEST(Json, ParsesDocuments) {
  const dynamic v = parseJson(R"( {"a": [1, -2.5, "x\n\u00e9", true, false, null], "b": {}} )");
  EXPECT_EQ(dynamic::array(1, -2.5, "x\n\xC3\xA9", true, false, nullptr), v.at("a"));
  EXPECT_EQ(dynamic::object(), v.at("b"));
  EXPECT_EQ(7, parseJson("007").getInt());
  EXPECT_EQ(1.0, parseJson("1.").getDouble());
  EXPECT_EQ(1e5, parseJson("1.e5").getDouble());
  EXPECT_EQ("a/\"\\\b\f\r\t", parseJson(R"("a\/\"\\\b\f\r\t")").getString());
  EXPECT_EQ("tab\there", parseJson("\"tab\there\"").getString());  // raw control bytes pass
}

TEST(Json, TrailingCommas) {
  EXPECT_EQ("json parse error on line 0 near `]': expected json value", parseErrorText("[1,]"));
  EXPECT_EQ("json parse error on line 0 near `}': expected json value",
            parseErrorText("{\"a\":1,}"));
  EXPECT_EQ(dynamic::array(1), parseJson("[1,]", trailingCommas()));
  EXPECT_EQ(1, parseJson("{\"a\":1,}", trailingCommas()).at("a").getInt());
  EXPECT_EQ("json parse error on line 0 near `,]': expected json value", parseErrorText("[,]"));
  EXPECT_EQ("json parse error on line 0 near `,]': expected json value",
            parseErrorText("[,]", trailingCommas()));
}

TEST(Json, KeysAndDuplicates) {
  EXPECT_EQ(2, parseJson(R"({"a":1,"a":2})").at("a").getInt());
  json::ParseOptions reject;
  reject.rejectDuplicateKeys = true;
  EXPECT_EQ("json parse error on line 0 near `}': duplicate key inserted",
            parseErrorText(R"({"a":1,"a":2})", reject));
  EXPECT_EQ("json parse error on line 0 near `:2}': expected string for object key",
            parseErrorText("{1:2}"));
  json::ParseOptions intKeys;
  intKeys.integerKeysAsText = true;
  EXPECT_EQ(2, parseJson("{1:2}", intKeys).at("1").getInt());
  EXPECT_EQ("json parse error on line 0 near `:1}': expected string or integer for object key",
            parseErrorText("{true:1}", intKeys));
  EXPECT_EQ("json parse error on line 0 near `}': duplicate key inserted",
            parseErrorText(R"({1:2,"1":3})", intKeys));
  json::ParseOptions anyKey;
  anyKey.acceptAnyKeyKind = true;
  EXPECT_EQ(1, parseJson("{true:1}", anyKey).at(true).getInt());
}

TEST(Json, Numbers) {
  // Up to 18 digits are read as they are scanned, longer ones through the conversion.
  EXPECT_EQ(dynamic::array(0, 0, 7, -12, 999999999999999999LL, -999999999999999999LL,
                           1000000000000000000LL, -1000000000000000000LL),
            parseJson("[0,-0,007,-12,999999999999999999,-999999999999999999,1000000000000000000,"
                      "-1000000000000000000]"));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), parseJson("9223372036854775807").getInt());
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), parseJson("-9223372036854775808").getInt());
  try {
    parseJson("9223372036854775808");
    FAIL();
  } catch (const ConversionError& e) {
    EXPECT_EQ(ConversionCode::kPositiveOverflow, e.errorCode());
    EXPECT_STREQ("Overflow during conversion: \"9223372036854775808\"", e.what());
  }
  EXPECT_THROW(parseJson("-9223372036854775809"), ConversionError);
  json::ParseOptions big;
  big.bigIntegersAsDouble = true;
  EXPECT_EQ(9223372036854775808.0, parseJson("9223372036854775808", big).getDouble());
  EXPECT_EQ(-1e20, parseJson("-100000000000000000000", big).getDouble());
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), parseJson("9223372036854775807", big).getInt());
  try {
    parseJson("1e");
    FAIL();
  } catch (const ConversionError& e) {
    EXPECT_EQ(ConversionCode::kNonWhitespaceAfterEnd, e.errorCode());
  }
  EXPECT_EQ("json parse error on line 0 near `x': expected digits after `-'",
            parseErrorText("-x"));
  json::ParseOptions text;
  text.numbersAsText = true;
  EXPECT_EQ(dynamic::array("1.50", "-0", "12345678901234567890", "Infinity", "-Infinity", "NaN"),
            parseJson("[1.50,-0,12345678901234567890,Infinity,-Infinity,NaN]", text));
}

TEST(Json, NonFiniteLiterals) {
  EXPECT_EQ(std::numeric_limits<double>::infinity(), parseJson("Infinity").getDouble());
  EXPECT_EQ(-std::numeric_limits<double>::infinity(), parseJson("-Infinity").getDouble());
  EXPECT_TRUE(std::isnan(parseJson("NaN").getDouble()));
  EXPECT_EQ("json parse error on line 0 near `infinity': expected json value",
            parseErrorText("infinity"));
}

TEST(Json, Surrogates) {
  EXPECT_EQ("\xF0\x9F\x98\x80", parseJson(R"("\ud83d\uDE00")").getString());
  EXPECT_EQ(std::string("a\0b", 3), parseJson(R"("a\u0000b")").getString());
  EXPECT_EQ("json parse error on line 0 near `\"': invalid unicode code point (in range "
            "[0xdc00,0xdfff])",
            parseErrorText(R"("\ude00")"));
  EXPECT_EQ("json parse error on line 0 near `x\"': expected another unicode escape for second "
            "half of surrogate pair",
            parseErrorText(R"("\ud83dx")"));
}

TEST(Json, LinesAndContext) {
  EXPECT_EQ("json parse error on line 2 near `x]': expected json value",
            parseErrorText("[\n1,\nx]"));
  EXPECT_EQ("json parse error on line 0: expected json value", parseErrorText("["));
  EXPECT_EQ("json parse error on line 0: expected json value", parseErrorText(""));
  EXPECT_EQ("json parse error on line 1 near `x': parsing didn't consume all input",
            parseErrorText("{}\n x"));
  EXPECT_EQ("json parse error on line 0 near `xyz0123456789abc': expected json value",
            parseErrorText("[xyz0123456789abcdefghij"));
  EXPECT_EQ("json parse error on line 2 near `]': expected json value",
            parseErrorText("[\"two\nlines\",\n]"));
}

TEST(Json, TrailingBytes) {
  EXPECT_EQ(dynamic::object(), parseJson("{}   "));
  EXPECT_EQ(dynamic::object(), parseJson(std::string_view("{}\0garbage", 10)));
  EXPECT_EQ("json parse error on line 0 near `x': parsing didn't consume all input",
            parseErrorText("{} x"));
}

TEST(Json, NestingLimit) {
  const std::string ok = std::string(101, '[') + std::string(101, ']');
  EXPECT_EQ(1u, parseJson(ok).size());
  const std::string deep = std::string(102, '[') + std::string(102, ']');
  EXPECT_EQ("json parse error on line 0 near `[]]]]]]]]]]]]]]]': recursion limit exceeded",
            parseErrorText(deep));
  std::string objects;
  for (int i = 0; i < 102; ++i) objects += "{\"k\":";
  objects += "1" + std::string(102, '}');
  EXPECT_NE(std::string::npos, parseErrorText(objects).find("recursion limit exceeded"));
  json::ParseOptions shallow;
  shallow.maxNestingDepth = 1;
  EXPECT_EQ(dynamic::array(dynamic::array()), parseJson("[[]]", shallow));
  EXPECT_NE(std::string::npos, parseErrorText("[[1]]", shallow).find("recursion limit exceeded"));
}

TEST(Json, LineNumberMap) {
  json::ParseOptions options;
  json::ParseCursor cursor("{\"a\":\n[1,\n2],\n\"b\"\n:3}", options);
  json::LineNumberMap lines;
  const dynamic v = json::parseValue(cursor, &lines);
  const dynamic& a = v.at("a");
  EXPECT_EQ(0u, lines.at(&a).keyLine);
  EXPECT_EQ(1u, lines.at(&a).valueLine);
  EXPECT_EQ(2u, lines.at(&a.at(1)).valueLine);
  EXPECT_EQ(3u, lines.at(&v.at("b")).keyLine);
  EXPECT_EQ(4u, lines.at(&v.at("b")).valueLine);
}

// Members of nested objects and arrays are moved into their containers after they are read; the
// addresses recorded must be those of the values in the finished result, and a repeated key keeps
// the later member's lines.
TEST(Json, LineNumberMapNestedAndRepeated) {
  json::ParseOptions options;
  json::ParseCursor cursor("[{\"o\":\n{\"x\":\n1,\"y\":[\n{\"z\":2}]},\n\"o\":\n{\"w\":3}},\n4]", options);
  json::LineNumberMap lines;
  const dynamic v = json::parseValue(cursor, &lines);
  const dynamic& o = v.at(0).at("o");
  EXPECT_EQ(3, o.at("w").getInt());
  EXPECT_EQ(4u, lines.at(&o).keyLine);
  EXPECT_EQ(5u, lines.at(&o).valueLine);
  EXPECT_EQ(6u, lines.at(&v.at(1)).valueLine);
  EXPECT_EQ(5u, lines.at(&o.at("w")).valueLine);

  json::ParseCursor inner("{\"x\":\n1,\"y\":[\n{\"z\":2}]}", options);
  json::LineNumberMap innerLines;
  const dynamic w = json::parseValue(inner, &innerLines);
  EXPECT_EQ(1u, innerLines.at(&w.at("x")).valueLine);
  EXPECT_EQ(2u, innerLines.at(&w.at("y").at(0)).valueLine);
  EXPECT_EQ(2u, innerLines.at(&w.at("y").at(0).at("z")).keyLine);
}

// Large objects read member by member (duplicates refused) grow as they are read; the lines must
// be recorded at the members' final addresses, and a later repeated key still wins otherwise.
TEST(Json, LineNumberMapOfLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += (i ? ",\n\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  for (const bool refuseDuplicates : {false, true}) {
    json::ParseOptions options;
    options.rejectDuplicateKeys = refuseDuplicates;
    json::ParseCursor cursor(text, options);
    json::LineNumberMap lines;
    const dynamic v = json::parseValue(cursor, &lines);
    ASSERT_EQ(40u, v.size());
    for (int i = 0; i < 40; ++i) {
      const dynamic& member = v.at("m" + std::to_string(i));
      EXPECT_EQ(i, member.getInt());
      ASSERT_EQ(1u, lines.count(&member));
      EXPECT_EQ(static_cast<uint32_t>(i), lines.at(&member).valueLine);
    }
  }
  std::string repeated = text.substr(0, text.size() - 1) + ",\"m3\":\"late\"}";
  EXPECT_EQ("late", parseJson(repeated).at("m3").getString());
  json::ParseOptions refuse;
  refuse.rejectDuplicateKeys = true;
  EXPECT_NE(std::string::npos, parseErrorText(repeated, refuse).find("duplicate key inserted"));
}

// Strings are scanned several bytes at a time; a byte that ends a run or needs escaping must be
// seen wherever it falls in the text, and line feeds inside strings still count as lines.
TEST(Json, SpecialBytesAtEveryPositionOfALongString) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\x01'), std::string(1, '\x1f'), "\xc3\xa9"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(40 - at, 'b');
      const std::string written = toJson(dynamic(text));
      EXPECT_EQ(text, parseJson(written).getString()) << written;
      for (const char c : written) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << written;
    }
  }
  json::ParseOptions options;
  json::ParseCursor cursor("[\"abcdefghij\nklmnopqrstu\nv\",\n1]", options);
  json::LineNumberMap lines;
  const dynamic v = json::parseValue(cursor, &lines);
  EXPECT_EQ(3u, lines.at(&v.at(1)).valueLine);
  // Line feeds before an escape, a quote or the end in the same sixteen bytes, and after them.
  json::ParseCursor mixed("[\"a\nb\nc\\nd\ne\\\"f\nghijklmnopqrstuvwxyz\n\",\n2]", options);
  const dynamic w = json::parseValue(mixed, &lines);
  EXPECT_EQ("a\nb\nc\nd\ne\"f\nghijklmnopqrstuvwxyz\n", w.at(0).getString());
  EXPECT_EQ(6u, lines.at(&w.at(1)).valueLine);
}

TEST(Json, CompactWriterRoundTrips) {
  const char* text =
      R"({"z":[1,2.5,-0.0,1E21,"q\"\\\n\u0001\u00e9"],"a":{"b":null,"c":true},"n":NaN,"i":-Infinity})";
  const dynamic v = parseJson(text);
  const std::string written = toJson(v);
  EXPECT_EQ(
      "{\"a\":{\"b\":null,\"c\":true},\"i\":-Infinity,\"n\":NaN,\"z\":[1,2.5,-0.0,1E21,"
      "\"q\\\"\\\\\\n\\u0001\xC3\xA9\"]}",
      written);
  EXPECT_EQ(written, toJson(parseJson(written)));
}

TEST(Json, WriterSortsKeysThatShareTheirFirstBytes) {
  // Keys are ordered by a prefix of their first eight bytes first: texts that share it, or differ
  // only past it or in a zero byte, must still come out in byte order.
  dynamic v = dynamic::object();
  const std::string keys[] = {"abcdefgh2", "abcdefgh10", "abcdefgh",          "ab", "a",
                              std::string("a\0", 2), std::string("a\0b", 3), "\xc3\xa9", "b"};
  for (const std::string& key : keys) v[key] = 1;
  EXPECT_EQ(std::string("{\"a\":1,\"a\\u0000\":1,\"a\\u0000b\":1,\"ab\":1,\"abcdefgh\":1,"
                        "\"abcdefgh10\":1,\"abcdefgh2\":1,\"b\":1,\"\xc3\xa9\":1}"),
            toJson(v));
}

TEST(Json, LongTextsWithEscapesAcrossTheWritersChunks) {
  // Longer than the writer's 64 KiB chunk, with escapes spread over it and at its ends.
  std::string text(200 * 1024, 'x');
  for (std::size_t at = 0; at < text.size(); at += 9973) text[at] = '"';
  text.back() = '\n';
  const dynamic v = dynamic::array(text, dynamic::object(), text.substr(0, 70000));
  const std::string written = toJson(v);
  const dynamic back = parseJson(written);
  EXPECT_EQ(text, back.at(0).getString());
  EXPECT_EQ(text.substr(0, 70000), back.at(2).getString());
  EXPECT_EQ(written, toJson(back));
  // Handed on in pieces, the same text.
  std::string pieces;
  int count = 0;
  writeJson(v, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    pieces.append(piece);
    ++count;
  });
  EXPECT_EQ(written, pieces);
  EXPECT_GT(count, 1);
}

}  // namespace
}  // namespace brindle
