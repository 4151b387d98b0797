/*
 * Turns counts and distances into display text. A shortened count is built from two halves, a
 * translated unit format from qm_formatForNumber and a scaled number from
 * qm_shortenedNumberString, which qm_formattedNumberString joins. The functions for particular
 * counts mostly choose a cutoff between grouped digits and that short form, or set its flags.
 * Distances pick a unit and its format first, then print the number with a fixed count of
 * decimals. The grouped-number formatter is shared by the count functions, while distances make a
 * new one on each call.
 */
#include "widgetsupport/formatting/number_formatting.h"

#include <cmath>

#include "localisation/i18n_context.h"
#include "localisation/kvt_string.h"
#include "platform/formatters/formatters.h"
#include "widgetsupport/formatting/localized_format_string.h"

namespace {

using platform::formatters::NumberFormatter;

// The grouped-number formatter: made once, in the locale the process had then.
const NumberFormatter& groupedFormatter() {
  static const std::shared_ptr<const NumberFormatter> formatter =
      NumberFormatter::decimal(*platform::locale::currentLocale(), {.grouping = true});
  return *formatter;
}

// The value goes in as a text argument, so a "%" inside it is not read as a conversion, and no
// locale is needed because its digits are already formatted.
std::string fill(const std::string& format, std::string value) {
  const KVFormatArgument argument = KVFormatArgument::object(std::move(value));
  return KVFormatWithArguments(format, std::span<const KVFormatArgument>(&argument, 1));
}

std::string formattedShort(int64_t n, bool cjkThousand, bool excludeDecimals, const QMContextRef& context) {
  return qm_formattedNumberString(n, true, true, cjkThousand, excludeDecimals, context);
}

// Counts of ten million or more cut to whole millions, above 999,999,999 to whole billions.
int64_t truncatedForAbbreviation(int64_t n) {
  // 12,345,678 becomes 12,000,000 and later shows as "12M" instead of "12.3M"; 1,234,567,890 is
  // cut twice, to 1,234,000,000 and then 1,000,000,000. Smaller and negative counts pass
  // unchanged.
  if (n < 10'000'000) return n;
  n = n / 1'000'000 * 1'000'000;
  if (n > 999'999'999) n = n / 1'000'000'000 * 1'000'000'000;
  return n;
}

}  // namespace

bool QMIsCJKContext(const QMContextRef& context) {
  // A null context means the current one; if that is null too, or has no language code, the answer
  // is false and the thousand, million, billion scale applies.
  QMContextRef in = context ? context : KORUI18NContext::currentContext();
  if (!in || !in->languageCode()) return false;
  const std::string& language = *in->languageCode();
  return language == "zh" || language == "ja" || language == "ko";
}

// Returns the format with its "%@" still in place. The thresholds must stay equal to those in
// qm_shortenedNumberString, or the unit and the scaled number would not match. The context passed
// in decides only the scale; the translation follows the current context inside
// KVLocalizedFormatString. Counts below the first threshold, negative ones included, get a bare
// "%@".
std::string qm_formatForNumber(int64_t n, bool isShortFormat, bool isCapitalized, bool cjkThousand,
                               const QMContextRef& context) {
  struct Unit {
    const char* format;
    uint32_t hash;
  };
  auto pick = [](const Unit& unit) { return KVLocalizedFormatString(unit.format, unit.hash); };
  if (!QMIsCJKContext(context)) {
    auto choose = [&](Unit upper, Unit lower, Unit longForm) {
      // Capitalization matters for the short form alone; the long form ignores it.
      return pick(!isShortFormat ? longForm : isCapitalized ? upper : lower);
    };
    if (n >= 1'000'000'000) return choose({"%@B", 0x4e63a5c5}, {"%@b", 0x049e3062}, {"%@ billion", 0x38b72f83});
    if (n >= 1'000'000) return choose({"%@M", 0x484b5d6f}, {"%@m", 0x5f3dbd3e}, {"%@ million", 0x5b5a9915});
    if (n >= 1'000) return choose({"%@K", 0x10263c01}, {"%@k", 0x5a9e704d}, {"%@ thousand", 0xe83b18f0});
    return "%@";
  }
  // Short and long forms share their English text here and differ by hash, so each can have its
  // own translation.
  if (n >= 100'000'000)
    return pick(isShortFormat ? Unit{"%@ hundred-million", 0xe4a1b260} : Unit{"%@ hundred-million", 0xcef5d47e});
  if (n >= 10'000)
    return pick(isShortFormat ? Unit{"%@ ten-thousand", 0x74092554} : Unit{"%@ ten-thousand", 0xbaf041b9});
  if (n >= 1'000 && cjkThousand)
    return pick(isShortFormat ? Unit{"%@ thousand", 0x61f5a072} : Unit{"%@ thousand", 0xe83b18f0});
  return "%@";
}

// Scales the count and cuts it to tenths without rounding up: 1,999 gives 1.999, then 19 tenths,
// then "1.9". A divisor of 0 leaves the count unscaled.
std::string qm_shortenedNumberString(int64_t n, bool cjkThousand, bool excludeDecimals, const QMContextRef& context) {
  int64_t divisor = 0;
  if (!QMIsCJKContext(context)) {
    divisor = n >= 1'000'000'000 ? 1'000'000'000 : n >= 1'000'000 ? 1'000'000 : n >= 1'000 ? 1'000 : 0;
  } else if (n >= 100'000'000) {
    divisor = 100'000'000;
  } else if (n >= 10'000) {
    divisor = 10'000;
  } else if (n >= 1'000 && cjkThousand) {
    divisor = 1'000;
    // Thousands on this scale are shown whole, so 3,700 gives "3".
    excludeDecimals = true;
  }
  double v = double(n);
  if (divisor) v /= double(divisor);
  // Tenths in 64 bits: the largest counts (about 9.2e18, so 9.2e10 tenths of billions) fit, and
  // only an unscaled count can leave the range, which saturates.
  const double tenths = v * 10.0;
  const int64_t t = tenths >= 9.2e18 ? INT64_MAX : tenths <= -9.2e18 ? INT64_MIN : int64_t(tenths);
  const int64_t whole = t / 10;
  const int64_t tenth = t - whole * 10;
  // Above 999 tenths, that is from 100 units up, the decimal is dropped: 123,456 gives 1234 tenths
  // and "123", while 99,900 gives 999 and "99.9". A zero tenth is dropped as well, so 2,000 gives
  // "2".
  if (excludeDecimals || t > 999 || tenth == 0) return std::to_string(whole);
  // Rebuilt from the cut tenths because "%.1f" rounds: 1.999 printed directly would become "2.0".
  const KVFormatArgument argument = KVFormatArgument::real(double(whole) + double(tenth) / 10.0);
  return KVFormatWithArguments("%.1f", std::span<const KVFormatArgument>(&argument, 1),
                               platform::locale::currentLocale().get());
}

// Both halves must get the same count, thousand flag and context. With the English formats,
// 1,234,567 in short capitals joins "%@M" and "1.2" into "1.2M".
std::string qm_formattedNumberString(int64_t n, bool isShortFormat, bool isCapitalized, bool cjkThousand,
                                     bool excludeDecimals, const QMContextRef& context) {
  return fill(qm_formatForNumber(n, isShortFormat, isCapitalized, cjkThousand, context),
              qm_shortenedNumberString(n, cjkThousand, excludeDecimals, context));
}

std::string qm_commaSeparatedString(int64_t n) { return groupedFormatter().format(n); }

std::string qm_stringForFollowerCount(int64_t n, const QMContextRef& context) {
  if (n < 1) return "0";
  // 9,999 keeps its digits and 10,000 becomes "10K" with the English format.
  if (n > 9999) return formattedShort(n, false, false, context);
  return qm_commaSeparatedString(n);
}
std::string qm_stringForViewCount(int64_t n, const QMContextRef& context) { return qm_stringForFollowerCount(n, context); }

std::string qm_stringForReminderCount(int64_t n, const QMContextRef& context) {
  if (n < 1) return "0";
  // Shortens earlier than follower counts: 1,500 gives "1.5K". In a CJK context the thousand unit
  // is off, so the same count comes out as plain "1500" without grouping.
  if (n > 999) return formattedShort(n, false, false, context);
  return qm_commaSeparatedString(n);
}
std::string qm_stringForInteractionCount(int64_t n, const QMContextRef& context) {
  return qm_stringForReminderCount(n, context);
}

std::string qm_stringForLiveViewerCount(int64_t n) { return n < 1 ? "0" : qm_commaSeparatedString(n); }

std::string qm_abbreviatedString(int64_t n, const QMContextRef& context) {
  // Negative counts also take this branch and are grouped, not shown as "0".
  if (n <= 9999) return qm_commaSeparatedString(n);
  return formattedShort(truncatedForAbbreviation(n), false, false, context);
}

std::string qm_lumoraAbbreviatedString(int64_t n, const QMContextRef& context) {
  if (n <= 999) {
    std::string grouped = qm_commaSeparatedString(n);
    // An empty result from the formatter falls back to plain digits.
    return grouped.empty() ? std::to_string(n) : grouped;
  }
  return formattedShort(truncatedForAbbreviation(n), false, false, context);
}

// The thousand flag gives counts from 1,000 to 9,999 a unit in CJK contexts; elsewhere it changes
// nothing.
std::string qm_stringForStorySocialContextCount(int64_t n, const QMContextRef& context) {
  return formattedShort(n, true, false, context);
}
std::string qm_stringForConversationStartedCount(int64_t n, const QMContextRef& context) {
  return formattedShort(n, true, false, context);
}
std::string qm_formatBucketedNumberOfLikeCountUsingLowerCJKAbbrevThreshold(int64_t n, const QMContextRef& context) {
  return formattedShort(n, true, false, context);
}
std::string qm_formatBucketedNumberOfLikeCount(int64_t n, const QMContextRef& context) {
  return formattedShort(n, false, false, context);
}
// Decimals are excluded, so 1,999 shows as "1K" where the other variants show "1.9K".
std::string qm_formatBucketedNumberOfLikeCountAbbreviatedAsWholeNumbers(int64_t n, const QMContextRef& context) {
  return formattedShort(n, true, true, context);
}
// Uses the long form, "1.2 million" instead of "1.2M".
std::string qm_stringForCountVoiceOver(int64_t n, const QMContextRef& context) {
  return qm_formattedNumberString(n, false, true, false, false, context);
}

std::optional<std::string> qm_lumoraFollowerCount(int64_t n, const QMContextRef& context) {
  if (n <= 0) return kvtLocalizedString("0 followers", 0xb78dea5be8b5);
  if (n == 1) return kvtLocalizedString("1 follower", 0x7cd1ddc48ef5);
  const std::string count = n < 1000 ? qm_commaSeparatedString(n) : formattedShort(n, false, false, context);
  // Gives an optional holding empty text, not an empty optional.
  if (count.empty()) return std::string();
  return kvtLocalizedString("{KVTParam|count_of_followers} followers", 0x22caa229e40a, KVI18nKvtParam(count));
}

std::optional<std::string> qm_formatNumberOfPostCountUppercase(int64_t n, const QMContextRef& context) {
  const std::string s = formattedShort(n, false, false, context);
  // Compares the shortened text, not the count: with the English formats 1,000 gives "1K" and so
  // takes the plural.
  if (s == "1") return kvtLocalizedString("1 post", 0x06ca055a9e7e);
  return kvtLocalizedString("{KVTParam|postCountNumberString} posts", 0xeabe1d3097b1, KVI18nKvtParam(s));
}

std::optional<std::string> qm_formatNumberOfLikes(int64_t n) {
  if (n == 1) return kvtLocalizedString("1 like", 0xfac25ef89c0e);
  // Fetches the unfilled format and fills it here; zero takes this plural too.
  return fill(KVLocalizedFormatString("%@ likes", 0x57ee9d3e), qm_commaSeparatedString(n));
}

std::optional<std::string> qm_formatNumberOfPosts(int64_t n) {
  if (n == 1) return kvtLocalizedString("1 post", 0x46902e86eeba);
  return KVLocalizedFormatString("%@ posts", 0x69125356, {KVFormatArgument::object(qm_commaSeparatedString(n))});
}

std::optional<std::string> qm_formatNumberOfPublicPosts(int64_t n) {
  if (n == 1) return kvtLocalizedString("1 public post", 0x754eee484227);
  const KVFormatArgument grouped = KVFormatArgument::object(qm_commaSeparatedString(n));
  // From 100 up the wording drops "public": 99 gives "99 public posts", 100 gives "100 posts".
  if (n >= 100) return KVLocalizedFormatString("%@ posts", 0x3980d1c0, {grouped});
  return KVLocalizedFormatString("%@ public posts", 0xe234b433, {grouped});
}

std::string qm_distanceString(double meters) {
  return qm_distanceStringUsingMetricSystem(meters, platform::formatters::usesMetricSystem(*platform::locale::currentLocale()));
}

std::string qm_distanceStringUsingMetricSystem(double d, bool metric) {
  // "Not below" also holds for NaN, which is shown in the larger unit.
  if (!metric) {
    // Below one mile the distance is shown in whole feet: 100 meters is 328.084 feet, printed as
    // "328".
    if (d < 1609.34) return qm_distanceStringForDistance(d * 3.28084, KVLocalizedFormatString("%@ feet", 0xe0bdcc3a), 0);
    return qm_distanceStringForDistance(d / 1609.34, KVLocalizedFormatString("%@ miles", 0x59c803c5), 1);
  }
  if (d < 1000) return qm_distanceStringForDistance(d, KVLocalizedFormatString("%@ meters", 0xb1743c11), 0);
  const double kilometers = d / 1000;
  // One decimal up to and including 10 kilometers, none beyond: 2,500 meters gives "2.5" and
  // 12,400 gives "12".
  return qm_distanceStringForDistance(kilometers, KVLocalizedFormatString("%@ kilometers", 0x158c16a5),
                                      kilometers <= 10 ? 1 : 0);
}

// Equal minimum and maximum digits fix the number of decimals, so 3 with one digit prints as "3.0"
// in an English locale. The format needs a "%@" for the number to appear.
std::string qm_distanceStringForDistance(double distance, const std::string& format, int fractionDigits) {
  auto formatter = NumberFormatter::decimal(*platform::locale::currentLocale(),
                                            {.grouping = true,
                                             .minimumFractionDigits = fractionDigits,
                                             .maximumFractionDigits = fractionDigits});
  return fill(format, formatter->format(distance));
}
