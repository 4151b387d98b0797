/*
 * Checks how the JSON wrappers read, convert and compare platform containers, and how the
 * serialization calls report failure. Values enter as platform objects or as JSON text; the
 * wrapper accessors accept either form and answer nil for a value of the wrong kind. The
 * serialization calls turn exceptions into an empty result plus an Error, if the caller passed a
 * place for one. The randomized tests at the end use fixed generator seeds and check only that
 * nothing throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "platform/url/url.h"
#include "support/json/json_serialization.h"
#include "support/json/json_wrappers.h"

namespace support::json {
namespace {

using platform::arr;
using platform::boolean;
using platform::dict;
using platform::Id;
using platform::null;
using platform::num;
using platform::Ref;
using platform::str;

// Renders a null reference as a visible marker, so that a missing string and an empty one do not
// compare equal.
std::string textOf(const Ref<platform::String>& s) { return s ? s->utf8() : "<nil>"; }

// Scalars are turned into text, with booleans as words and not as 1 or 0. An explicit null and a
// container give nil just as a missing key does, and text that looks like JSON comes back
// unparsed.
TEST(QMJSONObject, StringForKey) {
  auto o = QMJSONObjectWrap(dict({{"t", boolean(true)}, {"f", boolean(false)}, {"n", 3}, {"r", 2.5},
                                  {"null", null()}, {"text", "[1]"}, {"arr", arr({1})}}));
  EXPECT_EQ(textOf(o->stringForKey("t")), "true");
  EXPECT_EQ(textOf(o->stringForKey("f")), "false");
  EXPECT_EQ(textOf(o->stringForKey("n")), "3");
  EXPECT_EQ(textOf(o->stringForKey("r")), "2.5");
  EXPECT_EQ(textOf(o->stringForKey("null")), "<nil>");
  EXPECT_EQ(textOf(o->stringForKey("text")), "[1]");
  EXPECT_EQ(textOf(o->stringForKey("arr")), "<nil>");
  EXPECT_EQ(textOf(o->stringForKey("missing")), "<nil>");
}

// A container is returned wrapped whether it is stored directly or as text that parses to it.
// Everything else, including malformed text, gives nil and does not throw.
TEST(QMJSONObject, ArrayAndObjectAccessorsParseText) {
  auto o = QMJSONObjectWrap(dict({
      {"spaced", " \n [1, 2]\t\n"},
      {"unicodeSpaced", "\xC2\xA0[3]\xE2\x80\xA8"},
      {"NULL", "NULL"},
      {"unterminated", "[1,"},
      {"dict", dict({{"a", 1}})},
      {"array", arr({1, 2, 3})},
      {"objectText", "{\"a\": 1}"},
      {"objectNull", " null "},
      {"badObject", "{\"a\": }"},
      {"number", 1},
      {"nullText", "null"},
  }));
  auto spaced = o->arrayForKey("spaced");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->count(), 2u);
  // The subscript gives a tagged value and not the bare number, hence the extra number() step.
  EXPECT_EQ(spaced->objectAtIndexedSubscript(1)->number()->intValue(), 2);
  // Non-ASCII spacing around the brackets is tolerated like the ASCII spacing above.
  ASSERT_TRUE(o->arrayForKey("unicodeSpaced"));
  EXPECT_EQ(o->arrayForKey("NULL"), nullptr);
  EXPECT_EQ(o->arrayForKey("unterminated"), nullptr);
  EXPECT_EQ(o->arrayForKey("dict"), nullptr);
  // Valid JSON of the wrong kind is refused too: this text parses, but to an object and not an
  // array.
  EXPECT_EQ(o->arrayForKey("objectText"), nullptr);
  EXPECT_EQ(o->arrayForKey("number"), nullptr);
  EXPECT_EQ(o->arrayForKey("missing"), nullptr);
  EXPECT_EQ(o->arrayForKey("array")->count(), 3u);

  auto fromText = o->objectForKey("objectText");
  ASSERT_TRUE(fromText);
  EXPECT_EQ(fromText->count(), 1u);
  EXPECT_EQ(o->objectForKey("dict")->count(), 1u);
  // The text null parses, yet yields no object, with or without spaces around it.
  EXPECT_EQ(o->objectForKey("objectNull"), nullptr);
  EXPECT_EQ(o->objectForKey("nullText"), nullptr);
  EXPECT_EQ(o->objectForKey("badObject"), nullptr);
  EXPECT_EQ(o->objectForKey("array"), nullptr);
}

TEST(QMJSONObject, KeyedSubscriptGivesTaggedValues) {
  auto o = QMJSONObjectWrap(dict({{"null", null()}, {"bool", boolean(true)}, {"one", 1}, {"s", "x"},
                                  {"a", arr({})}, {"d", dict()}}));
  EXPECT_EQ(o->objectForKeyedSubscript("missing"), nullptr);
  struct Case {
    const char* key;
    uint64_t subtype;
  };
  // A stored null still gives a value, with subtype 0, whereas the missing key above gives no
  // value at all. The boolean and the number 1 land in different subtypes, which equality relies
  // on.
  const Case cases[] = {{"null", 0}, {"bool", 1}, {"one", 2}, {"s", 3}, {"a", 4}, {"d", 5}};
  for (const auto& c : cases) {
    auto v = o->objectForKeyedSubscript(c.key);
    ASSERT_TRUE(v) << c.key;
    EXPECT_EQ(v->subtype(), c.subtype) << c.key;
  }
  EXPECT_TRUE(o->objectForKeyedSubscript("bool")->boolean());
  EXPECT_EQ(o->objectForKeyedSubscript("d")->jsonObject()->count(), 0u);
}

TEST(QMJSONValue, EqualityFollowsSubtypeAndField) {
  auto one = QMJSONValueFromObject(num(1));
  auto oneAgain = QMJSONValueFromObject(num(1.0));
  auto yes = QMJSONValueFromObject(boolean(true));
  EXPECT_TRUE(one->isEqual(*oneAgain));
  // 1 and 1.0 compare equal, so their hashes must match as well, or equal values could be lost in
  // a hashed container.
  EXPECT_EQ(one->hash(), oneAgain->hash());
  EXPECT_FALSE(one->isEqual(*yes));  // a boolean is never a number here
  EXPECT_TRUE(QMJSONValueFromObject(arr({1, "a"}))->isEqual(*QMJSONValueFromObject(arr({1, "a"}))));
  EXPECT_FALSE(QMJSONValueFromObject(str("a"))->isEqual(*QMJSONValueFromObject(str("b"))));
  EXPECT_TRUE(QMJSONValueFromObject(null())->isEqual(*QMJSONValueFromObject(null())));
  // A null pointer gives no value, unlike the JSON null object one line up. The date below is
  // refused because it has no JSON counterpart.
  EXPECT_EQ(QMJSONValueFromObject(nullptr), nullptr);
  EXPECT_EQ(QMJSONValueFromObject(platform::Date::now()), nullptr);
  EXPECT_NE(QMJSONValueFromObject(num(1)), QMJSONValueFromObject(num(1)));  // new instances
}

TEST(QMJSONWrappers, EqualityHashAndCopies) {
  // Mutable, so that it can be changed after wrapping to show that the wrapper does not follow it.
  auto source = platform::mdict({{"a", 1}});
  auto a = QMJSONObjectWrap(source);
  auto b = QMJSONObjectWrap(dict({{"a", 1}}));
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // A wrapper is not equal to a bare dictionary, even one with the same contents.
  EXPECT_FALSE(a->isEqual(*dict({{"a", 1}})));
  // Compares pointers: copying gives the same instance, not a new one.
  EXPECT_EQ(a->copy(), a);
  source->setObject(num(2), "b");  // the wrapper holds its own copy
  EXPECT_EQ(a->count(), 1u);
  EXPECT_EQ(std::make_shared<QMJSONObject>()->count(), 0u);

  auto x = QMJSONArrayWrap(arr({1, 2}));
  EXPECT_TRUE(x->isEqual(*QMJSONArrayWrap(arr({1, 2}))));
  EXPECT_FALSE(x->isEqual(*QMJSONArrayWrap(arr({2, 1}))));
  EXPECT_FALSE(x->isEqual(*arr({1, 2})));
  EXPECT_EQ(std::make_shared<QMJSONArray>()->count(), 0u);
  // Elements as object wrappers: only dictionaries (or their text) give one.
  auto mixed = QMJSONArrayWrap(arr({dict({{"k", 1}}), "{\"k\": 2}", 3}));
  EXPECT_EQ(mixed->objectAtIndex(0)->count(), 1u);
  EXPECT_EQ(mixed->objectAtIndex(1)->count(), 1u);
  // An element of the wrong kind gives nil, but an index past the end throws: with three elements,
  // 3 is the first such index.
  EXPECT_EQ(mixed->objectAtIndex(2), nullptr);
  EXPECT_THROW((void)mixed->objectAtIndex(3), platform::Exception);
  EXPECT_THROW((void)mixed->objectAtIndexedSubscript(3), platform::Exception);
}

TEST(QMJSONSerialization, ExceptionsBecomeErrors) {
  Ref<platform::Error> error;
  // Not JSON: a date inside a dictionary makes the platform writer throw.
  auto data = QMJSONSerialization::dataWithJSONObject(dict({{"d", platform::Date::now()}}), 0, &error);
  EXPECT_EQ(data, nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "kQMJSONSerializationErrorDomain");
  EXPECT_EQ(error->code(), 0);
  // The exception that was caught travels inside the error, so a caller can still learn its name
  // and reason.
  auto caught = platform::cast<ExceptionObject>(error->userInfo()->objectForKey("kQMJSONSerializationErrorExceptionKey"));
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->name(), platform::kInvalidArgumentException);

  // A NaN, a null object and a null stream, all without an error pointer too.
  EXPECT_EQ(QMJSONSerialization::dataWithJSONObject(arr({std::nan("")}), 0, nullptr), nullptr);
  EXPECT_EQ(QMJSONSerialization::dataWithJSONObject(nullptr, 0, &error), nullptr);
  EXPECT_EQ(QMJSONSerialization::JSONObjectWithData(Ref<platform::Data>(), 0, &error), nullptr);
  EXPECT_EQ(error->domain(), "kQMJSONSerializationErrorDomain");
  EXPECT_EQ(QMJSONSerialization::JSONObjectWithStream(nullptr, 0, &error), nullptr);
  EXPECT_EQ(QMJSONSerialization::writeJSONObject(arr({1}), nullptr, 0, &error), 0);
  // The validity check answers false for the same kind of dictionary that makes the writer throw.
  EXPECT_FALSE(QMJSONSerialization::isValidJSONObject(dict({{"d", platform::Date::now()}})));
  EXPECT_TRUE(QMJSONSerialization::isValidJSONObject(dict({{"a", arr({1})}})));

  // The platform's own parse errors pass through.
  error = nullptr;
  // The error is cleared just before this call, so what is read below can only come from this
  // parse.
  EXPECT_EQ(QMJSONSerialization::JSONObjectWithData(std::string_view("{"), 0, &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error->code(), 3840);
}

TEST(QMJSONSerialization, GuardWithNonPlatformExceptions) {
  Ref<platform::Error> error;
  // An ordinary C++ exception is wrapped as well, with its what() text as the reason.
  EXPECT_FALSE(QMJSONRunGuarded([] { throw std::runtime_error("boom"); }, &error));
  auto caught = platform::cast<ExceptionObject>(error->userInfo()->objectForKey(kQMJSONSerializationErrorExceptionKey));
  ASSERT_TRUE(caught);
  EXPECT_EQ(caught->reason(), "boom");
  // A thrown int is caught too. The call still fails and sets an error, but there is no exception
  // object to put in its user info.
  EXPECT_FALSE(QMJSONRunGuarded([] { throw 42; }, &error));
  EXPECT_EQ(error->userInfo()->count(), 0u);  // nothing describable was thrown
  EXPECT_TRUE(QMJSONRunGuarded([] {}, &error));
}

TEST(QMJSONSerialization, Streams) {
  std::istringstream in("[1, {\"a\": true}]");
  auto parsed = platform::cast<platform::Array>(QMJSONSerialization::JSONObjectWithStream(&in, 0, nullptr));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->count(), 2u);

  std::ostringstream out;
  // The result is the number of bytes written: "[1,false]" has 9. Failures below return 0.
  EXPECT_EQ(QMJSONSerialization::writeJSONObject(arr({1, boolean(false)}), &out, 0, nullptr), 9);
  EXPECT_EQ(out.str(), "[1,false]");

  std::ostringstream broken;
  // With badbit set every write to the stream fails, which stands for a broken output without
  // needing a real device.
  broken.setstate(std::ios::badbit);
  Ref<platform::Error> error;
  EXPECT_EQ(QMJSONSerialization::writeJSONObject(arr({1}), &broken, 0, &error), 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(QMJSONSerialization::writeJSONObject(arr({NAN}), &out, 0, &error), 0);
  EXPECT_EQ(error->domain(), kQMJSONSerializationErrorDomain);
}

TEST(QMJSONConversions, StringFromJSONValueAndNilIfNull) {
  EXPECT_EQ(textOf(QMStringFromJSONValue(platform::URL::withString("https://h/p?q=1"))), "https://h/p?q=1");
  EXPECT_EQ(textOf(QMStringFromJSONValue(num(42))), "42");
  EXPECT_EQ(textOf(QMStringFromJSONValue(num(0.5))), "0.5");
  EXPECT_EQ(textOf(QMStringFromJSONValue(str("s"))), "s");
  // A container has no string form here and gives nil, not its JSON text.
  EXPECT_EQ(textOf(QMStringFromJSONValue(dict())), "<nil>");
  EXPECT_EQ(textOf(QMStringFromJSONValue(nullptr)), "<nil>");
  EXPECT_EQ(QMNilIfNull(null()), nullptr);
  EXPECT_EQ(QMNilIfNull(nullptr), nullptr);
  auto s = str("x");
  // Compares pointers: anything other than null is handed back as the same object.
  EXPECT_EQ(QMNilIfNull(s), s);
}

/// Random bytes, and random JSON-like text, through every text-taking entry point: nothing may
/// throw, crash or trip a sanitizer.
TEST(QMJSONFuzz, GarbageNeverThrows) {
  std::mt19937 rng(20261212);
  const std::string alphabet = "[]{}\",:0123456789.eE+-truefalsnl \\u\n\t";
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // Lengths run from 0 to 63, so empty input is covered too.
    size_t n = rng() % 64;
    // Even rounds draw from JSON punctuation and letters to get deeper into the parser; odd rounds
    // use raw bytes, which are often not valid UTF-8.
    bool structured = (i % 2) == 0;
    for (size_t k = 0; k < n; ++k) {
      text.push_back(structured ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() & 0xFF));
    }
    if (i % 4 == 0) text = "[" + text;
    // Every eighth round has already gained a bracket above, so its text starts with "{[" and can
    // never be valid: a key must be a string. Round 4 gets only the "[", round 8 gets both.
    if (i % 8 == 0) text = "{" + text + "}";
    Ref<platform::Error> error;
    EXPECT_NO_THROW({
      Id parsed = QMJSONSerialization::JSONObjectWithData(std::string_view(text), 0, &error);
      (void)QMJSONSerialization::JSONObjectWithData(std::string_view(text), platform::JSONSerialization::kFragmentsAllowed, nullptr);
      (void)QMJSONArrayFromValue(str(text));
      (void)QMJSONObjectFromValue(str(text));
      (void)QMJSONValueFromObject(parsed);
      (void)QMJSONSerialization::dataWithJSONObject(parsed, 0, &error);
      std::istringstream in(text);
      (void)QMJSONSerialization::JSONObjectWithStream(&in, 0, &error);
    }) << i;
  }
}

TEST(QMJSONFuzz, UnwritableObjectsNeverThrow) {
  std::mt19937 rng(7);
  // Mixes leaves that JSON can hold with some it cannot, such as NaN, infinity, a date and raw
  // data, so that the failure may come at different depths of the write.
  const Id leaves[] = {num(1), str("s"), null(), boolean(true), num(std::nan("")), num(INFINITY),
                       platform::Date::now(), platform::dataOf(std::string_view("ab")), str("\xFF\xFE")};
  for (int i = 0; i < 500; ++i) {
    auto root = std::make_shared<platform::MutableArray>();
    for (int k = 0; k < 4; ++k) root->addObject(leaves[rng() % std::size(leaves)]);
    auto d = platform::MutableDictionary::make();
    d->setObject(root, rng() % 2 ? Id(str("k")) : Id(num(3)));  // a number key is not JSON
    Ref<platform::Error> error;
    // Results are ignored because some rounds may build a writable object; only the absence of an
    // exception is checked.
    EXPECT_NO_THROW({
      (void)QMJSONSerialization::dataWithJSONObject(d, 0, &error);
      (void)QMJSONSerialization::isValidJSONObject(d);
      std::ostringstream out;
      (void)QMJSONSerialization::writeJSONObject(d, &out, 0, &error);
    });
  }
}

}  // namespace
}  // namespace support::json
