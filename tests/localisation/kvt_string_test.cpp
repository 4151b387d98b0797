// kvt strings: hash keys, token checks, rendering of the English text's tokens, the sources of a
// translation (override, bundled pack, native strings table, English) with their tags, and our
// own value formatter, which never reads past the values a translation names.
#include "localisation/kvt_string.h"

#include <gtest/gtest.h>

#include "localisation/i18n_context.h"
#include "localisation/kvt_sources.h"
#include "localisation/localization_bundles.h"
#include "localisation_test_plugins.h"
#include "platform/app/device.h"
#include "platform/app/temp_root.h"
#include "platform/process/process_info.h"

namespace fs = platform::fs;

namespace {

// Checks how a kvt string gets from its English text and 48-bit hash to the text shown. The hash
// key and the formatter are tested directly; the other tests render whole strings and compare the
// text and, where sources matter, the tag. Translations come from a process-wide override list or
// from a Localizable.strings file written under the temporary root. The fixture resets the shared
// state behind these sources, so a test must set its overrides and system version before it
// renders.
class Pronoun final : public KVI18nKvtParameter {
 public:
  int64_t componentType() const override { return kPronoun; }
  // The capitalize flag follows the token's last field: {KVTPronoun|photo|1} gives "Their photo",
  // while {KVTPronoun|video} gives "their video".
  std::optional<std::string> defaultText(const std::string& text, bool capitalize) const override {
    return (capitalize ? "Their " : "their ") + text;
  }
};

class KvtStringTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    platform::Locale::setPreferredLanguages(std::vector<std::string>{"en"});
    KORUI18NContext::resetForTesting();
    KVCoreLocaleResetLocalizationBundlesForTesting();
    KVBundledLanguagePackLoader::sharedInstance().resetForTesting();
    // The override and tag lists are static and live as long as the process, so an entry pushed by
    // one test would still answer in the next.
    localisation_test::overrides().clear();
    localisation_test::sourceTags().clear();
    std::lock_guard lock(localisation_test::traceMutex());
    localisation_test::traceEvents().clear();
  }
  void TearDown() override {
    platform::Locale::setPreferredLanguages(std::nullopt);
    // The system version is process-wide too; without this the 15.4 set by one test would carry
    // over into those that follow.
    platform::ProcessInfo::setOperatingSystemVersion(platform::ProcessInfo::kDefaultOperatingSystemVersion);
    KORUI18NContext::resetForTesting();
    KVCoreLocaleResetLocalizationBundlesForTesting();
    KVBundledLanguagePackLoader::sharedInstance().resetForTesting();
    TempRootTest::TearDown();
  }
};

TEST(KvtHashKey, Base64Keys) {
  // The number is cut into six-bit digits, highest first, written as 0-9, a-z, A-Z: here 48, 53,
  // 21, 13, 5, 6, 53, 22 give M, R, l, d, 5, 6, R, m.
  EXPECT_EQ(KVKvtHashKey(0xc3554d146d56), "MRld56Rm");
  EXPECT_EQ(KVKvtHashKey(0xcd55d50ebcbb), "Plnl3HOX");
  // Leading zero digits are dropped, yet zero itself still yields one digit rather than an empty
  // key.
  EXPECT_EQ(KVKvtHashKey(0), "0");
  EXPECT_EQ(KVKvtHashKey(63), "_");
  EXPECT_EQ(KVKvtHashKey((uint64_t{1} << 48) - 1), "________");
  // Eight digits hold 48 bits, so the first number that needs a ninth gets no key.
  EXPECT_EQ(KVKvtHashKey(uint64_t{1} << 48), std::nullopt);
}

TEST(KvtFormat, ReplacesOnlyOurSpecifiersWithinTheValues) {
  const std::vector<std::string> one = {"A"};
  // A plain %@ takes the next value and %1$@ counts from one. Position 9 has no value, so it stays
  // as text, as do C specifiers and a lone trailing percent sign.
  EXPECT_EQ(KVKvtFormat("%s %n %x %@ %9$@ %1$@ 100%% %", one), "%s %n %x A %9$@ A 100% %");
  EXPECT_EQ(KVKvtFormat("%@ %@ %@", one), "A %@ %@");
  EXPECT_EQ(KVKvtFormat("%2$@ then %1$@", std::vector<std::string>{"a", "b"}), "b then a");
  // A position too long for any integer type must also stay as text, not wrap round to a valid
  // index.
  EXPECT_EQ(KVKvtFormat("%99999999999999999999$@", one), "%99999999999999999999$@");
}

TEST_F(KvtStringTest, EnglishTextsAndTheirTokens) {
  const KVI18nKvtParam name("Ana");
  // The second argument is showCount: when false, the number still chooses the plural form but is
  // not put into the text.
  const KVI18nKvtPlural five(5, true), one(1, true), zero(0, true), hidden(2, false), hiddenOne(1, false);
  const Pronoun pronoun;
  const char* tag = nullptr;
  const std::vector<const KVI18nKvtParameter*> none;
  EXPECT_EQ(kvtRenderString("Error", 0xc3554d146d56, none, nullptr, &tag), "Error");
  EXPECT_STREQ(tag, kKVSourceTagDefaultedEnUS);
  EXPECT_EQ(kvtLocalizedString("We're sorry, but something went wrong. Please try again.", 0xcd55d50ebcbb),
            "We're sorry, but something went wrong. Please try again.");

  // Parameters match tokens by order, not by the name after the bar. 5 is not 1, so the second
  // form is taken and [count] becomes 5.
  EXPECT_EQ(kvtLocalizedString("{KVTParam|name} liked {KVTPlural|a photo|[count] photos}", 1, name, five),
            "Ana liked 5 photos");
  EXPECT_EQ(kvtLocalizedString("{KVTPlural|One photo|[count] photos}", 1, one), "One photo");
  EXPECT_EQ(kvtLocalizedString("{KVTPlural|One photo|[count] photos}", 1, zero), "0 photos");
  EXPECT_EQ(kvtLocalizedString("{KVTPlural|One photo|Photos}", 1, hidden), "Photos");
  EXPECT_EQ(kvtLocalizedString("{KVTPlural|One photo|[count] photos}", 1, hiddenOne), "One photo");
  // showCount NO puts no value in: a bracketed name has nothing to show, so the token stays.
  EXPECT_EQ(kvtLocalizedString("{KVTPlural|One photo|[count] photos}", 1, hidden),
            "{KVTPlural|One photo|[count] photos}");
  EXPECT_EQ(kvtLocalizedString("{KVTPronoun|photo|1} and {KVTPronoun|video}", 1, pronoun, pronoun),
            "Their photo and their video");
  // An empty name or an unknown token type leaves the token as written, and the rest of the string
  // still renders.
  EXPECT_EQ(kvtLocalizedString("{KVTParam|} {KVTName|x}", 1, name, name), "{KVTParam|} {KVTName|x}");
  EXPECT_EQ(kvtLocalizedString("{KVTParam|a}", 1, five), "{KVTParam|a}");  // wrong component type
  EXPECT_EQ(kvtLocalizedString("{KVTParam|a}", 1, KVI18nKvtParam(std::nullopt)), "(null)");

  // Two tokens with one value give no string at all, unlike a value of the wrong type, which only
  // leaves its token in place.
  EXPECT_EQ(kvtLocalizedString("{KVTParam|a} {KVTParam|b}", 1, name), std::nullopt);
  EXPECT_EQ(kvtLocalizedString("{KVTParam|a {KVTParam|b}}", 1, name), std::nullopt);
  EXPECT_EQ(kvtLocalizedString("} {KVTParam|a}", 1, name), std::nullopt);
  // Zero is a valid hash, not a sign of a missing one, so rendering goes on as usual.
  EXPECT_EQ(kvtLocalizedString("{KVTParam|a}", 0, name), "Ana");
  EXPECT_EQ(kvtLocalizedString("Error", uint64_t{1} << 48), std::nullopt);

  const KVI18nKvtParam v("v");
  // With eleven values the result is the numbered specifiers that stand for the tokens, with no
  // value put in.
  EXPECT_EQ(kvtLocalizedString("{KVTParam|1}{KVTParam|2}{KVTParam|3}{KVTParam|4}{KVTParam|5}{KVTParam|6}{KVTParam|7}"
                               "{KVTParam|8}{KVTParam|9}{KVTParam|10}{KVTParam|11}",
                               1, v, v, v, v, v, v, v, v, v, v, v),
            "%1$@%2$@%3$@%4$@%5$@%6$@%7$@%8$@%9$@%10$@%11$@");
}

TEST_F(KvtStringTest, OlderSystemsRenumberSpecifiersThatSkipValues) {
  platform::ProcessInfo::setOperatingSystemVersion({15, 4, 0});
  const KVI18nKvtParam a("A"), b("B");
  // The translation skips the first value. Renumbering must keep the specifier tied to the second
  // value, so the result is B and not A.
  localisation_test::overrides().push_back({*KVKvtHashKey(7), "only %2$@"});
  EXPECT_EQ(kvtLocalizedString("{KVTParam|a} {KVTParam|b}", 7, a, b), "only B");
  localisation_test::overrides().push_back({*KVKvtHashKey(8), "%9$@ %2$@ %2$@"});  // a digit past the values
  EXPECT_EQ(kvtLocalizedString("{KVTParam|a} {KVTParam|b}", 8, a, b), "B %2$@ %2$@");
}

TEST_F(KvtStringTest, SourcesInOrderWithTheirTags) {
  ASSERT_TRUE(fs::createDirectory(root_ + "/Test.app/fr.lproj"));
  // The first key is the hash key of "Error". The second holds the marker for a missing
  // translation, which must fall through to English and never be shown.
  ASSERT_TRUE(fs::writeFile(root_ + "/Test.app/fr.lproj/Localizable.strings",
                            "\"MRld56Rm\" = \"Erreur\";\n\"0\" = \"___NO_VALUE___\";\n"));
  auto fr = platform::Bundle::bundleWithPath(root_ + "/Test.app/fr.lproj");
  const char* tag = nullptr;
  const std::vector<int64_t> noArguments;
  EXPECT_EQ(KVSharedLocaleLocalizedString("Error", fr, nullptr, noArguments, "MRld56Rm", 0, &tag), "Erreur");
  EXPECT_STREQ(tag, kKVSourceTagNativeBundle);
  EXPECT_EQ(KVSharedLocaleLocalizedString("Zero", fr, nullptr, noArguments, "0", 0, &tag), "Zero");
  EXPECT_STREQ(tag, kKVSourceTagDefaultedEnUS);
  // The pack flag with no pack in the bundle: English.
  EXPECT_EQ(KVSharedLocaleLocalizedString("Error", fr, nullptr, noArguments, "MRld56Rm", 1, &tag), "Error");
  EXPECT_STREQ(tag, kKVSourceTagDefaultedEnUS);
  // No bundle and no downloadable pack: English.
  EXPECT_EQ(KVSharedLocaleLocalizedString("Error", nullptr, nullptr, noArguments, "MRld56Rm", 1, &tag), "Error");
  EXPECT_STREQ(tag, kKVSourceTagDefaultedEnUS);
  // The override answers first; a nil hash key never reaches it.
  localisation_test::overrides().push_back({"MRld56Rm", "Override"});
  EXPECT_EQ(KVSharedLocaleLocalizedString("Error", fr, nullptr, noArguments, "MRld56Rm", 0, &tag), "Override");
  EXPECT_STREQ(tag, kKVSourceTagQuickContentExperiment);
  // The override for this key is still listed and the bundle still has its translation, but
  // without a key neither can be found.
  EXPECT_EQ(KVSharedLocaleLocalizedString("Error", fr, nullptr, noArguments, std::nullopt, 0, &tag), "Error");
  EXPECT_EQ(localisation_test::sourceTags(),
            (std::vector<std::string>{"MRld56Rm native_bundle", "0 defaulted_en_us", "MRld56Rm defaulted_en_us",
                                      "MRld56Rm defaulted_en_us", "MRld56Rm quick_content_experiment",
                                      "(nil) defaulted_en_us"}));
  // Taken only after the last lookup: the trace listeners lock the same non-recursive mutex, so
  // holding it during a lookup would block.
  std::lock_guard lock(localisation_test::traceMutex());
  // Six lookups, each with one begin and one end event.
  ASSERT_EQ(localisation_test::traceEvents().size(), 12u);
  EXPECT_EQ(localisation_test::traceEvents().front(), "begin KVSharedLocaleLocalizedString");
  EXPECT_EQ(localisation_test::traceEvents().back(), "end KVSharedLocaleLocalizedString");
}

TEST_F(KvtStringTest, TranslationsAreFormattedWithTheValuesOnly) {
  const KVI18nKvtParam a("A");
  localisation_test::overrides().push_back({*KVKvtHashKey(9), "%s %n %x %@ %9$@"});
  EXPECT_EQ(kvtLocalizedString("{KVTParam|a}", 9, a), "%s %n %x A %9$@");
  // A new key is needed because the override list answers with its first match; a second entry
  // under 9 would never be reached. With no parameters even %@ stays as text.
  localisation_test::overrides().push_back({*KVKvtHashKey(10), "%s %n %x %@ %9$@"});
  EXPECT_EQ(kvtLocalizedString("plain", 10), "%s %n %x %@ %9$@");
}

}  // namespace
