// The format engine: placeholders, padding, integer presentations and the exact error texts.
#include "support/brindle/format.h"

#include <gtest/gtest.h>

#include "support/brindle/exception.h"

namespace brindle {
namespace {

// Returns the text of the BadFormatArg that formatting raises, or "(no error)" when it succeeds,
// so a missing error shows up as a plain text mismatch. Other exception types are not caught here
// and fail the calling test.
template <class... Args>
std::string formatError(std::string_view fmt, const Args&... args) {
  try {
    sformat(fmt, args...);
  } catch (const BadFormatArg& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Format, PlaceholdersAndBraces) {
  // The first two characters are the placeholder and the remaining `}}` is an escaped brace, which
  // gives "abc" followed by one "}".
  EXPECT_EQ("abc}", sformat("{}}}", "abc"));
  EXPECT_EQ("{x} b a", sformat("{{x}} {1} {0}", "a", "b"));
  EXPECT_EQ("a-b", sformat("{}-{}", std::string("a"), std::string_view("b")));
  EXPECT_EQ("TypeError: expected dynamic type 'object', but had type 'int64'",
            sformat("TypeError: expected dynamic type '{}', but had type '{}'", "object", "int64"));
  // The cast matters: it selects the C string handling, where a null pointer prints as a marker
  // instead of being read.
  EXPECT_EQ("(null)", sformat("{}", static_cast<const char*>(nullptr)));
  std::string out = "keep ";
  // format appends to the string it is given and sformat returns a new one, so the earlier "keep "
  // has to survive.
  format(out, "{}", "x");
  EXPECT_EQ("keep x", out);
}

TEST(Format, PaddingAndPrecisionOfTexts) {
  struct Case {
    const char* format;
    const char* expected;
  };
  // Width is a minimum, so `{:2}` leaves "abc" whole, while precision cuts. When centring, the odd
  // fill character goes to the right: width 6 leaves 3 spaces, one before and two after. In
  // `{:-^7.1}` the '-' is a fill because an alignment follows it; the text is cut to "a" first,
  // then gets 3 dashes on each side.
  for (const Case& c : {Case{"{:>6}", "   abc"}, {"{:^6}", " abc  "}, {"{:*<6}", "abc***"},
                        {"{:.2}", "ab"}, {"{:6}", "abc   "}, {"{:2}", "abc"}, {"{:s}", "abc"},
                        {"{:-^7.1}", "---a---"}}) {
    EXPECT_EQ(c.expected, sformat(c.format, "abc")) << c.format;
  }
  EXPECT_EQ(std::string(300, '.') + "abc", sformat("{:.>303}", "abc"));
}

TEST(Format, CharactersOfTextsAsIntegers) {
  // `[1]` and `.1` both pick the character at index 1, here 'b', which is 98 or 0x62. Without a
  // presentation it prints as a character; an integer presentation prints its code.
  EXPECT_EQ("62", sformat("{0[1]:x}", "abc"));
  EXPECT_EQ("0x62", sformat("{0.1:#x}", std::string("abc")));
  EXPECT_EQ("b", sformat("{0[1]}", "abc"));
  EXPECT_EQ("98", sformat("{0[1]:d}", "abc"));
  EXPECT_EQ("0b1100010", sformat("{0[1]:#b}", "abc"));
  EXPECT_EQ("0B1100010", sformat("{0[1]:#B}", "abc"));
  // The octal prefix is a bare "0": 98 is 1*64 + 4*8 + 2, so the digits are 142.
  EXPECT_EQ("0142", sformat("{0[1]:#o}", "abc"));
  EXPECT_EQ("+98", sformat("{0[1]:+d}", "abc"));
  // The sign counts towards the width and zeros go after it: '+', three zeros and "98" make 6.
  // Without the leading 0, as in the next case, spaces go before the sign.
  EXPECT_EQ("+00098", sformat("{0[1]:+06d}", "abc"));
  EXPECT_EQ("  +98", sformat("{0[1]:+5d}", "abc"));
  // The byte is read as a signed value, so 0xff gives -1 and not 255.
  EXPECT_EQ("-1", sformat("{0[0]:d}", "\xff"));
  EXPECT_THROW(sformat("{0[5]}", "abc"), std::out_of_range);
  // A null text has no character 0, so indexing it throws, although a plain `{}` prints "(null)".
  EXPECT_THROW(sformat("{0[0]}", static_cast<const char*>(nullptr)), std::out_of_range);
}

TEST(Format, IntegerArguments) {
  EXPECT_EQ("1,234,567", sformat("{:,d}", 1234567));
  EXPECT_EQ("ff", sformat("{:x}", 255u));
  // Zero padding goes between the base prefix and the digits: "-", "0x", two zeros and "ff" fill
  // the width of 7.
  EXPECT_EQ("-0x00ff", sformat("{:#07x}", -255));
  // With default indexes `*` takes the width from the argument just before the value. With
  // explicit ones the value index comes first and the width index follows the `*`.
  EXPECT_EQ("   ab", sformat("{:>*}", 5, "ab"));
  EXPECT_EQ("ab   ", sformat("{1:*0}", 5, "ab"));
}

TEST(Format, ErrorTexts) {
  struct Case {
    const char* format;
    const char* message;
  };
  // Errors in the brace structure or in mixing index styles carry the "brindle::format:" prefix,
  // while the others quote the placeholder as written. Rows starting with `{0[1]` select the
  // character 'b' to reach the integer rules, since both arguments are texts. The max in the `{2}`
  // row is the argument count, not the highest valid index.
  const Case cases[] = {
      {"}", "brindle::format: single '}' in format string"},
      {"{", "brindle::format: '}' at end of format string"},
      {"{0", "brindle::format: missing ending '}'"},
      {"{} {1}", "brindle::format: may not have both default and explicit arg indexes"},
      {"{1} {}", "brindle::format: may not have both default and explicit arg indexes"},
      {"{2}", "invalid format argument {2}: argument index out of range, max=2"},
      {"{:d}", "invalid format argument {:d}: invalid specifier 'd'"},
      {"{:+}", "invalid format argument {:+}: sign specifier only allowed on numbers"},
      {"{:=5}", "invalid format argument {:=5}: '='alignment only allowed on numbers"},
      {"{:#}", "invalid format argument {:#}: base prefix ('#') specifier only allowed on integers"},
      {"{:,}", "invalid format argument {:,}: thousands separator (',') only allowed on integers"},
      {"{:<06}", "invalid format argument {:<06}: alignment specified twice"},
      {"{:sx}", "invalid format argument {:sx}: extra characters in format string"},
      {"{x}", "invalid format argument {x}: argument index must be integer"},
      {"{-1}", "invalid format argument {-1}: argument index must be non-negative"},
      {"{0]}", "invalid format argument {0]}: unmatched ']'"},
      {"{0.x}", "invalid format argument {0.x}: integer key required"},
      {"{0[a]}", "invalid format argument {0[a]}: integer key required"},
      {"{0[1]:.2}", "invalid format argument {0[1]:.2}: precision not allowed on integers"},
      {"{0[1]:#c}", "invalid format argument {0[1]:#c}: base prefix not allowed with 'c' specifier"},
      {"{0[1]:#d}", "invalid format argument {0[1]:#d}: base prefix not allowed with 'd' specifier"},
      {"{0[1]:,n}", "invalid format argument {0[1]:,n}: cannot use ',' with the 'n' specifier"},
      {"{0[1]:,x}",
       "invalid format argument {0[1]:,x}: thousands separator (',') not allowed with 'x' "
       "specifier"},
      {"{0[1]:q}", "invalid format argument {0[1]:q}: invalid specifier 'q'"},
      {"{:*}", "invalid format argument {:*}: dynamic field width argument must be integral"},
      {"{:*1}",
       "invalid format argument {:*1}: cannot provide width arg index without value arg index"},
      {"{0:*}",
       "invalid format argument {0:*}: cannot provide value arg index without width arg index"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message, formatError(c.format, "ab", "cd")) << c.format;
  }
  // Kept out of the table because it needs an integer argument for the width.
  EXPECT_EQ("brindle::format: invalid width", formatError("{:*}", -5, "ab"));
}

TEST(Format, OversizedWidthsAndPrecisionsAreFormatErrors) {
  // A width is padding really written, so anything above the cap fails instead of building it.
  const std::string tooWide = "width too large, max=" + std::to_string(FormatSpec::kMaxWidth);
  const std::string capText = std::to_string(FormatSpec::kMaxWidth);
  // This width does not fit in 32 bits, while 2000000 below does; both have to end in the same
  // message.
  EXPECT_EQ("invalid format argument {:99999999999}: " + tooWide,
            formatError("{:99999999999}", "a"));
  EXPECT_EQ("invalid format argument {:2000000}: " + tooWide, formatError("{:2000000}", "a"));
  // The low 32 bits of 2^40 are all zero, so a width narrowed before the range check would pass as
  // 0.
  EXPECT_EQ("invalid format argument {:*}: " + tooWide,
            formatError("{:*}", int64_t{1} << 40, "a"));
  EXPECT_EQ("invalid format argument {1:*0}: " + tooWide,
            formatError("{1:*0}", FormatSpec::kMaxWidth + 1, "a"));
  EXPECT_EQ("invalid format argument {:.99999999999}: precision too large",
            formatError("{:.99999999999}", "a"));
  EXPECT_EQ("invalid format argument {1:*99999999999}: width argument index too large",
            formatError("{1:*99999999999}", 1, "a"));
  // The cap itself is allowed.
  std::string out;
  format(out, "{:" + capText + "}", "a");
  EXPECT_EQ(static_cast<std::size_t>(FormatSpec::kMaxWidth), out.size());
  // Needed because format appends; without it the second size would be twice the cap.
  out.clear();
  format(out, "{:*}", FormatSpec::kMaxWidth, "a");
  EXPECT_EQ(static_cast<std::size_t>(FormatSpec::kMaxWidth), out.size());
}

TEST(Format, OutputKeepsTextBeforeTheFailingPlaceholder) {
  std::string out;
  // Text is written as the format string is processed and is not rolled back: "ok a " is already
  // in place when `{:d}` rejects the text "b".
  EXPECT_THROW(format(out, "ok {} {:d}", "a", "b"), BadFormatArg);
  EXPECT_EQ("ok a ", out);
}

}  // namespace
}  // namespace brindle
