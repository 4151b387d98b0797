/*
 * Checks how a format is filled with arguments, and when a translation may stand in for the
 * English text. The early tests take the steps singly: the key made from a hash, the plural
 * arguments, the agreement of two formats, and the filling. The later ones go through
 * KVLocalizedFormatString, which uses a translation only if its conversions agree with the English
 * ones. Translations and the pack switch live in the plug-ins' shared state, which the tests set
 * under its mutex and the fixture clears after each test.
 */
#include "widgetsupport/formatting/localized_format_string.h"

#include <gtest/gtest.h>

#include "formatting_test_plugins.h"
#include "localisation/i18n_context.h"

namespace {

using formatting_test::state;

class LocalizedFormatStringTest : public ::testing::Test {
 protected:
  // The state is one object for the whole process, so a translation left behind would change the
  // result of a later test.
  void TearDown() override {
    std::lock_guard lock(state().mutex);
    state().translations.clear();
    state().packInUse = false;
    state().packArguments.clear();
  }
  static void translate(uint32_t hash, std::string text) {
    std::lock_guard lock(state().mutex);
    // Stores the text under the same key form that the lookup uses, so a test can give the bare
    // hash.
    state().translations[KVLegacyStringKeyForHash(hash)] = std::move(text);
  }
  static void usePack() {
    std::lock_guard lock(state().mutex);
    state().packInUse = true;
  }
};

TEST_F(LocalizedFormatStringTest, KeysAreTheHashInBase62) {
  // Digits run 0-9, a-z, A-Z. So 61 is the last single digit, "Z", and 62 carries over to "10".
  const std::pair<uint32_t, const char*> cases[] = {
      {0xcd5946c2, "3L9CIW"}, {0, "0"}, {61, "Z"}, {62, "10"}, {0xffffffff, "4GFfc3"}};
  for (const auto& [hash, key] : cases) EXPECT_EQ(KVLegacyStringKeyForHash(hash), key) << hash;
}

TEST_F(LocalizedFormatStringTest, PluralArgumentsPairEachIntegerConversionWithOne) {
  using A = KVFormatArgument;
  struct Case {
    const char* format;
    std::vector<A> arguments;
    std::vector<int64_t> expected;
  };
  // Each integer conversion adds a 1 and then its value, while objects and reals add nothing. An
  // explicit position is followed, so "%2$ld" takes the second argument, -4, and "%%" uses up no
  // argument.
  const Case cases[] = {
      {"%d days ago", {A::integer(3)}, {1, 3}},
      {"%@ posts", {A::object("3")}, {}},
      {"%.1f and %@ then %d", {A::real(1.5), A::object("x"), A::integer(7)}, {1, 7}},
      {"%2$ld of %1$@", {A::object("x"), A::integer(-4)}, {1, -4}},
      {"100%% done %d", {A::integer(5)}, {1, 5}},
      {"%d and %d", {A::integer(5)}, {1, 5}},  // the second conversion has no argument
  };
  for (const auto& c : cases) EXPECT_EQ(KVFormatPluralArguments(c.format, c.arguments), c.expected) << c.format;
}

TEST_F(LocalizedFormatStringTest, ConversionsAgreeOnlyForTheSameReadsOfTheSameKinds) {
  // What counts is which argument is read as which kind, not the order in the text: "%2$d von
  // %1$@" still reads an object first and an integer second. "%d" and "%ld" are one kind, and "%%"
  // does not count.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"%d days ago", "il y a %d jours", true},
      {"%d days ago", "vor %ld Tagen", true},
      {"%@ of %d", "%2$d von %1$@", true},
      {"%d days ago", "%@ days ago", false},   // another kind
      {"%d days ago", "%d %d days", false},    // another count
      {"%@ posts", "posts", false},            // a conversion dropped
      {"%@ of %d", "%1$d von %2$@", false},    // kinds swapped between arguments
      {"%d days ago", "%n days", false},
      {"50%% off %@", "%@ : -50 %%", true},
  };
  for (const auto& [english, translation, agree] : cases)
    EXPECT_EQ(KVFormatConversionsAgree(english, translation), agree) << english << " / " << translation;
}

TEST_F(LocalizedFormatStringTest, FillingNeverReadsAMissingArgumentOrWritesThroughN) {
  using A = KVFormatArgument;
  const std::vector<A> one{A::integer(7)};
  // There is no second argument, so the second conversion stays as written.
  EXPECT_EQ(KVFormatWithArguments("%d of %d", one), "7 of %d");
  // "%n" yields no text and "%%" yields one percent sign.
  EXPECT_EQ(KVFormatWithArguments("%d%n%%", one), "7%");
  EXPECT_EQ(KVFormatWithArguments("%02ld:%02ld", std::vector<A>{A::integer(5), A::integer(3)}), "05:03");
  EXPECT_EQ(KVFormatWithArguments("%2$@ %1$@", std::vector<A>{A::object("a"), A::object("b")}), "b a");
  // A position too large for any argument list, or the position 0, is left in the text as it
  // stands.
  EXPECT_EQ(KVFormatWithArguments("%99999999999999999999$@ %0$d", one), "%99999999999999999999$@ %0$d");
  // 1.25 is exact in binary, and the tie goes to the even digit, giving 1.2 and not 1.3.
  EXPECT_EQ(KVFormatWithArguments("%.1f", std::vector<A>{A::real(1.25)}), "1.2");
  const platform::locale::Locale german("de_DE");
  EXPECT_EQ(KVFormatWithArguments("%.1f", std::vector<A>{A::real(2.5)}, &german), "2,5");
}

TEST_F(LocalizedFormatStringTest, UsesTheTranslationWhenItsConversionsAgree) {
  translate(0x3e73f7f5, "il y a %d jours");
  EXPECT_EQ(KVLocalizedFormatString("%d days ago", 0x3e73f7f5, {KVFormatArgument::integer(3)}), "il y a 3 jours");
}

TEST_F(LocalizedFormatStringTest, ATranslationWithOtherConversionsFallsBackToEnglish) {
  translate(0x3e73f7f5, "il y a %@ jours %s");
  EXPECT_EQ(KVLocalizedFormatString("%d days ago", 0x3e73f7f5, {KVFormatArgument::integer(3)}), "3 days ago");
  translate(0x57ee9d3e, "%d%d%d");
  EXPECT_EQ(KVLocalizedFormatString("%@ likes", 0x57ee9d3e), "%@ likes");
}

TEST_F(LocalizedFormatStringTest, NoArgumentsReturnTheFormatWithItsPlaceholderOnBothPaths) {
  translate(0x484b5d6f, "%@ Mio.");
  EXPECT_EQ(KVLocalizedFormatString("%@M", 0x484b5d6f), "%@ Mio.");
  usePack();
  // The pack plug-in returns no text, so the stored translation still applies; the next key has
  // none and gives the English format.
  EXPECT_EQ(KVLocalizedFormatString("%@M", 0x484b5d6f), "%@ Mio.");
  EXPECT_EQ(KVLocalizedFormatString("%@B", 0x4e63a5c5), "%@B");
}

TEST_F(LocalizedFormatStringTest, TheLanguagePackIsAskedWithThePluralArguments) {
  usePack();
  EXPECT_EQ(KVLocalizedFormatString("%d days ago", 0x3e73f7f5, {KVFormatArgument::integer(3)}), "3 days ago");
  EXPECT_EQ(KVLocalizedFormatString("%@ posts", 0x69125356, {KVFormatArgument::object("4")}), "4 posts");
  // Taken only after the calls above, because the pack lookup locks this same mutex, which is not
  // recursive.
  std::lock_guard lock(state().mutex);
  ASSERT_EQ(state().packArguments.size(), 2u);
  EXPECT_EQ(state().packArguments[0], (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(state().packArguments[1].empty());
}

}  // namespace
