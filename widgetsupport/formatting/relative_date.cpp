/*
 * Turns dates into text, either as a distance from the current time or as an absolute date or
 * time. For relative text, a signed interval in seconds is first reduced to a period and a count,
 * and these then pick a localised entry from one table, with zero counts replaced by a word for
 * now. Absolute text mostly goes through a process-wide, lock-protected cache of formatters keyed
 * by locale identifier and format key. The mixed functions compare the rounded distance with a
 * threshold to choose between the two routes. The clock is read anew for each measurement, so one
 * call may read it more than once.
 */
#include "widgetsupport/formatting/relative_date.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "localisation/i18n_context.h"
#include "localisation/kvt_string.h"
#include "widgetsupport/formatting/localized_format_string.h"

namespace {

// The source texts of one period, each next to the hash that is passed with it at lookup, so a
// text and its hash belong together. The hash for `plural` is 32 bits wide because that text alone
// goes through KVLocalizedFormatString; the others go through kvtLocalizedString.
struct PeriodTexts {
  const char* letter;
  uint64_t letterHash;
  const char* v2;
  uint64_t v2Hash;
  const char* partial;
  uint64_t partialHash;
  const char* one;
  uint64_t oneHash;
  const char* plural;
  uint32_t pluralHash;
  const char* spoken;
  uint64_t spokenHash;
};

// Indexed by the numeric value of QMRelativeDateTimePeriod, so the rows must stay in the enum's
// order, seconds to years. The accessibility label also searches the rows in this order.
constexpr std::array<PeriodTexts, 6> kTexts{{
    {"s", 0xc4d5d5e6a883, "{KVTParam|time_delta_in_seconds}s", 0xc3ec224088a5, "{KVTParam|abbreviated_seconds} ago",
     0xaa68d3320202, "1 second ago", 0x1eede0a4e11d, "%d seconds ago", 0x9cca9b2f,
     "{KVTPlural|1 second|[number] seconds}", 0x1837b9703ed7},
    {"m", 0xc44b896a61c8, "{KVTParam|time_delta_in_minutes}m", 0xf4c25860a968, "{KVTParam|abbreviated_minutes} ago",
     0x492ba6e0f0c3, "1 minute ago", 0x526a54407a09, "%d minutes ago", 0xfe8f89c8,
     "{KVTPlural|1 minute|[number] minutes}", 0xa33725cdb5f9},
    {"h", 0x6e67537682cd, "{KVTParam|time_delta_in_hours}h", 0x371793d8eb50, "{KVTParam|abbreviated_hours} ago",
     0xf0a4a90986c3, "1 hour ago", 0xb3967a1f990e, "%d hours ago", 0x1b1083d2, "{KVTPlural|1 hour|[number] hours}",
     0xfb751e0e5f6a},
    {"d", 0xb96a1f29b145, "{KVTParam|time_delta_in_days}d", 0xa06299a2455e, "{KVTParam|abbreviated_days} ago",
     0xe77d31f455c7, "1 day ago", 0xe68a032e4487, "%d days ago", 0x3e73f7f5, "{KVTPlural|1 day|[number] days}",
     0x2865abb8c031},
    {"w", 0xe352bd98a255, "{KVTParam|time_delta_in_weeks}w", 0xf879bf104780, "{KVTParam|abbreviated_weeks} ago",
     0xd57fa088c035, "1 week ago", 0x8a77eadfa723, "%d weeks ago", 0xcd5946c2, "{KVTPlural|1 week|[number] weeks}",
     0xf03cfc5e0b52},
    {"y", 0x26c783c1bd35, "{KVTParam|time_delta_in_years}y", 0xbf292cd94782, "{KVTParam|abbreviated_years} ago",
     0x8b8c48689699, "1 year ago", 0x7af9f438b20c, "%d years ago", 0x369d29d6, "{KVTPlural|1 year|[number] years}",
     0x45dc3975dc44},
}};

std::optional<std::string> nowWord() { return kvtLocalizedString("now", 0x7eba9b87de4a); }
std::optional<std::string> justNowWord() { return kvtLocalizedString("just now", 0x35af765411b8); }

// A single-precision count as a 64-bit integer, saturating instead of overflowing.
int64_t toCount(float value) {
  // Only NaN differs from itself; it becomes 0 because casting it to an integer is undefined.
  if (!(value == value)) return 0;
  // The literal is the largest float below 2^63. The next float up is 2^63 itself, which no longer
  // fits, so saturating from here keeps the cast below in range.
  if (value >= 9.2233715e18f) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2233715e18f) return std::numeric_limits<int64_t>::min();
  return int64_t(value);
}

std::string decimal(int64_t value) { return std::to_string(value); }

double now1970() { return platform::Date::now()->timeIntervalSince1970(); }
// Negative for past dates and positive for future ones; the users of this value take its absolute
// value, which is why both are worded alike.
double intervalSinceNow(const platform::Date& date) { return date.timeIntervalSince1970() - now1970(); }

// |interval| rounded to whole seconds, halves away from zero.
double roundedDistance(double interval) { return std::round(std::fabs(interval)); }

// Falls back to the system's current locale when no localisation context is set.
platform::locale::LocaleRef contextLocale() {
  auto context = KORUI18NContext::currentContext();
  return context ? context->platformLocale() : platform::locale::currentLocale();
}

}  // namespace

// Tries units from small to large and takes the first whose rounded count stays under its limit.
// The limit is tested on the rounded value, so 3570 s (59.5 minutes, rounding to 60) is not "60
// minutes" but moves on to 0.99 hours, which rounds to 1 hour.
std::optional<QMRelativeDatePeriodDelta> QMRelativeDatePeriodForInterval(double interval,
                                                                         const QMRelativeDateStyle& style) {
  // Part seconds are dropped before anything is rounded, so 59.9 s is still 59 seconds.
  const double distance = std::floor(std::fabs(interval));
  if (!std::isfinite(distance)) return std::nullopt;
  // Single precision from here on: whole seconds are exact up to 16,777,216 (about 194 days), and
  // beyond that the error is tiny next to the weeks and years being counted.
  const float t = float(distance);
  if (std::round(t) < 60.0f) {
    // The zero count is a placeholder; callers must look at isNowWord first, as
    // QMFormattedDateRelativeToNow does.
    if (style.hideSeconds) return QMRelativeDatePeriodDelta{QMRelativeDateTimePeriod::kSeconds, 0, true};
    return QMRelativeDatePeriodDelta{QMRelativeDateTimePeriod::kSeconds, toCount(t), false};
  }
  const float m = t / 60.0f;
  // Halves round up: 89 s gives 1 minute and 90 s gives 2.
  if (std::round(m) < 60.0f) return QMRelativeDatePeriodDelta{QMRelativeDateTimePeriod::kMinutes, toCount(std::round(m)), false};
  const float h = m / 60.0f;
  if (std::round(h) < 24.0f) return QMRelativeDatePeriodDelta{QMRelativeDateTimePeriod::kHours, toCount(std::round(h)), false};
  const float d = h / 24.0f;
  // The d > 1 test protects the step from hours to days. 23.5 hours has already left the hours
  // branch with d = 0.98, and flooring that would give 0 days, which is worded as now; rounding
  // gives 1 day.
  const float days = (style.floorDaysWeeks && d > 1.0f) ? std::floor(d) : std::round(d);
  // `days` is whole here, so anything that gets past this line is at least 7 days and the week
  // count below is at least 1.
  if (days <= 6.0f) return QMRelativeDatePeriodDelta{QMRelativeDateTimePeriod::kDays, toCount(days), false};
  const float w = days / 7.0f;
  // Without years the week count is cut, not rounded: 13 days is 1.86 weeks and gives 1. There is
  // no upper limit, so old dates simply get large week counts.
  if (!style.includeYears) return QMRelativeDatePeriodDelta{QMRelativeDateTimePeriod::kWeeks, toCount(w), false};
  // With years enabled, weeks are rounded unless flooring is asked for, so the same 13 days gives
  // 2 weeks here.
  const float weeks = style.floorDaysWeeks ? std::floor(w) : std::round(w);
  // Years are counted as 52 whole weeks and cut. With rounding, 361 days is 51.57 weeks, becomes
  // 52 and gives 1 year; 103 weeks still gives 1.
  if (weeks > 51.0f) return QMRelativeDatePeriodDelta{QMRelativeDateTimePeriod::kYears, toCount(weeks / 52.0f), false};
  return QMRelativeDatePeriodDelta{QMRelativeDateTimePeriod::kWeeks, toCount(weeks), false};
}

namespace {

// Builds texts such as "5m". Zero is answered before `options` is examined, so an unknown option
// yields no text only for non-zero counts. `period` must already be a valid index into kTexts.
std::optional<std::string> shortenedString(QMRelativeDateTimePeriod period, int64_t delta, int64_t options) {
  if (delta == 0) return nowWord();
  const PeriodTexts& texts = kTexts[size_t(period)];
  if (options == kQMRelativeDateOptionsDefault) {
    auto letter = kvtLocalizedString(texts.letter, texts.letterHash);
    if (!letter) return std::nullopt;
    // The number always comes first here; the template branch below leaves its position to the
    // translation.
    return decimal(delta) + *letter;
  }
  if (options == kQMRelativeDateOptionsLocalizationV2)
    return kvtLocalizedString(texts.v2, texts.v2Hash, KVI18nKvtParam(decimal(delta)));
  return std::nullopt;
}

// Wraps the result of shortenedString in a second template, so 5 minutes becomes "5m" and then "5m
// ago". A failure of the inner text is passed on rather than wrapped.
std::optional<std::string> partiallyShortenedString(QMRelativeDateTimePeriod period, int64_t delta, int64_t options) {
  // No time at all has passed: the word for now alone, never "now ago".
  if (delta == 0) return nowWord();
  auto shortened = shortenedString(period, delta, options);
  if (!shortened) return std::nullopt;
  const PeriodTexts& texts = kTexts[size_t(period)];
  return kvtLocalizedString(texts.partial, texts.partialHash, KVI18nKvtParam(*shortened));
}

// Zero reads "just now" here, where the shortened modes say "now". One has its own text because
// the plural format merely inserts the number. The options value plays no part in this mode.
std::optional<std::string> fullString(QMRelativeDateTimePeriod period, int64_t delta) {
  if (delta == 0) return justNowWord();
  const PeriodTexts& texts = kTexts[size_t(period)];
  if (delta == 1) return kvtLocalizedString(texts.one, texts.oneHash);
  return KVLocalizedFormatString(texts.plural, texts.pluralHash, {KVFormatArgument::integer(delta)});
}

}  // namespace

std::optional<std::string> QMStringForTimePeriod(QMRelativeDateTimePeriod period, int64_t delta,
                                                 QMRelativeDateShorteningMode mode, int64_t options) {
  // The only bounds check before the helpers index kTexts. A negative enum value turns into a huge
  // size_t, so this one comparison rejects it as well.
  if (size_t(period) >= kTexts.size()) return std::nullopt;
  switch (mode) {
    case QMRelativeDateShorteningMode::kFull: return fullString(period, delta);
    case QMRelativeDateShorteningMode::kPartiallyShortened: return partiallyShortenedString(period, delta, options);
    case QMRelativeDateShorteningMode::kShortened: return shortenedString(period, delta, options);
  }
  // Reached only when `mode` holds a value outside the enum.
  return std::nullopt;
}

// Joins the two steps: interval to period and count, then count to text. showJustNow matters only
// when seconds are hidden. With seconds shown, a zero count is worded by the mode's own helper, so
// full mode says "just now" whatever the flag is.
std::optional<std::string> QMFormattedDateRelativeToNow(double interval, const QMRelativeDateStyle& style) {
  auto found = QMRelativeDatePeriodForInterval(interval, style);
  if (!found) return std::nullopt;
  if (found->isNowWord) return style.showJustNow ? justNowWord() : nowWord();
  return QMStringForTimePeriod(found->period, found->delta, style.mode, style.options);
}

std::optional<std::string> qm_formattedDateRelativeToNow(const platform::Date& date, bool hideSeconds,
                                                         bool floorDaysWeeks) {
  QMRelativeDateStyle style;
  style.hideSeconds = hideSeconds;
  style.floorDaysWeeks = floorDaysWeeks;
  return QMFormattedDateRelativeToNow(intervalSinceNow(date), style);
}

std::optional<std::string> qm_formattedDateRelativeToNowIncludingYears(const platform::Date& date, bool hideSeconds,
                                                                       bool floorDaysWeeks) {
  QMRelativeDateStyle style;
  style.hideSeconds = hideSeconds;
  style.floorDaysWeeks = floorDaysWeeks;
  style.includeYears = true;
  return QMFormattedDateRelativeToNow(intervalSinceNow(date), style);
}

// With the defaults, years are off and weeks are cut, so 11 days (1.57 weeks) gives "1w".
std::optional<std::string> qm_shortenedFormattedDateRelativeToNow(const platform::Date& date, bool hideSeconds,
                                                                  bool floorDaysWeeks, bool includeYears,
                                                                  int64_t options) {
  QMRelativeDateStyle style;
  style.mode = QMRelativeDateShorteningMode::kShortened;
  style.hideSeconds = hideSeconds;
  style.floorDaysWeeks = floorDaysWeeks;
  style.includeYears = includeYears;
  style.options = options;
  return QMFormattedDateRelativeToNow(intervalSinceNow(date), style);
}

std::optional<std::string> qm_shortenedFormattedDateRelativeToNowIncludeYears(const platform::Date& date) {
  return qm_shortenedFormattedDateRelativeToNow(date, false, false, true);
}

// Unlike the plain shortened form, years are always on, which also switches weeks to rounding: 11
// days gives "2w ago" here.
std::optional<std::string> qm_partiallyShortenedFormattedDateRelativeToNow(const platform::Date& date, bool hideSeconds,
                                                                           int64_t options) {
  QMRelativeDateStyle style;
  style.mode = QMRelativeDateShorteningMode::kPartiallyShortened;
  style.hideSeconds = hideSeconds;
  style.includeYears = true;
  style.options = options;
  return QMFormattedDateRelativeToNow(intervalSinceNow(date), style);
}

// Drops the sign and the part seconds, then splits the rest: 3725.8 s becomes 1 hour, 2 minutes, 5
// seconds, shown as "01:02:05". An interval that is not finite shows as "00:00".
std::string QMTimerString(double interval) {
  const double a = std::fabs(interval);
  // Saturate rather than overflow for distances no clock can show.
  const int64_t whole = std::isfinite(a) && a < 9.2e18 ? int64_t(std::floor(a)) : 0;
  const long long seconds = whole % 60, minutes = (whole / 60) % 60, hours = whole / 3600;
  // Hours stay below 2.6e15 (16 digits) given the limit above, so the longest text fits easily.
  // The width of 2 is a minimum, and 100 hours or more print in full.
  char buffer[64];
  if (hours >= 1) std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", hours, minutes, seconds);
  else std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", minutes, seconds);
  return buffer;
}

std::string qm_timerStringRelativeToNow(const platform::Date& date) { return QMTimerString(intervalSinceNow(date)); }

// Works backwards from displayed text: "5m" splits into "5" and "m", the unit is looked up among
// the localised letters, and the count fills that row's spoken template.
std::optional<std::string> QMAccessibilityLabelForShortenedText(const std::string& shortened) {
  if (shortened.empty()) return std::nullopt;
  // The unit is the last character (a whole UTF-8 sequence), the number everything before it.
  size_t last = shortened.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(shortened[last]) & 0xC0) == 0x80) --last;
  const std::string number = shortened.substr(0, last);
  const std::string unit = shortened.substr(last);
  // At most 18 digits always fit in 64 bits, and together with the digit check below this means
  // std::stoll cannot throw.
  if (number.empty() || number.size() > 18) return std::nullopt;
  for (char c : number)
    if (c < '0' || c > '9') return std::nullopt;
  const int64_t count = std::stoll(number);
  for (const PeriodTexts& texts : kTexts) {
    // A letter with no translation is an empty optional and never equals the unit. The first match
    // wins, so if a language used one letter for two periods, the shorter period would be spoken.
    if (kvtLocalizedString(texts.letter, texts.letterHash) == unit)
      return kvtLocalizedString(texts.spoken, texts.spokenHash, KVI18nKvtPlural(count, true));
  }
  return std::nullopt;
}

// The shortened text comes from the per-unit templates, while the label is matched against the
// separately localised letters. A label therefore exists only where the template yields digits
// followed by exactly that letter.
std::optional<std::string> qm_accessibilityLabelForShortenedFormattedDateRelativeToNow(const platform::Date& date) {
  auto shortened = qm_shortenedFormattedDateRelativeToNow(date);
  if (!shortened) return std::nullopt;
  return QMAccessibilityLabelForShortenedText(*shortened);
}

// The cache is allocated once, with thread-safe initialisation, and never deleted, so it stays
// usable while other static objects are destroyed at exit.
QMDateFormatterCache& QMDateFormatterCache::shared() {
  static auto* cache = new QMDateFormatterCache;
  return *cache;
}

QMDateFormatterCache::FormatterRef QMDateFormatterCache::formatter(const std::string& key,
                                                                   const platform::locale::Locale& locale) {
  using platform::formatters::DateFormatter;
  using platform::formatters::DateStyle;
  // Built once and only read afterwards, which is why it is searched without the lock. A new key
  // needs an entry here, or formatter() returns null for it.
  static const std::map<std::string, std::function<FormatterRef(const platform::locale::Locale&)>, std::less<>>
      kCreators{
          // The calendar year ("y"), not the week-based year ("Y"), which shows 30 December 2024
          // as 2025.
          {kShortenedMonth, [](const auto& l) { return DateFormatter::withTemplate("MMM d, y", l); }},
          {kShortenedMonthAndDay, [](const auto& l) { return DateFormatter::withTemplate("MMMd", l); }},
          {kWeekdayAndMonthAndDay, [](const auto& l) { return DateFormatter::withTemplate("EEEE, MMMMd", l); }},
          {kAbbreviatedWeek, [](const auto& l) { return DateFormatter::withTemplate("EEE", l); }},
          {kMonthAndDay, [](const auto& l) { return DateFormatter::withTemplate("MMMMd", l); }},
          {kShortenedAbsoluteMonthDayYear, [](const auto& l) { return DateFormatter::withTemplate("M/d/yy", l); }},
          {kFullDate, [](const auto& l) { return DateFormatter::withStyles(DateStyle::kLong, DateStyle::kNone, l); }},
          {kTime, [](const auto& l) { return DateFormatter::withStyles(DateStyle::kNone, DateStyle::kShort, l); }},
      };
  auto creator = kCreators.find(key);
  // Rejecting unknown keys before touching cache_ keeps them from leaving empty per-locale maps
  // behind.
  if (creator == kCreators.end()) return nullptr;
  platform::MutexLock lock(cacheLock_);
  // Locales are told apart by identifier alone, so a second locale object with the same identifier
  // gets the formatter made from the first. operator[] adds the inner map on first use.
  auto& inner = cache_[locale.localeIdentifier()];
  auto found = inner.find(key);
  if (found != inner.end()) return found->second;
  // Made while the lock is still held, so two threads asking at once cannot create the same entry
  // twice.
  FormatterRef made = creator->second(locale);
  inner.emplace(key, made);
  return made;
}

QMDateFormatterCache::FormatterRef QMDateFormatterCache::dateFormatterForShortenedMonth(
    const platform::locale::Locale& locale) {
  return shared().formatter(kShortenedMonth, locale);
}
QMDateFormatterCache::FormatterRef QMDateFormatterCache::dateFormatterForShortenedMonthAndDay(
    const platform::locale::Locale& locale) {
  return shared().formatter(kShortenedMonthAndDay, locale);
}
QMDateFormatterCache::FormatterRef QMDateFormatterCache::dateFormatterForWeekdayAndMonthAndDay(
    const platform::locale::Locale& locale) {
  return shared().formatter(kWeekdayAndMonthAndDay, locale);
}
QMDateFormatterCache::FormatterRef QMDateFormatterCache::dateFormatterForShortenedWeekday(
    const platform::locale::Locale& locale) {
  return shared().formatter(kAbbreviatedWeek, locale);
}

namespace {

// Uses the localisation context's locale, not one chosen by the caller. Without a formatter the
// text is empty, not null.
std::string formatWith(const char* key, const platform::Date& date) {
  auto formatter = QMDateFormatterCache::shared().formatter(key, *contextLocale());
  return formatter ? formatter->format(date.timeIntervalSince1970()) : std::string();
}

// Compares calendar years, not elapsed time: on 1 January, a date from the day before already
// counts as another year and is shown with its year.
bool isSameYearAsNow(const platform::Date& date) {
  return platform::formatters::calendarYear(date.timeIntervalSince1970()) ==
         platform::formatters::calendarYear(now1970());
}

// "Below" comparisons of a rounded distance: a distance that is not a number is never below.
bool isBelow(const platform::Date& date, double threshold) {
  // Takes the absolute distance, so a date three days ahead is below a week just like one three
  // days ago. Rounding comes first: 604799.5 s counts as a full week.
  const double distance = roundedDistance(intervalSinceNow(date));
  return distance < threshold;
}

constexpr double kWeekSeconds = 604800;

}  // namespace

// Leaves the year out while the date is in the current one; the two functions below follow the
// same rule with other formats.
std::string qm_formattedDateInLongFormat(const platform::Date& date) {
  return formatWith(isSameYearAsNow(date) ? QMDateFormatterCache::kMonthAndDay : QMDateFormatterCache::kFullDate, date);
}
std::string qm_formattedDateWithWeekdayInLongFormat(const platform::Date& date) {
  return formatWith(isSameYearAsNow(date) ? QMDateFormatterCache::kWeekdayAndMonthAndDay
                                          : QMDateFormatterCache::kFullDate,
                    date);
}
std::string qm_formattedDateInShortenedMonthFormat(const platform::Date& date) {
  return formatWith(isSameYearAsNow(date) ? QMDateFormatterCache::kShortenedMonthAndDay
                                          : QMDateFormatterCache::kShortenedMonth,
                    date);
}
std::string qm_formattedDateInShortenedMonthFormatWithoutYear(const platform::Date& date) {
  return formatWith(QMDateFormatterCache::kShortenedMonthAndDay, date);
}
std::string qm_formattedDateInFullDateFormat(const platform::Date& date) {
  return formatWith(QMDateFormatterCache::kFullDate, date);
}
std::string qm_formattedDateInShortenedMonthDayYearFormat(const platform::Date& date) {
  return formatWith(QMDateFormatterCache::kShortenedAbsoluteMonthDayYear, date);
}
std::string qm_formattedTimeForDate(const platform::Date& date) { return formatWith(QMDateFormatterCache::kTime, date); }

// Relative below seven days, absolute from there. The wording rounds days, so from 6.5 days on the
// relative branch already says "1 week ago".
std::optional<std::string> qm_formattedDateInMixedFormat(const platform::Date& date) {
  if (isBelow(date, kWeekSeconds)) return qm_formattedDateRelativeToNow(date);
  return qm_formattedDateInLongFormat(date);
}

// Only the relative part is shortened; older dates get the same long format as in
// qm_formattedDateInMixedFormat.
std::optional<std::string> qm_formattedDateInShortenedMixedFormat(const platform::Date& date) {
  if (isBelow(date, kWeekSeconds)) return qm_shortenedFormattedDateRelativeToNow(date);
  return qm_formattedDateInLongFormat(date);
}

namespace {
// Shared by the two functions that say "just now" for the first minute. Both flags are needed,
// since showJustNow is consulted only once hideSeconds has produced the now word.
QMRelativeDateStyle customMixedStyle() {
  QMRelativeDateStyle style;
  style.hideSeconds = true;
  style.showJustNow = true;
  return style;
}
}  // namespace

std::optional<std::string> qm_formattedDateInCustomMixedFormat(const platform::Date& date) {
  if (isBelow(date, kWeekSeconds)) return QMFormattedDateRelativeToNow(intervalSinceNow(date), customMixedStyle());
  return qm_formattedDateInLongFormat(date);
}

// A threshold of zero or less always gives the absolute date, because a distance is never below
// it. Years are off in the relative branch, so with a large threshold 400 days reads as "57w".
std::optional<std::string> qm_formattedDateInMixedShortenedRelativeAndMonthDayYearFormat(const platform::Date& date,
                                                                                         double thresholdSeconds) {
  if (isBelow(date, thresholdSeconds)) return qm_shortenedFormattedDateRelativeToNow(date);
  return qm_formattedDateInShortenedMonthDayYearFormat(date);
}

// Under a day the text is relative, and from 23.5 hours on it already says "1 day ago". Anything
// older shows just the weekday name, however long ago it was.
std::optional<std::string> qm_formattedDateWithShortenedDayOfWeekFormat(const platform::Date& date) {
  if (isBelow(date, 86400)) return QMFormattedDateRelativeToNow(intervalSinceNow(date), customMixedStyle());
  return formatWith(QMDateFormatterCache::kAbbreviatedWeek, date);
}

bool qm_shouldUse12HourTimeFormat(const platform::locale::Locale& locale) {
  return platform::formatters::uses12HourClock(locale);
}

// Follows the locale passed in, not the context's, and creates its formatter on each call instead
// of using the cache. Minutes are dropped only when they are zero and the clock is a 12-hour one:
// 3:05 keeps them.
std::string qm_localizedShortTimeWithoutMinutesString(const platform::Date& date,
                                                      const platform::locale::Locale& locale) {
  using platform::formatters::DateFormatter;
  const double seconds = date.timeIntervalSince1970();
  if (qm_shouldUse12HourTimeFormat(locale) && platform::formatters::calendarMinute(seconds) == 0)
    return DateFormatter::withTemplate("h a", locale)->format(seconds);
  using platform::formatters::DateStyle;
  return DateFormatter::withStyles(DateStyle::kNone, DateStyle::kShort, locale)->format(seconds);
}

std::string qm_localizedDateAndShortTimeWithoutMinutesString(const platform::Date& date,
                                                             const platform::locale::Locale& locale) {
  using platform::formatters::DateFormatter;
  const double seconds = date.timeIntervalSince1970();
  const bool twelve = qm_shouldUse12HourTimeFormat(locale);
  // 24-hour locales keep the minutes even on the hour, so 15:00 is not cut to a bare 15.
  const char* skeleton = twelve ? (platform::formatters::calendarMinute(seconds) == 0 ? "h a MMM d" : "h:mm a MMM d")
                                : "HH:mm MMM d";
  return DateFormatter::withTemplate(skeleton, locale)->format(seconds);
}
