// Keyed JSON coding: the default encoder's output form, Base64, and the decoding errors.
#include "platform/codable/codable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "platform/formats/json.h"

namespace {

using platform::Ref;

// Holds one optional field of each kind the tests encode. An empty field writes no key and a
// missing key reads back as an empty field, so a Sample with nothing set stands for `{}`.
struct Sample final : platform::Encodable {
  std::optional<std::string> text;
  Ref<platform::Data> data;
  Ref<platform::URL> url;
  std::optional<bool> flag;
  std::optional<int64_t> count;
  std::optional<double> ratio;

  void encode(platform::KeyedEncoder& e) const override {
    e.encodeIfPresent("text", text);
    e.encodeIfPresent("data", data);
    e.encodeIfPresent("url", url);
    e.encodeIfPresent("flag", flag);
    e.encodeIfPresent("count", count);
    e.encodeIfPresent("ratio", ratio);
  }
  // Fields are read in this order and the first one that fails ends the decode, so a test that
  // expects a certain path should break only one field.
  static Ref<Sample> decode(const platform::KeyedDecoder& d) {
    auto s = std::make_shared<Sample>();
    s->text = d.decodeStringIfPresent("text");
    s->data = d.decodeDataIfPresent("data");
    s->url = d.decodeURLIfPresent("url");
    s->flag = d.decodeBoolIfPresent("flag");
    s->count = d.decodeIntegerIfPresent("count");
    s->ratio = d.decodeDoubleIfPresent("ratio");
    return s;
  }
};

// Keeps nothing of what it reads: the only question is whether decodeString accepts the key.
struct Required {
  static Ref<Required> decode(const platform::KeyedDecoder& d) {
    (void)d.decodeString("name");
    return std::make_shared<Required>();
  }
};

// The braces pick the vector's iterator-range constructor, because string_view iterators don't
// convert to uint8_t. Chars above 0x7f wrap to their byte value, so "\xfb" becomes 0xFB.
std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesPaddedStandardAlphabet) {
  // The inputs leave zero, one or two bytes over after the groups of three. "f" is 0x66: its bits
  // 011001 and 10 padded to 100000 are 25 and 32, `Z` and `g`, then two pads. The last case
  // reaches the final two letters of the alphabet: FB FF splits into 62, 63 and 60, which is
  // `+/8`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(platform::base64Encode(bytesOf(plain)), encoded) << plain;
    // For "" the decoder has to give an empty result that counts as success, since a failed decode
    // would not equal an empty vector.
    EXPECT_EQ(platform::base64Decode(encoded), bytesOf(plain)) << encoded;
  }
  // 256 is 85 groups of three and one byte more, so this also ends in two pads.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(platform::base64Decode(platform::base64Encode(all)), all);
}

TEST(Base64, RejectsAnythingButCanonicalPaddedText) {
  // The texts fail for different reasons: missing or surplus padding, padding in the middle, text
  // after the padding, a newline, or letters outside the standard alphabet. "Zh==" and "Zm9=" have
  // the right shape but leave set bits that belong to no byte: `h` is 33, 100001, and its low four
  // bits must be zero, as they are in `g`.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm=v", "Zg==Zg==", "Zm9v\n", "Zm9-", "@@@@"}) {
    EXPECT_FALSE(platform::base64Decode(bad)) << bad;
  }
}

TEST(JSONEncoder, WritesCompactEscapedSlashesAndOmitsAbsentFields) {
  Sample s;
  s.url = platform::URL::withString("https://a.example/b/c");
  EXPECT_EQ(platform::JSONEncoder::encode(s), R"({"url":"https:\/\/a.example\/b\/c"})");
  Sample none;
  // With no field set, not even a null is written for the absent ones.
  EXPECT_EQ(platform::JSONEncoder::encode(none), "{}");
  EXPECT_EQ(platform::JSONEncoder::encodeArray(std::vector<Ref<Sample>>{}), "[]");
}

TEST(JSONEncoder, RoundTripsEveryFieldKind) {
  auto s = std::make_shared<Sample>();
  // The text needs both a slash and quotes escaped. It must not contain ": " or ", ", because the
  // checks for compact output below search the whole JSON for these.
  s->text = "a / b \"c\"";
  s->data = std::make_shared<platform::Data>(std::vector<uint8_t>{0, 1, 2, 255});
  s->url = platform::URL::withString("file:///tmp/x%20y.mov");
  // A present false must be written and read back as false, not dropped like an absent field.
  s->flag = false;
  s->count = -42;
  s->ratio = 0.5;
  std::optional<std::string> json = platform::JSONEncoder::encodeArray(std::vector<Ref<Sample>>{s, s});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find('\n'), std::string::npos) << *json;
  EXPECT_EQ(json->find(": "), std::string::npos) << *json;
  EXPECT_EQ(json->find(", "), std::string::npos) << *json;
  // 00 01 02 encodes as AAEC and the single FF as /w==, whose slash is then escaped like one in
  // any other JSON string.
  EXPECT_NE(json->find(R"("data":"AAEC\/w==")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("flag":false)"), std::string::npos) << *json;
  auto decoded = platform::JSONDecoder::decodeArray<Sample>(*json);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  const Sample& back = *decoded->at(1);
  EXPECT_EQ(back.text, s->text);
  EXPECT_TRUE(back.data->isEqual(*s->data));
  EXPECT_EQ(back.url->absoluteString(), "file:///tmp/x%20y.mov");
  // `flag`, `count` and `ratio` are optionals, so comparing them with a plain value also fails
  // when the field is absent.
  EXPECT_EQ(back.flag, false);
  EXPECT_EQ(back.count, -42);
  EXPECT_EQ(back.ratio, 0.5);
}

TEST(JSONEncoder, LargeDataIsTheBase64TextWithEscapedSlashes) {
  // Longer than the encoder's chunk, with sizes that end in each padding case.
  for (size_t size : {3071u, 3072u, 3073u, 10000u}) {
    std::vector<uint8_t> bytes(size);
    // 7919 is odd, so each full run of 256 bytes holds every byte value once, and adding i >> 8
    // makes neighbouring runs differ. A chunk that was repeated, lost or swapped would therefore
    // show.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7919 + (i >> 8));
    Sample s;
    s.data = std::make_shared<platform::Data>(bytes);
    std::string expected = platform::base64Encode(bytes);
    // The insert moves the slash to at + 1, so the search goes on from at + 2. Starting any
    // earlier would find the same slash again and never end.
    for (size_t at = expected.find('/'); at != std::string::npos; at = expected.find('/', at + 2)) expected.insert(at, "\\");
    EXPECT_EQ(platform::JSONEncoder::encode(s), R"({"data":")" + expected + R"("})") << size;
    auto back = platform::JSONDecoder::decode<Sample>(*platform::JSONEncoder::encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data->bytes(), bytes) << size;
  }
}

TEST(JSONEncoder, ValuesJSONCannotHoldAreEncodingErrors) {
  Sample text;
  // 0xFF and 0xFE never occur in UTF-8, so this string has no JSON text.
  text.text = std::string("\xff\xfe", 2);
  Sample real;
  real.ratio = std::numeric_limits<double>::quiet_NaN();
  // Each sample has a single bad field, and the error is declared anew for each pass so that the
  // first failure can't stand in for the second.
  for (const Sample* s : {&text, &real}) {
    Ref<platform::Error> error;
    EXPECT_FALSE(platform::JSONEncoder::encode(*s, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), platform::kCoderInvalidValueError);
  }
}

TEST(JSONDecoder, AbsentAndNullKeysReadAsAbsentAndOtherKeysAreIgnored) {
  // `text` is null and `data` is missing, and both must read as absent. 3.0 has a fraction of zero
  // and so is accepted as the integer 3; the next test shows 1.5 refused.
  auto s = platform::JSONDecoder::decode<Sample>(R"({"text":null,"other":[1,{}],"count":3.0})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->text);
  EXPECT_FALSE(s->data);
  EXPECT_EQ(s->count, 3);
}

TEST(JSONDecoder, ReportsTheFirstFailureWithItsCodeAndPath) {
  struct Case {
    const char* json;
    long long code;
    const char* path;
  };
  // A path is the array index, then the key. `[{}, 3]` fails at the element itself, so its path
  // stops at "Index 1"; a top level that is no array, cut-off text and empty text fail before any
  // element and have an empty path. 1e300 is a whole number but far beyond int64_t, and neither 1
  // for a flag nor true for a count is converted.
  const Case cases[] = {
      {R"([{"text":1}])", 4864, "Index 0.text"},
      {R"([{},{"data":"AAE"}])", 4864, "Index 1.data"},
      {R"([{"url":"http://a b"}])", 4864, "Index 0.url"},
      {R"([{"url":7}])", 4864, "Index 0.url"},
      {R"([{"flag":1}])", 4864, "Index 0.flag"},
      {R"([{"count":1.5}])", 4864, "Index 0.count"},
      {R"([{"count":true}])", 4864, "Index 0.count"},
      {R"([{"count":1e300}])", 4864, "Index 0.count"},
      {R"([{"ratio":"1"}])", 4864, "Index 0.ratio"},
      {R"([{}, 3])", 4864, "Index 1"},
      {R"({"text":"a"})", 4864, ""},
      {R"([)", 4864, ""},
      {"", 4864, ""},
  };
  for (const Case& c : cases) {
    Ref<platform::Error> error;
    EXPECT_FALSE(platform::JSONDecoder::decodeArray<Sample>(c.json, &error)) << c.json;
    ASSERT_TRUE(error) << c.json;
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), c.code) << c.json;
    // The path must be there as a string even when it is empty, hence the check of the pointer
    // before its text.
    auto path = platform::cast<platform::String>(error->userInfo()->objectForKey("NSCodingPath"));
    ASSERT_TRUE(path);
    EXPECT_EQ(path->utf8(), c.path) << c.json;
  }
}

TEST(JSONDecoder, AMissingRequiredKeyIsValueNotFound) {
  Ref<platform::Error> error;
  // A null is no value for a required key, unlike in the IfPresent calls, where it reads as
  // absent.
  EXPECT_FALSE(platform::JSONDecoder::decode<Required>(R"({"name":null})", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kCoderValueNotFoundError);
  EXPECT_TRUE(platform::JSONDecoder::decode<Required>(R"({"name":"x"})"));
}

// A container nested under a key, as enumerations with associated values and grouped fields use.
struct Outer final : platform::Encodable {
  std::string name;
  double x = 0;
  void encode(platform::KeyedEncoder& e) const override {
    // The callback writes into an encoder of its own, whose keys land in the object under "inner".
    // A callback that writes nothing still leaves its key with `{}`.
    e.encodeNested("inner", [&](platform::KeyedEncoder& inner) {
      inner.encode("name", name);
      inner.encodeNested("empty", [](platform::KeyedEncoder&) {});
    });
    e.encode("x", x);
  }
  static Ref<Outer> decode(const platform::KeyedDecoder& d) {
    auto outer = std::make_shared<Outer>();
    // Opening the container can already fail, with the path "inner"; a failure inside it extends
    // that path, as in "inner.name". `x` comes last, so a bad "inner" is what gets reported.
    const platform::KeyedDecoder inner = d.nestedContainer("inner");
    outer->name = inner.decodeString("name");
    outer->x = d.decodeDouble("x");
    return outer;
  }
};

TEST(KeyedCoding, NestedContainersAndTheKindOfEachFailure) {
  Outer outer;
  outer.name = "n";
  outer.x = 0.5;
  EXPECT_EQ(platform::JSONEncoder::encode(outer), R"({"inner":{"name":"n","empty":{}},"x":0.5})");

  // An absent key and a null one are different kinds here, keyNotFound and valueNotFound, both for
  // the container and for the string in it.
  const struct {
    const char* json;
    const char* kind;  // null: decodes
    const char* path;
  } cases[] = {
      {R"({"inner":{"name":"n"},"x":1})", nullptr, ""},
      {R"({"x":1})", "keyNotFound", "inner"},
      {R"({"inner":null,"x":1})", "valueNotFound", "inner"},
      {R"({"inner":[],"x":1})", "typeMismatch", "inner"},
      {R"({"inner":{},"x":1})", "keyNotFound", "inner.name"},
      {R"({"inner":{"name":null},"x":1})", "valueNotFound", "inner.name"},
      {R"({"inner":{"name":1},"x":1})", "typeMismatch", "inner.name"},
      {R"([1])", "typeMismatch", ""},
      {R"({"inner":)", "dataCorrupted", ""},
  };
  for (const auto& c : cases) {
    try {
      (void)Outer::decode(platform::KeyedDecoder::forJSON(c.json, ""));
      // Reached only when nothing was thrown, so a case that names a kind fails here if it decodes
      // after all.
      EXPECT_EQ(c.kind, nullptr) << c.json;
    } catch (const platform::DecodingError& e) {
      ASSERT_NE(c.kind, nullptr) << c.json;
      EXPECT_STREQ(e.kindName(), c.kind) << c.json;
      EXPECT_EQ(e.codingPath(), c.path) << c.json;
    }
    // The decoder hands the same failure over as an error in the cocoa domain.
    Ref<platform::Error> error;
    const bool decoded = platform::JSONDecoder::decode<Outer>(c.json, &error) != nullptr;
    EXPECT_EQ(decoded, c.kind == nullptr) << c.json;
    if (!decoded) {
      ASSERT_TRUE(error) << c.json;
      // Four kinds become two codes: both not-found kinds share one, while typeMismatch and
      // dataCorrupted share the other.
      EXPECT_EQ(error->code(), std::string_view(c.kind) == "keyNotFound" || std::string_view(c.kind) == "valueNotFound"
                                   ? platform::kCoderValueNotFoundError
                                   : platform::kCoderReadCorruptError)
          << c.json;
    }
  }
}

TEST(KeyedCoding, AllKeysListsEveryKeyOnceInTextOrder) {
  // The order is that of the text, not the alphabet, and a key whose value is null is listed too.
  EXPECT_EQ(platform::KeyedDecoder::forJSON(R"({"b":1,"a":null,"c":{}})", "").allKeys(),
            (std::vector<std::string>{"b", "a", "c"}));
  // A repeated key is one key, at its first place, holding its last value.
  const platform::KeyedDecoder repeated = platform::KeyedDecoder::forJSON(R"({"b":1,"a":2,"b":"x"})", "");
  EXPECT_EQ(repeated.allKeys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(repeated.decodeString("b"), "x");
}

}  // namespace
