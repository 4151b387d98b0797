// Date and number formatters (`NSDateFormatter`, `NSNumberFormatter`, the current calendar and
// the locale's measurement system) for a platform locale.
//
// A formatter is configured when it is made and never changes afterwards, so one formatter may
// be shared by any number of threads; nothing here throws. Dates are seconds since 1970 and are
// shown in the process's time zone (TZ).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/locale/locale.h"

namespace platform::formatters {

/// `dateFormatFromTemplate:options:0 locale:`: the locale's best pattern for a skeleton such as
/// "MMMd" or "j"; the skeleton itself when the locale has no generator.
[[nodiscard]] std::string bestDatePattern(std::string_view skeleton, const locale::Locale& locale);

/// The locale shows hours on a 12-hour clock: its best pattern for "j" holds an "a".
[[nodiscard]] bool uses12HourClock(const locale::Locale& locale);

/// `NSLocaleUsesMetricSystem`: false for the United States, Liberia and Myanmar.
[[nodiscard]] bool usesMetricSystem(const locale::Locale& locale);

/// The locale's decimal separator ("." in English, "," in German).
[[nodiscard]] std::string decimalSeparator(const locale::Locale& locale);

/// Fields of a date in the process's current calendar and time zone.
[[nodiscard]] int32_t calendarYear(double secondsSince1970);
[[nodiscard]] int32_t calendarMinute(double secondsSince1970);

enum class DateStyle { kNone, kShort, kMedium, kLong, kFull };

class DateFormatter {
 public:
  /// A formatter whose pattern is the locale's best pattern for `skeleton`.
  [[nodiscard]] static std::shared_ptr<const DateFormatter> withTemplate(std::string_view skeleton,
                                                                         const locale::Locale& locale);
  /// A formatter with an explicit pattern ("MMM d, y").
  [[nodiscard]] static std::shared_ptr<const DateFormatter> withPattern(std::string_view pattern,
                                                                        const locale::Locale& locale);
  /// A formatter of the locale's date and time styles (both kNone gives an empty text).
  [[nodiscard]] static std::shared_ptr<const DateFormatter> withStyles(DateStyle date, DateStyle time,
                                                                       const locale::Locale& locale);

  /// `stringFromDate:`.
  [[nodiscard]] std::string format(double secondsSince1970) const;
  [[nodiscard]] const std::string& pattern() const { return pattern_; }
  [[nodiscard]] const std::string& localeIdentifier() const { return locale_; }

  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  struct Impl;
  DateFormatter(std::unique_ptr<Impl> impl, std::string pattern, std::string locale);

 private:
  std::unique_ptr<Impl> impl_;
  std::string pattern_;
  std::string locale_;
};

/// A decimal number formatter: grouping separators on or off, fraction digits between a minimum
/// and a maximum, halves rounded to even as the platform does.
class NumberFormatter {
 public:
  struct Options {
    bool grouping = true;
    int minimumFractionDigits = 0;
    int maximumFractionDigits = 0;
  };
  [[nodiscard]] static std::shared_ptr<const NumberFormatter> decimal(const locale::Locale& locale, Options options);

  [[nodiscard]] std::string format(int64_t value) const;
  /// NaN and the infinities give "NaN", "∞" and "-∞" as the platform's formatter does.
  [[nodiscard]] std::string format(double value) const;

  ~NumberFormatter();
  NumberFormatter(const NumberFormatter&) = delete;
  NumberFormatter& operator=(const NumberFormatter&) = delete;

  struct Impl;
  explicit NumberFormatter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::formatters
