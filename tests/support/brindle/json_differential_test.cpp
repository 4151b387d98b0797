// Differential test of the JSON reader against RapidJSON (used here only, as a reference): a corpus
// of hand-made edge cases and generated random documents must give equal values, and broken
// documents must be rejected by both. The reader's deliberate extensions (Infinity/NaN, leading
// zeros, "1.", raw control bytes in strings, overflowing exponents) stay out of the corpus, and so
// do integers beyond int64, which our reader rejects by design while RapidJSON reads them as
// unsigned or double values.
#pragma GCC diagnostic push
#if !defined(__clang__)  // gcc only: clang has no such warning and would warn of the name
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#endif
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/brindle/exception.h"
#include "support/brindle/json.h"

namespace brindle {
namespace {

constexpr unsigned kRapidFlags = rapidjson::kParseFullPrecisionFlag;

dynamic fromRapid(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return nullptr;
    case rapidjson::kFalseType:
      return false;
    case rapidjson::kTrueType:
      return true;
    case rapidjson::kStringType:
      return dynamic(std::string(v.GetString(), v.GetStringLength()));
    case rapidjson::kNumberType:
      if (v.IsInt64()) return v.GetInt64();
      return v.GetDouble();
    case rapidjson::kArrayType: {
      dynamic a = dynamic::array();
      for (const auto& item : v.GetArray()) a.push_back(fromRapid(item));
      return a;
    }
    case rapidjson::kObjectType: {
      dynamic o = dynamic::object();
      // RapidJSON keeps repeated keys; the last one wins as in our reader.
      for (const auto& m : v.GetObject()) {
        o[std::string_view(m.name.GetString(), m.name.GetStringLength())] = fromRapid(m.value);
      }
      return o;
    }
  }
  return nullptr;
}

bool rapidAccepts(const std::string& text, dynamic* out) {
  rapidjson::Document doc;
  doc.Parse<kRapidFlags>(text.data(), text.size());
  if (doc.HasParseError()) return false;
  if (out != nullptr) *out = fromRapid(doc);
  return true;
}

bool oursAccepts(const std::string& text, dynamic* out) {
  try {
    dynamic v = parseJson(text);
    if (out != nullptr) *out = std::move(v);
    return true;
  } catch (const json::parse_error&) {
    return false;
  } catch (const ConversionError&) {
    return false;
  }
}

// Random standard JSON with random white space, escapes and numbers.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

 private:
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static const char kSpaces[] = {' ', '\t', '\n', '\r'};
    const uint32_t n = below(4) == 0 ? below(4) : 0;
    for (uint32_t i = 0; i < n; ++i) out.push_back(kSpaces[below(4)]);
  }

  void string(std::string& out) {
    out.push_back('"');
    const uint32_t n = below(12);
    for (uint32_t i = 0; i < n; ++i) {
      switch (below(10)) {
        case 0: {
          static const char* kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f",
                                           "\\n",  "\\r",  "\\t", "\\u0000"};
          out.append(kEscapes[below(9)]);
          break;
        }
        case 1: {
          char buffer[16];
          uint32_t unit = below(0xD800);  // below the surrogates
          std::snprintf(buffer, sizeof buffer, below(2) ? "\\u%04x" : "\\u%04X", unit);
          out.append(buffer);
          break;
        }
        case 2: {
          char buffer[16];
          const uint32_t high = 0xD800 + below(0x400);
          const uint32_t low = 0xDC00 + below(0x400);
          std::snprintf(buffer, sizeof buffer, "\\u%04x\\u%04x", high, low);
          out.append(buffer);
          break;
        }
        case 3:
          out.append("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");  // raw UTF-8
          break;
        default:
          out.push_back(static_cast<char>('a' + below(26)));
      }
    }
    out.push_back('"');
  }

  void number(std::string& out) {
    char buffer[64];
    switch (below(5)) {
      case 0:
        std::snprintf(buffer, sizeof buffer, "%" PRId64,
                      static_cast<int64_t>(std::uniform_int_distribution<int64_t>()(rng_)));
        break;
      case 1:
        std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(below(2001)) - 1000);
        break;
      case 2: {
        // Any finite double, printed with enough digits to round-trip, in either notation.
        double d;
        do {
          const uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_);
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        std::snprintf(buffer, sizeof buffer, below(2) ? "%.17g" : "%.17e", d);
        break;
      }
      case 3:
        std::snprintf(buffer, sizeof buffer, "%u.%u", below(100000), below(1000));
        break;
      default:
        // A zero mantissa is left out: RapidJSON 1.1's full-precision path misreads "0E-50".
        std::snprintf(buffer, sizeof buffer, "%s%uE%s%u", below(2) ? "-" : "", 1 + below(9),
                      below(2) ? "+" : "-", below(300));
    }
    out.append(buffer);
  }

  void value(std::string& out, int depth) {
    const uint32_t pick = depth >= 6 ? below(5) : below(7);
    switch (pick) {
      case 0:
        out.append(below(2) ? "true" : "false");
        break;
      case 1:
        out.append("null");
        break;
      case 2:
      case 3:
        number(out);
        break;
      case 4:
        string(out);
        break;
      case 5: {
        out.push_back('[');
        const uint32_t n = below(6);
        for (uint32_t i = 0; i < n; ++i) {
          if (i != 0) out.push_back(',');
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out.push_back(']');
        break;
      }
      default: {
        out.push_back('{');
        const uint32_t n = below(6);
        for (uint32_t i = 0; i < n; ++i) {
          if (i != 0) out.push_back(',');
          space(out);
          string(out);
          space(out);
          out.push_back(':');
          space(out);
          value(out, depth + 1);
        }
        out.push_back('}');
      }
    }
  }

  std::mt19937 rng_;
};

std::vector<std::string> handMadeDocuments() {
  return {
      "0", "-0", "-0.0", "1e300", "-1e-400", "4.9e-324", "2.2250738585072011e-308",
      "1.7976931348623157e308", "9223372036854775807", "-9223372036854775808",
      "0.1", "123456789012345678901234567890e-10", "1E+2", "1e-2",
      R"("\ud83d\ude00\u00e9\u20ac\uFFFF")", R"("\u0000\u001f")", R"("")", "[]", "{}",
      R"({"a":1,"a":2})", R"({"":[{}],"x":{"y":{"z":[null,true,false]}}})",
      " \t\r\n[ 1 , 2 ]\n", std::string(101, '[') + std::string(101, ']'),
      R"(["\/\\\"\b\f\n\r\t"])", "\"\xFF\xFE raw bytes\"",
  };
}

std::vector<std::string> brokenDocuments() {
  return {
      "", "[", "]", "{", "}", "[1,]", "{\"a\":1,}", "[,]", "{1:2}", "{true:1}", "tru",
      "nul", "-", "+1", ".5", "1e", "1e+", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\ud83d\"",
      "\"\\ud83d\\u0041\"", "{\"a\" 1}", "[1 2]", "{} x", "\"\\u00g0\"", "[\"a\\\"]",
      "{\"a\":}", "[01x]",
  };
}

TEST(JsonDifferential, HandMadeDocumentsGiveEqualValues) {
  for (const std::string& text : handMadeDocuments()) {
    dynamic ours, theirs;
    ASSERT_TRUE(rapidAccepts(text, &theirs)) << text;
    ASSERT_TRUE(oursAccepts(text, &ours)) << text;
    EXPECT_EQ(theirs, ours) << text;
  }
}

TEST(JsonDifferential, BrokenDocumentsAreRejectedByBoth) {
  for (const std::string& text : brokenDocuments()) {
    EXPECT_FALSE(rapidAccepts(text, nullptr)) << text;
    EXPECT_FALSE(oursAccepts(text, nullptr)) << text;
  }
}

TEST(JsonDifferential, GeneratedDocumentsGiveEqualValues) {
  DocumentGenerator generator(20261212);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = generator.document();
    dynamic ours, theirs;
    ASSERT_TRUE(rapidAccepts(text, &theirs)) << text;
    ASSERT_TRUE(oursAccepts(text, &ours)) << text;
    ASSERT_EQ(theirs, ours) << text << "\n theirs: " << toJson(theirs) << "\n ours:   " << toJson(ours);
    // Our writer's text reads back to the same value.
    ASSERT_EQ(ours, parseJson(toJson(ours))) << text;
  }
}

TEST(JsonDifferential, TruncatedDocumentsAgree) {
  DocumentGenerator generator(7);
  int rejected = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string text = generator.document();
    if (text.size() < 2) continue;
    const std::size_t cut = 1 + static_cast<std::size_t>(i) % (text.size() - 1);
    const std::string truncated = text.substr(0, cut);
    // "1." and "1.e5" are deliberate extensions of our reader; no other truncation may differ.
    if (truncated.back() == '.') continue;
    const bool theirs = rapidAccepts(truncated, nullptr);
    EXPECT_EQ(theirs, oursAccepts(truncated, nullptr)) << truncated;
    if (!theirs) ++rejected;
  }
  EXPECT_GT(rejected, 1000);
}

}  // namespace
}  // namespace brindle
