// Date and count texts against ICU's own formatting calls in the same binary.
// Goals: an absolute date through the cached formatters at most 2 µs and a relative date (the
// shortened text of a date hours ago) at most 2 µs; a grouped count at most 1 µs; each at most
// 1.5 × the ICU call that does the same formatting (BM_ICU*).
#include <benchmark/benchmark.h>

#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>

#include <memory>
#include <string>

#include "platform/locale/locale.h"
#include "platform/objects/object.h"
#include "widgetsupport/formatting/number_formatting.h"
#include "widgetsupport/formatting/relative_date.h"

namespace {

constexpr double kDate = 1735560000;  // noon, 30 December 2024

struct EnglishLocale {
  EnglishLocale() { platform::locale::setCurrentLocaleIdentifier("en_US"); }
};
const EnglishLocale kEnglish;

void BM_RelativeDateShortened(benchmark::State& state) {
  const auto date = platform::Date::withTimeIntervalSince1970(platform::Date::now()->timeIntervalSince1970() - 5 * 3600);
  for (auto _ : state) benchmark::DoNotOptimize(qm_shortenedFormattedDateRelativeToNow(*date));
}
BENCHMARK(BM_RelativeDateShortened);

void BM_AbsoluteDateCachedFormatter(benchmark::State& state) {
  const auto date = platform::Date::withTimeIntervalSince1970(kDate);
  for (auto _ : state) benchmark::DoNotOptimize(qm_formattedDateInShortenedMonthFormatWithoutYear(*date));
}
BENCHMARK(BM_AbsoluteDateCachedFormatter);

void BM_ICUDateFormat(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString("MMM d"), icu::Locale("en_US"), status);
  for (auto _ : state) {
    icu::UnicodeString out;
    format.format(kDate * 1000.0, out);
    std::string text;
    benchmark::DoNotOptimize(out.toUTF8String(text));
  }
}
BENCHMARK(BM_ICUDateFormat);

void BM_GroupedCount(benchmark::State& state) {
  int64_t n = 1234567;
  for (auto _ : state) benchmark::DoNotOptimize(qm_commaSeparatedString(n++));
}
BENCHMARK(BM_GroupedCount);

void BM_FollowerCountAbbreviated(benchmark::State& state) {
  int64_t n = 1234567;
  for (auto _ : state) benchmark::DoNotOptimize(qm_stringForFollowerCount(n++));
}
BENCHMARK(BM_FollowerCountAbbreviated);

void BM_ICUGroupedNumber(benchmark::State& state) {
  const auto formatter = icu::number::NumberFormatter::withLocale(icu::Locale("en_US"))
                             .precision(icu::number::Precision::integer());
  int64_t n = 1234567;
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    std::string text;
    benchmark::DoNotOptimize(formatter.formatInt(n++, status).toString(status).toUTF8String(text));
  }
}
BENCHMARK(BM_ICUGroupedNumber);

}  // namespace
