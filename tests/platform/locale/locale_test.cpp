// Locale services over ICU: code lists, identifier parts, keywords, calendars, display names and
// the change notification.
#include "platform/locale/locale.h"

#include <gtest/gtest.h>
#include <unicode/ucal.h>
#include <unicode/uloc.h>

#include <algorithm>

#include "platform/app/device.h"
#include "platform/dispatch/notification_center.h"

namespace platform::locale {
namespace {

// Binary search needs the list in ascending order; on an unsorted one it can miss a code that is
// there.
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::binary_search(list.begin(), list.end(), item);
}

TEST(Locale, ISOCodeLists) {
  EXPECT_TRUE(contains(isoLanguageCodes(), "en"));
  EXPECT_TRUE(contains(isoLanguageCodes(), "zu"));
  EXPECT_TRUE(contains(isoCountryCodes(), "BR"));
  EXPECT_FALSE(contains(isoCountryCodes(), "419"));
  // Checks the order that contains relies on. The two calls must yield the same vector, or begin
  // and end would not form a range.
  EXPECT_TRUE(std::is_sorted(isoCountryCodes().begin(), isoCountryCodes().end()));
}

TEST(Locale, ISOCodeMembershipAgreesWithTheLists) {
  for (const auto& code : isoLanguageCodes()) EXPECT_TRUE(isISOLanguageCode(code)) << code;
  for (const auto& code : isoCountryCodes()) EXPECT_TRUE(isISOCountryCode(code)) << code;
  // Matching is exact: upper case, a single letter, a whole identifier and region codes all fail
  // as languages.
  for (const char* code : {"", "EN", "e", "en_US", "419", "BR"}) EXPECT_FALSE(isISOLanguageCode(code)) << code;
  for (const char* code : {"", "br", "419", "B", "BRA", "en"}) EXPECT_FALSE(isISOCountryCode(code)) << code;
}

TEST(Locale, ComponentsCanonicalFormsAndKeywords) {
  struct Case {
    const char* id;
    const char* language;
    const char* script;
    const char* country;
  } cases[] = {
      {"zh-Hant-TW", "zh", "Hant", "TW"}, {"pt_BR", "pt", "", "BR"}, {"en", "en", "", ""},
      {"sr_Latn", "sr", "Latn", ""},      {"es-419", "es", "", "419"},
  };
  // Hyphen and underscore both separate parts, and a part the identifier lacks comes back as an
  // empty string: "sr_Latn" gives script "Latn" and country "".
  for (const Case& c : cases) {
    auto parts = componentsFromLocaleIdentifier(c.id);
    ASSERT_TRUE(parts) << c.id;
    EXPECT_EQ(parts->language, c.language) << c.id;
    EXPECT_EQ(parts->script, c.script) << c.id;
    EXPECT_EQ(parts->country, c.country) << c.id;
  }
  // An identifier without a usable language has no parts at all, even when a region follows, as in
  // "_US".
  for (const char* bad : {"", "1", "_US", "abcdefghij"}) EXPECT_FALSE(componentsFromLocaleIdentifier(bad)) << bad;
  EXPECT_FALSE(componentsFromLocaleIdentifier(std::string(400, 'a')));

  EXPECT_EQ(canonicalLocaleIdentifier("zh-hant-tw"), "zh_Hant_TW");
  std::string withRegion = settingKeyword("fr_DE", "rg", "cazzzz");
  EXPECT_EQ(keywordValue(withRegion, "rg"), "cazzzz");
  EXPECT_EQ(keywordValue("fr_DE", "rg"), std::nullopt);
  // Setting a keyword to an empty value removes it, so reading it gives nullopt and not an empty
  // string.
  EXPECT_EQ(keywordValue(settingKeyword(withRegion, "rg", ""), "rg"), std::nullopt);
  EXPECT_EQ(calendarIdentifier("en_US"), "gregorian");
  EXPECT_EQ(calendarIdentifier("th_TH"), "buddhist");
  EXPECT_EQ(calendarIdentifier("en_US@calendar=japanese"), "japanese");
  EXPECT_EQ(Locale("ja_JP").countryCode(), "JP");
  // No likely region is filled in: "ja" alone does not become JP.
  EXPECT_EQ(Locale("ja").countryCode(), std::nullopt);
}

// The region's default calendar as a calendar ICU builds for the identifier reports it: the
// answer calendarIdentifier gives without building one, for every locale ICU has, with and
// without a region override.
std::string builtCalendarType(const std::string& identifier) {
  // ICU calls return at once when the status passed in already holds a failure, so it has to start
  // as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* calendar = ucal_open(nullptr, 0, identifier.c_str(), UCAL_DEFAULT, &status);
  if (U_FAILURE(status) || calendar == nullptr) return "gregorian";
  const char* type = ucal_getType(calendar, &status);
  // The type is copied into a string before the calendar is closed.
  std::string out = U_SUCCESS(status) && type != nullptr ? type : "gregorian";
  ucal_close(calendar);
  return out;
}

TEST(Locale, DefaultCalendarIsTheOneICUBuildsForTheLocale) {
  std::vector<std::string> identifiers{"",           "und",          "zh_TW",       "ja_JP_TRADITIONAL",
                                       "en_US@rg=sazzzz", "en_US@rg=thzzzz", "fa-IR", "ar_SA"};
  for (int32_t i = 0; i < uloc_countAvailable(); ++i) identifiers.emplace_back(uloc_getAvailable(i));
  int checked = 0;
  for (const auto& id : identifiers) {
    EXPECT_EQ(calendarIdentifier(id), builtCalendarType(id)) << id;
    ++checked;
  }
  // Keeps the sweep from passing on a nearly empty ICU locale list: 8 identifiers are written out
  // above, so ICU must supply at least 493 more.
  EXPECT_GT(checked, 500);
  EXPECT_EQ(calendarIdentifier("fa_IR"), "persian");
  EXPECT_EQ(calendarIdentifier("en_US@calendar=bogus"), "bogus");  // a set keyword stands as set
  // An overlong identifier falls back to "gregorian", while componentsFromLocaleIdentifier refuses
  // the same string.
  EXPECT_EQ(calendarIdentifier(std::string(400, 'a')), "gregorian");
}

TEST(Locale, DisplayNames) {
  EXPECT_EQ(displayName("pt_BR", "en"), "Portuguese (Brazil)");
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the "a" of
  // "ais" would join \xA7.
  EXPECT_EQ(displayName("fr", "fr"), "fran\xC3\xA7" "ais");
  EXPECT_EQ(displayName("", "en"), std::nullopt);
}

TEST(Locale, ChangingAFactPostsTheNotification) {
  int posted = 0;
  // The observer holds posted by reference, so it must be removed before this test returns.
  auto token = NotificationCenter::defaultCenter().addObserver(kCurrentLocaleDidChangeNotification, nullptr, nullptr,
                                                               [&](const Notification&) { ++posted; });
  setCurrentLocaleIdentifier("sv_SE");
  EXPECT_EQ(currentLocale()->localeIdentifier(), "sv_SE");
  EXPECT_EQ(currentLocale()->languageCode(), "sv");
  setPreferredLanguages(std::vector<std::string>{"sv", "en"});
  EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"sv", "en"}));
  setCurrentLocaleIdentifier(std::nullopt);
  setPreferredLanguages(std::nullopt);
  // Two sets and two resets to nullopt post once each, 2 + 2 = 4. The count is read without
  // waiting, so each post must have been delivered by then.
  EXPECT_EQ(posted, 4);
  NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace platform::locale
