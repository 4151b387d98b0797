// The JSON reader: options, errors with their line and context, limits, and the compact writer.
#include "support/brindle/json.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// A parsed document lives in one arena its root owns. What is taken out of it must stay valid once
// the document is gone, and what is put into it must be freed with it.

constexpr const char* kDocument =
    R"({"list": [{"name": "a text longer than the twenty-four bytes kept in place", "n": [1, 2]},)"
    R"( "another text longer than twenty-four bytes"], "inner": {"deep": {"text": )"
    R"("yet another text longer than twenty-four bytes"}}, "empty": {}, "none": []})";

// Parses and frees a few documents of the same shape but other texts, so that the memory of a
// freed document is handed out again and written over.
void churn() {
  std::string other = kDocument;
  for (char& c : other) {
    if (c == 'e') c = 'E';
  }
  for (int i = 0; i < 4; ++i) {
    dynamic overwriting = parseJson(other);
    overwriting["list"][0]["name"] = "overwritten overwritten overwritten";
  }
}

TEST(JsonDocument, ValuesTakenOutOutliveTheDocument) {
  const dynamic expected = parseJson(kDocument);
  struct Taken {
    const char* what;
    std::function<dynamic(dynamic&)> take;
    std::function<dynamic(const dynamic&)> want;
  };
  const std::vector<Taken> cases = {
      {"object member moved", [](dynamic& d) { return std::move(d["inner"]); },
       [](const dynamic& e) { return e.at("inner"); }},
      {"array element moved", [](dynamic& d) { return std::move(d["list"][0]); },
       [](const dynamic& e) { return e.at("list").at(0); }},
      {"long string moved", [](dynamic& d) { return std::move(d["list"][1]); },
       [](const dynamic& e) { return e.at("list").at(1); }},
      {"object items moved", [](dynamic& d) { return dynamic(std::move(d["inner"].objectItems())); },
       [](const dynamic& e) { return e.at("inner"); }},
      {"array items moved", [](dynamic& d) { return dynamic(std::move(d["list"].arrayItems())); },
       [](const dynamic& e) { return e.at("list"); }},
      {"root items moved", [](dynamic& d) { return dynamic(std::move(d.objectItems())); },
       [](const dynamic& e) { return e; }},
      {"root moved", [](dynamic& d) { return std::move(d); }, [](const dynamic& e) { return e; }},
      {"member copied", [](dynamic& d) { return d.at("inner"); },
       [](const dynamic& e) { return e.at("inner"); }},
      {"swapped out", [](dynamic& d) {
         dynamic out = "a heap text that is longer than the in-place bytes";
         std::swap(out, d["list"]);
         return out;
       },
       [](const dynamic& e) { return e.at("list"); }},
  };
  for (const Taken& c : cases) {
    SCOPED_TRACE(c.what);
    dynamic kept;
    {
      dynamic document = parseJson(kDocument);
      kept = c.take(document);
    }
    churn();
    EXPECT_EQ(c.want(expected), kept);
    EXPECT_EQ(c.want(expected), parseJson(toJson(kept)));
  }
}

TEST(JsonDocument, RootMovesAndAssignmentsKeepTheArenaAlive) {
  std::vector<dynamic> documents;
  for (int i = 0; i < 40; ++i) documents.push_back(parseJson(kDocument));  // moved as it grows
  dynamic v = std::move(documents[3]);
  documents.clear();
  churn();
  EXPECT_EQ(parseJson(kDocument), v);
  v = std::move(v["inner"]["deep"]);  // from inside the document being replaced
  churn();
  EXPECT_EQ("yet another text longer than twenty-four bytes", v.at("text").getString());
  dynamic a = parseJson(kDocument);
  dynamic b = parseJson(R"(["a second document, its text longer than in-place"])");
  std::swap(a, b);
  churn();
  EXPECT_EQ("a second document, its text longer than in-place", a.at(0).getString());
  EXPECT_EQ(parseJson(kDocument), b);
}

// The heap bytes in use (glibc's count; the sanitizers' allocator has its own leak check).
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(JsonDocument, WhatIsPutIntoADocumentIsFreedWithIt) {
  const auto round = [] {
    dynamic document = parseJson(kDocument);
    document["inner"]["deep"]["added"] = std::string(200, 'x');
    document["list"].push_back(dynamic::array(std::string(300, 'y')));
    document["empty"]["k"] = dynamic::object();
    for (int n = 0; n < 40; ++n) document["none"].push_back(n);  // grows out of the arena
    dynamic::Object& root = document.objectItems();
    root.emplace("new", std::string(100, 'z'));
    EXPECT_EQ(200u, document.at("inner").at("deep").at("added").size());
    // A document that fails part-way: the values read so far go with the arena.
    EXPECT_THROW(parseJson(R"({"a": ["a text longer than the in-place bytes", {"b": [1, 2]}], "c": tru})"),
                 json::parse_error);
  };
  round();  // what the first round sets up for good (the unwinder's caches) is not counted
  const std::size_t before = heapInUse();
  for (int i = 0; i < 50; ++i) round();
  const std::size_t after = heapInUse();
#if !defined(__SANITIZE_ADDRESS__)  // there the leak checker looks instead
  EXPECT_EQ(before, after);
#else
  (void)before;
  (void)after;
#endif
}

TEST(JsonDocument, DocumentsOfEveryRootKind) {
  for (const char* text : {"[]", "{}", "7", "\"short\"", "\"a root text longer than the in-place bytes\"",
                           "[\"a text longer than the twenty-four in-place bytes\"]", "null"}) {
    SCOPED_TRACE(text);
    dynamic kept;
    {
      dynamic document = parseJson(text);
      kept = document;
      dynamic moved = std::move(document);
      EXPECT_EQ(kept, moved);
    }
    churn();
    EXPECT_EQ(parseJson(text), kept);
    EXPECT_EQ(text, toJson(kept));
  }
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

// Records of one shape are put in order once and then in the same order; an object of another
// shape that shares the count and the first and last keys is sorted on its own.
TEST(Json, WriterOrdersObjectsOfRepeatedAndSimilarShapes) {
  const std::vector<std::vector<std::string>> shapes = {
      {"zeta", "alpha", "mid", "beta", "omega"},
      {"zeta", "alpha", "nid", "beta", "omega"},  // same count, first and last key
      {"zeta", "alpha", "mid", "beta", "omega"},
      {"b", "a", "d", "c"},
      {"zeta", "alpha", "beta", "mid", "omega"},  // same keys in another member order
      {"zeta", "alpha", "mid", "beta", "omega"},
  };
  dynamic records = dynamic::array();
  std::string expected = "[";
  for (std::size_t r = 0; r < shapes.size(); ++r) {
    dynamic record = dynamic::object();
    std::map<std::string, int> ordered;
    for (std::size_t k = 0; k < shapes[r].size(); ++k) {
      record[shapes[r][k]] = static_cast<int>(r * 10 + k);
      ordered[shapes[r][k]] = static_cast<int>(r * 10 + k);
    }
    records.push_back(record);
    expected += r == 0 ? "{" : ",{";
    bool first = true;
    for (const auto& [key, n] : ordered) {
      expected += (first ? "\"" : ",\"") + key + "\":" + std::to_string(n);
      first = false;
    }
    expected += "}";
  }
  expected += "]";
  EXPECT_EQ(expected, toJson(records));
  EXPECT_EQ(expected, toJson(parseJson(toJson(records))));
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
