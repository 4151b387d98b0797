// JSON and property lists: round trips keep kinds, bad input gives an error (never a crash),
// invalid objects are refused the way the platform refuses them.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/formats/bplist_reader.h"
#include "platform/formats/bplist_writer.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"
#include "platform/objects/hash_bytes.h"

namespace platform {
namespace {

using PL = PropertyListSerialization;

Ref<Dictionary> sample() {
  return dict({
      {"bool", true},
      {"falseBool", false},
      {"one", 1},
      {"oneReal", 1.0},
      {"negative", -42LL},
      {"big", 9007199254740993LL},
      {"real", 0.1},
      {"text", "h\xC3\xA9llo <&> \"q\""},
      {"empty", ""},
      {"nested", dict({{"list", arr({1, "two", arr({}), dict({})})}})},
  });
}

TEST(JSON, RoundTripKeepsBooleansDistinctFromIntegers) {
  Ref<Error> error;
  std::string text = JSONSerialization::stringWithJSONObject(sample(), JSONSerialization::kWritingSortedKeys);
  auto back = cast<Dictionary>(JSONSerialization::JSONObjectWithData(text, 0, &error));
  ASSERT_TRUE(back) << describe(error);
  EXPECT_TRUE(back->isEqual(*sample()));
  EXPECT_TRUE(cast<Number>(back->objectForKey("bool"))->isBool());
  EXPECT_FALSE(cast<Number>(back->objectForKey("one"))->isBool());
  EXPECT_EQ(cast<Number>(back->objectForKey("big"))->longLongValue(), 9007199254740993LL);
  EXPECT_NE(text.find("\"bool\":true"), std::string::npos);
  EXPECT_NE(text.find("\"one\":1,"), std::string::npos);
  EXPECT_NE(text.find("\"oneReal\":1,"), std::string::npos);
}

TEST(JSON, WriterFormat) {
  EXPECT_EQ(JSONSerialization::stringWithJSONObject(arr({"a/b", 0.5, null(), "\n\x01"})),
            "[\"a\\/b\",0.5,null,\"\\n\\u0001\"]");
  EXPECT_EQ(JSONSerialization::stringWithJSONObject(arr({"a/b"}), JSONSerialization::kWritingWithoutEscapingSlashes),
            "[\"a/b\"]");
  EXPECT_EQ(JSONSerialization::stringWithJSONObject(dict({{"b", arr({1})}, {"a", dict({})}}),
                                                    JSONSerialization::kWritingPrettyPrinted |
                                                        JSONSerialization::kWritingSortedKeys),
            "{\n  \"a\" : {},\n  \"b\" : [\n    1\n  ]\n}");
  EXPECT_EQ(JSONSerialization::stringWithJSONObject(num(3), JSONSerialization::kWritingFragmentsAllowed), "3");
  // Mutable texts, as keys and as values, are written as the texts they hold.
  auto mutableDict = MutableDictionary::make();
  mutableDict->setObject(std::make_shared<MutableString>("v/w"), std::make_shared<MutableString>("k"));
  EXPECT_EQ(JSONSerialization::stringWithJSONObject(arr({mutableDict, std::make_shared<MutableString>("x")})),
            "[{\"k\":\"v\\/w\"},\"x\"]");
}

// The writer copies plain runs eight bytes at a time and handles the rest byte by byte: texts
// with escapes and multi-byte characters at every offset, short and long, must come out as a
// plain character-by-character writer writes them.
TEST(JSON, StringLiteralsAtEveryOffsetMatchACharacterByCharacterWriter) {
  const auto reference = [](std::string_view text, bool escapeSlashes) {
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\x01': out += "\\u0001"; break;
        case '\x1f': out += "\\u001f"; break;
        case '/': out += escapeSlashes ? "\\/" : "/"; break;
        default: out += static_cast<char>(c);  // plain, or a byte of a well-formed sequence
      }
    }
    return out + "\"";
  };
  const std::string_view pieces[] = {"a", "bcdefghij", "/", "\"", "\\", "\n", "\t", "\x01", "\x1f",
                                     "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 random(78);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t count = random() % (round < 300 ? 12 : 400);
    for (size_t i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    for (bool escapeSlashes : {true, false}) {
      SCOPED_TRACE(text);
      std::string out = "[";
      JSONSerialization::appendStringLiteral(
          out, text, escapeSlashes ? 0 : JSONSerialization::kWritingWithoutEscapingSlashes);
      EXPECT_EQ(out, "[" + reference(text, escapeSlashes));
    }
    std::string member = "{";
    JSONSerialization::appendMemberName(member, text, true);
    JSONSerialization::appendMemberName(member, text, false);
    EXPECT_EQ(member, "{" + reference(text, true) + ":," + reference(text, true) + ":");
  }
  // A byte that starts no well-formed sequence, after escapes and at the end of a long text:
  // refused, and the output is left as it was.
  for (const std::string& bad : {std::string("a/\"b\xFF"), std::string(300, '/') + "\xC3", std::string("\xE2\x82x")}) {
    std::string out = "[";
    EXPECT_THROW(JSONSerialization::appendStringLiteral(out, bad), Exception);
    EXPECT_EQ(out, "[");
    EXPECT_THROW(JSONSerialization::appendMemberName(out, bad, false), Exception);
    EXPECT_EQ(out, "[");
  }
}

// Short decimals (a progress fraction, a price) are written without the general shortest-text
// search; every real must still come out exactly as std::to_chars writes it.
TEST(JSON, RealsAreWrittenAsTheirShortestTextExactlyAsToChars) {
  const auto expected = [](double d) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
  };
  std::vector<double> values = {0.4217, 0.5, -0.5, 12.5, 300, 100000, 1000000, 999999.999999999, 999999.9999999999,
                                123456.123456789, 0.0001, 0.001, 0.00012, 1e-9, 1.5e-9, 1e-10, 0.1 + 0.2, 1.0 / 3,
                                2.0 / 3, 5e-324, 0.0, -0.0, 1e6 - 0.5, 4503599627.5, 0.000999999999};
  std::mt19937_64 random(78);
  for (int i = 0; i < 20000; ++i) {
    const double scale = std::pow(10.0, static_cast<int>(random() % 13));
    values.push_back(static_cast<double>(random() % 10000000) / scale);              // short decimals
    values.push_back(static_cast<double>(random() % 100000000000ULL) / 1e9 * (i % 2 ? 1 : -1));
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80)));
  }
  for (double d : values) {
    std::string out;
    JSONSerialization::appendDouble(out, d);
    ASSERT_EQ(out, expected(d)) << std::hexfloat << d;
  }
}

TEST(JSON, InvalidObjectsThrowNamedException) {
  const Id invalid[] = {
      num(1),                                                   // fragment without the option
      arr({num(std::numeric_limits<double>::quiet_NaN())}),     // NaN
      arr({num(std::numeric_limits<double>::infinity())}),      // infinity
      arr({dataOf("x")}),                                         // unsupported class
      arr({date(0)}),
      mdict({{num(1), "non-string key"}}),
      arr({"\xFF"}),                                            // not UTF-8
  };
  for (const Id& object : invalid) {
    SCOPED_TRACE(describe(object));
    EXPECT_FALSE(JSONSerialization::isValidJSONObject(object));
    try {
      (void)JSONSerialization::dataWithJSONObject(object);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), kInvalidArgumentException);
    }
  }
  // A self-containing array is refused, not followed for ever.
  auto loop = marr();
  loop->addObject(loop);
  EXPECT_THROW((void)JSONSerialization::dataWithJSONObject(loop), Exception);
  loop->removeAllObjects();  // break the cycle so the array can be freed
}

TEST(JSON, BadInputGivesErrorNotCrash) {
  const std::string bad[] = {
      "", "{", "[1,]", "{\"a\" 1}", "[\"\xFF\"]", "nul", "[1] x", "\"fragment\"", "12",
      std::string(100000, '['), "[\"\\ud800\"]", "[\"\\ude00\"]", "{\"\\udfff\":1}", std::string("[\"a\0b\"", 6),
      // After the document only white space: a zero byte is no end of the text.
      std::string("[1]\0", 4), std::string("{} \0", 4), std::string("{\"a\":1}\0{\"b\":2}", 15),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 20));
    Ref<Error> error;
    EXPECT_FALSE(JSONSerialization::JSONObjectWithData(text, 0, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), 3840);
  }
  EXPECT_TRUE(isEqual(JSONSerialization::JSONObjectWithData("\"x\"", JSONSerialization::kFragmentsAllowed), str("x")));
}

TEST(JSON, EitherHalfOfASurrogatePairAloneIsRefusedTheSameWay) {
  // Text that could not be written back out never enters: a lone low half is refused as a lone
  // high one is, in values and keys, with the same message; a whole pair still reads.
  const std::string lone[] = {"[\"\\ud800\"]", "[\"\\udc00\"]", "[\"a\\udfffb\"]", "{\"\\udc00\":1}",
                              "[\"\\udc00\\ud800\"]"};
  for (const std::string& text : lone) {
    SCOPED_TRACE(text);
    Ref<Error> error;
    EXPECT_FALSE(JSONSerialization::JSONObjectWithData(text, 0, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3840);
    auto debug = cast<String>(error->userInfo()->objectForKey("NSDebugDescription"));
    ASSERT_TRUE(debug);
    EXPECT_NE(debug->utf8().find("surrogate"), std::string::npos) << debug->utf8();
  }
  auto pair = cast<Array>(JSONSerialization::JSONObjectWithData("[\"\\ud83d\\ude00\"]"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(cast<String>(pair->objectAtIndex(0))->utf8(), "\xF0\x9F\x98\x80");
}

// The flat tree the keyed decoder reads must take and refuse exactly the texts the object reader
// does (with fragments allowed), with the same error text, and hold the same values: written
// back through the objects (the tree's own), both give one document.
TEST(JSONTree, TakesAndRefusesWhatTheObjectReaderDoesWithTheSameErrors) {
  const std::string texts[] = {
      "", "{", "[1,]", "{\"a\" 1}", "[\"\xFF\"]", "[\"\xC0\x80\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]",
      "nul", "[1] x", "\"fragment\"", "12", "-0", "1e400", "1e-400", "18446744073709551616",
      std::string(600, '[') + std::string(600, ']'), std::string(512, '[') + std::string(512, ']'),
      "[\"\\ud800\"]", "{\"\\udc00\":1}", std::string("[\"a\0b\"]", 7), std::string("[1]\0", 4),
      std::string("{}\0 x", 5), "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB\xBF", "  [ ]  ",
      "{\"a\":1,\"a\":{\"b\":[true,false,null,\"\\u00e9\\/\\n\"]}}", "[\"\\ud83d\\ude00\", 1.5, -9223372036854775808]",
      "[\"h\xC3\xA9llo\"]", "[\"tab\there\"]",
  };
  JSONTree reused;  // assigned every text in turn, as a reader of many documents keeps one
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 24));
    Ref<Error> objectError;
    Ref<Error> treeError;
    Id object = JSONSerialization::JSONObjectWithData(text, JSONSerialization::kFragmentsAllowed, &objectError);
    Ref<const JSONTree> tree = JSONTree::parse(text, &treeError);
    ASSERT_EQ(object == nullptr, tree == nullptr);
    Ref<const JSONTree> inPlace = JSONTree::parseInPlace(text);
    ASSERT_EQ(inPlace == nullptr, tree == nullptr);
    ASSERT_EQ(reused.assignInPlace(text), tree != nullptr);
    if (inPlace) {
      // objectCount is the number of object nodes, whichever road read the text (and a reused
      // tree counts only its latest one).
      const auto objects = [](const JSONTree& t) {
        uint32_t count = 0;
        for (uint32_t i = 0; i < t[0].end; ++i) count += t[i].type == JSONTree::Type::Object ? 1 : 0;
        return count;
      };
      EXPECT_EQ(objects(*inPlace), inPlace->objectCount());
      EXPECT_EQ(objects(*inPlace), reused.objectCount());
      EXPECT_EQ(objects(*inPlace), tree->objectCount());
      const unsigned options = JSONSerialization::kWritingFragmentsAllowed;
      EXPECT_EQ(JSONSerialization::stringWithJSONObject(inPlace->objectAt(0), options),
                JSONSerialization::stringWithJSONObject(object, options));
      EXPECT_EQ(JSONSerialization::stringWithJSONObject(reused.objectAt(0), options),
                JSONSerialization::stringWithJSONObject(object, options));
      JSONTree released;
      ASSERT_TRUE(released.assignInPlace(text));
      EXPECT_TRUE(isEqual(released.releaseAsObject(), object));
      EXPECT_FALSE(released.releaseAsObject()) << "the tree is left empty";
    }
    if (!tree) {
      ASSERT_TRUE(treeError);
      EXPECT_EQ(treeError->code(), 3840);
      EXPECT_EQ(describe(treeError->userInfo()), describe(objectError->userInfo()));
      continue;
    }
    const unsigned options = JSONSerialization::kWritingFragmentsAllowed;
    EXPECT_EQ(JSONSerialization::stringWithJSONObject(tree->objectAt(0), options),
              JSONSerialization::stringWithJSONObject(object, options));
    EXPECT_TRUE(isEqual(tree->objectAt(0), object));
  }
}

// A reader may keep the decoded text of a string without copying it out of the tree.
TEST(JSONTree, ReleasedTextHoldsEachStringAtItsOffsetAndEmptiesTheTree) {
  JSONTree tree;
  ASSERT_TRUE(tree.assignInPlace("{\"extra\":\"{\\\"a\\\":\\u00e9}\",\"n\":2}"));
  const std::optional<uint32_t> extra = tree.member(0, "extra");
  ASSERT_TRUE(extra);
  const auto [offset, length] = tree[*extra].text;
  const std::string text = tree.releaseText();
  EXPECT_EQ(text.substr(offset, length), "{\"a\":\xC3\xA9}");
  EXPECT_TRUE(tree.releaseText().empty());
  EXPECT_FALSE(tree.assignInPlace("{\"a\":"));
  EXPECT_TRUE(tree.releaseText().empty());
}

// Released as objects, the longest string value keeps the document's memory (its capacity is the
// document's), while every other string, the longer member name included, is a copy of its own.
TEST(JSONTree, ReleasedObjectsKeepTheLongestTextInTheDocumentsMemory) {
  const std::string longText(5000, 'x');
  const std::string longName(8000, 'k');
  const std::string text = "{\"" + longName + "\":\"short\",\"items\":[{\"t\":\"" + longText + "\\/\"},\"mid\",7]}";
  JSONTree tree;
  ASSERT_TRUE(tree.assignInPlace(text));
  Id made = tree.releaseAsObject();
  EXPECT_TRUE(isEqual(made, JSONSerialization::JSONObjectWithData(text)));
  auto items = cast<Array>(cast<Dictionary>(made)->objectForKey("items"));
  ASSERT_TRUE(items);
  const std::string& kept = cast<String>(cast<Dictionary>(items->objectAtIndex(0))->objectForKey("t"))->utf8();
  EXPECT_EQ(kept, longText + "/");
  EXPECT_GE(kept.capacity(), text.size() - 4);
  EXPECT_LT(cast<String>(cast<Dictionary>(made)->objectForKey(longName))->utf8().capacity(), 100u);
  EXPECT_TRUE(tree.releaseText().empty());
}

TEST(JSON, ReadingOptionsAndNumbers) {
  auto parsed = JSONSerialization::JSONObjectWithData(
      "\xEF\xBB\xBF{\"a\":[1, 2], \"a\":{}}",
      JSONSerialization::kMutableContainers);
  auto d = cast<MutableDictionary>(parsed);
  ASSERT_TRUE(d);
  EXPECT_TRUE(isKind<MutableDictionary>(d->objectForKey("a")));  // a repeated key keeps its last value
  auto list = cast<Array>(JSONSerialization::JSONObjectWithData("[18446744073709551615, -9223372036854775808, 1.5]"));
  ASSERT_TRUE(list);
  EXPECT_EQ(cast<Number>(list->objectAtIndex(0))->kind(), Number::Kind::Unsigned);
  EXPECT_EQ(cast<Number>(list->objectAtIndex(1))->longLongValue(), std::numeric_limits<long long>::min());
  EXPECT_EQ(cast<Number>(list->objectAtIndex(2))->kind(), Number::Kind::Double);
}

TEST(JSON, RealsReadCorrectlyRoundedSoWrittenRealsReadBackExactly) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"17555555000000000000000000001081900001", 17555555000000000000000000001081900001.0},
      {"1755555500000000000000000000000001081900001", 1755555500000000000000000000000001081900001.0},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {"-1e-99999999999999999999", -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = cast<Array>(JSONSerialization::JSONObjectWithData("[" + std::string(c.text) + "]"));
    ASSERT_TRUE(list);
    auto number = cast<Number>(list->objectAtIndex(0));
    EXPECT_EQ(number->kind(), Number::Kind::Double);
    EXPECT_EQ(number->doubleValue(), c.expected);
    EXPECT_EQ(std::signbit(number->doubleValue()), std::signbit(c.expected));
  }
  // Beyond the largest double the document is refused, as it is for a longer exponent.
  for (const char* text : {"[1.8e308]", "[-17.98e307]", "[1e309]"}) {
    SCOPED_TRACE(text);
    Ref<Error> error;
    EXPECT_FALSE(JSONSerialization::JSONObjectWithData(text, 0, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3840);
  }
  // Every finite double written reads back as the same value.
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = JSONSerialization::stringWithJSONObject(arr({num(value)}));
    auto back = cast<Array>(JSONSerialization::JSONObjectWithData(text));
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(cast<Number>(back->objectAtIndex(0))->doubleValue(), value) << text;
  }
}

TEST(PropertyList, RoundTripBothFormatsKeepsKinds) {
  auto original = mdict();
  original->addEntriesFromDictionary(*sample());
  original->setObject(dataOf(std::string("\0\1\2\xFF", 4)), "data");
  original->setObject(date(123456.5), "date");
  for (PL::Format format : {PL::Format::XML, PL::Format::Binary}) {
    SCOPED_TRACE(format == PL::Format::XML ? "xml" : "binary");
    Ref<Error> error;
    auto bytes = PL::dataWithPropertyList(original, format, &error);
    ASSERT_TRUE(bytes) << describe(error);
    PL::Format read{};
    auto back = cast<Dictionary>(PL::propertyListWithData(*bytes, PL::kImmutable, &read, &error));
    ASSERT_TRUE(back) << describe(error);
    EXPECT_EQ(read, format);
    auto boolean = cast<Number>(back->objectForKey("bool"));
    auto one = cast<Number>(back->objectForKey("one"));
    auto oneReal = cast<Number>(back->objectForKey("oneReal"));
    ASSERT_TRUE(boolean && one && oneReal);
    EXPECT_TRUE(boolean->isBool());
    EXPECT_FALSE(one->isBool());
    EXPECT_TRUE(one->isInteger());
    EXPECT_TRUE(oneReal->isFloatingPoint());
    EXPECT_TRUE(isEqual(one, oneReal));
    EXPECT_EQ(one->hash(), oneReal->hash());
    EXPECT_TRUE(isEqual(back->objectForKey("data"), original->objectForKey("data")));
    EXPECT_TRUE(isEqual(back->objectForKey("nested"), original->objectForKey("nested")));
    EXPECT_TRUE(isEqual(back->objectForKey("text"), original->objectForKey("text")));
    EXPECT_EQ(cast<Number>(back->objectForKey("negative"))->longLongValue(), -42);
    EXPECT_DOUBLE_EQ(cast<Number>(back->objectForKey("real"))->doubleValue(), 0.1);
    auto when = cast<Date>(back->objectForKey("date"));
    ASSERT_TRUE(when);
    // XML keeps whole seconds only, as the platform's writer does.
    EXPECT_NEAR(when->timeIntervalSinceReferenceDate(), 123456.5, format == PL::Format::XML ? 1.0 : 1e-6);
  }
}

TEST(PropertyList, InvalidObjectsGiveWriteError) {
  const Id invalid[] = {null(), arr({null()}), mdict({{num(1), "x"}}), Error::make("d", 1), nullptr};
  for (const Id& object : invalid) {
    SCOPED_TRACE(describe(object));
    Ref<Error> error;
    EXPECT_FALSE(PL::isValidPropertyList(object));
    EXPECT_FALSE(PL::dataWithPropertyList(object, PL::Format::Binary, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3851);
  }
}

TEST(PropertyList, DeepNestingIsRefusedInBothDirections) {
  // Deep enough to overflow the stack of a recursive reader.
  std::string xml = "<?xml version=\"1.0\"?><!-- <array> --><plist>";
  for (int i = 0; i < 1000000; ++i) xml += "<array>";
  EXPECT_FALSE(PL::propertyListWithData(xml));
  // At the limit it still reads.
  std::string ok = "<plist>";
  for (size_t i = 0; i < PL::kMaxDepth; ++i) ok += "<array>";
  ok += "<true/>";
  for (size_t i = 0; i < PL::kMaxDepth; ++i) ok += "</array>";
  ok += "</plist>";
  EXPECT_TRUE(PL::propertyListWithData(ok));
  Id deep = boolean(true);
  for (size_t i = 0; i < PL::kMaxDepth + 5; ++i) deep = arr({deep});
  EXPECT_FALSE(PL::dataWithPropertyList(deep, PL::Format::XML));
}

TEST(PropertyList, BadInputGivesErrorNotCrash) {
  const std::string bad[] = {
      "", "bplist00", std::string("bplist00\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24), "<?xml", "hello",
      "<plist><dict><key>a</key><integer>1</integer>", "\x00\x01\x02",
      // Text and keys that are not UTF-8: no binary list could carry them back.
      "<plist><string>v\xFF\xFF\xFFqlue</string></plist>",
      "<plist><dict><key>k\xC3</key><integer>1</integer></dict></plist>",
  };
  for (const std::string& text : bad) {
    Ref<Error> error;
    EXPECT_FALSE(PL::propertyListWithData(text, 0, nullptr, &error)) << text;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3840);
  }
}

// Flips, truncates and splices bytes of valid documents: whatever comes back, nothing crashes
// (run under the asan build type to catch memory errors too).
TEST(Serialization, MutatedInputNeverCrashes) {
  auto doc = mdict();
  doc->addEntriesFromDictionary(*sample());
  doc->setObject(dataOf("abc"), "data");
  doc->setObject(date(1), "date");
  std::vector<std::string> seeds;
  for (PL::Format format : {PL::Format::XML, PL::Format::Binary}) {
    auto bytes = PL::dataWithPropertyList(doc, format);
    seeds.emplace_back(bytes->bytes().begin(), bytes->bytes().end());
  }
  seeds.push_back(JSONSerialization::stringWithJSONObject(sample()));
  std::mt19937 rng(12345);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 1500; ++round) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s[at] = static_cast<char>(rng()); break;
          case 1: s.resize(at); break;
          default: s.insert(at, s.substr(rng() % s.size(), rng() % 16)); break;
        }
      }
      (void)PL::propertyListWithData(s);
      (void)JSONSerialization::JSONObjectWithData(s, JSONSerialization::kFragmentsAllowed);
      (void)JSONTree::parse(s);
    }
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A "bplist00" document from encoded objects (object 0 is the top), one-byte offsets and refs.
std::string bplist(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::string table;
  for (const std::string& o : objects) {
    table.push_back(static_cast<char>(out.size()));
    out += o;
  }
  size_t tableOffset = out.size();
  out += table;
  std::string trailer(6, '\0');
  trailer.push_back(1);  // offset size
  trailer.push_back(1);  // reference size
  auto be8 = [](uint64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    return s;
  };
  return out + trailer + be8(objects.size()) + be8(0) + be8(tableOffset);
}

TEST(BinaryPropertyList, HandcraftedDocuments) {
  using PL = PropertyListSerialization;
  // Text with a NUL inside survives.
  auto text = PL::propertyListWithData(bplist({std::string("\x53" "a\0b", 4)}));
  ASSERT_TRUE(text);
  EXPECT_EQ(cast<String>(text)->utf8(), std::string("a\0b", 3));
  // Single-byte text with a byte above 0x7F reads it as Latin-1.
  auto latin1 = PL::propertyListWithData(bplist({std::string("\x54" "caf\xE9", 5)}));
  ASSERT_TRUE(latin1);
  EXPECT_EQ(cast<String>(latin1)->utf8(), "caf\xC3\xA9");
  // UTF-16 text, with a surrogate pair and a lone surrogate.
  auto utf16 = PL::propertyListWithData(bplist({std::string("\x64\xD8\x3D\xDE\x00\xDC\x00\x00\x41", 9)}));
  ASSERT_TRUE(utf16);
  EXPECT_EQ(cast<String>(utf16)->utf8(), "\xF0\x9F\x98\x80\xEF\xBF\xBD" "A");
  // The platform's 128-bit form of a large unsigned value.
  auto big = PL::propertyListWithData(bplist({std::string("\x14") + std::string(8, '\0') + std::string(8, '\xFF')}));
  ASSERT_TRUE(big);
  EXPECT_EQ(cast<Number>(big)->unsignedLongLongValue(), 18446744073709551615ULL);
  EXPECT_EQ(cast<Number>(big)->kind(), Number::Kind::Unsigned);

  Ref<Error> error;
  // An array that contains itself.
  EXPECT_FALSE(PL::propertyListWithData(bplist({"\xA1\x00"}), 0, nullptr, &error));
  EXPECT_EQ(error->code(), 3840);
  // A reference past the last object, a dictionary with a number as key, an unknown marker.
  EXPECT_FALSE(PL::propertyListWithData(bplist({"\xA1\x05"})));
  EXPECT_FALSE(PL::propertyListWithData(bplist({"\xD1\x01\x01", "\x10\x01"})));
  EXPECT_FALSE(PL::propertyListWithData(bplist({"\x70"})));
  // An object met first as an array element and then as a dictionary key: its type, found once,
  // still decides (a number is refused as key, text is taken).
  EXPECT_FALSE(PL::propertyListWithData(bplist({"\xA2\x02\x01", "\xD1\x02\x02", "\x10\x07"})));
  auto sharedKey = cast<Array>(PL::propertyListWithData(bplist({"\xA2\x02\x01", "\xD1\x02\x02", "\x51k"})));
  ASSERT_TRUE(sharedKey);
  EXPECT_EQ(cast<String>(cast<Dictionary>(sharedKey->objectAtIndex(1))->objectForKey("k"))->utf8(), "k");

  // Dictionary keys of fifteen bytes or more, whose count follows as an integer: read as any
  // other text, or refused with the whole document when the count is malformed.
  const struct {
    std::string key;
    const char* text;  // null: the document is refused
  } longKeys[] = {
      {std::string("\x5F\x10\x0F") + "fifteen-bytes-k", "fifteen-bytes-k"},
      {std::string("\x5F\x11\x00\x10", 4) + "sixteen-bytes-ky", "sixteen-bytes-ky"},
      {std::string("\x5F\x20\x05") + "abcde", nullptr},  // the count is no integer
      {std::string("\x5F\x13\x00\x00\x00\x00\x00\x00\x00\x10", 10) + "abcdefghijklmnop", "abcdefghijklmnop"},
      {std::string("\x5F\x10\x40") + "abc", nullptr},  // runs past the offset table
      {std::string("\x5F\x10"), nullptr},                // the count's byte is missing
  };
  for (const auto& [key, text] : longKeys) {
    auto read = cast<Dictionary>(PL::propertyListWithData(bplist({"\xD1\x01\x02", key, "\x10\x07"})));
    if (!text) {
      EXPECT_FALSE(read) << key;
      continue;
    }
    ASSERT_TRUE(read) << key;
    EXPECT_EQ(cast<Number>(read->objectForKey(text))->longLongValue(), 7) << key;
  }

  // Forty levels of arrays that each hold the next level twice: 2^40 leaves if expanded.
  std::vector<std::string> bomb;
  for (int i = 0; i < 40; ++i) bomb.push_back(std::string("\xA2") + static_cast<char>(i + 1) + static_cast<char>(i + 1));
  bomb.push_back("\x10\x07");
  auto shared = PL::propertyListWithData(bplist(bomb));  // immutable: shared, so cheap
  ASSERT_TRUE(shared);
  EXPECT_FALSE(PL::propertyListWithData(bplist(bomb), PL::kMutableContainers));  // would need copies
}

// A constant leaf stays kept for the builder's later documents, each of which numbers it where it
// first places it; text equal to it is the same leaf, kept before it or after it.
TEST(BinaryPropertyList, ConstantLeavesServeEveryLaterDocument) {
  detail::BinaryPropertyListBuilder written;
  const auto list = written.beginArray();
  for (const char* text : {"v", "key", "key", "key", "w"}) written.push(written.text(text));
  written.endArray(list);
  const std::string expected = written.finish();

  detail::BinaryPropertyListBuilder builder;
  const std::string encodedKey = "\x53" "key";
  const std::string encodedW = "\x51" "w";
  for (const bool textFirst : {true, false, true, false}) {
    builder.clear();
    const uint32_t v = builder.keepText("v", hashBytes("v"));
    uint32_t text = textFirst ? builder.keepText("key", hashBytes("key")) : 0;
    const uint32_t key = builder.keepConstant(encodedKey, hashBytes("key"));
    if (!textFirst) text = builder.keepText("key", hashBytes("key"));
    EXPECT_EQ(key, text);
    const uint32_t w = builder.keepConstant(encodedW, hashBytes("w"));
    EXPECT_TRUE(detail::BinaryPropertyListBuilder::isConstant(w));
    const auto array = builder.beginArray();
    builder.push(builder.place(v));
    builder.push(builder.place(key));
    builder.push(builder.place(text));
    builder.push(builder.text("key"));
    builder.push(builder.place(w));
    builder.endArray(array);
    EXPECT_EQ(builder.finish(), expected) << "text first: " << textFirst;
  }
}

// A record's keys compared as written (a kept key index against the next record's keys): keys
// lying one after another are compared as one run, keys apart each on their own; any other
// writing of a key, or a byte changed, tells them apart.
TEST(BinaryPropertyList, MembersComparedAsWritten) {
  const std::string a = "\x51" "a";
  const std::string bc = "\x52" "bc";
  const std::string longKey = std::string("\x5F\x10\x0F") + "fifteen-bytes-k";
  const std::string encoded = a + bc + longKey;
  const std::vector<uint32_t> lengths = {2, 3, 18};
  struct Case {
    const char* name;
    std::vector<std::string> objects;  // object 0: the dictionary
    bool same;
  } cases[] = {
      {"adjacent", {"\xD3\x01\x02\x03\x04\x04\x04", a, bc, longKey, "\x10\x07"}, true},
      {"a value between", {"\xD3\x01\x03\x04\x02\x02\x02", a, "\x10\x07", bc, longKey}, true},
      {"another order", {"\xD3\x02\x01\x03\x04\x04\x04", a, bc, longKey, "\x10\x07"}, false},
      {"a byte changed", {"\xD3\x01\x02\x03\x04\x04\x04", a, "\x52" "bd", longKey, "\x10\x07"}, false},
      {"written otherwise",
       {"\xD3\x01\x02\x03\x04\x04\x04", a, bc, std::string("\x5F\x11\x00\x0F", 4) + "fifteen-bytes-k", "\x10\x07"},
       false},
      {"a key repeated", {"\xD3\x01\x01\x03\x04\x04\x04", a, bc, longKey, "\x10\x07"}, false},
  };
  for (const Case& c : cases) {
    const std::string bytes = bplist(c.objects);
    detail::BinaryPropertyListView view;
    std::string why;
    ASSERT_TRUE(view.open(bytes, 64, why)) << c.name << ": " << why;
    const auto dictionary = view.item(view.top());
    EXPECT_EQ(view.membersWrittenAs(dictionary, encoded, lengths.data(), lengths.size()), c.same) << c.name;
    if (std::string_view(c.name) == "adjacent") {
      for (size_t i = 0; i < 3; ++i) {
        const uint64_t ref = view.member(dictionary, i);
        EXPECT_EQ(view.encodedText(ref, view.item(ref)), std::string_view(encoded).substr(i == 0 ? 0 : i == 1 ? 2 : 5, lengths[i]));
      }
      const uint64_t value = view.member(dictionary, 3);
      EXPECT_TRUE(view.encodedText(value, view.item(value)).empty());  // not text
    }
  }
}

// Leaves kept ahead of their place are numbered where they are first placed, and are the same
// leaves as equal text written in place (or handed over already encoded): the document is the one
// written in order.
TEST(BinaryPropertyList, KeptLeavesAreNumberedWhereFirstPlaced) {
  detail::BinaryPropertyListBuilder builder;
  const uint32_t b = builder.keepText("b", hashBytes("b"));
  const uint32_t a = builder.keepText("a", hashBytes("a"));
  static const std::string kEncodedA = "\x51" "a";
  EXPECT_EQ(builder.keepConstant(kEncodedA, hashBytes("a")), a);
  const uint32_t unplaced = builder.keepText("never placed", hashBytes("never placed"));
  (void)unplaced;
  const std::vector<uint8_t> bytes = {1, 2};
  const uint32_t data = builder.keepData(bytes.data(), bytes.size());
  const auto array = builder.beginArray();
  builder.push(builder.place(a));
  builder.push(builder.text("b"));
  builder.push(builder.place(b));
  builder.push(builder.text("a"));
  builder.push(builder.place(data));
  builder.push(builder.uid(3));
  builder.push(builder.boolean(true));
  builder.push(builder.uid(3));
  builder.push(builder.boolean(true));
  builder.endArray(array);

  detail::BinaryPropertyListBuilder written;
  const auto list = written.beginArray();
  for (const char* text : {"a", "b", "b", "a"}) written.push(written.text(text));
  written.push(written.data(bytes.data(), bytes.size()));
  for (int twice = 0; twice < 2; ++twice) {
    written.push(written.uid(3));
    written.push(written.boolean(true));
  }
  written.endArray(list);
  EXPECT_EQ(builder.finish(), written.finish());
  // The text kept but never placed is not written.
  EXPECT_EQ(builder.finish().find("never placed"), std::string::npos);
  auto read = cast<Array>(PropertyListSerialization::propertyListWithData(*std::make_shared<Data>(builder.finishBytes())));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->count(), 9u);
}

// Documents whose references and offsets take one, two or four bytes each read back whole.
TEST(BinaryPropertyList, EveryWidthOfReferencesAndOffsetsRoundTrips) {
  using PL = PropertyListSerialization;
  // Objects and bytes: 1 and 1 byte, 2 and 2, 2 and 4, 4 and 4.
  for (const auto& [count, length] : {std::pair{10, 3}, std::pair{300, 3}, std::pair{3000, 30}, std::pair{70000, 3}}) {
    SCOPED_TRACE(count);
    auto list = marr();
    for (int i = 0; i < count; ++i) list->addObject(str(std::to_string(i) + std::string(static_cast<size_t>(length), 'x')));
    Ref<Error> error;
    auto bytes = PL::dataWithPropertyList(list, PL::Format::Binary, &error);
    ASSERT_TRUE(bytes);
    auto back = cast<Array>(PL::propertyListWithData(*bytes, PL::kImmutable, nullptr, &error));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->count(), static_cast<size_t>(count));
    EXPECT_TRUE(isEqual(back, list));
  }
}

// Text a push can carry, as keys and as values; control characters and NUL included.
const std::string kAwkwardTexts[] = {
    std::string("abc\0def", 7), "abc\x01" "def", "cr\rlf\n tab\t", std::string(1, '\0'), "\x7F del",
    "h\xC3\xA9llo \xF0\x9F\x98\x80", "\xEF\xBF\xBE", std::string(40, 'x') + std::string("\0", 1),
};

TEST(BinaryPropertyList, AnyTextAndValueRoundTrip) {
  auto doc = mdict();
  for (const std::string& text : kAwkwardTexts) doc->setObject(str(text), text);
  // Enough distinct objects for two-byte references, and long counts.
  auto many = marr();
  for (int i = 0; i < 300; ++i) many->addObject(str("item " + std::to_string(i)));
  doc->setObject(many, "many");
  doc->setObject(arr({0, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL, -1, std::numeric_limits<long long>::min()}),
                 "integers");
  doc->setObject(Number::withUnsignedLongLong(18446744073709551615ULL), "unsigned max");
  doc->setObject(dataOf(std::string(300, '\x01')), "data");
  // Dictionaries inside arrays inside dictionaries, with keys that are also values elsewhere.
  doc->setObject(arr({dict({{"many", "data"}, {"inner", dict({{"data", arr({"many", 1})}, {"x", "inner"}})}}),
                      dict({}), arr({dict({{"k", "v"}})})}),
                 "nested");
  // Dates far outside what 32-bit seconds hold, with their fractions.
  doc->setObject(arr({Date::withTimeIntervalSince1970(-1577923200.25), Date::withTimeIntervalSince1970(7258118400.5)}),
                 "dates");
  Ref<Error> error;
  auto bytes = PL::dataWithPropertyList(doc, PL::Format::Binary, &error);
  ASSERT_TRUE(bytes) << describe(error);
  auto back = cast<Dictionary>(PL::propertyListWithData(*bytes, PL::kImmutable, nullptr, &error));
  ASSERT_TRUE(back) << describe(error);
  EXPECT_TRUE(isEqual(back, doc));
  for (const std::string& text : kAwkwardTexts) EXPECT_EQ(cast<String>(back->objectForKey(text))->utf8(), text);
  auto big = cast<Number>(back->objectForKey("unsigned max"));
  EXPECT_EQ(big->kind(), Number::Kind::Unsigned);
  auto dates = cast<Array>(back->objectForKey("dates"));
  EXPECT_DOUBLE_EQ(cast<Date>(dates->objectAtIndex(0))->timeIntervalSince1970(), -1577923200.25);
  // Equal leaves are stored once: a thousand copies of one text cost little more than one.
  auto repeated = marr();
  for (int i = 0; i < 1000; ++i) repeated->addObject(str("the same rather long text value"));
  EXPECT_LT(PL::dataWithPropertyList(repeated, PL::Format::Binary)->bytes().size(), 2200u);
  // Thousands of distinct leaves, each twice: all come back, and each second copy is a reference.
  auto twice = marr();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3000; ++i) twice->addObject(str("text " + std::to_string(i)));
  }
  auto manyBytes = PL::dataWithPropertyList(twice, PL::Format::Binary);
  ASSERT_TRUE(manyBytes);
  EXPECT_TRUE(isEqual(PL::propertyListWithData(*manyBytes), twice));
  EXPECT_LT(manyBytes->bytes().size(), 60000u);
  // More objects than the reader keeps parsed while it reads (a few thousand) read the same.
  auto numbers = marr();
  for (int i = 0; i < 5000; ++i) numbers->addObject(num(i * 7));
  numbers->addObject(mdict({{"key", "value"}}));
  auto numberBytes = PL::dataWithPropertyList(numbers, PL::Format::Binary);
  ASSERT_TRUE(numberBytes);
  EXPECT_TRUE(isEqual(PL::propertyListWithData(*numberBytes), numbers));
}

TEST(XMLPropertyList, RefusesWhatXMLCannotCarryInsteadOfWritingABrokenFile) {
  const std::pair<Id, const char*> refused[] = {
      {str(std::string("a\0b", 3)), "U+0000"},
      {str("abc\x01" "def"), "U+0001"},
      {str("line\rend"), "U+000D"},
      {str("\xEF\xBF\xBF"), "U+FFFF"},
      {dict({{"key\x02", 1}}), "U+0002"},
      {Date::withTimeIntervalSince1970(-1577923200), "1932-12-13"},  // 1920
      {Date::withTimeIntervalSince1970(3250368000), "2069-01-19"},   // 2073
  };
  for (const auto& [value, named] : refused) {
    SCOPED_TRACE(describe(value));
    Ref<Error> error;
    EXPECT_FALSE(PL::dataWithPropertyList(arr({value}), PL::Format::XML, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3851);
    EXPECT_NE(describe(error).find(named), std::string::npos) << describe(error);
    EXPECT_TRUE(PL::dataWithPropertyList(arr({value}), PL::Format::Binary));
  }
  // Inside the range, dates before 1970 keep their whole seconds; tab and line feed are fine.
  auto ok = arr({Date::withTimeIntervalSince1970(-946771200), "tab\tline\n"});  // 1940
  auto bytes = PL::dataWithPropertyList(ok, PL::Format::XML);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(isEqual(PL::propertyListWithData(*bytes), ok));
}

}  // namespace
}  // namespace platform

// The in-place compare and copy of short runs (keys): every length across the branches, a
// difference at every position found, and a copy that writes exactly its run.
TEST(HashBytes, SameBytesAndCopyBytesAgreeWithMemcmpAndMemcpyAtEveryLength) {
  std::string a, b;
  for (size_t n = 0; n <= 80; ++n) {
    a.assign(n, 'k');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + (i * 7) % 26);
    b = a;
    EXPECT_TRUE(platform::sameBytes(a.data(), b.data(), n)) << n;
    for (size_t at = 0; at < n; ++at) {
      b[at] ^= 0x20;
      EXPECT_FALSE(platform::sameBytes(a.data(), b.data(), n)) << n << " at " << at;
      b[at] ^= 0x20;
    }
    std::string to(n + 2, '#');
    platform::copyBytes(to.data() + 1, a.data(), n);
    EXPECT_EQ(to, "#" + a + "#") << n;
  }
}
