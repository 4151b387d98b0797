// Text services: expressions (options, regions, replacement, compile errors), composed
// characters (against lines of Unicode's grapheme break test), paragraph direction (against
// lines of Unicode's bidirectional character test), folding; attributed-string edits keep each
// character's attributes; digests.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/digest/digest.h"
#include "platform/text/attributed_string.h"
#include "platform/text/text.h"
#include "platform/text/unicode_test_files.h"

namespace platform::text {
namespace {

TEST(Regex, OptionsRegionsAndReplacement) {
  std::string error;
  EXPECT_EQ(Regex::make(u"([a-", 0, &error), nullptr);
  EXPECT_NE(error.find("U_REGEX"), std::string::npos);

  auto caseless = Regex::make(u"^ab$", kRegexCaseInsensitive);
  EXPECT_TRUE(caseless->firstMatch(u"AB"));
  EXPECT_FALSE(Regex::make(u"^ab$", 0)->firstMatch(u"AB"));
  // Anchors hold at the bounds of the searched range.
  EXPECT_EQ(caseless->firstMatch(u"xxABxx", Range{2, 2}), (Range{2, 2}));
  EXPECT_FALSE(caseless->firstMatch(u"xxABxx", Range{1, 3}));
  EXPECT_EQ(caseless->firstMatch(u"ab", Range{1, 100}), std::nullopt);  // cut to the text

  auto digits = Regex::make(u"([0-9]+)", 0);
  EXPECT_EQ(digits->replacingMatches(u"a1b22c", u"<$1>"), u"a<1>b<22>c");
  EXPECT_EQ(digits->replacingMatches(u"none", u""), u"none");
}

TEST(Text, ComposedCharactersAndFolding) {
  EXPECT_TRUE(composedCharacterRanges(u"").empty());
  const auto ranges = composedCharacterRanges(u"e\u0301\U0001F44D\U0001F3FDx");
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1], (Range{2, 4}));
  EXPECT_EQ(fold(u"ÉcOLE", kCompareCaseInsensitive), u"école");
  EXPECT_EQ(fold(u"ÉcOLE", kCompareDiacriticInsensitive), u"EcOLE");
  EXPECT_EQ(compare(u"Straße", u"STRASSE", kCompareCaseInsensitive), 0);
  EXPECT_EQ(compare(u"a", u"b", 0), -1);
  EXPECT_EQ(stripCombiningMarks(u"Crème brûlée"), u"Creme brulee");
  EXPECT_EQ(uppercase(u"straße"), u"STRASSE");
  EXPECT_TRUE(isWhitespaceOrNewline(U'\u00A0'));
  EXPECT_FALSE(isWhitespaceOrNewline(U'x'));
}

// Lines of GraphemeBreakTest.txt, a few for each rule that joins or parts characters.
constexpr const char* kGraphemeBreakLines[] = {
    "\u00F7 000D \u00D7 000A \u00F7 0061 \u00F7 000A \u00F7 0308 \u00F7",  // CR LF; controls stand alone
    "\u00F7 000D \u00F7 0308 \u00F7 000A \u00F7",
    "\u00F7 0001 \u00F7 0308 \u00D7 0903 \u00F7",
    "\u00F7 1100 \u00D7 AC00 \u00F7",  // Hangul syllable sequences
    "\u00F7 1160 \u00D7 11A8 \u00F7",
    "\u00F7 AC01 \u00D7 11A8 \u00F7 1100 \u00F7",
    "\u00F7 AC00 \u00D7 0308 \u00F7 AC01 \u00F7",
    "\u00F7 0020 \u00D7 0308 \u00F7 0020 \u00F7",  // extending characters and the joiner
    "\u00F7 0061 \u00D7 200D \u00F7 2701 \u00F7",
    "\u00F7 0061 \u00D7 0903 \u00F7 0062 \u00F7",  // spacing marks
    "\u00F7 0061 \u00F7 0600 \u00D7 0062 \u00F7",  // prepended characters
    "\u00F7 1F476 \u00D7 1F3FF \u00D7 0308 \u00D7 200D \u00D7 1F476 \u00D7 1F3FF \u00F7",  // emoji sequences
    "\u00F7 0061 \u00D7 1F3FF \u00F7 1F476 \u00D7 200D \u00D7 1F6D1 \u00F7",
    "\u00F7 1F1E6 \u00D7 1F1E7 \u00F7 1F1E8 \u00F7 0062 \u00F7",  // regional-indicator pairs
    "\u00F7 0061 \u00F7 1F1E6 \u00D7 1F1E7 \u00F7 1F1E8 \u00D7 1F1E9 \u00F7 0062 \u00F7",
};

// Where one line's composed characters disagree with the boundaries it marks (empty: nowhere):
// the ranges, and at every offset of both encodings the widened empty range and prefix.
template <typename View>
std::string widenedMismatch(View text, const std::vector<size_t>& boundaries, const char* encoding) {
  for (size_t k = 0; k <= text.size(); ++k) {
    const size_t before = *std::prev(std::upper_bound(boundaries.begin(), boundaries.end(), k));
    const size_t after = *std::lower_bound(boundaries.begin(), boundaries.end(), k);
    if (composedCharacterRange(text, Range{k, 0}) != Range{before, after - before} ||
        composedCharacterRange(text, Range{0, k}) != Range{0, after})
      return std::string(encoding) + " offset " + std::to_string(k);
  }
  return "";
}

std::string graphemeMismatch(const unicode_test_files::GraphemeBreakCase& c) {
  std::vector<size_t> ends;
  for (const Range& r : composedCharacterRanges(c.utf16)) ends.push_back(r.location + r.length);
  if (!std::equal(ends.begin(), ends.end(), c.utf16Boundaries.begin() + 1, c.utf16Boundaries.end()))
    return "ranges";
  const std::string utf16 = widenedMismatch(std::u16string_view(c.utf16), c.utf16Boundaries, "UTF-16");
  return utf16.empty() ? widenedMismatch(std::string_view(c.utf8), c.utf8Boundaries, "UTF-8") : utf16;
}

TEST(ComposedCharacters, FollowTheGraphemeBreakTestLines) {
  for (const char* line : kGraphemeBreakLines) {
    const auto c = unicode_test_files::parseGraphemeBreakLine(line);
    ASSERT_TRUE(c) << line;
    EXPECT_EQ(graphemeMismatch(*c), "") << line;
  }
  // Ranges are cut to the text; empty text has one boundary.
  EXPECT_EQ(composedCharacterRange(u"e\u0301x", Range{1, 100}), (Range{0, 3}));
  EXPECT_EQ(composedCharacterRange(u"e\u0301x", Range{7, 0}), (Range{3, 0}));
  EXPECT_EQ(composedCharacterRange(u"", Range{0, 5}), (Range{0, 0}));
  EXPECT_EQ(composedCharacterRange(std::string_view(""), Range{3, 0}), (Range{0, 0}));
  // A lone surrogate, and an ill-formed UTF-8 byte (read as U+FFFD), is a character of its own,
  // which a following mark extends.
  EXPECT_EQ(composedCharacterRange(std::u16string_view(u"a\xD800\u0301" u"b"), Range{1, 1}), (Range{1, 2}));
  EXPECT_EQ(composedCharacterRange(std::string_view("a\xFF\xCC\x81" "b"), Range{2, 0}), (Range{1, 3}));
}

TEST(ComposedCharacters, FollowTheWholeGraphemeBreakTestFile) {
  const auto file = unicode_test_files::caseLines(unicode_test_files::graphemeBreakTestPath());
  ASSERT_EQ(file.problem, "");
  for (const std::string& line : file.lines) {
    const auto c = unicode_test_files::parseGraphemeBreakLine(line);
    ASSERT_TRUE(c) << line;
    EXPECT_EQ(graphemeMismatch(*c), "") << line;
  }
}

// Lines of BidiCharacterTest.txt with an automatic paragraph direction (embedding and override
// controls do not count; numbers and neutrals are not strong), level 1 right to left.
struct DirectionCase {
  const char* codePoints;
  int level;
};
constexpr DirectionCase kAutoDirectionLines[] = {
    {"202E 0061 202A 0062 202C 2066 0063 2069 202A 0064 202C 0065 202C", 0},
    {"202D 05D0 202B 05D1 202C 2068 05D2 2069 202B 05D3 202C 05D4 202C", 1},
    {"202B 0061 0028 0062 202C 202E 0029", 0},
    {"202A 202E 0061 202C 0028 05D0 202C 202D 0029 202C", 0},
    {"202E 202D 05D0 202C 0028 202C 202B 0061 0029 0062", 1},
    {"062A 0031 002F 0032", 1},
    {"002B 0661 0028 0662 0029", 0},
    {"0661 2069 0028 0662 0029", 0},
    {"", 0},
};

// Rule P2 for isolates: the letters between an isolate initiator (LRI, RLI, FSI) and its PDI do
// not count. In each case the first strong letter lies inside an isolate: the answer changes when
// isolates are not skipped, or (the second nested case) when a PDI closes more than its own
// ("⁨@user⁩ שלום": a user name isolated by FSI ... PDI, then Hebrew).
constexpr DirectionCase kIsolateCases[] = {
    {"2068 0040 0075 0073 0065 0072 2069 0020 05E9 05DC 05D5 05DD", 1},  // FSI holding LTR, then RTL
    {"2068 05D0 2069 0061", 0},                                          // FSI holding RTL, then LTR
    {"2067 05D0 2069 0061", 0},                                          // RLI holding RTL, then LTR
    {"2066 0061 2069 05D0", 1},                                          // LRI holding LTR, then RTL
    {"2066 2067 05D0 2069 0061 2069 0062", 0},  // nested: the first PDI closes the RLI alone, ...
    {"2066 2067 0061 2069 05D0 2069 0062", 0},  // ... so what follows it is still isolated
    {"2067 05D0", 0},                           // an isolate without its PDI runs to the end
    {"2069 2067 05D0 2069 0061", 0},            // a PDI without an isolate is passed over
};

std::string utf8Of(const char* codePoints) {
  std::string line = std::string(codePoints) + ";2;0";
  return unicode_test_files::parseBidiCharacterLine(line)->utf8;
}

TEST(ParagraphDirection, FollowsRulesP2AndP3) {
  for (const DirectionCase& c : kAutoDirectionLines)
    EXPECT_EQ(isRightToLeftParagraph(utf8Of(c.codePoints)), c.level == 1) << c.codePoints;
  for (const DirectionCase& c : kIsolateCases)
    EXPECT_EQ(isRightToLeftParagraph(utf8Of(c.codePoints)), c.level == 1) << "isolates: " << c.codePoints;
  EXPECT_FALSE(isRightToLeftParagraph("\xFF\xFE 1"));  // ill-formed bytes have no direction
  EXPECT_TRUE(isRightToLeftParagraph("\xFF\xD7\x90"));
}

TEST(ParagraphDirection, FollowsTheWholeBidiCharacterTestFile) {
  const auto file = unicode_test_files::caseLines(unicode_test_files::bidiCharacterTestPath());
  ASSERT_EQ(file.problem, "");
  size_t automatic = 0;
  for (const std::string& line : file.lines) {
    const auto c = unicode_test_files::parseBidiCharacterLine(line);
    ASSERT_TRUE(c) << line;
    if (c->direction != 2) continue;
    ++automatic;
    EXPECT_EQ(isRightToLeftParagraph(c->utf8), c->paragraphLevel == 1) << line;
  }
  EXPECT_GT(automatic, 0u);
}

TEST(AttributedString, EditsKeepAttributesAndRangesAreChecked) {
  auto a = dict({{"k", "a"}}), b = dict({{"k", "b"}});
  MutableAttributedString s(u"hello world", a);
  s.setAttributes(b, Range{6, 5});
  s.replaceCharactersInRange(Range{5, 1}, u", ");  // takes the replaced character's attributes
  EXPECT_EQ(s.text(), u"hello, world");
  EXPECT_TRUE(s.attributesAtIndex(6)->isEqual(*a));
  Range run;
  EXPECT_TRUE(s.attributesAtIndex(7, &run)->isEqual(*b));
  EXPECT_EQ(run, (Range{7, 5}));
  s.setAttributes(a, Range{7, 5});
  EXPECT_EQ(s.runs().size(), 1u);  // equal neighbours join
  s.deleteCharactersInRange(Range{0, 7});
  EXPECT_EQ(s.text(), u"world");
  s.replaceCharactersInRange(Range{5, 0}, u"!");  // at the end: the character before's attributes
  EXPECT_TRUE(s.attributesAtIndex(5)->isEqual(*a));

  EXPECT_THROW(s.setAttributes(b, Range{3, 9}), Exception);
  EXPECT_THROW((void)s.attributesAtIndex(6), Exception);
  EXPECT_THROW((void)s.attributedSubstringFromRange(Range{7, 0}), Exception);

  auto copy = cast<AttributedString>(s.copy());
  EXPECT_EQ(copy->className(), "AttributedString");
  EXPECT_TRUE(copy->isEqual(s));
  s.replaceCharactersInRange(Range{0, 1}, u"W");
  EXPECT_FALSE(copy->isEqual(s));
}

TEST(Digest, HexOfKnownVectors) {
  EXPECT_EQ(digest::hexString(digest::md5("The quick brown fox jumps over the lazy dog")),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(digest::hexString(digest::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::hexString(digest::md5(std::string("\0\xff", 2))).size(), 32u);
}

}  // namespace
}  // namespace platform::text
