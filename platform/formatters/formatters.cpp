/*
 * Wraps ICU's pattern generation, calendars and number formatting in a few free functions and two
 * formatter classes that are shared as const objects. A template is first resolved to a pattern by
 * bestDatePattern, and withPattern then builds the ICU format from that text. ICU reports failure
 * through a status code, and here each failure ends in a fallback value instead of an exception:
 * the skeleton, ".", 0, plain digits or an empty string. The pattern generators, the separator
 * cache and each date format are shared between threads, so each has a mutex around its use.
 */
#include "platform/formatters/formatters.h"

#include <unicode/calendar.h>
#include <unicode/dcfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/ulocdata.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/mutex.h"

namespace platform::formatters {
namespace {

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::Locale icuLocale(const locale::Locale& locale) { return icu::Locale(locale.localeIdentifier().c_str()); }

// Pattern generators are costly to make and not safe to share unguarded: one per locale
// identifier, kept for the process and used under one lock.
struct Generators {
  platform::Mutex mutex;
  // A null value records that ICU could not make a generator for the locale: it is not tried
  // again, and bestDatePattern hands back the skeleton.
  std::map<std::string, std::unique_ptr<icu::DateTimePatternGenerator>, std::less<>> byLocale;
};
Generators& generators() {
  // Allocated once and not deleted, so a call made during static destruction still finds a live
  // mutex and map.
  static auto* g = new Generators;
  return *g;
}

}  // namespace

std::string bestDatePattern(std::string_view skeleton, const locale::Locale& locale) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(skeleton.data(), int32_t(skeleton.size())));
  Generators& g = generators();
  // Held until the function returns, not just for the lookup, because getBestPattern works on the
  // shared generator itself. It also keeps two threads from building a generator for the same
  // locale.
  platform::MutexLock lock(g.mutex);
  auto it = g.byLocale.find(locale.localeIdentifier());
  if (it == g.byLocale.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> made(
        icu::DateTimePatternGenerator::createInstance(icuLocale(locale), status));
    if (U_FAILURE(status)) made.reset();
    it = g.byLocale.emplace(locale.localeIdentifier(), std::move(made)).first;
  }
  if (!it->second) return std::string(skeleton);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString pattern = it->second->getBestPattern(input, status);
  if (U_FAILURE(status)) return std::string(skeleton);
  return toUTF8(pattern);
}

// Skeleton "j" stands for the locale's preferred hour format, so a pattern like "h a" gives true
// and "HH" gives false. If no pattern can be made, the text searched is "j" itself, which has no
// "a", and the answer is false.
bool uses12HourClock(const locale::Locale& locale) {
  // Only pattern letters count: text in quotes ("'h'") is literal.
  const std::string pattern = bestDatePattern("j", locale);
  bool quoted = false;
  for (char c : pattern) {
    // A doubled quote, which stands for an apostrophe, flips the flag twice and so leaves it
    // unchanged.
    if (c == '\'') quoted = !quoted;
    else if (!quoted && c == 'a') return true;
  }
  return false;
}

bool usesMetricSystem(const locale::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  UMeasurementSystem system = ulocdata_getMeasurementSystem(locale.localeIdentifier().c_str(), &status);
  // Only the US system counts as non-metric: UMS_UK gives true, and so does a failed lookup.
  return U_FAILURE(status) || system != UMS_US;
}

std::string decimalSeparator(const locale::Locale& locale) {
  // Symbols are costly to load; a locale's separator never changes, so it is kept per identifier.
  static platform::Mutex mutex;
  static auto* separators = new std::map<std::string, std::string, std::less<>>;
  {
    // The lock is dropped while ICU loads the symbols, so a slow load does not hold up other
    // locales. Two threads may then load the same locale; emplace keeps the first entry, and both
    // hold the same text.
    platform::MutexLock lock(mutex);
    if (auto found = separators->find(locale.localeIdentifier()); found != separators->end()) return found->second;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(icuLocale(locale), status);
  // The "." used after a failure is cached like a real separator, so the load is not repeated.
  std::string separator =
      U_FAILURE(status) ? "." : toUTF8(symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
  platform::MutexLock lock(mutex);
  separators->emplace(locale.localeIdentifier(), separator);
  return separator;
}

namespace {
// Builds a new calendar on each call, in the default time zone and locale, so no lock is needed. A
// failure gives 0, which for the minute is also an ordinary value.
int32_t calendarField(double secondsSince1970, UCalendarDateFields field) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return 0;
  // ICU counts milliseconds: 90 seconds become 90000, which is minute 1 in UTC. The status is not
  // tested until after get, since ICU calls do nothing once handed a failed status.
  calendar->setTime(secondsSince1970 * 1000.0, status);
  int32_t value = calendar->get(field, status);
  return U_FAILURE(status) ? 0 : value;
}
}  // namespace

// The year is numbered by the default locale's calendar, which need not be Gregorian: in the
// Buddhist calendar 2024 is 2567.
int32_t calendarYear(double secondsSince1970) { return calendarField(secondsSince1970, UCAL_YEAR); }
int32_t calendarMinute(double secondsSince1970) { return calendarField(secondsSince1970, UCAL_MINUTE); }

// ICU's date formats keep a calendar they change while formatting: one caller at a time.
struct DateFormatter::Impl {
  platform::Mutex mutex;
  std::unique_ptr<icu::DateFormat> format;  // null: both styles none, the text is empty
};

DateFormatter::DateFormatter(std::unique_ptr<Impl> impl, std::string pattern, std::string locale)
    : impl_(std::move(impl)), pattern_(std::move(pattern)), locale_(std::move(locale)) {}
DateFormatter::~DateFormatter() = default;

std::shared_ptr<const DateFormatter> DateFormatter::withTemplate(std::string_view skeleton,
                                                                 const locale::Locale& locale) {
  return withPattern(bestDatePattern(skeleton, locale), locale);
}

std::shared_ptr<const DateFormatter> DateFormatter::withPattern(std::string_view pattern,
                                                                const locale::Locale& locale) {
  auto impl = std::make_unique<Impl>();
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), int32_t(pattern.size()))), icuLocale(locale), status);
  // A pattern ICU rejects leaves the format null: format() then returns an empty string, while
  // pattern() still returns the text that was passed in.
  if (U_SUCCESS(status)) impl->format = std::move(format);
  return std::make_shared<const DateFormatter>(std::move(impl), std::string(pattern), locale.localeIdentifier());
}

std::shared_ptr<const DateFormatter> DateFormatter::withStyles(DateStyle date, DateStyle time,
                                                               const locale::Locale& locale) {
  auto icuStyle = [](DateStyle style) {
    switch (style) {
      case DateStyle::kShort: return icu::DateFormat::kShort;
      case DateStyle::kMedium: return icu::DateFormat::kMedium;
      case DateStyle::kLong: return icu::DateFormat::kLong;
      case DateStyle::kFull: return icu::DateFormat::kFull;
      case DateStyle::kNone: break;
    }
    // Reached for kNone, which leaves that half out: kShort with kNone gives a date without a
    // time.
    return icu::DateFormat::kNone;
  };
  auto impl = std::make_unique<Impl>();
  std::string pattern;
  if (date != DateStyle::kNone || time != DateStyle::kNone) {
    impl->format.reset(icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(time), icuLocale(locale)));
    // Only a SimpleDateFormat can tell its pattern. For another kind of format pattern() stays
    // empty, though format() still works.
    if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(impl->format.get())) {
      icu::UnicodeString p;
      pattern = toUTF8(simple->toPattern(p));
    }
  }
  return std::make_shared<const DateFormatter>(std::move(impl), std::move(pattern), locale.localeIdentifier());
}

std::string DateFormatter::format(double secondsSince1970) const {
  platform::MutexLock lock(impl_->mutex);
  if (!impl_->format) return {};
  icu::UnicodeString out;
  impl_->format->format(secondsSince1970 * 1000.0, out);
  return toUTF8(out);
}

struct NumberFormatter::Impl {
  icu::number::LocalizedNumberFormatter formatter;  // thread-safe for formatting
};

NumberFormatter::NumberFormatter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NumberFormatter::~NumberFormatter() = default;

std::shared_ptr<const NumberFormatter> NumberFormatter::decimal(const locale::Locale& locale, Options options) {
  const int minimum = std::clamp(options.minimumFractionDigits, 0, 20);
  // Using the clamped minimum as the lower bound raises a smaller maximum: 2 and 0 become 2 and 2.
  // Both std::clamp and minMaxFraction need their bounds in order.
  const int maximum = std::clamp(options.maximumFractionDigits, minimum, 20);
  // Automatic grouping follows the locale's own habits. Half-even rounding with no fraction digits
  // turns 2.5 into "2" and 3.5 into "4".
  auto impl = std::make_unique<Impl>(Impl{
      icu::number::NumberFormatter::withLocale(icuLocale(locale))
          .grouping(options.grouping ? UNUM_GROUPING_AUTO : UNUM_GROUPING_OFF)
          .precision(icu::number::Precision::minMaxFraction(minimum, maximum))
          .roundingMode(UNUM_ROUND_HALFEVEN)});
  return std::make_shared<const NumberFormatter>(std::move(impl));
}

// If ICU fails, the digits are still returned, without grouping or the locale's numerals.
std::string NumberFormatter::format(int64_t value) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = impl_->formatter.formatInt(value, status).toString(status);
  return U_FAILURE(status) ? std::to_string(value) : toUTF8(out);
}

// Unlike the integer overload, a failure here gives an empty string, so no unlocalised decimal
// point can appear.
std::string NumberFormatter::format(double value) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = impl_->formatter.formatDouble(value, status).toString(status);
  return U_FAILURE(status) ? std::string() : toUTF8(out);
}

}  // namespace platform::formatters
