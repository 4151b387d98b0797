// Dates as the product shows them next to posts and notifications: how long ago (5m, 5m ago,
// 5 minutes ago), a timer, an accessibility label, mixed relative-or-absolute texts and absolute
// dates through the shared date-formatter cache, and hour-only time texts.
//
// Distances are measured from the current time when a function is called; dates in the future
// are worded like dates in the past. Texts are localised for the current localisation context;
// nullopt means "no text" (callers show nothing).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/mutex.h"
#include "platform/formatters/formatters.h"
#include "platform/objects/object.h"

enum class QMRelativeDateTimePeriod { kSeconds = 0, kMinutes = 1, kHours = 2, kDays = 3, kWeeks = 4, kYears = 5 };
enum class QMRelativeDateShorteningMode { kShortened = 0, kPartiallyShortened = 1, kFull = 2 };
/// 0: the number followed by the localised unit letter; 1: one template per unit. Other values
/// give no shortened text.
enum QMRelativeDateOptions : int64_t { kQMRelativeDateOptionsDefault = 0, kQMRelativeDateOptionsLocalizationV2 = 1 };

/// How a relative text is worded.
struct QMRelativeDateStyle {
  bool hideSeconds = false;
  bool includeYears = false;
  QMRelativeDateShorteningMode mode = QMRelativeDateShorteningMode::kFull;
  bool showJustNow = false;
  bool floorDaysWeeks = false;
  int64_t options = kQMRelativeDateOptionsLocalizationV2;
};

/// The relative text of a date `intervalSinceNow` seconds from now (negative: in the past).
/// Nullopt for a distance that is not a finite number and for unknown options.
[[nodiscard]] std::optional<std::string> QMFormattedDateRelativeToNow(double intervalSinceNow,
                                                                      const QMRelativeDateStyle& style);
/// The period and count a distance is worded with (the same steps as the texts).
struct QMRelativeDatePeriodDelta {
  QMRelativeDateTimePeriod period;
  int64_t delta;
  bool isNowWord;  // seconds hidden: the word for now (or "just now") is shown instead
};
[[nodiscard]] std::optional<QMRelativeDatePeriodDelta> QMRelativeDatePeriodForInterval(double intervalSinceNow,
                                                                                       const QMRelativeDateStyle& style);
/// The text of one period and count in a mode.
[[nodiscard]] std::optional<std::string> QMStringForTimePeriod(QMRelativeDateTimePeriod period, int64_t delta,
                                                               QMRelativeDateShorteningMode mode, int64_t options);

// The date's relative texts, with the settings each name says (the rest as in
// QMRelativeDateStyle's defaults).
[[nodiscard]] std::optional<std::string> qm_formattedDateRelativeToNow(const platform::Date& date,
                                                                       bool hideSeconds = false,
                                                                       bool floorDaysWeeks = false);
[[nodiscard]] std::optional<std::string> qm_formattedDateRelativeToNowIncludingYears(const platform::Date& date,
                                                                                     bool hideSeconds,
                                                                                     bool floorDaysWeeks = false);
[[nodiscard]] std::optional<std::string> qm_shortenedFormattedDateRelativeToNow(
    const platform::Date& date, bool hideSeconds = false, bool floorDaysWeeks = false, bool includeYears = false,
    int64_t options = kQMRelativeDateOptionsLocalizationV2);
[[nodiscard]] std::optional<std::string> qm_shortenedFormattedDateRelativeToNowIncludeYears(const platform::Date& date);
[[nodiscard]] std::optional<std::string> qm_partiallyShortenedFormattedDateRelativeToNow(
    const platform::Date& date, bool hideSeconds = false, int64_t options = kQMRelativeDateOptionsLocalizationV2);

/// "MM:SS", or "HH:MM:SS" from one hour on (hours are not wrapped at 24).
[[nodiscard]] std::string QMTimerString(double intervalSinceNow);
[[nodiscard]] std::string qm_timerStringRelativeToNow(const platform::Date& date);

/// The spoken form of the shortened text ("5 minutes" for "5m"); nullopt when the shortened
/// text is not a number followed by a known unit letter (e.g. the word for now).
[[nodiscard]] std::optional<std::string> QMAccessibilityLabelForShortenedText(const std::string& shortened);
[[nodiscard]] std::optional<std::string> qm_accessibilityLabelForShortenedFormattedDateRelativeToNow(
    const platform::Date& date);

/// Process-wide cache of date formatters, one per (locale identifier, key), never evicted;
/// lookups and creation happen under one lock, formatting outside it.
class QMDateFormatterCache {
 public:
  using FormatterRef = std::shared_ptr<const platform::formatters::DateFormatter>;
  [[nodiscard]] static QMDateFormatterCache& shared();

  static constexpr const char* kShortenedMonth = "shortenedMonthDateFormatter";
  static constexpr const char* kShortenedMonthAndDay = "shortenedMonthAndDayDateFormatter";
  static constexpr const char* kWeekdayAndMonthAndDay = "weekdayAndMonthAndDayDateFormatter";
  static constexpr const char* kAbbreviatedWeek = "abbreviatedWeekDateFormatter";
  static constexpr const char* kMonthAndDay = "monthAndDayDateFormatter";
  static constexpr const char* kShortenedAbsoluteMonthDayYear = "shortenedAbsoluteMonthDayYearDateFormatter";
  static constexpr const char* kFullDate = "fullDateFormatter";
  static constexpr const char* kTime = "timeFormatter";

  /// The formatter of one of the keys above for the locale; null for an unknown key.
  [[nodiscard]] FormatterRef formatter(const std::string& key, const platform::locale::Locale& locale);

  [[nodiscard]] static FormatterRef dateFormatterForShortenedMonth(const platform::locale::Locale& locale);
  [[nodiscard]] static FormatterRef dateFormatterForShortenedMonthAndDay(const platform::locale::Locale& locale);
  [[nodiscard]] static FormatterRef dateFormatterForWeekdayAndMonthAndDay(const platform::locale::Locale& locale);
  [[nodiscard]] static FormatterRef dateFormatterForShortenedWeekday(const platform::locale::Locale& locale);

 private:
  QMDateFormatterCache() = default;
  platform::Mutex cacheLock_;
  std::map<std::string, std::map<std::string, FormatterRef, std::less<>>, std::less<>> cache_;
};

// Absolute and mixed texts of a date, in the current localisation context's locale. "Same year"
// compares calendar years of the date and of now.
[[nodiscard]] std::string qm_formattedDateInLongFormat(const platform::Date& date);
[[nodiscard]] std::string qm_formattedDateWithWeekdayInLongFormat(const platform::Date& date);
[[nodiscard]] std::string qm_formattedDateInShortenedMonthFormat(const platform::Date& date);
[[nodiscard]] std::string qm_formattedDateInShortenedMonthFormatWithoutYear(const platform::Date& date);
[[nodiscard]] std::string qm_formattedDateInFullDateFormat(const platform::Date& date);
[[nodiscard]] std::string qm_formattedDateInShortenedMonthDayYearFormat(const platform::Date& date);
[[nodiscard]] std::string qm_formattedTimeForDate(const platform::Date& date);
[[nodiscard]] std::optional<std::string> qm_formattedDateInMixedFormat(const platform::Date& date);
[[nodiscard]] std::optional<std::string> qm_formattedDateInShortenedMixedFormat(const platform::Date& date);
[[nodiscard]] std::optional<std::string> qm_formattedDateInCustomMixedFormat(const platform::Date& date);
[[nodiscard]] std::optional<std::string> qm_formattedDateInMixedShortenedRelativeAndMonthDayYearFormat(
    const platform::Date& date, double thresholdSeconds);
[[nodiscard]] std::optional<std::string> qm_formattedDateWithShortenedDayOfWeekFormat(const platform::Date& date);

// Hour-only time texts of a locale's formatting.
[[nodiscard]] bool qm_shouldUse12HourTimeFormat(const platform::locale::Locale& locale);
/// "3 PM" on the hour in 12-hour locales, else the locale's short time.
[[nodiscard]] std::string qm_localizedShortTimeWithoutMinutesString(const platform::Date& date,
                                                                    const platform::locale::Locale& locale);
/// "3 PM Dec 30" on the hour in 12-hour locales, else "3:05 PM Dec 30" or "15:05 Dec 30".
[[nodiscard]] std::string qm_localizedDateAndShortTimeWithoutMinutesString(const platform::Date& date,
                                                                           const platform::locale::Locale& locale);
