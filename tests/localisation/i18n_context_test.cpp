// The locale context: identifiers, KV locales, derivatives, the process-wide contexts and their
// reset on a locale change, pseudo-locales, the override plug-in, equality and display names.
#include "localisation/i18n_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/fresh_process_test.h"
#include "localisation/localization_bundles.h"
#include "platform/app/device.h"
#include "platform/app/temp_root.h"
#include "platform/dispatch/notification_center.h"
#include "platform/locale/locale.h"

namespace {

using Strings = std::vector<std::string>;

// Runs the tests over process-wide state: the device locale, the preferred languages, the contexts
// and the localization bundles. All four are set or reset on both sides of a test, so a context
// computed in one test does not reach the next. A test that installs a language override clears it
// itself before it ends.
class I18NContextTest : public platform::testing::TempRootTest {
 protected:
  // The base class goes first because the tests write below its root_. The locale values are set
  // before the resets, so contexts computed afterwards start from en_US and "en".
  void SetUp() override {
    TempRootTest::SetUp();
    platform::Locale::setCurrentLocaleIdentifier("en_US");
    platform::Locale::setPreferredLanguages(Strings{"en"});
    KORUI18NContext::resetForTesting();
    KVCoreLocaleResetLocalizationBundlesForTesting();
  }
  // Undoes SetUp in the same order but hands the base class its turn last. std::nullopt withdraws
  // the fixed locale values instead of putting others in their place.
  void TearDown() override {
    platform::Locale::setCurrentLocaleIdentifier(std::nullopt);
    platform::Locale::setPreferredLanguages(std::nullopt);
    KORUI18NContext::resetForTesting();
    KVCoreLocaleResetLocalizationBundlesForTesting();
    TempRootTest::TearDown();
  }
  // The app (the main bundle, Test.app) ships these localisations.
  void appLocalizations(const Strings& ids) {
    // An empty "<id>.lproj" directory is enough for a language to count as supported; no strings
    // file is needed. A failed ASSERT here leaves this helper but not the calling test, which
    // would go on with fewer languages.
    for (const std::string& id : ids) ASSERT_TRUE(platform::fs::createDirectory(root_ + "/Test.app/" + id + ".lproj"));
  }
};

TEST_F(I18NContextTest, IdentifiersKVLocalesAndDerivatives) {
  auto zhTW = KORUI18NContext::make("zh", std::nullopt, "TW");
  EXPECT_EQ(zhTW->languageIdentifier(), "zh-TW");
  // The list runs from most to least specific. The script missing from the codes is inferred from
  // the region, TW giving Hant, and the forms with it come before the forms without it.
  EXPECT_EQ(zhTW->allDerivativeLanguageIdentifiers(), (Strings{"zh-Hant-TW", "zh-Hant", "zh-TW", "zh"}));
  // The flag adds "en" as the last resort. English contexts do not get it twice, as the en-GB case
  // below shows.
  EXPECT_EQ(zhTW->allDerivativeLanguageIdentifiers(true), (Strings{"zh-Hant-TW", "zh-Hant", "zh-TW", "zh", "en"}));
  EXPECT_EQ(zhTW->kvLocaleString(), "zh_TW");
  EXPECT_EQ(KORUI18NContext::make("zh", std::nullopt, "CN")->allDerivativeLanguageIdentifiers().front(), "zh-Hans-CN");
  EXPECT_EQ(KORUI18NContext::make("zh", "Hant", "HK")->languageIdentifier(), "zh-Hant-HK");

  auto ptBR = KORUI18NContext::make("pt", std::nullopt, "BR");
  EXPECT_EQ(ptBR->kvLocaleString(), "pt_BR");  // through "pt": "pt-BR" is not in the table
  EXPECT_EQ(KORUI18NContext::make("pt", std::nullopt, "PT")->kvLocaleString(), "pt_PT");
  // Without a region the KV locale supplies one, so plain "sr" becomes sr_RS. A language with no
  // KV locale, like "xx" next, gives no value at all.
  EXPECT_EQ(KORUI18NContext::make("sr", std::nullopt, std::nullopt)->kvLocaleString(), "sr_RS");
  EXPECT_EQ(KORUI18NContext::make("xx", std::nullopt, std::nullopt)->kvLocaleString(), std::nullopt);
  EXPECT_EQ(KORUI18NContext::make("en", std::nullopt, "GB")->allDerivativeLanguageIdentifiers(true),
            (Strings{"en-GB", "en"}));
}

TEST_F(I18NContextTest, TheDefaultContextIsSharedAndEqualityFollowsTheCodes) {
  auto en = KORUI18NContext::make("en", std::nullopt, std::nullopt);
  // This compares the pointers: make() hands out the shared default context for plain "en" and not
  // an equal copy. Adding a region is enough to get a separate object.
  EXPECT_EQ(en, KORUI18NContext::defaultContext());
  EXPECT_TRUE(en->isDefaultContext());
  auto enGB = KORUI18NContext::make("en", std::nullopt, "GB");
  EXPECT_NE(enGB, KORUI18NContext::defaultContext());
  EXPECT_FALSE(enGB->isDefaultContext());

  auto a = KORUI18NContext::make("fr", std::nullopt, "CA");
  auto b = KORUI18NContext::make("fr", "", "CA");  // empty text is no code
  // Two calls with the same codes may give two objects, so callers must compare with isEqual and
  // not by pointer. Equal contexts must also hash alike to work as keys.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*KORUI18NContext::make("fr", std::nullopt, std::nullopt)));
  EXPECT_NE(a->description().find("; languageIdentifier: 'fr-CA'>"), std::string::npos);
  // rfind from position 0 tests for a prefix. The address after it differs between runs, so just
  // the fixed parts of the description are checked.
  EXPECT_EQ(a->description().rfind("<KORUI18NContext: 0x", 0), 0u);

  EXPECT_TRUE(a->isISOCompliant());
  EXPECT_TRUE(KORUI18NContext::make("es", std::nullopt, "419")->isISOCompliant());
  EXPECT_TRUE(KORUI18NContext::make("tl", std::nullopt, std::nullopt)->isISOCompliant());
  // Having the right shape is not enough: QQ looks like a region and qqq like a language, yet both
  // are refused, while the numeric region 419 above is accepted.
  EXPECT_FALSE(KORUI18NContext::make("es", std::nullopt, "QQ")->isISOCompliant());
  EXPECT_FALSE(KORUI18NContext::make("qqq", std::nullopt, std::nullopt)->isISOCompliant());
}

TEST_F(I18NContextTest, PreviousPreferenceIsReadBeforeItIsWritten) {
  appLocalizations({"de", "en"});
  platform::Locale::setPreferredLanguages(Strings{"de-AT", "en"});
  // Stands for the value an earlier launch left behind. Computing the preferred context must pick
  // it up before overwriting it with "de", or the previous language would be lost.
  platform::UserDefaults::standard()->setObject(platform::str("fr"), kKORUI18NContextPreviousPreferredLanguageKey);
  auto preferred = KORUI18NContext::preferredLocalizationContext();
  EXPECT_EQ(preferred->languageIdentifier(), "de");
  // The stored value is already "de" by now, so "fr" comes from what was remembered when the
  // preferred context was computed.
  EXPECT_EQ(KORUI18NContext::previousPreferredLanguageIdentifier(), "fr");
  EXPECT_EQ(platform::UserDefaults::standard()->stringForKey(kKORUI18NContextPreviousPreferredLanguageKey)->utf8(), "de");

  // A first launch has no previous value.
  KORUI18NContext::resetForTesting();
  // The key was last seen holding "de", so it is removed to leave nothing stored. The answer is
  // then no value.
  platform::UserDefaults::standard()->removeObjectForKey(kKORUI18NContextPreviousPreferredLanguageKey);
  EXPECT_EQ(KORUI18NContext::previousPreferredLanguageIdentifier(), std::nullopt);
}

TEST_F(I18NContextTest, CurrentContextFollowsTheOverridePlugInAndLocaleChanges) {
  appLocalizations({"en", "fr", "ja"});
  platform::Locale::setPreferredLanguages(Strings{"fr"});
  EXPECT_EQ(KORUI18NContext::currentContext()->languageIdentifier(), "fr");

  // A supported override wins over the preferred language, which is still "fr".
  KVSetLanguageOverrideContext(KORUI18NContext::make("ja", std::nullopt, std::nullopt));
  auto current = KORUI18NContext::currentContext();
  EXPECT_EQ(current->languageIdentifier(), "ja");
  // The current context differs from the preferred one: its own identifier, then the preferred list.
  EXPECT_EQ(current->allDerivativeLanguageIdentifiers(true), (Strings{"ja", "fr", "en"}));

  KVSetLanguageOverrideContext(KORUI18NContext::make("de", std::nullopt, std::nullopt));  // unsupported
  // The app ships en, fr and ja, so an override of "de" is passed over and the preferred context
  // is used again.
  EXPECT_EQ(KORUI18NContext::currentContext()->languageIdentifier(), "fr");
  KVSetLanguageOverrideContext(KORUI18NContext::defaultContext());
  EXPECT_EQ(KORUI18NContext::currentContext(), KORUI18NContext::defaultContext());
  // The override outlives this scope, and while it is set it would hide the change of preferred
  // language tested below.
  KVSetLanguageOverrideContext(nullptr);

  int posted = 0;
  // The callback holds a reference to the local counter, so the observer has to be removed before
  // this test returns.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kKORUI18NContextSourceDidChangeNotification, nullptr, nullptr, [&](const platform::Notification&) { ++posted; });
  EXPECT_EQ(KORUI18NContext::currentContext()->languageIdentifier(), "fr");
  platform::locale::setPreferredLanguages(Strings{"ja-JP"});
  // The count is read straight after the call without waiting, so the notification must be
  // delivered before setPreferredLanguages returns, and once per change.
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(KORUI18NContext::currentContext()->languageIdentifier(), "ja");
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(I18NContextTest, LanguageIdentifiersOfPlatformLocales) {
  appLocalizations({"en", "fr", "ja"});
  platform::Locale::setPreferredLanguages(Strings{"fr"});
  KVSetLanguageOverrideContext(KORUI18NContext::make("ja", std::nullopt, std::nullopt));
  EXPECT_EQ(koru_languageIdentifier(platform::locale::Locale("zh_Hant_HK")), "zh-Hant-HK");
  // The current context's own list (which follows the preferred one) for its locale.
  EXPECT_EQ(koru_allDerivativeLanguageIdentifiers(platform::locale::Locale("ja")), (Strings{"ja", "fr"}));
  // zh_HK is not the current context's locale, so its list is built from its own codes: Hant is
  // inferred from HK, and the preferred "fr" does not appear.
  EXPECT_EQ(koru_allDerivativeLanguageIdentifiers(platform::locale::Locale("zh_HK"), true),
            (Strings{"zh-Hant-HK", "zh-Hant", "zh-HK", "zh", "en"}));
  KVSetLanguageOverrideContext(nullptr);
}

TEST_F(I18NContextTest, ConcurrentReadersDuringLocaleChanges) {
  appLocalizations({"en", "fr", "ja", "zu"});
  platform::Locale::setPreferredLanguages(Strings{"fr"});
  // One context object is used by all the threads, so its platform locale is also requested
  // concurrently.
  auto shared = KORUI18NContext::make("ja", std::nullopt, "JP");
  KVSetLanguageOverrideContext(shared);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto current = KORUI18NContext::currentContext();
        auto list = current->allDerivativeLanguageIdentifiers(true);
        // Whichever language is current at this moment, the list asked for with the flag must end
        // in "en". A list caught halfway through a change would show up here.
        if (list.empty() || list.back() != "en") wrong = true;
        if (!shared->platformLocale() || !KORUI18NContext::defaultContext()->platformLocale()) wrong = true;
        // Each thread changes the languages 6 times in its 300 rounds, 36 changes in all. Thread 0
        // does so at i = 0, 50, 100 and so on and picks "ja" at 0, 100 and 200; the other threads
        // hit values such as 49 or 99 and set "fr".
        if ((t + i) % 50 == 0) platform::locale::setPreferredLanguages(Strings{i % 100 == 0 ? "ja" : "fr"});
      }
    });
  }
  // The threads refer to locals of this test, so they must end before the result is read and the
  // override is cleared.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong);
  KVSetLanguageOverrideContext(nullptr);
}

TEST_F(I18NContextTest, ApplyingALanguageOverride) {
  appLocalizations({"en", "fr"});
  auto fr = KORUI18NContext::make("fr", std::nullopt, std::nullopt);
  // With no codes to apply, the very same object comes back.
  EXPECT_EQ(fr->contextByApplyingLanguageOverride(std::nullopt, std::nullopt, std::nullopt), fr);
  EXPECT_EQ(fr->contextByApplyingLanguageOverride("de", std::nullopt, std::nullopt), fr);  // de unsupported
  EXPECT_EQ(fr->contextByApplyingLanguageOverride("en", std::nullopt, std::nullopt), KORUI18NContext::defaultContext());
  auto de = KORUI18NContext::make("de", std::nullopt, std::nullopt);
  // Neither "de" nor "ko" is shipped by the app, yet the override applies. The refusal above
  // concerns a context whose own language, "fr", is supported.
  EXPECT_EQ(de->contextByApplyingLanguageOverride("ko", std::nullopt, std::nullopt)->languageIdentifier(), "ko");
}

TEST_F(I18NContextTest, PlatformLocales) {
  appLocalizations({"en", "es", "zh-Hant", "zu"});
  platform::Locale::setCurrentLocaleIdentifier("de_DE");
  // A supported language builds its own locale, the region from its KV locale when it has none.
  EXPECT_EQ(KORUI18NContext::make("es", std::nullopt, std::nullopt)->platformLocale()->localeIdentifier(), "es_419");
  EXPECT_EQ(KORUI18NContext::make("zh", "Hant", std::nullopt)->platformLocale()->localeIdentifier(), "zh_Hant_TW");
  // An unsupported one starts from the device's region, with the context's region as "rg".
  auto frCA = KORUI18NContext::make("fr", std::nullopt, "CA")->platformLocale();
  EXPECT_EQ(frCA->languageCode(), "fr");
  EXPECT_EQ(frCA->countryCode(), "DE");
  // The device's DE stays the country, while the context's CA travels in the "rg" keyword, in
  // lower case and padded with "zzzz".
  EXPECT_EQ(platform::locale::keywordValue(frCA->localeIdentifier(), "rg"), "cazzzz");
  // The region is read from "rg" ahead of the country code, which would have given DE.
  EXPECT_EQ(KORUI18NContext::regionOfLocale(*frCA), "CA");
  // zu is the pseudo-locale of kv_HA: it formats as the default context does.
  EXPECT_EQ(KORUI18NContext::pseudoLocaleLanguages(), (Strings{"zu"}));
  EXPECT_EQ(KORUI18NContext::make("zu", std::nullopt, std::nullopt)->platformLocale(),
            KORUI18NContext::defaultContext()->platformLocale());
  EXPECT_EQ(KORUI18NContext::deviceContext()->platformLocale()->localeIdentifier(), "de_DE");
  EXPECT_TRUE(KORUI18NContext::deviceContext()->isDeviceContext());
}

TEST_F(I18NContextTest, DisplayNames) {
  auto en = KORUI18NContext::defaultContext();
  auto name = [&](const char* id) {
    // A missing name becomes visible text, so a failed lookup is reported as a mismatch and does
    // not dereference null.
    auto text = KVLanguageDisplayName(platform::str(id), en);
    return text ? text->utf8() : std::string("(null)");
  };
  EXPECT_EQ(name("zh-Hant-HK"), "Chinese (Traditional, Hong Kong)");
  EXPECT_EQ(name("zu"), "KV Hash");
  EXPECT_EQ(name("tl"), name("fil-PH"));
  EXPECT_EQ(name("es-LA"), name("es-419"));
  EXPECT_EQ(name("fr"), "French");
  EXPECT_EQ(KVLegacyStringKey(""), "0");
}

TEST_F(I18NContextTest, DisplayNameTranslatedUnderTheLegacyKey) {
  appLocalizations({"en"});
  // The key is derived from the English display name followed by "|". Any change to that text, the
  // separator included, yields another key, and the translation is no longer found.
  std::string key = KVLegacyStringKey("Chinese (Traditional, Hong Kong)|");
  // The file has to exist before the name is looked up. Its entry then replaces the built-in
  // English name.
  ASSERT_TRUE(platform::fs::writeFile(root_ + "/Test.app/en.lproj/Localizable.strings",
                                      "/* names */\n\"" + key + "\" = \"Chinese (HK)\";\n"));
  auto text = KVLanguageDisplayName(platform::str("zh-Hant-HK"), KORUI18NContext::defaultContext());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->utf8(), "Chinese (HK)");
}

}  // namespace

namespace {

using I18NContextOnceTest = FreshProcessTest;

// The end-to-end locale override is read under tests only, through the process's once-computed
// testing flag, so each case runs in a fresh process.
TEST_F(I18NContextOnceTest, TheTestLocaleOverrideIsKeptWhenTheAppSupportsIt) {
  struct Case {
    const char* testing;
    const char* override;
    const char* current;
  } cases[] = {
      {"YES", "fr_FR", "fr"},  // supported
      {"YES", "tl_PH", "tl"},  // the Apple language the app supports: tl, not fil
      {"YES", "de_DE", "en"},  // not supported: the preferred context
      {"YES", "xx_XX", "en"},  // no such KV locale
      {"NO", "fr_FR", "en"},   // outside tests the variable means nothing
  };
  // The environment is set inside the child, ahead of the first use of the testing flag, which is
  // computed once per process. The parent sees just the exit status, so the comparison is made in
  // the child and passed to finish(); the empty pattern accepts any error output.
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("IS_TESTING", c.testing, 1);
          ::unsetenv("IS_QUENNET_TESTING");
          ::unsetenv("IS_BRISAL_TESTING");
          ::setenv("KV_E2E_FEATURE_LOCALE_OVERRIDE", c.override, 1);
          platform::Locale::setPreferredLanguages(Strings{"en"});
          useMainBundle("Lumora.app", platform::dict({{"CFBundleIdentifier", "com.example.lumora"}}));
          for (const char* id : {"en", "fr", "tl"})
            (void)platform::fs::createDirectory(root_ + "/Lumora.app/" + id + ".lproj");
          KORUI18NContext::resetForTesting();
          finish(KORUI18NContext::currentContext()->languageIdentifier() == c.current, c.override);
        },
        ::testing::ExitedWithCode(0), "")
        << c.testing << " " << c.override;
  }
}

}  // namespace
