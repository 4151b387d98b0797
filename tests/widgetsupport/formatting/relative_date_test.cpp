/*
 * Checks the text that the relative-date, timer, accessibility and calendar formatters produce, by
 * comparing it with literal strings. The relative formatter takes a signed interval in seconds,
 * negative for the past, together with a style whose mode, options and flags select the wording.
 * Its answer is optional, so input it can't handle is compared with nullopt rather than with an
 * empty string. The later tests leave intervals for real dates and locales, and check that the
 * shared formatter cache hands back one object per locale, also to threads that ask at the same
 * time.
 */
#include "widgetsupport/formatting/relative_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using Mode = QMRelativeDateShorteningMode;

// Sets only the mode and the options; the other fields keep the struct's defaults, and tests that
// need more change the returned copy.
QMRelativeDateStyle style(Mode mode, int64_t options = kQMRelativeDateOptionsLocalizationV2) {
  QMRelativeDateStyle s;
  s.mode = mode;
  s.options = options;
  return s;
}

constexpr double kDay = 86400;

TEST(RelativeDateTest, ShortenedTextsRoundInSinglePrecision) {
  const std::pair<double, const char*> cases[] = {
      {59, "59s"},  {60, "1m"},   {89, "1m"},    {90, "2m"},    {3569, "59m"},
      {3570, "1h"}, {84599, "23h"}, {84600, "1d"}, {6 * kDay, "6d"}, {59.99, "59s"},
  };
  for (int64_t options : {kQMRelativeDateOptionsDefault, kQMRelativeDateOptionsLocalizationV2})
    for (const auto& [ago, text] : cases)
      EXPECT_EQ(QMFormattedDateRelativeToNow(-ago, style(Mode::kShortened, options)), text) << ago << " " << options;
}

TEST(RelativeDateTest, WeeksAndYears) {
  struct Case {
    double days;
    bool includeYears, floor;
    const char* text;
  };
  // Thirteen days are 1.86 weeks: cut to "1w" without years, rounded to "2w" with years, and cut
  // again when the floor flag is set. A year counts as 52 weeks, so 364 days give "1y" and 103
  // weeks are still "1y". Flooring never shows zero days: 0.98 days are 23.52 hours, which leaves
  // the hour range and reads "1d".
  const Case cases[] = {
      {13, false, false, "1w"},  {13, true, false, "2w"},   {13, true, true, "1w"},
      {364, true, false, "1y"},  {103 * 7, true, false, "1y"}, {104 * 7, true, false, "2y"},
      {700, false, false, "100w"}, {357, true, false, "51w"}, {1.9, false, true, "1d"},
      {1.9, false, false, "2d"}, {0.98, false, true, "1d"},
  };
  for (const auto& c : cases) {
    QMRelativeDateStyle s = style(Mode::kShortened);
    s.includeYears = c.includeYears;
    s.floorDaysWeeks = c.floor;
    EXPECT_EQ(QMFormattedDateRelativeToNow(-c.days * kDay, s), c.text) << c.days << c.includeYears << c.floor;
  }
}

// Below one second the mode picks the word. Once seconds are hidden, showJustNow alone picks it,
// so even the full mode answers "now" at 30 seconds until that flag is set.
TEST(RelativeDateTest, NowAndJustNowInEveryMode) {
  EXPECT_EQ(QMFormattedDateRelativeToNow(-0.4, style(Mode::kShortened)), "now");
  EXPECT_EQ(QMFormattedDateRelativeToNow(-0.4, style(Mode::kFull)), "just now");
  EXPECT_EQ(QMFormattedDateRelativeToNow(-0.4, style(Mode::kPartiallyShortened)), "now");
  for (Mode mode : {Mode::kShortened, Mode::kPartiallyShortened, Mode::kFull}) {
    QMRelativeDateStyle s = style(mode);
    s.hideSeconds = true;
    EXPECT_EQ(QMFormattedDateRelativeToNow(-30, s), "now");
    s.showJustNow = true;
    EXPECT_EQ(QMFormattedDateRelativeToNow(-30, s), "just now");
  }
}

TEST(RelativeDateTest, FullAndPartialTextsAndFutureDates) {
  EXPECT_EQ(QMFormattedDateRelativeToNow(-300, style(Mode::kFull)), "5 minutes ago");
  EXPECT_EQ(QMFormattedDateRelativeToNow(-3600, style(Mode::kFull)), "1 hour ago");
  EXPECT_EQ(QMFormattedDateRelativeToNow(-2 * kDay, style(Mode::kFull)), "2 days ago");
  EXPECT_EQ(QMFormattedDateRelativeToNow(-300, style(Mode::kPartiallyShortened)), "5m ago");
  EXPECT_EQ(QMFormattedDateRelativeToNow(600, style(Mode::kShortened)), "10m");
  // Only the size of the interval is used, so a date ten minutes ahead also reads as "ago".
  EXPECT_EQ(QMFormattedDateRelativeToNow(600, style(Mode::kFull)), "10 minutes ago");
}

TEST(RelativeDateTest, UnknownOptionsAndNonNumbersGiveNoText) {
  EXPECT_EQ(QMFormattedDateRelativeToNow(-300, style(Mode::kShortened, 7)), std::nullopt);
  EXPECT_EQ(QMFormattedDateRelativeToNow(-300, style(Mode::kPartiallyShortened, 7)), std::nullopt);
  EXPECT_EQ(QMFormattedDateRelativeToNow(NAN, style(Mode::kShortened)), std::nullopt);
  // Far beyond any real date, the counts saturate rather than overflow.
  EXPECT_TRUE(QMFormattedDateRelativeToNow(-1e300, style(Mode::kShortened)).has_value());
}

TEST(RelativeDateTest, Timer) {
  // Hours appear from 3600 seconds on and don't wrap at a day: 90000 / 3600 gives 25. The sign and
  // the fraction are dropped, so -61.9 becomes 61 seconds, or "01:01".
  const std::pair<double, const char*> cases[] = {
      {59, "00:59"}, {3600, "01:00:00"}, {90000, "25:00:00"}, {-61.9, "01:01"}, {NAN, "00:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(QMTimerString(seconds), text) << seconds;
}

// The label needs a count followed by a known unit letter, and a count of one takes the singular.
// Text without a count, with an unknown unit or with nothing in it gives no label.
TEST(RelativeDateTest, AccessibilityLabels) {
  EXPECT_EQ(QMAccessibilityLabelForShortenedText("5m"), "5 minutes");
  EXPECT_EQ(QMAccessibilityLabelForShortenedText("1h"), "1 hour");
  EXPECT_EQ(QMAccessibilityLabelForShortenedText("12w"), "12 weeks");
  EXPECT_EQ(QMAccessibilityLabelForShortenedText("now"), std::nullopt);
  EXPECT_EQ(QMAccessibilityLabelForShortenedText("5x"), std::nullopt);
  EXPECT_EQ(QMAccessibilityLabelForShortenedText(""), std::nullopt);
}

TEST(RelativeDateTest, MixedFormatSwitchesToTheLongFormatAtSevenDays) {
  // Takes seconds despite its name, so callers multiply by kDay themselves.
  auto daysAgo = [](double seconds) {
    return platform::Date::withTimeIntervalSince1970(platform::Date::now()->timeIntervalSince1970() - seconds);
  };
  EXPECT_EQ(qm_formattedDateInMixedFormat(*daysAgo(3 * kDay + 30)), "3 days ago");
  // 604800 seconds are exactly seven days; the extra 0.2 puts the date just past the switch.
  EXPECT_EQ(qm_formattedDateInMixedFormat(*daysAgo(604800.2)), qm_formattedDateInLongFormat(*daysAgo(604800.2)));
}

TEST(RelativeDateTest, ShortenedMonthShowsTheCalendarYear) {
  // Noon, 30 December 2024: its week belongs to 2025 in week-based numbering.
  const platform::locale::Locale english("en_US");
  auto formatter = QMDateFormatterCache::dateFormatterForShortenedMonth(english);
  // Stops the test here, because the next lines dereference the formatter.
  ASSERT_TRUE(formatter);
  EXPECT_NE(formatter->format(1735560000).find("2024"), std::string::npos) << formatter->format(1735560000);
  EXPECT_EQ(QMDateFormatterCache::dateFormatterForShortenedMonth(english), formatter);  // cached
  EXPECT_EQ(QMDateFormatterCache::shared().formatter("noSuchFormatter", english), nullptr);
}

TEST(RelativeDateTest, TheCacheHandsEveryThreadTheSameFormatter) {
  const platform::locale::Locale french("fr_FR");
  std::vector<QMDateFormatterCache::FormatterRef> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector sized beforehand, so the writes need no
  // lock.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = QMDateFormatterCache::dateFormatterForWeekdayAndMonthAndDay(french); });
  // Joining first makes every write visible to the comparison below.
  for (auto& t : threads) t.join();
  for (const auto& f : seen) EXPECT_EQ(f, seen[0]);
}

TEST(RelativeDateTest, HourOnlyTimes) {
  const platform::locale::Locale american("en_US"), german("de_DE");
  EXPECT_TRUE(qm_shouldUse12HourTimeFormat(american));
  EXPECT_FALSE(qm_shouldUse12HourTimeFormat(german));
  const auto onTheHour = platform::Date::withTimeIntervalSince1970(1735560000);  // a whole hour in any zone
  const std::string text = qm_localizedShortTimeWithoutMinutesString(*onTheHour, american);
  // The 12-hour locale drops the minutes and the colon with them; the 24-hour locale keeps both.
  EXPECT_EQ(text.find(':'), std::string::npos) << text;
  EXPECT_NE(qm_localizedShortTimeWithoutMinutesString(*onTheHour, german).find(':'), std::string::npos);
}

}  // namespace
