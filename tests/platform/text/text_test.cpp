// Text services: expressions (options, regions, replacement, compile errors), composed
// characters, folding; attributed-string edits keep each character's attributes; digests.
#include <gtest/gtest.h>

#include "platform/digest/digest.h"
#include "platform/text/attributed_string.h"
#include "platform/text/text.h"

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
