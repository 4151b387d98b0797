// Object model: equality and hashing across kinds, copies, collections, descriptions.
#include "platform/objects/object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace platform {
namespace {

// One row of the equality table: a label for failure messages, the two operands and the expected
// answer.
struct EqualCase {
  const char* name;
  Id a;
  Id b;
  bool equal;
};

TEST(ObjectModel, EqualityAndHashAcrossKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Several rows catch comparison through a single C type. Cast to unsigned, -1 would become
  // UINT64_MAX; turned into a double, INT64_MAX would round up to 2^63. Both pairs must stay
  // unequal. NaN equals NaN here, unlike with the C++ operator, so that an object is equal to
  // itself.
  const EqualCase cases[] = {
      {"int == double", num(1), num(1.0), true},
      {"int == long long", num(7), num(7LL), true},
      {"int == unsigned", num(7), num(7ULL), true},
      {"bool true == 1", boolean(true), num(1), true},
      {"bool false == 0.0", boolean(false), num(0.0), true},
      {"-0.0 == 0", num(-0.0), num(0), true},
      {"float 0.5 == double 0.5", num(0.5f), num(0.5), true},
      {"nan == nan", num(nan), num(nan), true},
      {"1 != 1.5", num(1), num(1.5), false},
      {"-1 != UINT64_MAX", num(-1), num(std::numeric_limits<unsigned long long>::max()), false},
      {"2^63 unsigned == 2^63 double", num(9223372036854775808ULL), num(9223372036854775808.0), true},
      {"INT64_MAX != 2^63 double", num(std::numeric_limits<long long>::max()),
       num(9223372036854775808.0), false},
      {"number != string", num(1), str("1"), false},
      {"string == string", str("h\xC3\xA9llo"), str("h\xC3\xA9llo"), true},
      {"string != string", str("a"), str("b"), false},
      {"string == mutable string", str("x"), std::make_shared<MutableString>("x"), true},
      {"data == data", dataOf("ab"), dataOf("ab"), true},
      {"data != data", dataOf("ab"), dataOf("abc"), false},
      {"data == mutable data", dataOf("ab"), dataOf("ab")->mutableCopy(), true},
      {"date == date", date(5), date(5.0), true},
      {"date != number", date(5), num(5), false},
      {"null == null", null(), null(), true},
      {"null != 0", null(), num(0), false},
      {"array == mutable array", arr({1, "x"}), marr({1.0, "x"}), true},
      {"array order matters", arr({1, 2}), arr({2, 1}), false},
      {"dict == mutable dict", dict({{"a", 1}, {"b", arr({true})}}),
       mdict({{"b", arr({1})}, {"a", 1.0}}), true},
      {"dict differing value", dict({{"a", 1}}), dict({{"a", 2}}), false},
      {"dict differing key", dict({{"a", 1}}), dict({{"b", 1}}), false},
      {"set ignores order", set({1, 2, 3}), set({3, 2, 1.0}), true},
      {"error", Error::make("D", 3), Error::make("D", 3), true},
      {"error code", Error::make("D", 3), Error::make("D", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isEqual(c.a, c.b), c.equal);
    // Swapping the operands checks symmetry, which matters where the two sides are of different
    // kinds and so may run different code.
    EXPECT_EQ(isEqual(c.b, c.a), c.equal);
    // Equal objects must share a hash or hashed lookups would miss them; unequal ones may collide,
    // so their hashes are not compared.
    if (c.equal) {
      EXPECT_EQ(c.a->hash(), c.b->hash());
    }
  }
}

// Numbers that compare equal still remember how they were made: `boolean(true)` and `num(1)` are
// equal but report the type codes 'c' and 'i'.
TEST(ObjectModel, NumberKeepsItsKind) {
  EXPECT_TRUE(boolean(true)->isBool());
  EXPECT_FALSE(num(1)->isBool());
  EXPECT_EQ(boolean(true)->objCType(), 'c');
  EXPECT_EQ(num(1)->objCType(), 'i');
  EXPECT_EQ(num(1LL)->objCType(), 'q');
  EXPECT_EQ(num(1ULL)->objCType(), 'Q');
  EXPECT_EQ(num(1.0f)->objCType(), 'f');
  EXPECT_EQ(num(1.0)->objCType(), 'd');
  EXPECT_EQ(num(1.0)->kind(), Number::Kind::Double);
}

TEST(ObjectModel, NumberAccessorsConvertLikeC) {
  EXPECT_EQ(num(12.7)->intValue(), 12);
  EXPECT_EQ(num(-12.7)->longLongValue(), -12);
  // A plain C++ cast of an out-of-range double or of NaN to an integer is undefined, so these two
  // results are rules of the accessor: too large gives the maximum, and NaN gives 0.
  EXPECT_EQ(num(1e300)->longLongValue(), std::numeric_limits<long long>::max());
  EXPECT_EQ(num(std::nan(""))->longLongValue(), 0);
  EXPECT_EQ(num(0x100000001LL)->intValue(), 1);  // truncates like a C cast
  EXPECT_TRUE(num(0.5)->boolValue());
  EXPECT_FALSE(num(0)->boolValue());
  EXPECT_EQ(boolean(true)->stringValue(), "1");
  EXPECT_EQ(num(0.1)->stringValue(), "0.1");
  EXPECT_EQ(num(3.0)->stringValue(), "3");
  // The float is printed with the digits a float needs. Widened to double first, it would show the
  // rounding error, as 0.10000000149011612.
  EXPECT_EQ(num(0.1f)->stringValue(), "0.1");
  // This value exceeds the signed 64-bit range and would print as -1 if it went through a signed
  // integer.
  EXPECT_EQ(num(18446744073709551615ULL)->stringValue(), "18446744073709551615");
  // Converting 1.5 to an integer first would make the two equal and give 0 instead of -1.
  EXPECT_EQ(num(1)->compare(*num(1.5)), -1);
  // NaN needs a fixed place in the order, since the C++ operators answer false for it on both
  // sides; here it comes before even -1e308.
  EXPECT_EQ(num(std::nan(""))->compare(*num(-1e308)), -1);
}

TEST(ObjectModel, StringLengthCountsUtf16Units) {
  EXPECT_EQ(str("")->length(), 0u);
  EXPECT_EQ(str("abc")->length(), 3u);
  EXPECT_EQ(str("\xC3\xA9")->length(), 1u);          // é
  EXPECT_EQ(str("\xE2\x82\xAC")->length(), 1u);      // €
  EXPECT_EQ(str("\xF0\x9F\x98\x80")->length(), 2u);  // 😀, a surrogate pair
  EXPECT_EQ(str("\xFF\xFE")->length(), 2u);          // invalid bytes count one each
  // U+FF61 sorts after U+1F600 by code point but before it in UTF-16 order.
  EXPECT_EQ(str("\xEF\xBD\xA1")->compare(*str("\xF0\x9F\x98\x80")), 1);
  // ASCII orders by bytes; invalid bytes (one unit each, like ASCII) order as their UTF-16 units.
  EXPECT_EQ(str("key_b")->compare(*str("key_a")), 1);
  // When one string is a prefix of the other, the shorter one comes first.
  EXPECT_EQ(str("key")->compare(*str("key_a")), -1);
  // The expected order comes from comparing the UTF-16 forms directly. The library comparison
  // promises only a sign, so the result is reduced to -1, 0 or 1 to match `compare`.
  const auto unitOrder = [](const char* a, const char* b) {
    const int c = str(a)->utf16().compare(str(b)->utf16());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  EXPECT_EQ(str("\xFF")->compare(*str("\x80")), unitOrder("\xFF", "\x80"));
  EXPECT_EQ(str("a\xFF")->compare(*str("a~")), unitOrder("a\xFF", "a~"));
}

TEST(ObjectModel, Utf8SequencesAreShortestFormScalarValues) {
  struct Case {
    std::string bytes;
    size_t length;  // of the sequence at 0; 0 when not well-formed
    char32_t codePoint;
  } cases[] = {
      {"\xC3\xA9", 2, 0xE9},           {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600}, {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"a", 0, 0},                      // ASCII is not a multi-byte sequence
      {"\xC0\x80", 0, 0},               // overlong
      {"\xE0\x80\x80", 0, 0},           // overlong
      {"\xF0\x80\x80\x80", 0, 0},       // overlong
      {"\xED\xA0\x80", 0, 0},           // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},       // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},       // no such lead
      {"\xE2\x82", 0, 0},               // truncated
      {"\xE2\x28\xAC", 0, 0},           // not a continuation
      {"\x80", 0, 0},                   // a lone continuation
  };
  for (const auto& c : cases) {
    // `decoded` is checked only for well-formed rows; for a length of 0 the test makes no claim
    // about what the call leaves in it.
    char32_t decoded = 0;
    EXPECT_EQ(utf8SequenceAt(c.bytes, 0, &decoded), c.length) << c.bytes;
    if (c.length != 0) {
      EXPECT_EQ(decoded, c.codePoint);
    }
    // The row "a" is where the two functions differ: ASCII is valid UTF-8, but it gives length 0
    // because it is not a multi-byte sequence.
    EXPECT_EQ(isValidUTF8(c.bytes), c.length != 0 || c.bytes == "a") << c.bytes;
  }
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_FALSE(isValidUTF8("ok\xFF"));
}

// ASCII is taken in blocks: a sequence or a bad byte at any offset around their edges is seen.
TEST(ObjectModel, Utf8ChecksAndLengthsSeeEveryOffsetOfALongText) {
  // `units` is what the inserted bytes add to the 70 filler letters. The emoji adds 2, giving 72,
  // and the truncated sequence also adds 2 because each of its two bytes counts alone.
  struct Case {
    std::string inserted;
    bool valid;
    size_t units;
  } cases[] = {{"\xC3\xA9", true, 1}, {"\xF0\x9F\x98\x80", true, 2}, {"\xFF", false, 1}, {"\xE2\x82", false, 2}};
  for (const auto& c : cases) {
    // The filler always totals 70 letters, split as `at` before and 70 - `at` after, so the
    // insertion visits 71 positions including both ends of the text.
    for (size_t at = 0; at <= 70; ++at) {
      const std::string text = std::string(at, 'a') + c.inserted + std::string(70 - at, 'b');
      EXPECT_EQ(isValidUTF8(text), c.valid) << at;
      EXPECT_EQ(str(text)->length(), 70 + c.units) << at;
    }
  }
}

TEST(ObjectModel, Utf8FromUtf16KeepsPairsAndReplacesLoneSurrogates) {
  // A lone surrogate becomes U+FFFD, which is three bytes but one unit, so the unit count
  // survives. In the last row the first high surrogate is followed by another high one and is
  // replaced, while the second pairs with the low one: three units in, three units out.
  struct Case {
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC"},                     // 1, 2 and 3 bytes
      {u"\U0001F600", "\xF0\x9F\x98\x80"},                               // a pair: 4 bytes
      {{char16_t(0xDE00), u'b'}, "\xEF\xBF\xBD" "b"},                      // lone low
      {{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},                         // high at the end
      {{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBD" "x"},                      // high, no low
      {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8FromUtf16(c.units), c.utf8);
    // Every unit counts one unit of the result.
    EXPECT_EQ(str(utf8FromUtf16(c.units))->length(), c.units.size());
  }
}

TEST(ObjectModel, StringNumericPrefixRules) {
  struct Case {
    const char* text;
    int i;
    long long ll;
    double d;
    bool b;
  };
  // The accessors read different prefixes of one text. For "+3.75e1x" the integers stop at the
  // point and give 3, while the double takes the exponent and gives 37.5. Integers clamp at their
  // limits, so 99999999999 fits `ll` but not `i`. The boolean follows its own rule: "YES" is true
  // with a numeric value of 0, and ".5" is false although its double is 0.5.
  const Case cases[] = {
      {"42", 42, 42, 42, true},
      {"  -17abc", -17, -17, -17, true},
      {"+3.75e1x", 3, 3, 37.5, true},
      {"abc", 0, 0, 0, false},
      {"", 0, 0, 0, false},
      {"99999999999", 2147483647, 99999999999LL, 99999999999.0, true},
      {"-99999999999999999999", -2147483647 - 1, std::numeric_limits<long long>::min(), -1e20, true},
      {"YES", 0, 0, 0, true},
      {"true", 0, 0, 0, true},
      {"no", 0, 0, 0, false},
      {"  007", 7, 7, 7, true},
      {"000", 0, 0, 0, false},
      {".5", 0, 0, 0.5, false},
      {"inf", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = str(c.text);
    EXPECT_EQ(s->intValue(), c.i);
    EXPECT_EQ(s->longLongValue(), c.ll);
    // This comparison allows a few units of rounding in the last place; the integer and boolean
    // ones are exact.
    EXPECT_DOUBLE_EQ(s->doubleValue(), c.d);
    EXPECT_EQ(s->boolValue(), c.b);
  }
}

TEST(ObjectModel, CopiesOfImmutablesAreThemselvesAndMutableCopiesAreIndependent) {
  auto d = dict({{"a", 1}});
  // An immutable object cannot change, so its copy may be the same object, and the check compares
  // pointers.
  EXPECT_EQ(d->copy(), d);
  auto m = cast<MutableDictionary>(d->mutableCopy());
  ASSERT_TRUE(m);
  m->setObject(num(2), "b");
  EXPECT_EQ(d->count(), 1u);
  auto frozen = m->copy();
  EXPECT_FALSE(isKind<MutableDictionary>(frozen));
  EXPECT_TRUE(isKind<Dictionary>(frozen));
  // Emptying the source after the copy shows that the frozen dictionary has its own entries: it
  // still holds "a" and "b".
  m->removeAllObjects();
  EXPECT_EQ(cast<Dictionary>(frozen)->count(), 2u);

  auto a = marr({1});
  auto aCopy = a->copy();
  a->addObject(num(2));
  EXPECT_EQ(cast<Array>(aCopy)->count(), 1u);
  EXPECT_FALSE(isKind<MutableArray>(aCopy));
  // Numbers have no mutable kind, so asking for one throws instead of returning the number itself.
  EXPECT_THROW((void)num(1)->mutableCopy(), Exception);
}

TEST(ObjectModel, DictionaryCopiesKeysSoMutatingAKeyLaterChangesNothing) {
  auto key = std::make_shared<MutableString>("k");
  auto d = mdict();
  d->setObject(num(1), key);
  // If the table kept the caller's string, this change would alter the text of a stored key, and
  // the lookup of "k" below would fail.
  key->setString("other");
  EXPECT_TRUE(isEqual(d->objectForKey("k"), num(1)));
  EXPECT_FALSE(d->objectForKey("other"));
}

// A text key finds only a text of the same characters, in the mutable and the immutable table.
TEST(ObjectModel, TextKeyLookupMatchesOnlyEqualTexts) {
  // `setObject` takes the value first and the key second. The number 1 and the text "1" are
  // separate keys, so a text lookup of "1" has to give "text".
  auto mutableTable = mdict();
  mutableTable->setObject(str("number"), num(1));
  mutableTable->setObject(str("text"), str("1"));
  mutableTable->setObject(str("empty"), str(""));
  // The explicit length keeps the zero byte inside the key; built from the literal alone, the
  // string would end at "a". The lookup of "a" expects nothing, so a comparison that stops at the
  // zero byte is caught.
  mutableTable->setObject(str("nul"), str(std::string("a\0b", 3)));
  mutableTable->setObject(str("mutable"), std::make_shared<MutableString>("m"));
  const Ref<Dictionary> tables[] = {mutableTable, cast<Dictionary>(mutableTable->copy())};
  const std::pair<std::string, const char*> cases[] = {
      {"1", "text"}, {"", "empty"}, {std::string("a\0b", 3), "nul"}, {"a", nullptr}, {"m", "mutable"}, {"2", nullptr}};
  for (const auto& table : tables) {
    for (const auto& [key, value] : cases) {
      SCOPED_TRACE(key);
      auto found = cast<String>(table->objectForKey(std::string_view(key)));
      // A null expected value marks a miss, and both sides then turn into the same placeholder
      // text.
      EXPECT_EQ(found ? found->utf8() : "(none)", value ? value : "(none)");
    }
  }
}

// Adding, replacing and removing in a random order, with keys that often share their slot: the
// dictionary always holds exactly what a reference map holds, by Id and by text lookup, and
// enumerates each entry once; an immutable copy holds the same. Room made ahead now and then
// (which places the entries again) changes none of it.
TEST(ObjectModel, MutableDictionaryAgreesWithAReferenceMapThroughRemovals) {
  auto dictionary = MutableDictionary::make();
  std::map<std::string, int> reference;
  // The fixed seed makes every run perform the same edits, so a failure can be repeated by its
  // step number.
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (int step = 0; step < 20000; ++step) {
    // The shift drops the low bits, which repeat with short periods in a generator of this form.
    // With 300 possible keys over 20,000 steps, each key is likely to be set, replaced and removed
    // many times.
    const std::string key = "k" + std::to_string((next() >> 8) % 300);
    // About one step in three removes, often a key that is not there; the others add or replace.
    if ((next() >> 8) % 3 == 0) {
      dictionary->removeObjectForKey(key);
      reference.erase(key);
    } else {
      dictionary->setObject(num(step), key);
      reference[key] = step;
    }
    if (step % 997 == 0) dictionary->removeObjectForKey(str("absent"));
    // The extra room grows with the step: at step 14990 it is 14990 / 40 = 374 entries beyond the
    // current count.
    if (step % 1499 == 0) dictionary->reserve(dictionary->count() + step / 40);
    // The full comparison is costly, so it runs at every thousandth step and after the last one,
    // 21 times in all.
    if (step % 1000 == 0 || step == 19999) {
      ASSERT_EQ(dictionary->count(), reference.size()) << step;
      for (const auto& [key, value] : reference) {
        ASSERT_EQ(cast<Number>(dictionary->objectForKey(key))->intValue(), value) << key;
        ASSERT_EQ(cast<Number>(dictionary->objectForKey(str(key)))->intValue(), value) << key;
      }
      // The loop over the reference sees only keys that should exist; going through all 300 names
      // also catches a removed key that can still be found.
      for (int i = 0; i < 300; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_EQ(dictionary->objectForKey(key) != nullptr, reference.count(key) == 1) << key;
      }
      std::map<std::string, int> seen;
      dictionary->enumerateKeysAndObjects([&](const Id& key, const Id& value, bool&) {
        // `emplace` reports false for a key already in the map, so an entry enumerated twice fails
        // here even when its value is the same.
        EXPECT_TRUE(seen.emplace(cast<String>(key)->utf8(), cast<Number>(value)->intValue()).second);
      });
      ASSERT_EQ(seen, reference);
      ASSERT_TRUE(isEqual(dictionary->copy(), dictionary));
    }
  }
  dictionary->removeAllObjects();
  EXPECT_EQ(dictionary->count(), 0u);
  EXPECT_EQ(dictionary->objectForKey("k1"), nullptr);
  // Storing and finding a key again shows that clearing leaves the table usable.
  dictionary->setObject(num(1), "k1");
  EXPECT_EQ(cast<Number>(dictionary->objectForKey("k1"))->intValue(), 1);
}

TEST(ObjectModel, NumbersAsKeysFindEachOtherAcrossKinds) {
  auto d = mdict();
  d->setObject(str("one"), num(1));
  EXPECT_TRUE(isEqual(d->objectForKey(num(1.0)), str("one")));
  // `boolean(true)` equals the stored key 1, so this replaces the value "one" and the count stays
  // at 1.
  d->setObject(str("uno"), boolean(true));
  EXPECT_EQ(d->count(), 1u);
}

TEST(ObjectModel, NilAndRangeMisuseThrowNamedExceptions) {
  auto a = marr();
  try {
    a->addObject(nullptr);
    // `FAIL` returns from the test when the call does not throw, so a missing exception cannot
    // pass unnoticed. The catch then checks which exception it was.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kInvalidArgumentException);
  }
  try {
    (void)a->objectAtIndex(0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kRangeException);
  }
  // The array is empty, so index 1 lies beyond its end.
  EXPECT_THROW(a->insertObject(num(1), 1), Exception);
  EXPECT_THROW(mdict()->setObject(nullptr, "k"), Exception);
  EXPECT_THROW(mdict()->setObject(num(1), Id()), Exception);
  auto d = mdict({{"k", 1}});
  // Unlike `setObject`, which throws on a null value, this call takes null as a request to remove
  // the key.
  d->setOrRemove(nullptr, str("k"));
  EXPECT_TRUE(d->empty());
}

TEST(ObjectModel, Descriptions) {
  EXPECT_EQ(null()->description(), "<null>");
  EXPECT_EQ(num(2.5)->description(), "2.5");
  EXPECT_EQ(dataOf("\x01\x02\xff")->description(), "{length = 3, bytes = 0x0102ff}");
  // The two date constructors count from different starts: 0 is the beginning of 2001 here and the
  // beginning of 1970 in the next check.
  EXPECT_EQ(date(0)->description(), "2001-01-01 00:00:00 +0000");
  EXPECT_EQ(Date::withTimeIntervalSince1970(0)->description(), "1970-01-01 00:00:00 +0000");
  EXPECT_EQ(arr({})->description(), "(\n)");
  // "b" is given first but "a" is printed first. Nested collections indent by four more spaces,
  // and the text with a space in it is quoted while the plain ones are not.
  EXPECT_EQ(dict({{"b", arr({1, "two words"})}, {"a", "x"}})->description(),
            "{\n    a = x;\n    b = (\n        1,\n        \"two words\"\n    );\n}");
  auto error = Error::withDescription("Safe Dictionary Domain", 100, "bad path");
  EXPECT_EQ(error->localizedDescription(), "bad path");
  EXPECT_EQ(Error::make("D", 7)->description(),
            "Error Domain=D Code=7 \"The operation couldn\u2019t be completed. (D error 7.)\"");
  EXPECT_EQ(describe(nullptr), "(null)");
}

TEST(ObjectModel, ArrayAndSetQueries) {
  auto a = arr({1, "x", 2.0});
  // The search goes by equality, so the integer 2 finds the double 2.0 at index 2.
  EXPECT_EQ(a->indexOfObject(num(2)), 2u);
  EXPECT_EQ(a->indexOfObject(str("y")), Array::kNotFound);
  EXPECT_TRUE(a->containsObject(str("x")));
  // 1, 1.0 and true are equal and collapse into one member, which leaves two with "a".
  auto s = set({1, 1.0, true, "a"});
  EXPECT_EQ(s->count(), 2u);
  EXPECT_TRUE(s->containsObject(num(1LL)));
  auto ms = cast<MutableSet>(s->mutableCopy());
  ms->addObject(str("b"));
  EXPECT_EQ(s->count(), 2u);
  EXPECT_EQ(ms->count(), 3u);
}

}  // namespace
}  // namespace platform
