// Lower-casing and trimming: what each cuts or folds, and that multi-byte characters stay whole.
#include "platform/objects/text_trim.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct TrimCase {
  std::string_view in, out;
};

TEST(TextTrim, AsciiLowercaseFoldsOnlyASCIILetters) {
  for (const TrimCase& c : {TrimCase{"", ""}, TrimCase{"Com.Halvern.PUSHMEND", "com.halvern.pushmend"},
                        TrimCase{"\xC3\x84" "B@[`{Z", "\xC3\x84" "b@[`{z"}, TrimCase{"09-_~", "09-_~"}}) {
    EXPECT_EQ(platform::asciiLowercase(c.in), c.out) << c.in;
  }
}

TEST(TextTrim, TrimASCIIWhitespaceKeepsInnerAndNonASCIISpace) {
  for (const TrimCase& c : {TrimCase{"", ""}, TrimCase{" \t\n\v\f\r", ""}, TrimCase{"\ta b\r\n", "a b"},
                        TrimCase{"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}}) {
    EXPECT_EQ(platform::trimASCIIWhitespace(c.in), c.out) << c.in;
  }
}

TEST(TextTrim, TrimWhitespaceCutsUnicodeSpaceWhole) {
  for (const TrimCase& c : {
           TrimCase{"", ""},
           TrimCase{" \xE3\x80\x80\xC2\xA0", ""},                                  // ASCII, U+3000, NBSP
           TrimCase{"\xC2\x85" "a b\xE2\x80\xA8\xE2\x80\x8A", "a b"},              // NEL; U+2028, U+200A
           TrimCase{"\xE1\x9A\x80" "x\xE2\x81\x9F\xE2\x80\xAF", "x"},              // U+1680; U+205F, U+202F
           TrimCase{"x\xE3\x81\x80", "x\xE3\x81\x80"},                             // U+3040 is no space
           TrimCase{"x\xE2\x80\x8B", "x\xE2\x80\x8B"},                             // nor U+200B
           TrimCase{"\xE3\x80", "\xE3\x80"},                                       // a cut-off sequence stays
       }) {
    EXPECT_EQ(platform::trimWhitespace(c.in), c.out) << c.in;
  }
}

}  // namespace
