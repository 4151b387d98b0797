// The string extension families: the edge cases of each family and the mended ones (every check
// mark removed, base 36 refusing what it cannot hold, integer base-32 sums).
#include "widgetsupport/services/string_extensions.h"

#include <gtest/gtest.h>

#include <vector>

namespace widgetsupport {
namespace {

using platform::str;

// Reads an array of platform strings as UTF-8 for comparison. An element of another kind is not
// allowed, as the cast result is used unchecked.
std::vector<std::string> texts(const platform::Array& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(platform::cast<platform::String>(item)->utf8());
  return out;
}

// With no character to object to, both checks hold, even the one for a single emoji. A caller that
// needs at least one emoji must rule out the empty text itself.
TEST(StringEmoji, EmptyStringIsOnlyEmojiAndTextTypeZero) {
  EXPECT_TRUE(containsOnlyEmoji(*str("")));
  EXPECT_TRUE(containsOnlySingleEmoji(*str("")));
  EXPECT_EQ(textType(*str("")), 0);
  EXPECT_EQ(containedEmojis(*str(""))->count(), 0u);
}

TEST(StringEmoji, ComposedCharactersAreJudgedWhole) {
  struct Case {
    const char* text;
    bool onlyEmoji, single;
    long type;
  };
  // Each of the first six rows is one visible character made of several code points, so a check
  // that went by code point or UTF-16 unit would count more than one. The type is 1 in the rows
  // that hold a letter and 0 in the others.
  const Case cases[] = {
      {"👍🏽", true, true, 0},                // modifier base with a skin tone: one character
      {"❤️", true, true, 0},                  // text-default symbol with the emoji selector
      {"☝🏻", true, true, 0},                 // text-default modifier base with a skin tone
      {"👨‍👩‍👧", true, true, 0},       // joined family
      {"#⃣", true, true, 0},                  // keycap
      {"🇫🇷", true, true, 0},                 // flag (two regional indicators)
      {"😀😀", true, false, 0},
      {"😀 😀", false, false, 0},             // white space is text type 0 but no emoji
      {"😀a", false, false, 1},
      {"a", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containsOnlyEmoji(*str(c.text)), c.onlyEmoji);
    EXPECT_EQ(containsOnlySingleEmoji(*str(c.text)), c.single);
    EXPECT_EQ(textType(*str(c.text)), c.type);
  }
  // The emojis come in text order with the letters skipped, and the skin tone stays attached to
  // its thumb instead of becoming an entry of its own.
  EXPECT_EQ(texts(*containedEmojis(*str("a😀b👍🏽"))), (std::vector<std::string>{"😀", "👍🏽"}));
}

TEST(StringEmoji, LimitLooksOnlyAtTheFirstCharacters) {
  EXPECT_TRUE(containsOnlyEmojiWithLimit(*str("😀😀😀"), 2));
  EXPECT_TRUE(containsOnlyEmojiWithLimit(*str("😀😀a"), 2));  // the letter lies past the limit
  EXPECT_FALSE(containsOnlyEmojiWithLimit(*str("a😀"), 2));
  // A limit of zero or less gives false although no character is looked at, unlike the empty text,
  // which passes the check without a limit.
  EXPECT_FALSE(containsOnlyEmojiWithLimit(*str("😀"), 0));
  EXPECT_FALSE(containsOnlyEmojiWithLimit(*str("😀"), -1));
}

TEST(StringEmoji, AlternationIsBuiltFromTheEmojiData) {
  const std::u16string& alternation = emojiAlternation();
  // The "*" must be escaped, because in a regular expression it would otherwise repeat what stands
  // before it.
  EXPECT_EQ(alternation.substr(0, 5), u"#\u20E3|\\*");
  EXPECT_EQ(alternation.back(), u']');
  // The number of bars pins the size of the built expression, so a change of the emoji data shows
  // up here and this number has to follow it.
  EXPECT_EQ(std::count(alternation.begin(), alternation.end(), u'|'), 353);
}

// The emoji checks match with a factored form of the alternation; it must accept exactly what the
// alternation itself accepts, over single characters, characters with the emoji selector and
// with a skin tone, case variants and keycaps.
TEST(StringEmoji, FactoredFormAcceptsWhatTheAlternationAccepts) {
  // Variation selectors and the zero-width joiner are alternatives of their own, so that a joined
  // sequence matches as a run of several items.
  auto reference = Regex::make(u"^([\uFE00-\uFE0F\u200D]|" + emojiAlternation() + u")+$", 65);
  ASSERT_TRUE(reference);
  auto onlyEmoji = [&](const std::u16string& units) {
    // Each composed character has to be matched from its first unit to its last. A match of only a
    // part, or none, makes the whole text fail.
    for (const TextRange& r : platform::text::composedCharacterRanges(units)) {
      auto m = reference->firstMatch(units, r);
      if (!m || m->location != r.location || m->length != r.length) return false;
    }
    return true;
  };
  // U+24C2 and U+24DC are the capital and small circled M: a pair on which the two forms would
  // part if one ignored case and the other did not.
  std::vector<std::u16string> corpus = {u"#\u20E3", u"*\u20E3", u"7\u20E3", u"#\uFE0F\u20E3", u"\u24DC", u"\u24C2"};
  auto add = [&](char32_t c) {
    std::u16string one;
    // Code points above U+FFFF need a surrogate pair: after subtracting 0x10000, the upper ten
    // bits go to 0xD800 and the lower ten to 0xDC00. U+1F600 leaves 0xF600, which gives D83D and
    // DE00.
    if (c > 0xFFFF) {
      one += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      one += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      one += static_cast<char16_t>(c);
    }
    corpus.push_back(one);
    corpus.push_back(one + u"\uFE0F");
    corpus.push_back(one + u"\U0001F3FB");
    corpus.push_back(one + u"\uFE0F\U0001F3FF");
  };
  // Below U+2000 only every seventh code point is sampled to keep the corpus small; from U+2002 up
  // to U+32FF each one is taken.
  for (char32_t c = 0x20; c < 0x3300; c += (c < 0x2000 ? 7 : 1))
    if (c < 0xD800) add(c);
  for (char32_t c = 0x1F000; c < 0x1FB00; ++c) add(c);
  for (const std::u16string& text : corpus) {
    const auto string = platform::str(platform::utf8FromUtf16(text));
    // An assertion that ends the test at the first difference, since one wrong range could
    // otherwise print thousands of failures.
    ASSERT_EQ(containsOnlyEmoji(*string), onlyEmoji(text)) << string->utf8();
  }
}

TEST(StringHashtags, AllowedCharacters) {
  auto regex = hashtagAllowedCharactersRegex();
  for (const char16_t* ok : {u"summer_2024", u"Été", u"😀fun", u"゛", u"問題"})
    EXPECT_TRUE(regex->firstMatch(ok).has_value()) << platform::utf8FromUtf16(ok);
  // The "#" itself is not an allowed character, so a tag has to be passed without its mark.
  for (const char16_t* bad : {u"", u"a-b", u"a b", u"#tag"})
    EXPECT_FALSE(regex->firstMatch(bad).has_value()) << platform::utf8FromUtf16(bad);
  // The first expression is still held in regex, so the second cannot reuse its address and
  // unequal pointers do mean two objects.
  EXPECT_NE(hashtagAllowedCharactersRegex(), regex);  // a new expression on every call
}

TEST(StringSubsequence, DistanceAndMatching) {
  // The distance is the fewest substitutions needed to make the second text a subsequence of the
  // first; skipped characters cost nothing, so "axbxcx" against "abc" is 0. A text shorter than
  // the pattern has no alignment at all and gives INT64_MAX.
  EXPECT_EQ(minSubstitutionEditDistanceForSubstring(*str("abd"), *str("abc")), 1);
  EXPECT_EQ(minSubstitutionEditDistanceForSubstring(*str("ab"), *str("abc")), INT64_MAX);
  EXPECT_EQ(minSubstitutionEditDistanceForSubstring(*str("xyz"), *str("")), 0);
  EXPECT_EQ(minSubstitutionEditDistanceForSubstring(*str("axbxcx"), *str("abc")), 0);
  EXPECT_EQ(minSubstitutionEditDistanceForSubstring(*str("xxxx"), *str("abc")), 3);

  EXPECT_TRUE(isMatchWithSubstring(*str("xaxb"), *str("ab"), 1));  // under three units: subsequence
  // With -1 the characters must stand next to each other: "ab" is found in "xabx" but not in
  // "xaxb".
  EXPECT_FALSE(isMatchWithSubstring(*str("xaxb"), *str("ab"), -1));
  EXPECT_TRUE(isMatchWithSubstring(*str("xabx"), *str("ab"), -1));
  EXPECT_FALSE(isMatchWithSubstring(*str("abc"), *str(""), -1));
  // Case is ignored before counting, so only "D" against "c" differs: a distance of 1, within a
  // limit of 1 but not of 0.
  EXPECT_TRUE(isMatchWithSubstring(*str("ABD"), *str("abc"), 1));
  EXPECT_FALSE(isMatchWithSubstring(*str("ABD"), *str("abc"), 0));
  // Even a generous limit does not help when the text is shorter than the pattern, because the
  // distance is then INT64_MAX.
  EXPECT_FALSE(isMatchWithSubstring(*str("ab"), *str("abc"), 9));
  EXPECT_TRUE(isSubsequenceWithSubstring(*str("abc"), *str("")));
}

TEST(StringSubstrings, OverlappingOccurrences) {
  std::vector<size_t> at;
  // After a hit the search moves on by one unit, not by the length of the match, so "aa" is found
  // at 0, 1 and 2 and not just at 0 and 2.
  enumerateRangesOfString(*str("aaaa"), *str("aa"), 0, [&](TextRange r) { at.push_back(r.location); });
  EXPECT_EQ(at, (std::vector<size_t>{0, 1, 2}));
  at.clear();
  // With this option value case and accents are ignored, so both words match, at units 0 and 3.
  enumerateRangesOfString(*str("Éa éA"), *str("ea"), 129, [&](TextRange r) { at.push_back(r.location); });
  EXPECT_EQ(at, (std::vector<size_t>{0, 3}));
  at.clear();
  // An empty search text produces no calls; treating it as a match at each position might never
  // advance.
  enumerateRangesOfString(*str("abc"), *str(""), 0, [&](TextRange r) { at.push_back(r.location); });
  EXPECT_TRUE(at.empty());
}

TEST(StringBase36, DecodesEitherCaseAndRefusesWhatItCannotHold) {
  EXPECT_EQ(decodeBase36String(*str("Z"))->utf8(), "35");
  EXPECT_EQ(decodeBase36String(*str("z"))->utf8(), "35");
  // The largest value that fits in 64 unsigned bits, 2^64 - 1; one more is refused on the next
  // line.
  EXPECT_EQ(decodeBase36String(*str("3w5e11264sgsf"))->utf8(), "18446744073709551615");
  EXPECT_EQ(decodeBase36String(*str("3w5e11264sgsg")), nullptr);  // 2^64 would wrap to 0
  EXPECT_EQ(decodeBase36String(*str("a-b")), nullptr);
  EXPECT_EQ(decodeBase36String(*str("ı")), nullptr);  // upper-cases to "I", still not a digit
  // Despite the name the digits are worth up to 35 and the base is 36: 35 × 36 + 35 = 1295. The
  // flag decides whether upper-case digits are read.
  EXPECT_EQ(decodeBase32String(*str("Zz"), true)->utf8(), "1295");
  // 35 × 36^6 has no exact single-precision form; the integer sum is exact.
  EXPECT_EQ(decodeBase32String(*str("zzzzzzz"), false)->utf8(), "78364164095");
  EXPECT_EQ(decodeBase32String(*str("Zz"), false), nullptr);  // lower-case digits only
}

TEST(StringBase36, EncodesTheTextsIntegerValue) {
  // Leading spaces are skipped and reading stops at the first character that is no digit, so "
  // 1295xyz" counts as 1295. A text without a number counts as 0, and 0 encodes to an empty text
  // and not to "0".
  const std::pair<const char*, const char*> cases[] = {
      {"35", "z"}, {"36", "10"}, {"0", ""}, {"abc", ""}, {"", ""}, {"  1295xyz", "zz"},
      {"-1", "3w5e11264sgsf"},                       // two's complement of -1: 2^64 - 1
      {"99999999999999999999", "1y2p0ij32e8e7"},     // saturates at 2^63 - 1, as longLongValue does
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encodeBase36String(*str(text))->utf8(), encoded) << text;
  EXPECT_EQ(decodeBase36String(*encodeBase36String(*str("1234567890123")))->utf8(), "1234567890123");
}

TEST(StringDigests, KnownVectors) {
  // Fixed inputs pin the text form as well as the digest: lower-case hex, 32 digits for MD5 and 64
  // for SHA-256.
  EXPECT_EQ(MD5(*str(""))->utf8(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5(*str("abc"))->utf8(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(SHA256(*str("abc"))->utf8(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StringCleanFields, NameMarksAreAllRemoved) {
  EXPECT_EQ(stringByRemovingInvalidNameCharacters(str("a✓b✓"))->utf8(), "ab");
  EXPECT_EQ(stringByRemovingInvalidNameCharacters(str("☑x✅y✔"))->utf8(), "xy");
  auto plain = str("plain");
  // Pointer comparison: with nothing to remove, the string passed in is handed back without a
  // copy.
  EXPECT_EQ(stringByRemovingInvalidNameCharacters(plain), plain);
  // Locations count UTF-16 units, and the emoji takes two, so the mark is at 2.
  EXPECT_EQ(rangeOfInvalidNameCharacters(*str("😀✓")), (TextRange{2, 1}));
  EXPECT_EQ(rangeOfInvalidNameCharacters(*str("abc")).location, kTextNotFound);
  EXPECT_FALSE(containsOnlyValidNameCharacters(*str("x✔")));
}

TEST(StringCleanFields, UserNames) {
  EXPECT_TRUE(validateUsernameWithPrefixAllowed(*str("Some.one_9"), false));
  EXPECT_FALSE(validateUsernameWithPrefixAllowed(*str("@someone"), false));
  EXPECT_TRUE(validateUsernameWithPrefixAllowed(*str("@someone"), true));
  EXPECT_FALSE(validateUsernameWithPrefixAllowed(*str(""), true));
  // The Kelvin sign lower-cases to "k", so a pattern that ignores case could let it through as a
  // letter. The long "s" in the removal check below is the same trap, as it folds to "s".
  EXPECT_FALSE(validateUsernameWithPrefixAllowed(*str("\u212Aelvin"), false));  // Kelvin sign
  EXPECT_EQ(stringByRemovingInvalidUsernameCharactersPrefixAllowed(*str("@Jo hn!ſ"), false)->utf8(), "John");
  EXPECT_EQ(stringByRemovingInvalidUsernameCharactersPrefixAllowed(*str("@Jo hn!"), true)->utf8(), "@John");
  // The general class methods match case-insensitively.
  EXPECT_TRUE(validateWithRegexCharacterSet(*str("ABC"), *str("a-c")));
  // The set names the characters to keep: "x" and "y" go, while "A" and "B" match "ab" regardless
  // of case and keep their own.
  EXPECT_EQ(stringByRemovingCharactersMatchingRegexCharacterSet(*str("AxBy"), *str("ab"))->utf8(), "AB");
  EXPECT_FALSE(validateWithRegexCharacterSet(*str("a"), *str("z-a")));  // a class that does not compile

  // Ligatures become two letters, accented letters lose their marks and spaces turn into
  // underscores, so the result can be longer than the input.
  EXPECT_EQ(stringByTransformingInvalidUsernameCharacters(*str("Œuvre Æsir café ñ"))->utf8(), "OEuvre_AEsir_cafe_n");
  EXPECT_EQ(stringByStripingCombiningMarks(*str("Ångström"))->utf8(), "Angstrom");
  // Spaces and "@" are removed in any mixture, but only up to the first other character; the later
  // "@" stays.
  EXPECT_EQ(stringAfterRemovingLeadingWhitespaceAndAtCharacters(*str(" @@ name@x"))->utf8(), "name@x");
  EXPECT_EQ(stringAfterRemovingLeadingWhitespaceAndAtCharacters(*str("name"))->utf8(), "name");
  EXPECT_EQ(stringByRemovingLeadingSpaces(*str(" \t\n a b "))->utf8(), "a b ");
  // Counts what a reader sees: "e" with its combining accent, the thumb with its skin tone and the
  // flag are one each.
  EXPECT_EQ(composedCharacterLength(*str("e\u0301👍🏽🇫🇷")), 3u);
}

TEST(StringCleanFields, Email) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The whole text must be an address, so trailing words or a final dot fail it. The domain needs
  // a dot, and none of its labels may start with a hyphen.
  const Case cases[] = {{"a.b@example.com", true}, {"A.B@Example.COM", true}, {"x+tag@sub.example.org", true},
                        {"", false},  {"a b@example.com", false}, {"a@example", false}, {"a@-x.com", false},
                        {"a@b.com.", false}, {"a@b.com trailing", false}, {"(a)@b.com", false}};
  for (const Case& c : cases) EXPECT_EQ(isValidEmail(*str(c.text)), c.valid) << c.text;
  EXPECT_FALSE(containsOnlyValidEmailCharacters(*str("a\\b")));
}

TEST(StringCompare, IgnoresCaseAndDiacritics) {
  EXPECT_EQ(insensitiveCompare(*str("École"), *str("ecole")), 0);
  EXPECT_EQ(insensitiveCompare(*str("a"), *str("B")), -1);
  EXPECT_TRUE(hasInsensitivePrefix(*str("Élan vital"), *str("ela")));
  // The prefix is longer than the text here, which has to give false without reading past the end.
  EXPECT_FALSE(hasInsensitivePrefix(*str("El"), *str("elan")));
  EXPECT_EQ(insensitiveString(*str("ÉCOLE"))->utf8(), "ecole");
}

}  // namespace
}  // namespace widgetsupport
