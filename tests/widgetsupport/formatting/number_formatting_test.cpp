/*
 * Checks the English and Japanese texts made for counts and distances. Most count functions take a
 * context that selects the units, and the suite sets the process's locale to en_US around all its
 * tests. The cases sit at the edges where a text changes its form: the first abbreviated count,
 * the last value before a larger unit, the singular, and the distance at which the decimal goes.
 * The last test runs the distance function on several threads at once.
 */
#include "widgetsupport/formatting/number_formatting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "localisation/i18n_context.h"
#include "platform/locale/locale.h"

namespace {

class NumberFormattingTest : public ::testing::Test {
 protected:
  // The locale is process-wide, so it is set once before the first test and given up after the
  // last, to keep it from reaching other suites.
  static void SetUpTestSuite() { platform::locale::setCurrentLocaleIdentifier("en_US"); }
  static void TearDownTestSuite() { platform::locale::setCurrentLocaleIdentifier(std::nullopt); }
  const QMContextRef japanese = KORUI18NContext::make("ja", std::nullopt, std::nullopt);
  const QMContextRef english = KORUI18NContext::make("en", std::nullopt, "US");
};

TEST_F(NumberFormattingTest, FollowerAndReminderCounts) {
  // Counts are cut, not rounded: 999999 stays "999K" and 1999999 gives "1.9M". Negative counts
  // read as 0, and a decimal of zero is dropped, as in "10K".
  const std::pair<int64_t, const char*> followers[] = {
      {0, "0"},      {-5, "0"},       {9999, "9,999"}, {10000, "10K"},        {12345, "12.3K"},
      {123456, "123K"}, {999999, "999K"}, {1000000, "1M"}, {1550000, "1.5M"}, {1999999, "1.9M"},
  };
  for (const auto& [n, text] : followers) EXPECT_EQ(qm_stringForFollowerCount(n, english), text) << n;
  // Reminders are abbreviated from 1000 on, where followers wait until 10000. 1050 is 1.05
  // thousand, cut to 1.0 and shown as "1K".
  const std::pair<int64_t, const char*> reminders[] = {{999, "999"}, {1000, "1K"}, {1050, "1K"}, {1150, "1.1K"}};
  for (const auto& [n, text] : reminders) EXPECT_EQ(qm_stringForReminderCount(n, english), text) << n;
  EXPECT_EQ(qm_stringForLiveViewerCount(123456789), "123,456,789");
}

TEST_F(NumberFormattingTest, AbbreviationTruncatesFirstAndNeverOverflows) {
  EXPECT_EQ(qm_abbreviatedString(12345678, english), "12M");
  EXPECT_EQ(qm_abbreviatedString(1234567890, english), "1B");
  EXPECT_EQ(qm_abbreviatedString(2500000000, english), "2B");
  EXPECT_EQ(qm_abbreviatedString(1550000, english), "1.5M");
  // Billions are the largest unit here, so the number before the B keeps growing.
  EXPECT_EQ(qm_abbreviatedString(9200000000000000000, english), "9200000000B");
  // The largest int64_t leaves no room to add anything before dividing; 9223372036854775807 cut to
  // billions is 9223372036.
  EXPECT_EQ(qm_abbreviatedString(INT64_MAX, english), "9223372036B");
  EXPECT_EQ(qm_lumoraAbbreviatedString(999, english), "999");
  EXPECT_EQ(qm_formattedNumberString(INT64_MAX, true, true, false, false, english), "9223372036B");
}

TEST_F(NumberFormattingTest, UnitFormsAndCJKUnits) {
  EXPECT_EQ(qm_formattedNumberString(1500000, true, false, false, false, english), "1.5m");
  EXPECT_EQ(qm_formattedNumberString(1500000, false, true, false, false, english), "1.5 million");
  EXPECT_EQ(qm_formattedNumberString(12345, false, false, false, true, english), "12 thousand");
  // The Japanese context counts in ten-thousands: 12345 / 10000 is 1.2345, cut to 1.2.
  EXPECT_EQ(qm_stringForFollowerCount(12345, japanese), "1.2 ten-thousand");
  EXPECT_EQ(qm_stringForStorySocialContextCount(1234, japanese), "1 thousand");
  // Below ten thousand this function gives the bare digits, with neither a unit nor a grouping
  // comma.
  EXPECT_EQ(qm_formatBucketedNumberOfLikeCount(1234, japanese), "1234");
  EXPECT_EQ(qm_formatBucketedNumberOfLikeCount(123456789, japanese), "1.2 hundred-million");
  EXPECT_TRUE(QMIsCJKContext(japanese));
  EXPECT_FALSE(QMIsCJKContext(english));
}

TEST_F(NumberFormattingTest, Phrases) {
  EXPECT_EQ(qm_lumoraFollowerCount(0, english), "0 followers");
  EXPECT_EQ(qm_lumoraFollowerCount(1, english), "1 follower");
  EXPECT_EQ(qm_lumoraFollowerCount(999, english), "999 followers");
  EXPECT_EQ(qm_lumoraFollowerCount(1000, english), "1K followers");
  EXPECT_EQ(qm_formatNumberOfPostCountUppercase(1, english), "1 post");
  EXPECT_EQ(qm_formatNumberOfPostCountUppercase(12345, english), "12.3K posts");
  EXPECT_EQ(qm_formatNumberOfLikes(1), "1 like");
  EXPECT_EQ(qm_formatNumberOfLikes(1234), "1,234 likes");
  EXPECT_EQ(qm_formatNumberOfPosts(2), "2 posts");
  EXPECT_EQ(qm_formatNumberOfPublicPosts(1), "1 public post");
  EXPECT_EQ(qm_formatNumberOfPublicPosts(99), "99 public posts");
  // The word "public" goes once the count reaches 100; 99 still has it.
  EXPECT_EQ(qm_formatNumberOfPublicPosts(100), "100 posts");
}

TEST_F(NumberFormattingTest, Distances) {
  // 100 m is about 328.08 feet and 5000 / 1609.34 is about 3.107 miles. Exactly 10 km still shows
  // its decimal, "10.0", while 12 km does not.
  const std::tuple<double, bool, const char*> cases[] = {
      {100, false, "328 feet"},  {5000, false, "3.1 miles"}, {1609.34, false, "1.0 miles"},
      {999, true, "999 meters"}, {12000, true, "12 kilometers"}, {9500, true, "9.5 kilometers"},
      {10000, true, "10.0 kilometers"},
  };
  for (const auto& [meters, metric, text] : cases)
    EXPECT_EQ(qm_distanceStringUsingMetricSystem(meters, metric), text) << meters << metric;
  // NaN compares false with every threshold, and the result must still be a defined text.
  EXPECT_EQ(qm_distanceStringUsingMetricSystem(NAN, true), "NaN kilometers");
}

TEST_F(NumberFormattingTest, ConcurrentDistancesKeepTheirOwnDigits) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        // Neighbouring threads ask for opposite units in the same round. One text needs no decimal
        // and the other needs one, so digit settings shared between calls would show up as a wrong
        // text.
        const bool metric = (i + k) % 2 == 0;
        const std::string text = qm_distanceStringUsingMetricSystem(metric ? 12000 : 5000, metric);
        if (text != (metric ? "12 kilometers" : "3.1 miles")) ++wrong;
      }
    });
  // The joins come before the count is read, so that it covers all 800 calls.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
